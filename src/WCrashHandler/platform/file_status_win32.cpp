#include "platform/file_status.h"

#include "platform/wide_text_win32.h"

#include <windows.h>

namespace wcrash {
namespace platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
const int64_t kUnixEpochInFileTime = 116444736000000000LL;

bool moveFile(const std::string& from, const std::string& to, DWORD flags) {
    std::wstring source;
    std::wstring target;
    return wcrash::wide_text::fromUtf8(from, source) && !source.empty() && wcrash::wide_text::fromUtf8(to, target) &&
           !target.empty() && MoveFileExW(source.c_str(), target.c_str(), flags) != 0;
}

}  // namespace

bool regularFileStatus(const std::string& path, FileStatus& status) {
    std::wstring name;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!wcrash::wide_text::fromUtf8(path, name) || name.empty() ||
        !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        return false;
    }
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    status.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                               data.ftLastWriteTime.dwLowDateTime);
    status.modifiedNs = (ticks - kUnixEpochInFileTime) * 100;
    return true;
}

bool moveFileNoReplace(const std::string& from, const std::string& to) {
    return moveFile(from, to, 0);
}

bool replaceFile(const std::string& from, const std::string& to) {
    return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

}  // namespace platform
}  // namespace wcrash
