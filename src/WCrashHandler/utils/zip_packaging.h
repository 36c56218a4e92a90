// Zip packing behind MyExceptUtils::zipTo, with a second road for callers that still hold the
// bytes of the files they have just written: such an entry is deflated from memory instead of
// being read back, and the archive can be put together in memory and written in one go.
#ifndef WCRASHHANDLER_UTILS_ZIP_PACKAGING_H
#define WCRASHHANDLER_UTILS_ZIP_PACKAGING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wcrash {
namespace utils {

// Deflates bytes the caller holds, as packArchive would, on a thread of its own started here,
// so that the caller can write its files meanwhile; the thread is joined by result() or at the
// latest by the destructor. The bytes must stay as they are until then. Worth it for large
// bytes only (kAheadDeflationMinimum): starting a thread costs about what deflating a few KiB
// does.
class AheadDeflation {
public:
    AheadDeflation(const void* bytes, size_t size);
    ~AheadDeflation();
    AheadDeflation(const AheadDeflation&) = delete;
    AheadDeflation& operator=(const AheadDeflation&) = delete;

    // Waits for the thread. True with the raw deflate data (valid while this lives) and what
    // zlib took the bytes for (Z_TEXT or Z_BINARY); false when the bytes could not be deflated
    // there, or no thread could be started, and the packing is to deflate them itself.
    bool result(const unsigned char*& data, size_t& size, int& dataType);

private:
    struct Work;
    std::unique_ptr<Work> work_;
    std::thread           thread_;
};

extern const size_t kAheadDeflationMinimum;

// One file to pack. With bytes set, they are what the file at path holds (the caller has just
// written them whole), so they are packed as they are; path still names the entry, gives its
// time and appears in the trace lines. Without, the file is read as zipTo reads it.
// With timeKnown, dosDate is the file's last-write time as lastWriteDosTime gives it, taken
// by the writer before it closed the file; otherwise the time is looked up by path.
struct ArchiveSource {
    std::string path;
    const void* bytes = nullptr;
    size_t      size = 0;
    bool        timeKnown = false;
    uint32_t    dosDate = 0;
    // With bytes, optionally their deflate data being made on another thread; the packing
    // waits for it instead of deflating them itself.
    AheadDeflation* deflatedAhead = nullptr;
};

enum class ArchiveWrite {
    Streamed,  // through minizip's own file functions, as the entries are made
    InMemory,  // whole in memory, then created, written and closed in one go
};

// zipTo's packing and trace lines for these sources. The bytes of the archive do not depend
// on where the entries come from or how the archive is written.
bool packArchive(const std::string& zipFilePath, const std::vector<ArchiveSource>& sources,
                 const std::string& relativePath, ArchiveWrite write);

}  // namespace utils
}  // namespace wcrash

#endif
