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
