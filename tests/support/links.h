// Directory links for tests: a symbolic link, or on Windows a junction where symbolic links
// need a privilege the test lacks. Wine makes neither (its CreateSymbolicLink reports success
// and creates nothing), so callers skip when this returns false.
#ifndef WCRASH_TESTS_SUPPORT_LINKS_H
#define WCRASH_TESTS_SUPPORT_LINKS_H

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#  include <windows.h>
#  include <winioctl.h>
#  include <cstring>
#  include <vector>
#endif

namespace wcrash_test {

namespace detail {

inline bool linkLeadsTo(const std::filesystem::path& link, const std::filesystem::path& target) {
    std::error_code error;
    return std::filesystem::equivalent(link, target, error) && !error;
}

#if defined(_WIN32)
// A mount-point reparse point: the junction that cmd's "mklink /J" makes.
inline bool makeJunction(const std::filesystem::path& target, const std::filesystem::path& link) {
    const std::wstring absolute = std::filesystem::absolute(target).wstring();
    const std::wstring substitute = L"\\??\\" + absolute;
    if (!CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;

    // REPARSE_DATA_BUFFER's mount-point form: header, four offsets, then both names.
    const size_t substituteBytes = substitute.size() * sizeof(wchar_t);
    const size_t printBytes = absolute.size() * sizeof(wchar_t);
    const size_t pathBytes = substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
    std::vector<unsigned char> buffer(8 + 8 + pathBytes, 0);
    auto put16 = [&](size_t at, size_t value) {
        const WORD word = static_cast<WORD>(value);
        std::memcpy(&buffer[at], &word, sizeof word);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(&buffer[0], &tag, sizeof tag);
    put16(4, 8 + pathBytes);                          // ReparseDataLength
    put16(8, 0);                                      // SubstituteNameOffset
    put16(10, substituteBytes);                       // SubstituteNameLength
    put16(12, substituteBytes + sizeof(wchar_t));     // PrintNameOffset
    put16(14, printBytes);                            // PrintNameLength
    std::memcpy(&buffer[16], substitute.data(), substituteBytes);
    std::memcpy(&buffer[16 + substituteBytes + sizeof(wchar_t)], absolute.data(), printBytes);

    HANDLE handle = CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool made = false;
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD returned = 0;
        made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                               nullptr, 0, &returned, nullptr) != 0;
        CloseHandle(handle);
    }
    if (!made) RemoveDirectoryW(link.wstring().c_str());
    return made;
}
#endif

}  // namespace detail

inline bool makeDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::error_code error;
    std::filesystem::create_directory_symlink(target, link, error);
    if (!error && detail::linkLeadsTo(link, target)) return true;
    std::filesystem::remove(link, error);
#if defined(_WIN32)
    return detail::makeJunction(target, link) && detail::linkLeadsTo(link, target);
#else
    return false;
#endif
}

}  // namespace wcrash_test

#endif
