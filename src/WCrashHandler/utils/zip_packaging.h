// Zip packing behind MyExceptUtils::zipTo, with a second road for callers that still hold the
// bytes of the files they have just written: such an entry is deflated from memory instead of
// being read back, and the archive can be put together in memory and written in one go.
#ifndef WCRASHHANDLER_UTILS_ZIP_PACKAGING_H
#define WCRASHHANDLER_UTILS_ZIP_PACKAGING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace utils {

// Bytes the caller holds, deflated before their archive is packed (so that the caller can do
// other work meanwhile, on another thread), and their CRC-32 once known.
struct PreparedEntry {
    std::vector<unsigned char> deflated;  // raw deflate data, as packArchive would make it
    int                        dataType = 0;  // what zlib took the bytes for: Z_TEXT or Z_BINARY
    bool                       crcKnown = false;
    uint32_t                   crc = 0;
};

// Deflates the bytes as packArchive does, with the compressor it keeps; false when they
// cannot be deflated (the packing then deflates or reads them itself).
bool deflateAhead(const void* bytes, size_t size, PreparedEntry& entry);

// The CRC-32 of the bytes, as a zip entry carries it.
uint32_t crc32Of(const void* bytes, size_t size);

// One file to pack. With bytes set, they are what the file at path holds (the caller has just
// written them whole), so they are packed as they are; path still names the entry, gives its
// time and appears in the trace lines. Without, the file is read as zipTo reads it.
// With timeKnown, dosDate is the file's last-write time as lastWriteDosTime gives it, taken
// by the writer before it closed the file; otherwise the time is looked up by path.
struct ArchiveSource {
    std::string path;
    // The entry's name when it is not the end of path: the bytes the host gave, for a path
    // that was converted from its text (packArchive takes the end of path when empty).
    std::string entryName;
    const void* bytes = nullptr;
    size_t      size = 0;
    bool        timeKnown = false;
    uint32_t    dosDate = 0;
    // With bytes, optionally those bytes deflated ahead: the packing takes them as they are.
    const PreparedEntry* prepared = nullptr;
};

enum class ArchiveWrite {
    Streamed,  // through minizip's own file functions, as the entries are made
    InMemory,  // whole in memory, then created, written and closed in one go
};

// zipTo's packing and trace lines for these sources. The bytes of the archive do not depend
// on where the entries come from or how the archive is written. A source that cannot be
// opened or read gets no entry (or a short one) and the packing goes on; everySourceRead,
// when given, tells whether every source was read whole, and an archive short of a source is
// then a failure. The archive is made beside its place and moved into it only when whole, so
// a failure leaves an earlier archive of that name as it was.
bool packArchive(const std::string& zipFilePath, const std::vector<ArchiveSource>& sources,
                 const std::string& relativePath, ArchiveWrite write, bool* everySourceRead = nullptr);

// Sources for files the host named in its own text (MyExceptUtils::zipTo, uploadDumpInfo): each
// read through its path as UTF-8, its entry named by the host's bytes as they are.
std::vector<ArchiveSource> sourcesFromHostText(const std::vector<std::string>& files);

// zipTo for UTF-8 paths, as the C interface has them; entries are named by those bytes.
bool zipFiles(const std::string& zipFilePath, const std::vector<std::string>& files, const std::string& relativePath);

}  // namespace utils
}  // namespace wcrash

#endif
