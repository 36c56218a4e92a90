// An upload being received: a file in the store's incoming folder, its size and MD5 kept
// as the bytes arrive.
#ifndef WCRASH_COLLECTOR_INCOMING_FILE_H
#define WCRASH_COLLECTOR_INCOMING_FILE_H

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace wcrash::collector {

// The file is removed when the object goes; a stored report is a second name of the same
// file.
class IncomingFile {
public:
    IncomingFile(int directoryFd, std::string relativePath, int fd);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    bool write(const char* data, size_t size);
    // Flushes to disk (when asked) and closes; false when a write or the flush failed.
    bool finish(bool durable);

    const std::string& relativePath() const { return relativePath_; }
    std::string absolutePath(const std::string& directory) const { return directory + "/" + relativePath_; }
    uint64_t size() const { return size_; }
    const std::string& md5() const { return md5_; }

private:
    int directoryFd_;
    std::string relativePath_;
    int fd_;
    bool failed_ = false;
    uint64_t size_ = 0;
    EVP_MD_CTX* digest_;
    std::string md5_;
};

// A new incoming file in `directory`'s incoming folder (directoryFd is the directory),
// under a name no other upload of any process has.
std::unique_ptr<IncomingFile> createIncomingFile(int directoryFd, const std::string& directory, std::string& error);

}  // namespace wcrash::collector

#endif
