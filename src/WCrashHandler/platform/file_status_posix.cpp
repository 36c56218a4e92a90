#include "platform/file_status.h"

#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace wcrash {
namespace platform {

bool regularFileStatus(const std::string& path, FileStatus& status) {
    struct stat info;
    if (::lstat(nativePath(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    status.size = static_cast<uint64_t>(info.st_size);
    status.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool moveFileNoReplace(const std::string& from, const std::string& to) {
    const std::string source = nativePath(from);
    const std::string target = nativePath(to);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a second link fails when the target exists.
    if (::link(source.c_str(), target.c_str()) != 0) return false;
    if (::unlink(source.c_str()) == 0) return true;
    ::unlink(target.c_str());
    return false;
}

bool replaceFile(const std::string& from, const std::string& to) {
    return std::rename(nativePath(from).c_str(), nativePath(to).c_str()) == 0;
}

}  // namespace platform
}  // namespace wcrash
