#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace wcrash {
namespace platform {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. A path that fails
// here finds no file, as the wide-character lookup on Windows does.
bool isValidUtf8(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char lead = *p++;
        if (lead < 0x80) continue;
        int trailing;
        uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) { trailing = 1; code = lead & 0x1F; }
        else if (lead >= 0xE0 && lead <= 0xEF) { trailing = 2; code = lead & 0x0F; }
        else if (lead >= 0xF0 && lead <= 0xF4) { trailing = 3; code = lead & 0x07; }
        else return false;
        if (end - p < trailing) return false;
        for (int i = 0; i < trailing; ++i, ++p) {
            if ((*p & 0xC0) != 0x80) return false;
            code = (code << 6) | (*p & 0x3F);
        }
        if ((trailing == 2 && code < 0x800) || (trailing == 3 && code < 0x10000)) return false;
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    }
    return true;
}

bool lstatPath(const std::string& path, struct stat& info) {
    return ::lstat(nativePath(path).c_str(), &info) == 0;
}

}  // namespace

std::string nativePath(const std::string& path) {
    std::string native(path);
    for (char& c : native) {
        if (c == '\\') c = '/';
    }
    return native;
}

bool pathExists(const std::string& path) {
    struct stat info;
    return ::stat(nativePath(path).c_str(), &info) == 0;
}

void createDirectory(const std::string& path) {
    ::mkdir(nativePath(path).c_str(), 0777);
}

bool deleteFile(const std::string& path) {
    struct stat info;
    if (!lstatPath(path, info) || S_ISDIR(info.st_mode)) return false;
    // Windows refuses to delete a read-only file; a file without write bits is its POSIX twin,
    // and refusing it keeps reports that a host marked read-only on both systems.
    if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return ::unlink(nativePath(path).c_str()) == 0;
}

bool removeDirectory(const std::string& path) {
    return ::rmdir(nativePath(path).c_str()) == 0;
}

bool removeLink(const std::string& path) {
    struct stat info;
    if (!lstatPath(path, info) || !S_ISLNK(info.st_mode)) return false;
    return ::unlink(nativePath(path).c_str()) == 0;
}

struct DirectoryListing::State {
    DIR*        dir = nullptr;
    std::string directory;
    bool        failed = false;
};

DirectoryListing::DirectoryListing(const std::string& pattern) : state_(new State) {
    std::string native = nativePath(pattern);
    static const std::string wildcard = "*.*";
    if (native.size() < wildcard.size() ||
        native.compare(native.size() - wildcard.size(), wildcard.size(), wildcard) != 0) {
        return;
    }
    native.erase(native.size() - wildcard.size());
    if (native.empty()) native = ".";
    state_->directory = native;
    errno = 0;
    state_->dir = ::opendir(native.c_str());
    // No such directory, or a path through a file: nothing to list, as on Windows.
    if (!state_->dir && errno != ENOENT && errno != ENOTDIR) state_->failed = true;
}

DirectoryListing::~DirectoryListing() {
    if (state_->dir) ::closedir(state_->dir);
}

bool DirectoryListing::next(DirectoryEntry& entry) {
    if (!state_->dir || state_->failed) return false;
    // readdir gives null at the end and on an error alike; only errno tells them apart.
    errno = 0;
    const struct dirent* found = ::readdir(state_->dir);
    if (!found) {
        if (errno != 0) state_->failed = true;
        return false;
    }
    entry.name = found->d_name;
    unsigned char type = found->d_type;
    if (type == DT_UNKNOWN) {
        struct stat info;
        if (::fstatat(::dirfd(state_->dir), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
        }
    }
    entry.kind = type == DT_DIR ? EntryKind::Directory
               : type == DT_LNK ? EntryKind::Link
                                : EntryKind::File;
    return true;
}

bool DirectoryListing::failed() const {
    return state_->failed;
}

ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : handle_(::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat info;
    // A directory opens for reading on POSIX but is no file to read.
    if (handle_ >= 0 && (::fstat(static_cast<int>(handle_), &info) != 0 || S_ISDIR(info.st_mode))) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool ReadOnlyFile::isOpen() const {
    return handle_ >= 0;
}

bool ReadOnlyFile::size(uint64_t& bytes) const {
    struct stat info;
    if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &info) != 0) return false;
    bytes = static_cast<uint64_t>(info.st_size);
    return true;
}

bool ReadOnlyFile::read(void* buffer, size_t length, size_t& got) {
    got = 0;
    if (handle_ < 0) return false;
    for (;;) {
        ssize_t n = ::read(static_cast<int>(handle_), buffer, length);
        if (n >= 0) {
            got = static_cast<size_t>(n);
            return true;
        }
        if (errno != EINTR) return false;
    }
}

StdioFile openStdioFile(const std::string& path, const char* mode) {
    return StdioFile(std::fopen(nativePath(path).c_str(), mode));
}

bool closeStdioFile(StdioFile& file) {
    if (!file) return false;
    // A write that failed earlier may leave nothing for fclose to report.
    const bool clean = std::ferror(file.get()) == 0;
    return std::fclose(file.release()) == 0 && clean;
}

bool storedTextBytes(std::FILE* /*file*/, std::string& /*text*/) {
    return true;  // no line-end translation here
}

bool truncateStdioFile(std::FILE* file, uint64_t length) {
    if (std::fflush(file) != 0) return false;
    return ::ftruncate(::fileno(file), static_cast<off_t>(length)) == 0;
}

bool seekStdioFile(std::FILE* file, int64_t offset, int origin) {
    return ::fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

bool tellStdioFile(std::FILE* file, uint64_t& position) {
    const off_t at = ::ftello(file);
    if (at < 0) return false;
    position = static_cast<uint64_t>(at);
    return true;
}

namespace {

bool dosTimeOf(const struct stat& info, uint32_t& dosDateTime) {
    struct tm local;
    if (!::localtime_r(&info.st_mtime, &local)) return false;
    const int year = local.tm_year + 1900;
    if (year < 1980 || year > 2107) return false;
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    dosDateTime = (date << 16) | time;
    return true;
}

}  // namespace

bool lastWriteDosTime(const std::string& utf8Path, uint32_t& dosDateTime) {
    if (utf8Path.empty() || !isValidUtf8(utf8Path)) return false;
    struct stat info;
    if (::stat(nativePath(utf8Path).c_str(), &info) != 0) return false;
    return dosTimeOf(info, dosDateTime);
}

bool lastWriteDosTime(std::FILE* file, uint32_t& dosDateTime) {
    struct stat info;
    if (!file || std::fflush(file) != 0 || ::fstat(::fileno(file), &info) != 0) return false;
    return dosTimeOf(info, dosDateTime);
}

}  // namespace platform
}  // namespace wcrash
