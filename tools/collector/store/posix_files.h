// Owners for the descriptors and directory streams the store opens, and small reads of
// files below its directory.
#ifndef WCRASH_COLLECTOR_POSIX_FILES_H
#define WCRASH_COLLECTOR_POSIX_FILES_H

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <string>

namespace wcrash::collector {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Closes what it held and holds `fd` instead.
    void reset(int fd);
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// Owns a directory stream (and the descriptor it was opened on).
using DirectoryStream = std::unique_ptr<DIR, DirCloser>;

// Opens a stream on fd; on success the stream owns the descriptor.
DirectoryStream openDirectoryStream(FileDescriptor& fd);

// `what` and the text of errno.
std::string errnoText(const std::string& what);

// Lower-case hexadecimal digits of the bytes.
std::string hex(const unsigned char* bytes, size_t size);

// Reads a whole regular file below the directory, at most `limit` bytes.
bool readRelative(int directoryFd, const std::string& name, size_t limit, std::string& out);

// The MD5 of a file below the directory; empty when it cannot be read.
std::string md5OfRelative(int directoryFd, const std::string& name);

// Gives the file `from` below the directory the second name `to`; a file already under `to`
// is replaced in one rename inside the directory, which never follows a link (the caller
// knows it holds the same bytes: a content name that no row holds). False with errno set.
bool linkReplacing(int directoryFd, const std::string& from, const std::string& to);

// A collector's own directory, created when missing, locked against a second collector
// (`lockName`) and holding its folder of uploads in progress (`incomingFolder`). False with
// `error` when any step fails; then nothing is held.
bool lockCollectorDirectory(const std::string& directory, const char* lockName, const char* incomingFolder,
                            FileDescriptor& directoryFd, FileDescriptor& lockFd, std::string& error);

}  // namespace wcrash::collector

#endif
