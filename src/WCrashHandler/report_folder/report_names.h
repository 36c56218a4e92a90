// The names of the report folder and of every file the library keeps in it, and the paths
// formed from them. Paths are "<folder>/<name>" for the folder the caller names (the library
// passes the one the host chose, "CrashDump" below the working directory by default), with "/"
// as the separator added; a number in a name is printed as "%d" prints it.
//
// Header only, with nothing but the standard library behind it, so that the wcrash tool, which
// links only the library's public interface, names the files exactly as the library does.
#ifndef WCRASHHANDLER_REPORT_FOLDER_REPORT_NAMES_H
#define WCRASHHANDLER_REPORT_FOLDER_REPORT_NAMES_H

#include <string>

namespace wcrash {
namespace report_folder {

// The folder used until the host names another: relative, so below the working directory.
inline constexpr char kReportDirectory[] = "CrashDump";

// A script error's files: myscript<slot>.di, .script, .log and .zip, the slot counter beside.
inline constexpr char kScriptStem[] = "myscript";
inline constexpr char kScriptIndexName[] = "myscript.idx";
// The rotation's slots, 0 to kScriptSlots - 1.
inline constexpr int kScriptSlots = 16;

// The pending report the host (or the crash guard) recorded: its index, and
// mymaindump<number>.log, .zip, .di, .dmp; the stack file is mymaindump0.other. The guard's
// install sets an earlier report aside under names of its own number, so that a new crash
// replaces neither: the index as mymaindump<number>.idx, the stack file as
// mymaindump<number>.other.
inline constexpr char kPendingStem[] = "mymaindump";
inline constexpr char kPendingIndexName[] = "mymainupload.idx";
inline constexpr char kNotedIndexExtension[] = "idx";
// The index's key that holds the report number; every other key names a file to pack.
inline constexpr char kPendingNumberKey[] = "fileidx";
inline constexpr int kStackFileNumber = 0;

// The four report file extensions; only "script" is looked up by position.
inline constexpr const char* kReportFileExtensions[4] = {"di", "dmp", "script", "other"};
inline constexpr int kScriptExtension = 2;

// What the send queue and the privacy setting keep across runs.
inline constexpr char kSendQueueStateName[] = "mysendqueue.state";
inline constexpr char kConsentName[] = "myconsent.state";
inline constexpr char kSaltName[] = "mysalt.key";
// Archives the collector refused for good: CrashDump/rejected/.
inline constexpr char kRejectedFolderName[] = "rejected";

// "<folder>/<name>".
inline std::string reportPath(const std::string& folder, const std::string& name) {
    return folder + "/" + name;
}

// "<stem><number>.<extension>".
inline std::string numberedName(const char* stem, int number, const char* extension) {
    return std::string(stem) + std::to_string(number) + "." + extension;
}

inline std::string scriptIndexPath(const std::string& folder) {
    return reportPath(folder, kScriptIndexName);
}

inline std::string scriptFilePath(const std::string& folder, int slot, const char* extension) {
    return reportPath(folder, numberedName(kScriptStem, slot, extension));
}

inline std::string pendingIndexPath(const std::string& folder) {
    return reportPath(folder, kPendingIndexName);
}

inline std::string pendingReportPath(const std::string& folder, int number, const char* extension) {
    return reportPath(folder, numberedName(kPendingStem, number, extension));
}

// "mymaindump0.other", as setStackFileData names it.
inline std::string stackFileName() {
    return numberedName(kPendingStem, kStackFileNumber, "other");
}

inline std::string rejectedDirectory(const std::string& folder) {
    return reportPath(folder, kRejectedFolderName);
}

// The number and extension of a bare file name "mymaindump<number>.<extension>" as the library
// forms it (plain digits, no leading zero, an extension without a dot); false (both untouched)
// for any other name.
inline bool parsePendingFileName(const std::string& name, int& number, std::string& extension) {
    const std::string stem = kPendingStem;
    if (name.compare(0, stem.size(), stem) != 0) return false;
    const size_t dot = name.find('.', stem.size());
    if (dot == std::string::npos || dot == stem.size() || dot + 1 == name.size()) return false;
    const std::string digits = name.substr(stem.size(), dot - stem.size());
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == '0')) return false;
    int value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        value = value * 10 + (digit - '0');
    }
    const std::string rest = name.substr(dot + 1);
    if (rest.find('.') != std::string::npos) return false;
    number = value;
    extension = rest;
    return true;
}

}  // namespace report_folder
}  // namespace wcrash

#endif
