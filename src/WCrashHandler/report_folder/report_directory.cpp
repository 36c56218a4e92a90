/*
 * Keeps the process-wide report folder in one mutex-guarded record. Asking for the folder marks it
 * as in use, and from then on a choice succeeds only if it names the same folder, until a reset
 * clears the mark.
 */
#include "report_folder/report_directory.h"

#include "platform/file_system.h"
#include "report_folder/report_names.h"
#include "utils/file_helpers.h"

#include <mutex>

namespace wcrash {
namespace report_folder {

namespace {

struct Chosen {
    std::mutex  lock;
    std::string folder = kReportDirectory;
    bool        inUse = false;
};

Chosen& chosen() {
    static Chosen instance;
    return instance;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// With "/" as the one separator (paths are formed with it, and an archive's entry names are
// what follows the last backslash, else the last slash), without trailing separators; a root
// ("/", "C:/") stays whole.
std::string trimmed(const std::string& path) {
    // "C:\dumps\" becomes "C:/dumps/" and then "C:/dumps"; "C:\" stops at "C:/" because a colon
    // precedes the slash.
    std::string folder = path;
    for (char& c : folder) {
        if (c == '\\') c = '/';
    }
    while (folder.size() > 1 && isSeparator(folder.back()) && folder[folder.size() - 2] != ':') folder.pop_back();
    return folder;
}

}  // namespace

std::string reportDirectory() {
    Chosen& c = chosen();
    const std::lock_guard<std::mutex> hold(c.lock);
    c.inUse = true;
    return c.folder;
}

DirectoryChoice chooseReportDirectory(const char* path) {
    const std::string folder = path && *path ? trimmed(path) : std::string(kReportDirectory);
    Chosen& c = chosen();
    const std::lock_guard<std::mutex> hold(c.lock);
    // Both sides are trimmed text, so "CrashDump\" still matches "CrashDump".
    if (c.inUse && folder != c.folder) return DirectoryChoice::InUse;
    if (!createDirectoryWithParents(folder)) return DirectoryChoice::NotCreated;
    c.folder = folder;
    // inUse stays as it was: until reportDirectory is called, another choice can still replace
    // this one.
    return DirectoryChoice::Chosen;
}

bool createDirectoryWithParents(const std::string& path) {
    if (path.empty()) return false;
    if (platform::pathExists(path)) return true;
    utils::makeDirectory(path, false);
    // Judged by the result, so a folder that someone else created meanwhile counts as success.
    return platform::pathExists(path);
}

bool isAbsolutePath(const std::string& path) {
    if (path.empty()) return false;
    if (isSeparator(path[0])) return true;
    // "C:x" is refused, since it depends on the current directory of that drive.
    return path.size() >= 3 && path[1] == ':' && isSeparator(path[2]);
}

void resetReportDirectory() {
    Chosen& c = chosen();
    const std::lock_guard<std::mutex> hold(c.lock);
    c.folder = kReportDirectory;
    c.inUse = false;
}

}  // namespace report_folder
}  // namespace wcrash
