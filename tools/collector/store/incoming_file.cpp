/*
 * Receives an upload into a uniquely named file and hashes it on the way. createIncomingFile opens
 * the file, write appends to it, and finish closes it and sets the MD5, which is empty until then.
 * The first failure sticks in failed_ and makes later writes fail. The object owns the file
 * descriptor but only borrows directoryFd, which must stay open until the destructor has removed
 * the name.
 */
#include "store/incoming_file.h"

#include "store/posix_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace wcrash::collector {

IncomingFile::IncomingFile(int directoryFd, std::string relativePath, int fd)
    : directoryFd_(directoryFd), relativePath_(std::move(relativePath)), fd_(fd), digest_(EVP_MD_CTX_new()) {
    if (!digest_ || EVP_DigestInit_ex(digest_, EVP_md5(), nullptr) != 1) failed_ = true;
}

IncomingFile::~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlinkat(directoryFd_, relativePath_.c_str(), 0);
    EVP_MD_CTX_free(digest_);
}

bool IncomingFile::write(const char* data, size_t size) {
    if (failed_ || fd_ < 0) return false;
    // Hashed and counted before the bytes are written; if the write then fails, failed_ keeps
    // finish from setting an MD5.
    EVP_DigestUpdate(digest_, data, size);
    size_ += size;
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
    // A second call only repeats the first one's result.
    if (fd_ < 0) return !failed_;
    if (durable && ::fsync(fd_) != 0) failed_ = true;
    if (::close(fd_) != 0) failed_ = true;
    // Cleared even when close failed, so that the destructor does not close the number again.
    fd_ = -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!failed_ && EVP_DigestFinal_ex(digest_, digest, &length) == 1) md5_ = hex(digest, length);
    return !failed_;
}

std::unique_ptr<IncomingFile> createIncomingFile(int directoryFd, const std::string& directory, std::string& error) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const std::string name = std::string(".incoming/upload-") + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(now);
        // O_EXCL refuses a name that exists; the next attempt has a new counter value. Another
        // error ends the loop at once.
        const int fd = ::openat(directoryFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return std::make_unique<IncomingFile>(directoryFd, name, fd);
        if (errno != EEXIST) break;
    }
    error = errnoText("cannot create an incoming file in " + directory);
    return nullptr;
}

}  // namespace wcrash::collector
