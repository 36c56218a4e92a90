// File sizes, times and moves for the report queue: what it needs beyond file_system.h.
// One implementation per system: file_status_posix.cpp and file_status_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_FILE_STATUS_H
#define WCRASHHANDLER_PLATFORM_FILE_STATUS_H

#include <cstdint>
#include <string>

namespace wcrash {
namespace platform {

struct FileStatus {
    uint64_t size = 0;
    int64_t  modifiedNs = 0;  // last write, nanoseconds since 1970-01-01 UTC
};

// The size and last-write time of a regular file; false for a directory, a link (never
// followed) or a missing path.
bool regularFileStatus(const std::string& path, FileStatus& status);
// Renames a file; fails when the target exists, so nothing is ever overwritten.
bool moveFileNoReplace(const std::string& from, const std::string& to);
// Renames a file over another in one step: a reader sees the old file or the new one.
bool replaceFile(const std::string& from, const std::string& to);

}  // namespace platform
}  // namespace wcrash

#endif
