#include "platform/file_system.h"

#include "platform/wide_text_win32.h"

#include <windows.h>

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

// Paths are UTF-8 and reach the system through the wide calls. Text that is not UTF-8 names
// no file, so the call fails as for a missing one.
bool wide(const std::string& path, std::wstring& out) {
    return wcrash::wide_text::fromUtf8(path, out) && !out.empty();
}

DWORD attributesOf(const std::string& path) {
    std::wstring name;
    return wide(path, name) ? GetFileAttributesW(name.c_str()) : INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::string nativePath(const std::string& path) {
    return path;
}

bool pathExists(const std::string& path) {
    return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

void createDirectory(const std::string& path) {
    std::wstring name;
    if (wide(path, name)) CreateDirectoryW(name.c_str(), nullptr);
}

bool deleteFile(const std::string& path) {
    std::wstring name;
    return wide(path, name) && DeleteFileW(name.c_str()) != 0;
}

bool removeDirectory(const std::string& path) {
    std::wstring name;
    return wide(path, name) && RemoveDirectoryW(name.c_str()) != 0;
}

bool removeLink(const std::string& path) {
    std::wstring name;
    if (!wide(path, name)) return false;
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    // A link to a directory is removed like a directory, without touching what it points to.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(name.c_str()) != 0;
    return DeleteFileW(name.c_str()) != 0;
}

struct DirectoryListing::State {
    HANDLE           find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data;
    bool             firstPending = false;  // FindFirstFileW already holds the first entry
    bool             failed = false;
};

DirectoryListing::DirectoryListing(const std::string& pattern) : state_(new State) {
    std::wstring name;
    // A pattern that is not UTF-8 names no directory: nothing to list.
    if (!wide(pattern, name)) return;
    state_->find = FindFirstFileW(name.c_str(), &state_->data);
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
    } else if (!FindNextFileW(state_->find, &state_->data)) {
        if (GetLastError() != ERROR_NO_MORE_FILES) state_->failed = true;
        return false;
    }
    entry.name = wcrash::wide_text::toUtf8(state_->data.cFileName, wcslen(state_->data.cFileName));
    entry.kind = kindOf(state_->data.dwFileAttributes);
    return true;
}

bool DirectoryListing::failed() const {
    return state_->failed;
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) : handle_(reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE)) {
    std::wstring name;
    if (!wide(path, name)) return;
    handle_ = reinterpret_cast<intptr_t>(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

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
    std::wstring name;
    std::wstring wideMode;
    if (!mode || !wide(path, name) || !wcrash::wide_text::fromUtf8(mode, wideMode)) return StdioFile();
    return StdioFile(_wfopen(name.c_str(), wideMode.c_str()));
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
    if (utf8Path.find_first_of("*?") != std::string::npos) return false;
    std::wstring name;
    if (!wide(utf8Path, name)) return false;

    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(name.c_str(), &data);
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
