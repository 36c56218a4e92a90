// File-system operations, the only place where the library touches the system's files.
// One implementation per system: file_system_posix.cpp and file_system_win32.cpp.
//
// Paths are narrow strings as the caller holds them. Windows takes "/" and "\\" alike; the
// POSIX implementation turns every "\\" into "/" first, so a POSIX file name holding a
// backslash cannot be reached through these operations.
#ifndef WCRASHHANDLER_PLATFORM_FILE_SYSTEM_H
#define WCRASHHANDLER_PLATFORM_FILE_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace wcrash {
namespace platform {

// The path in the form the system's own calls take (for libraries that open files themselves).
std::string nativePath(const std::string& path);

// True for an existing file or directory.
bool pathExists(const std::string& path);
// Creates one directory (mode 0777 under the umask on POSIX). Callers ignore the outcome.
void createDirectory(const std::string& path);
// Deletes a file; a read-only file (on POSIX: one without any write bit) is refused.
bool deleteFile(const std::string& path);
// Removes an empty directory.
bool removeDirectory(const std::string& path);
// Removes a symbolic link or junction itself, never what it points to.
bool removeLink(const std::string& path);

enum class EntryKind { File, Directory, Link };

struct DirectoryEntry {
    std::string name;
    EntryKind   kind = EntryKind::File;
};

// Enumerates a directory named by a pattern ending in "*.*", "." and ".." included.
// A missing directory, or a path through a file, enumerates nothing and is no failure.
class DirectoryListing {
public:
    explicit DirectoryListing(const std::string& pattern);
    ~DirectoryListing();
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    // False at the end of the listing, and also when it broke off: failed() tells which.
    bool next(DirectoryEntry& entry);
    // True when the directory is there but could not be opened, or reading its entries
    // failed: what was enumerated is then not all it holds.
    bool failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A file opened for reading, sharing read and write access with other openers.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    bool isOpen() const;
    bool size(uint64_t& bytes) const;
    // Reads up to length bytes; got is 0 at the end of the file. False on a read error.
    bool read(void* buffer, size_t length, size_t& got);

private:
    intptr_t handle_;
};

struct StdioFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioFileCloser>;

// fopen under the path rules above; null when the file cannot be opened.
StdioFile openStdioFile(const std::string& path, const char* mode);

// Closes the stream; true when everything written to it reached the file.
bool closeStdioFile(StdioFile& file);

// Turns text just written to a stream from openStdioFile into the bytes that the stream puts
// in its file: on Windows a text-mode stream writes CR LF for every LF. False when that cannot
// be told (the bytes are then to be read from the file).
bool storedTextBytes(std::FILE* file, std::string& text);

// Flushes the stream and cuts its file to length bytes (for a file rewritten in place).
bool truncateStdioFile(std::FILE* file, uint64_t length);

// fseek and ftell with 64-bit offsets (origin SEEK_SET, SEEK_CUR or SEEK_END), for archives
// past 2 GiB where long has 32 bits.
bool seekStdioFile(std::FILE* file, int64_t offset, int origin);
bool tellStdioFile(std::FILE* file, uint64_t& position);

// The last-write time of the file named by a UTF-8 path, in local time, as an MS-DOS date
// (high 16 bits) and time (low 16 bits). False, dosDateTime untouched, when the path is empty
// or not valid UTF-8, the file is not found, or its time does not fit the MS-DOS range.
bool lastWriteDosTime(const std::string& utf8Path, uint32_t& dosDateTime);

// The same for a stream from openStdioFile, after writing out what it holds: the time of the
// file's last write, for a file still open. False, dosDateTime untouched, when it cannot be had.
bool lastWriteDosTime(std::FILE* file, uint32_t& dosDateTime);

}  // namespace platform
}  // namespace wcrash

#endif
