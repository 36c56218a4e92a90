// The one report folder of the process: "CrashDump" below the working directory until the
// host names another, before anything is written. Every part of the library asks here, and the
// first to ask fixes the folder for the process: files of one run never spread over two
// folders, and the crash guard's next start finds what the last crash left.
#ifndef WCRASHHANDLER_REPORT_FOLDER_REPORT_DIRECTORY_H
#define WCRASHHANDLER_REPORT_FOLDER_REPORT_DIRECTORY_H

#include <string>

namespace wcrash {
namespace report_folder {

// The folder as paths are formed from it (report_names.h): the host's text with "/" for every
// backslash and without trailing separators, or "CrashDump". From the first call on, the folder is in use.
std::string reportDirectory();

enum class DirectoryChoice {
    Chosen,       // the folder holds from now on (it exists)
    InUse,        // another folder is in use already; nothing changed
    NotCreated,   // the folder could not be created; nothing changed
};

// Names the folder (null or empty: back to "CrashDump") and creates it with its parents.
// Naming the folder already in use again is no change, and succeeds.
DirectoryChoice chooseReportDirectory(const char* path);

// Creates a folder and the folders above it that are missing; true when it exists after.
bool createDirectoryWithParents(const std::string& path);

// True for a path that does not depend on the working directory ("/x", "C:\x", "\\server\x").
bool isAbsolutePath(const std::string& path);

// For the library's own tests, which run many hosts in one process: the folder is the default
// again and no longer in use.
void resetReportDirectory();

}  // namespace report_folder
}  // namespace wcrash

#endif
