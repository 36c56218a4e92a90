// The key=value files of the report folder (device information, parameters, the pending
// index): one "key=value" line per entry in key order, read back with getStringPair's rules.
//
// The text's reader is inline, on the public interface only, so that the wcrash tool reads these
// files by the same rule; the file reader and the writer take the library's UTF-8 paths and
// live in the library.
#ifndef WCRASHHANDLER_REPORT_FOLDER_KEY_VALUE_FILE_H
#define WCRASHHANDLER_REPORT_FOLDER_KEY_VALUE_FILE_H

#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/WCrashTypes.h>

#include <string>

namespace wcrash {
namespace report_folder {

// The entries of a key=value text ("\n" between lines, "=" between key and value).
inline StringMap parseKeyValueText(const std::string& text) {
    StringMap entries;
    MyExceptUtils::getStringPair(text, "\n", "=", entries);
    return entries;
}

// The entries of a key=value file; a missing or unreadable file has none.
StringMap readKeyValueFile(const std::string& path);

// One "key=value" line per entry in key order, through a text-mode stream; nothing is written
// when the file cannot be opened.
void writeKeyValueFile(const std::string& path, const StringMap& entries);

}  // namespace report_folder
}  // namespace wcrash

#endif
