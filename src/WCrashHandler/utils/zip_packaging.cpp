#include "utils/zip_packaging.h"

#include <WCrashHandler/MyExceptUtils.h>

#include "platform/file_status.h"
#include "platform/file_system.h"
#include "platform/host_text.h"
#include "utils/trace_lines.h"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace fs = wcrash::platform;

namespace wcrash {
namespace utils {

uint32_t crc32Of(const void* bytes, size_t size) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const unsigned char* data = static_cast<const unsigned char*>(bytes);
    for (size_t done = 0; done < size;) {
        const uInt piece = static_cast<uInt>(std::min<size_t>(size - done, 1u << 30));
        crc = crc32(crc, data + done, piece);
        done += piece;
    }
    return static_cast<uint32_t>(crc);
}

namespace {

const size_t kReadBufferSize = 16384;
const int kCompressionLevel = 6;
// Raw deflate as minizip makes it for zipOpenNewFileInZip: window bits -15, memory level 8.
const int kWindowBits = -MAX_WBITS;
const int kMemoryLevel = 8;
// What the kept compressor may hold on to between calls; a larger output buffer is let go.
const size_t kKeptOutputCapacity = size_t{256} * 1024;

// minizip's file function table for a class with static open, read, write, tell, seek, close
// and error functions of minizip's shapes.
template <class Archive>
zlib_filefunc64_def archiveFunctions(void* opaque) {
    zlib_filefunc64_def table;
    std::memset(&table, 0, sizeof table);
    table.zopen64_file = &Archive::open;
    table.zread_file = &Archive::read;
    table.zwrite_file = &Archive::write;
    table.ztell64_file = &Archive::tell;
    table.zseek64_file = &Archive::seek;
    table.zclose_file = &Archive::close;
    table.zerror_file = &Archive::error;
    table.opaque = opaque;
    return table;
}

// The archive in memory until minizip closes it, then written to the file opened (created or
// truncated) when minizip opened it. minizip goes back to fill in each local header's sizes
// and CRC; here that is a store into the buffer instead of two seeks and a write.
class MemoryArchive {
public:
    MemoryArchive() : functions_(archiveFunctions<MemoryArchive>(this)) {}
    template <class Archive>
    friend zlib_filefunc64_def archiveFunctions(void* opaque);
    MemoryArchive(const MemoryArchive&) = delete;
    MemoryArchive& operator=(const MemoryArchive&) = delete;

    zlib_filefunc64_def* functions() { return &functions_; }

private:
    static MemoryArchive* self(voidpf opaque) { return static_cast<MemoryArchive*>(opaque); }

    // The callbacks run inside minizip's C code, which an exception must not cross: running
    // out of memory here is a failed open or write, which minizip reports as such.
    static voidpf ZCALLBACK open(voidpf opaque, const void* path, int /*mode*/) {
        MemoryArchive* archive = self(opaque);
        try {
            archive->file_ = fs::openStdioFile(static_cast<const char*>(path), "wb");
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return archive->file_ ? opaque : nullptr;
    }
    static uLong ZCALLBACK read(voidpf, voidpf, void*, uLong) { return 0; }
    static uLong ZCALLBACK write(voidpf opaque, voidpf, const void* data, uLong size) {
        MemoryArchive* archive = self(opaque);
        const size_t end = static_cast<size_t>(archive->position_) + size;
        try {
            if (end > archive->bytes_.size()) archive->bytes_.resize(end);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        if (size > 0) std::memcpy(archive->bytes_.data() + archive->position_, data, size);
        archive->position_ = end;
        return size;
    }
    static ZPOS64_T ZCALLBACK tell(voidpf opaque, voidpf) { return self(opaque)->position_; }
    static long ZCALLBACK seek(voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
        MemoryArchive* archive = self(opaque);
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: archive->position_ = offset; return 0;
        case ZLIB_FILEFUNC_SEEK_CUR: archive->position_ += offset; return 0;
        case ZLIB_FILEFUNC_SEEK_END: archive->position_ = archive->bytes_.size() + offset; return 0;
        default: return -1;
        }
    }
    static int ZCALLBACK close(voidpf opaque, voidpf) {
        MemoryArchive* archive = self(opaque);
        std::FILE* file = archive->file_.release();
        if (!file) return -1;
        const size_t size = archive->bytes_.size();
        const bool written = size == 0 || std::fwrite(archive->bytes_.data(), 1, size, file) == size;
        const bool closed = std::fclose(file) == 0;
        std::vector<unsigned char>().swap(archive->bytes_);
        return written && closed ? 0 : -1;
    }
    static int ZCALLBACK error(voidpf, voidpf) { return 0; }

    zlib_filefunc64_def        functions_;
    fs::StdioFile              file_;
    std::vector<unsigned char> bytes_;
    ZPOS64_T                   position_ = 0;
};

// minizip's own file functions would open the archive themselves; these go through the
// platform layer, as every other file of a report does.
class StreamedArchive {
public:
    static zlib_filefunc64_def* functions() {
        static zlib_filefunc64_def table = archiveFunctions<StreamedArchive>(nullptr);
        return &table;
    }
    template <class Archive>
    friend zlib_filefunc64_def archiveFunctions(void* opaque);

private:
    static std::FILE* file(voidpf stream) { return static_cast<std::FILE*>(stream); }

    // As in minizip's ioapi: read, open an existing file for update, or create.
    static voidpf ZCALLBACK open(voidpf, const void* path, int mode) {
        const char* how = (mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ ? "rb"
                        : (mode & ZLIB_FILEFUNC_MODE_EXISTING)                                 ? "r+b"
                        : (mode & ZLIB_FILEFUNC_MODE_CREATE)                                   ? "wb"
                                                                                               : nullptr;
        if (!path || !how) return nullptr;
        try {
            return fs::openStdioFile(static_cast<const char*>(path), how).release();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    static uLong ZCALLBACK read(voidpf, voidpf stream, void* buffer, uLong size) {
        return static_cast<uLong>(std::fread(buffer, 1, size, file(stream)));
    }
    static uLong ZCALLBACK write(voidpf, voidpf stream, const void* buffer, uLong size) {
        return static_cast<uLong>(std::fwrite(buffer, 1, size, file(stream)));
    }
    static ZPOS64_T ZCALLBACK tell(voidpf, voidpf stream) {
        uint64_t position = 0;
        return fs::tellStdioFile(file(stream), position) ? position : static_cast<ZPOS64_T>(-1);
    }
    static long ZCALLBACK seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
        const int whence = origin == ZLIB_FILEFUNC_SEEK_SET ? SEEK_SET
                         : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                         : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                            : -1;
        if (whence < 0) return -1;
        return fs::seekStdioFile(file(stream), static_cast<int64_t>(offset), whence) ? 0 : -1;
    }
    static int ZCALLBACK close(voidpf, voidpf stream) {
        fs::StdioFile owned(file(stream));
        return fs::closeStdioFile(owned) ? 0 : -1;
    }
    static int ZCALLBACK error(voidpf, voidpf stream) { return std::ferror(file(stream)); }
};

// Owns an archive opened for writing; close() reports whether it was finished without error.
class ZipWriter {
public:
    ZipWriter(const std::string& path, ArchiveWrite write) {
        if (write == ArchiveWrite::InMemory) {
            memory_.reset(new MemoryArchive);
            handle_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, memory_->functions());
        } else {
            handle_ = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, StreamedArchive::functions());
        }
    }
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
    std::unique_ptr<MemoryArchive> memory_;
    zipFile                        handle_ = nullptr;
};

// A raw deflate stream with minizip's settings and the buffer it deflates into, kept from one
// call to the next: setting one up costs more than deflating a small report (some 270 KB of
// tables, fresh pages every time once the heap has given them back).
class Deflater {
public:
    Deflater() {
        std::memset(&stream_, 0, sizeof stream_);
        ready_ = deflateInit2(&stream_, kCompressionLevel, Z_DEFLATED, kWindowBits, kMemoryLevel,
                              Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater() {
        if (ready_) deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Deflates the bytes whole. data_type is what zlib found in the first block (Z_TEXT or
    // Z_BINARY), which minizip would record in the entry's internal attributes.
    bool deflate(const void* bytes, size_t size, int& dataType) {
        if (!ready_ || deflateReset(&stream_) != Z_OK) return false;
        stream_.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
        output_.resize(std::min<size_t>(deflateBound(&stream_, static_cast<uLong>(std::min<size_t>(size, ULONG_MAX))),
                                        kKeptOutputCapacity));
        size_t left = size;
        size_t produced = 0;
        int result = Z_OK;
        while (result == Z_OK) {
            if (produced == output_.size()) output_.resize(output_.size() * 2);
            const uInt input = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
            stream_.avail_in = input;
            stream_.next_out = output_.data() + produced;
            const uInt room = static_cast<uInt>(std::min<size_t>(output_.size() - produced, UINT_MAX));
            stream_.avail_out = room;
            result = ::deflate(&stream_, input == left ? Z_FINISH : Z_NO_FLUSH);
            produced += room - stream_.avail_out;
            left -= input - stream_.avail_in;
        }
        if (result != Z_STREAM_END) return false;
        size_ = produced;
        dataType = stream_.data_type;
        return true;
    }

    const unsigned char* output() const { return output_.data(); }
    // The output, moved out whole; the next deflate makes a new buffer.
    void takeOutput(std::vector<unsigned char>& into) {
        output_.resize(size_);
        into.swap(output_);
        std::vector<unsigned char>().swap(output_);
    }
    size_t outputSize() const { return size_; }

    // Drops a buffer grown for a large input, so that what stays between calls stays small.
    void trim() {
        if (output_.capacity() > kKeptOutputCapacity) std::vector<unsigned char>().swap(output_);
    }

private:
    z_stream                   stream_;
    bool                       ready_ = false;
    std::vector<unsigned char> output_;
    size_t                     size_ = 0;
};

// The one kept Deflater. A caller takes it and gives it back; a caller that finds it taken (a
// host packing on two threads at once) makes its own, so nobody waits for anybody.
class KeptDeflater {
public:
    KeptDeflater() = default;
    ~KeptDeflater() { delete kept_.exchange(nullptr); }
    KeptDeflater(const KeptDeflater&) = delete;
    KeptDeflater& operator=(const KeptDeflater&) = delete;

    std::unique_ptr<Deflater> take() {
        Deflater* deflater = kept_.exchange(nullptr);
        return std::unique_ptr<Deflater>(deflater ? deflater : new Deflater);
    }
    void giveBack(std::unique_ptr<Deflater> deflater) {
        deflater->trim();
        Deflater* expected = nullptr;
        // Kept: the slot owns it now. Otherwise another caller gave one back first, and this
        // one goes with its unique_ptr.
        if (kept_.compare_exchange_strong(expected, deflater.get())) (void)deflater.release();
    }

private:
    std::atomic<Deflater*> kept_{nullptr};
};

KeptDeflater& keptDeflater() {
    static KeptDeflater kept;
    return kept;
}

// Lends the kept Deflater for one archive.
class DeflaterLoan {
public:
    DeflaterLoan() = default;
    ~DeflaterLoan() {
        if (deflater_) keptDeflater().giveBack(std::move(deflater_));
    }
    DeflaterLoan(const DeflaterLoan&) = delete;
    DeflaterLoan& operator=(const DeflaterLoan&) = delete;

    Deflater& get() {
        if (!deflater_) deflater_ = keptDeflater().take();
        return *deflater_;
    }

private:
    std::unique_ptr<Deflater> deflater_;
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

// Hands minizip data in pieces its unsigned int length can carry.
int writeInPieces(zipFile archive, const unsigned char* data, size_t size) {
    int status = ZIP_OK;
    while (status == ZIP_OK && size > 0) {
        const unsigned piece = static_cast<unsigned>(std::min<size_t>(size, 1u << 30));
        status = zipWriteInFileInZip(archive, data, piece);
        data += piece;
        size -= piece;
    }
    return status;
}

// An entry whose bytes the caller holds: deflated here (or taken as deflated ahead) and handed
// to minizip as raw deflate data with its CRC and size, which gives the bytes minizip's own
// deflate would have written. False (nothing written) when the bytes cannot be deflated, so
// the file is read instead.
// intact goes false when the archive itself failed (an entry not opened, written or closed):
// such an archive is no report. A source that cannot be read only leaves its entry short.
bool packFromMemory(zipFile archive, const ArchiveSource& source, const std::string& entryName, zip_fileinfo info,
                    DeflaterLoan& loan, bool& intact) {
    const uLong crc = source.prepared && source.prepared->crcKnown ? source.prepared->crc : crc32Of(source.bytes, source.size);
    const unsigned char* deflated = nullptr;
    size_t deflatedSize = 0;
    int dataType = Z_BINARY;
    if (source.prepared) {
        deflated = source.prepared->deflated.data();
        deflatedSize = source.prepared->deflated.size();
        dataType = source.prepared->dataType;
    } else {
        Deflater& deflater = loan.get();
        if (!deflater.deflate(source.bytes, source.size, dataType)) return false;
        deflated = deflater.output();
        deflatedSize = deflater.outputSize();
    }
    // minizip marks an entry that zlib took for text, as it does with its own deflate.
    info.internal_fa = dataType == Z_TEXT ? Z_TEXT : 0;
    if (zipOpenNewFileInZip2(archive, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                             kCompressionLevel, 1) != ZIP_OK) {
        traceLine("error in opening %s in zipfile\n", entryName.c_str());
        intact = false;
        return true;
    }
    traceLine("path = %s\n", source.path.c_str());
    traceLine("filenameinzip path = %s\n", source.path.c_str());
    const int status = writeInPieces(archive, deflated, deflatedSize);
    if (status < 0) {
        traceLine("error in writing %s in the zipfile\n", source.path.c_str());
        intact = false;
        return true;
    }
    if (zipCloseFileInZipRaw64(archive, source.size, crc) != ZIP_OK) {
        traceLine("error in closing %s in the zipfile\n", source.path.c_str());
        intact = false;
    }
    return true;
}

// A source that cannot be opened, or whose first read fails, gets no entry at all: an empty
// entry under its name would pass for a file that was empty. everyRead goes false for it and
// for a read error later on (the bytes read until then stay in the entry).
void packFromFile(zipFile archive, const std::string& path, const std::string& entryName, const zip_fileinfo& info,
                  std::vector<unsigned char>& buffer, bool& intact, bool& everyRead) {
    fs::StdioFile source = fs::openStdioFile(path, "rb");
    if (buffer.empty()) buffer.resize(kReadBufferSize);
    size_t got = source ? std::fread(buffer.data(), 1, buffer.size(), source.get()) : 0;
    bool readFailed = got < buffer.size() && !(source && std::feof(source.get()));
    if (got == 0 && readFailed) {
        traceLine("path = %s\n", path.c_str());
        traceLine("filenameinzip path = %s\n", path.c_str());
        traceLine("error in reading %s\n", path.c_str());
        everyRead = false;
        return;
    }

    if (zipOpenNewFileInZip(archive, entryName.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            kCompressionLevel) != ZIP_OK) {
        traceLine("error in opening %s in zipfile\n", entryName.c_str());
        intact = false;
        return;
    }
    traceLine("path = %s\n", path.c_str());
    traceLine("filenameinzip path = %s\n", path.c_str());

    int status;
    for (;;) {
        status = ZIP_OK;
        if (readFailed) {
            traceLine("error in reading %s\n", path.c_str());
            everyRead = false;
            status = ZIP_ERRNO;
        }
        if (got > 0) {
            status = zipWriteInFileInZip(archive, buffer.data(), static_cast<unsigned>(got));
            if (status < 0) {
                traceLine("error in writing %s in the zipfile\n", path.c_str());
                intact = false;
            }
        }
        if (status != ZIP_OK || got == 0) break;
        got = std::fread(buffer.data(), 1, buffer.size(), source.get());
        readFailed = got < buffer.size() && !std::feof(source.get());
    }
    source.reset();

    // After a failed write or read minizip closes the entry itself, with the next entry or
    // the archive.
    if (status >= 0 && zipCloseFileInZip(archive) != ZIP_OK) {
        traceLine("error in closing %s in the zipfile\n", path.c_str());
        intact = false;
    }
}

// 1980-01-01 00:00, the first time a zip entry can carry: for a source whose time is unknown
// or out of the format's range. minizip would otherwise make 1980-01-00 of a 0.
const uint32_t kEarliestDosTime = 0x00210000u;  // date word 0x0021 (1980, month 1, day 1), time word 0

bool isValidDosTime(uint32_t dosTime) {
    const uint32_t date = dosTime >> 16;
    const uint32_t time = dosTime & 0xFFFFu;
    const uint32_t month = (date >> 5) & 0xFu;
    const uint32_t day = date & 0x1Fu;
    return month >= 1 && month <= 12 && day >= 1 && (time >> 11) < 24 && ((time >> 5) & 0x3Fu) < 60 &&
           (time & 0x1Fu) < 30;
}

}  // namespace

bool deflateAhead(const void* bytes, size_t size, PreparedEntry& entry) {
    DeflaterLoan loan;
    Deflater& deflater = loan.get();
    if (!deflater.deflate(bytes, size, entry.dataType)) return false;
    deflater.takeOutput(entry.deflated);
    return true;
}

bool packArchive(const std::string& zipFilePath, const std::vector<ArchiveSource>& sources,
                 const std::string& relativePath, ArchiveWrite write, bool* everySourceRead) {
    bool everyRead = true;
    traceLine("================== zipTo start==================\n");
    traceLine("relativePath = %s\n", relativePath.c_str());
    traceLine("zipFilePath = %s\n", zipFilePath.c_str());
    traceLine("fileInZipList size = %d\n", static_cast<int>(sources.size()));

    // Written beside the archive and moved over it only when whole: a pack that fails leaves an
    // earlier archive of that name as it was, and no broken one.
    const std::string partPath = zipFilePath + ".part";
    ZipWriter archive(partPath, write);
    if (!archive.get()) {
        traceLine("error opening %s\n", zipFilePath.c_str());
        return false;
    }
    if (sources.empty()) {
        // An archive with no entries would only be mistaken for a report later.
        archive.close();
        fs::deleteFile(partPath);
        traceLine("file list size = 0\n");
        return false;
    }

    // The read buffer is taken when a file is to be read; the compressor when bytes are held.
    std::vector<unsigned char> buffer;
    DeflaterLoan deflater;
    bool intact = true;
    try {
        for (const ArchiveSource& source : sources) {
            zip_fileinfo info;
            std::memset(&info, 0, sizeof info);
            if (source.timeKnown) {
                info.dosDate = source.dosDate;
            } else {
                getFileDosTime(source.path, info.dosDate);
            }
            if (!isValidDosTime(static_cast<uint32_t>(info.dosDate))) info.dosDate = kEarliestDosTime;

            const std::string entryName = source.entryName.empty() ? entryNameOf(source.path) : source.entryName;
            if (!source.bytes || !packFromMemory(archive.get(), source, entryName, info, deflater, intact)) {
                packFromFile(archive.get(), source.path, entryName, info, buffer, intact, everyRead);
            }
        }
    } catch (const std::bad_alloc&) {
        archive.close();
        fs::deleteFile(partPath);
        throw;
    }

    if (everySourceRead) *everySourceRead = everyRead;
    // What is left of a failed archive would be sent as a report; its sources stay. A caller
    // that asks whether every source was read takes no archive short of one.
    const bool whole = intact && (everyRead || !everySourceRead);
    if (!archive.close() || !whole || !fs::replaceFile(partPath, zipFilePath)) {
        fs::deleteFile(partPath);
        traceLine("error in closing %s\n", zipFilePath.c_str());
        traceLine("================== zipTo end==================\n");
        return false;
    }
    traceLine("zipTo success \n");
    traceLine("================== zipTo end==================\n");
    return true;
}

}  // namespace utils
}  // namespace wcrash

namespace wcrash {
namespace utils {

std::vector<ArchiveSource> sourcesFromHostText(const std::vector<std::string>& files) {
    std::vector<ArchiveSource> sources(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        sources[i].path = platform::pathFromHostText(files[i]);
        sources[i].entryName = entryNameOf(files[i]);
    }
    return sources;
}

bool zipFiles(const std::string& zipFilePath, const std::vector<std::string>& files, const std::string& relativePath) {
    std::vector<ArchiveSource> sources(files.size());
    for (size_t i = 0; i < files.size(); ++i) sources[i].path = files[i];
    return packArchive(zipFilePath, sources, relativePath, ArchiveWrite::Streamed);
}

}  // namespace utils
}  // namespace wcrash

bool MyExceptUtils::zipTo(const std::string& zipFilePath, const StringList& fileInZipList, const std::string& relativePath) {
    return wcrash::utils::packArchive(wcrash::platform::pathFromHostText(zipFilePath),
                                      wcrash::utils::sourcesFromHostText(fileInZipList), relativePath,
                                      wcrash::utils::ArchiveWrite::Streamed);
}
