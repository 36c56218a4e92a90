#include <WCrashHandler/MyExceptUtils.h>

#include "platform/file_system.h"

#include <zip.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace fs = wcrash::platform;

namespace {

const size_t kReadBufferSize = 16384;
const int kCompressionLevel = 6;

// Owns an archive opened for writing; close() reports whether it was finished without error.
class ZipWriter {
public:
    explicit ZipWriter(const std::string& path)
        : handle_(zipOpen(fs::nativePath(path).c_str(), APPEND_STATUS_CREATE)) {}
    ~ZipWriter() {
        if (handle_) zipClose(handle_, nullptr);
    }
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    zipFile get() const { return handle_; }
    bool close() {
        const int result = zipClose(handle_, nullptr);
        handle_ = nullptr;
        return result == ZIP_OK;
    }

private:
    zipFile handle_;
};

bool getFileDosTime(const std::string& path, uLong& dosDate) {
    uint32_t packed = 0;
    if (!fs::lastWriteDosTime(path, packed)) return false;
    dosDate = packed;
    return true;
}

// The name after the last backslash, else after the last slash, else the whole path.
std::string entryNameOf(const std::string& path) {
    std::string::size_type separator = path.rfind('\\');
    if (separator == std::string::npos) separator = path.rfind('/');
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

bool MyExceptUtils::zipTo(const std::string& zipFilePath, const StringList& fileInZipList, const std::string& relativePath) {
    std::printf("================== zipTo start==================\n");
    std::printf("relativePath = %s\n", relativePath.c_str());
    std::printf("zipFilePath = %s\n", zipFilePath.c_str());
    std::printf("fileInZipList size = %d\n", static_cast<int>(fileInZipList.size()));

    ZipWriter archive(zipFilePath);
    if (!archive.get()) {
        std::printf("error opening %s\n", zipFilePath.c_str());
        return false;
    }
    if (fileInZipList.empty()) {
        // An archive with no entries would only be mistaken for a report later.
        archive.close();
        fs::deleteFile(zipFilePath);
        std::printf("file list size = 0\n");
        return false;
    }

    std::vector<unsigned char> buffer(kReadBufferSize);
    for (const std::string& path : fileInZipList) {
        zip_fileinfo info;
        std::memset(&info, 0, sizeof info);
        getFileDosTime(path, info.dosDate);

        const std::string entryName = entryNameOf(path);
        if (zipOpenNewFileInZip(archive.get(), entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, kCompressionLevel) != ZIP_OK) {
            std::printf("error in opening %s in zipfile\n", entryName.c_str());
            continue;
        }

        fs::StdioFile source = fs::openStdioFile(path, "rb");
        std::printf("path = %s\n", path.c_str());
        std::printf("filenameinzip path = %s\n", path.c_str());

        // A source that cannot be opened reads as nothing, short of its end.
        int status;
        size_t got;
        do {
            status = ZIP_OK;
            got = source ? std::fread(buffer.data(), 1, buffer.size(), source.get()) : 0;
            if (got < buffer.size() && !(source && std::feof(source.get()))) {
                std::printf("error in reading %s\n", path.c_str());
                status = ZIP_ERRNO;
            }
            if (got > 0) {
                status = zipWriteInFileInZip(archive.get(), buffer.data(), static_cast<unsigned>(got));
                if (status < 0) std::printf("error in writing %s in the zipfile\n", path.c_str());
            }
        } while (status == ZIP_OK && got > 0);
        source.reset();

        // After a failed write or read minizip closes the entry itself, with the next entry or
        // the archive.
        if (status >= 0 && zipCloseFileInZip(archive.get()) != ZIP_OK) {
            std::printf("error in closing %s in the zipfile\n", path.c_str());
        }
    }

    if (!archive.close()) {
        std::printf("error in closing %s\n", zipFilePath.c_str());
        std::printf("================== zipTo end==================\n");
        return false;
    }
    std::printf("zipTo success \n");
    std::printf("================== zipTo end==================\n");
    return true;
}
