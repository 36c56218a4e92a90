// The names of the report folder and of every file the library keeps in it, and the paths
// formed from them. Paths are "CrashDump/<name>", relative to the current working directory,
// with "/" as the one separator; a number in a name is printed as "%d" prints it.
//
// Header only, with nothing but the standard library behind it, so that the wcrash tool, which
// links only the library's public interface, names the files exactly as the library does.
#ifndef WCRASHHANDLER_REPORT_FOLDER_REPORT_NAMES_H
#define WCRASHHANDLER_REPORT_FOLDER_REPORT_NAMES_H

#include <string>

namespace wcrash {
namespace report_folder {

inline constexpr char kReportDirectory[] = "CrashDump";

// A script error's files: myscript<slot>.di, .script, .log and .zip, the slot counter beside.
inline constexpr char kScriptStem[] = "myscript";
inline constexpr char kScriptIndexName[] = "myscript.idx";
// The rotation's slots, 0 to kScriptSlots - 1.
inline constexpr int kScriptSlots = 16;

// The pending report the host (or the crash guard) recorded: its index, and
// mymaindump<number>.log, .zip, .di, .dmp; the stack file is mymaindump0.other.
inline constexpr char kPendingStem[] = "mymaindump";
inline constexpr char kPendingIndexName[] = "mymainupload.idx";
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

// "CrashDump/<name>".
inline std::string reportPath(const std::string& name) {
    return std::string(kReportDirectory) + "/" + name;
}

// "<stem><number>.<extension>".
inline std::string numberedName(const char* stem, int number, const char* extension) {
    return std::string(stem) + std::to_string(number) + "." + extension;
}

inline std::string scriptIndexPath() {
    return reportPath(kScriptIndexName);
}

inline std::string scriptFilePath(int slot, const char* extension) {
    return reportPath(numberedName(kScriptStem, slot, extension));
}

inline std::string pendingIndexPath() {
    return reportPath(kPendingIndexName);
}

inline std::string pendingReportPath(int number, const char* extension) {
    return reportPath(numberedName(kPendingStem, number, extension));
}

// "mymaindump0.other", as setStackFileData names it.
inline std::string stackFileName() {
    return numberedName(kPendingStem, kStackFileNumber, "other");
}

inline std::string rejectedDirectory() {
    return reportPath(kRejectedFolderName);
}

}  // namespace report_folder
}  // namespace wcrash

#endif
