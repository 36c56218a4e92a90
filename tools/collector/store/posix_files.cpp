/*
 * Reads, hashes, links and locks files below an open directory, and keeps the descriptors owned
 * while doing so. The two functions that read a file hold it in a FileDescriptor, so each way out
 * of them closes it. O_NOFOLLOW makes an open fail when the last part of the name is a symbolic
 * link. Failures come back as return values, and errnoText turns errno into text where a message
 * is wanted, so it has to run before another call changes errno.
 */
#include "store/posix_files.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wcrash::collector {

namespace {

struct DigestFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// The comparison keeps a reset to the descriptor already held from closing it and then holding a
// closed number.
void FileDescriptor::reset(int fd) {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

DirectoryStream openDirectoryStream(FileDescriptor& fd) {
    DirectoryStream stream(fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr);
    // The stream has taken the descriptor over, so a close by `fd` as well would be a second one.
    // On failure `fd` still owns it.
    if (stream) fd.release();
    return stream;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0xAF gives 10 and then 15, so "af".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool readRelative(int directoryFd, const std::string& name, size_t limit, std::string& out) {
    const FileDescriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    out.clear();
    char chunk[65536];
    while (out.size() < limit) {
        // Asks for no more than the room left: with a limit of 100000 and a full first read of
        // 65536, the second asks for 34464.
        const ssize_t got = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        out.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

// An empty file still gives 32 digits, so an empty result means failure alone.
std::string md5OfRelative(int directoryFd, const std::string& name) {
    const FileDescriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return {};
    const std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return {};
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::read(fd.get(), chunk, sizeof chunk)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    return hex(digest, length);
}

bool lockCollectorDirectory(const std::string& directory, const char* lockName, const char* incomingFolder,
                            FileDescriptor& directoryFd, FileDescriptor& lockFd, std::string& error) {
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errnoText("cannot create the directory " + directory);
        return false;
    }
    FileDescriptor openedDirectory(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (openedDirectory.get() < 0) {
        error = errnoText("cannot open the directory " + directory);
        return false;
    }
    FileDescriptor lock(::openat(openedDirectory.get(), lockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lock.get() < 0) {
        error = errnoText("cannot write in the directory " + directory);
        return false;
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        error = "another collector is using the directory " + directory;
        return false;
    }
    if (::mkdirat(openedDirectory.get(), incomingFolder, 0700) != 0 && errno != EEXIST) {
        error = errnoText("cannot create " + directory + "/" + incomingFolder);
        return false;
    }
    // The caller's owners change only here, after the last step that can fail; an earlier return
    // closes the local descriptors, and the lock goes with them.
    directoryFd.reset(openedDirectory.release());
    lockFd.reset(lock.release());
    return true;
}

// linkat refuses a name that exists, while a rename replaces it in one step, so an occupied `to`
// is reached through a temporary link.
bool linkReplacing(int directoryFd, const std::string& from, const std::string& to) {
    if (::linkat(directoryFd, from.c_str(), directoryFd, to.c_str(), 0) == 0) return true;
    if (errno != EEXIST) return false;
    // A second name beside `from` first, so that `from` keeps its own.
    const std::string over = from + "-over";
    ::unlinkat(directoryFd, over.c_str(), 0);
    if (::linkat(directoryFd, from.c_str(), directoryFd, over.c_str(), 0) != 0) return false;
    if (::renameat(directoryFd, over.c_str(), directoryFd, to.c_str()) == 0) return true;
    // The unlink may overwrite errno, which has to tell the caller why the rename failed.
    const int saved = errno;
    ::unlinkat(directoryFd, over.c_str(), 0);
    errno = saved;
    return false;
}

}  // namespace wcrash::collector
