/*
 * Streams data into an already open file while hashing it with MD5, and removes that file's name
 * again when the object goes.
 */
#include "incoming_file.h"

#include "posix_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace wcrash::collector {

IncomingFile::IncomingFile(int directoryFd, std::string relativePath, int fd)
    : directoryFd_(directoryFd), relativePath_(std::move(relativePath)), fd_(fd), digest_(EVP_MD_CTX_new()) {
    if (!digest_ || EVP_DigestInit_ex(digest_, EVP_md5(), nullptr) != 1) failed_ = true;
}

// The name goes whatever finish() returned, so content to be kept needs another name before this.
IncomingFile::~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlinkat(directoryFd_, relativePath_.c_str(), 0);
    EVP_MD_CTX_free(digest_);
}

bool IncomingFile::write(const char* data, size_t size) {
    if (failed_ || fd_ < 0) return false;
    EVP_DigestUpdate(digest_, data, size);
    size_ += size;
    // write() may take fewer bytes than offered, so the loop advances through the rest.
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool IncomingFile::finish(bool durable) {
    // A second call reports the first outcome without touching the closed descriptor.
    if (fd_ < 0) return !failed_;
    if (durable && ::fsync(fd_) != 0) failed_ = true;
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!failed_ && EVP_DigestFinal_ex(digest_, digest, &length) == 1) md5_ = hex(digest, length);
    return !failed_;
}

}  // namespace wcrash::collector
