#include "platform/file_system.h"

#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>

namespace wcrash {
namespace platform {

namespace {

HANDLE asHandle(intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

EntryKind kindOf(DWORD attributes) {
    // Junctions, symbolic links and other reparse points lead out of the tree: never followed.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::Directory : EntryKind::File;
}

}  // namespace

std::string nativePath(const std::string& path) {
    return path;
}

bool pathExists(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void createDirectory(const std::string& path) {
    _mkdir(path.c_str());
}

bool deleteFile(const std::string& path) {
    return DeleteFileA(path.c_str()) != 0;
}

bool removeDirectory(const std::string& path) {
    return RemoveDirectoryA(path.c_str()) != 0;
}

bool removeLink(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    // A link to a directory is removed like a directory, without touching what it points to.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryA(path.c_str()) != 0;
    return DeleteFileA(path.c_str()) != 0;
}

struct DirectoryListing::State {
    HANDLE           find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAA data;
    bool             firstPending = false;  // FindFirstFileA already holds the first entry
    bool             failed = false;
};

DirectoryListing::DirectoryListing(const std::string& pattern) : state_(new State) {
    state_->find = FindFirstFileA(pattern.c_str(), &state_->data);
    state_->firstPending = state_->find != INVALID_HANDLE_VALUE;
    if (state_->find == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // No such directory, or a path through a file (ERROR_DIRECTORY, or ERROR_INVALID_NAME
        // as Wine says; a name that cannot be a directory's holds nothing either): nothing to
        // list, as on POSIX.
        state_->failed = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND &&
                         error != ERROR_DIRECTORY && error != ERROR_INVALID_NAME;
    }
}

DirectoryListing::~DirectoryListing() {
    if (state_->find != INVALID_HANDLE_VALUE) FindClose(state_->find);
}

bool DirectoryListing::next(DirectoryEntry& entry) {
    if (state_->find == INVALID_HANDLE_VALUE || state_->failed) return false;
    if (state_->firstPending) {
        state_->firstPending = false;
    } else if (!FindNextFileA(state_->find, &state_->data)) {
        if (GetLastError() != ERROR_NO_MORE_FILES) state_->failed = true;
        return false;
    }
    entry.name = state_->data.cFileName;
    entry.kind = kindOf(state_->data.dwFileAttributes);
    return true;
}

bool DirectoryListing::failed() const {
    return state_->failed;
}

ReadOnlyFile::ReadOnlyFile(const std::string& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))) {}

ReadOnlyFile::~ReadOnlyFile() {
    if (isOpen()) CloseHandle(asHandle(handle_));
}

bool ReadOnlyFile::isOpen() const {
    return asHandle(handle_) != INVALID_HANDLE_VALUE;
}

bool ReadOnlyFile::size(uint64_t& bytes) const {
    if (!isOpen()) return false;
    DWORD high = 0;
    const DWORD low = GetFileSize(asHandle(handle_), &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
    bytes = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

bool ReadOnlyFile::read(void* buffer, size_t length, size_t& got) {
    got = 0;
    if (!isOpen()) return false;
    const DWORD request = length > MAXDWORD ? MAXDWORD : static_cast<DWORD>(length);
    DWORD read = 0;
    if (!ReadFile(asHandle(handle_), buffer, request, &read, nullptr)) return false;
    got = read;
    return true;
}

StdioFile openStdioFile(const std::string& path, const char* mode) {
    return StdioFile(std::fopen(path.c_str(), mode));
}

bool closeStdioFile(StdioFile& file) {
    if (!file) return false;
    // A write that failed earlier may leave nothing for fclose to report.
    const bool clean = std::ferror(file.get()) == 0;
    return std::fclose(file.release()) == 0 && clean;
}

bool storedTextBytes(std::FILE* file, std::string& text) {
    // "w" gives a text-mode stream unless the host made binary the default (_fmode); asking for
    // the mode means setting one, so the old one is put back at once.
    const int descriptor = _fileno(file);
    const int mode = _setmode(descriptor, _O_BINARY);
    if (mode == -1) return false;
    _setmode(descriptor, mode);
    if (mode == _O_BINARY) return true;
    if (mode != _O_TEXT) return false;
    std::string stored;
    stored.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') stored += '\r';
        stored += c;
    }
    text.swap(stored);
    return true;
}

bool truncateStdioFile(std::FILE* file, uint64_t length) {
    if (std::fflush(file) != 0) return false;
    return _chsize_s(_fileno(file), static_cast<__int64>(length)) == 0;
}

bool seekStdioFile(std::FILE* file, int64_t offset, int origin) {
    return _fseeki64(file, offset, origin) == 0;
}

bool tellStdioFile(std::FILE* file, uint64_t& position) {
    const __int64 at = _ftelli64(file);
    if (at < 0) return false;
    position = static_cast<uint64_t>(at);
    return true;
}

namespace {

bool dosTimeOf(const FILETIME& lastWrite, uint32_t& dosDateTime) {
    FILETIME local;
    WORD date = 0;
    WORD time = 0;
    if (!FileTimeToLocalFileTime(&lastWrite, &local) || !FileTimeToDosDateTime(&local, &date, &time)) return false;
    dosDateTime = (static_cast<uint32_t>(date) << 16) | time;
    return true;
}

}  // namespace

bool lastWriteDosTime(const std::string& utf8Path, uint32_t& dosDateTime) {
    // Wildcards would make the lookup stamp the entry with some other file's time.
    if (utf8Path.empty() || utf8Path.find_first_of("*?") != std::string::npos) return false;
    const int length = static_cast<int>(utf8Path.size());
    const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path.data(), length, nullptr, 0);
    if (wideLength <= 0) return false;
    std::wstring wide(static_cast<size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8Path.data(), length, &wide[0], wideLength);

    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(wide.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return dosTimeOf(data.ftLastWriteTime, dosDateTime);
}

bool lastWriteDosTime(std::FILE* file, uint32_t& dosDateTime) {
    if (!file || std::fflush(file) != 0) return false;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    FILETIME lastWrite;
    if (handle == -1 || !GetFileTime(asHandle(handle), nullptr, nullptr, &lastWrite)) return false;
    return dosTimeOf(lastWrite, dosDateTime);
}

}  // namespace platform
}  // namespace wcrash
