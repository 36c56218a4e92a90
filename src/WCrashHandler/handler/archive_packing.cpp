#include "handler/archive_packing.h"

#include "report_folder/report_directory.h"
#include "utils/file_helpers.h"

#include <cstdint>
#include <cstdlib>

namespace wcrash {
namespace handler {

const size_t kInMemoryArchiveLimit = 16u << 20;

bool packAndReadBack(const std::string& zipPath, const std::vector<utils::ArchiveSource>& sources,
                     bool* everySourceRead) {
    if (sources.empty()) return false;
    // Only what is held in memory counts: the capture's own files. Files to be read may be of any
    // size, and an archive of them is streamed so that memory does not grow with them.
    uint64_t held = 0;
    bool allHeld = true;
    for (const utils::ArchiveSource& source : sources) {
        held += source.size;
        allHeld = allHeld && source.bytes;
    }
    const utils::ArchiveWrite write =
        allHeld && held <= kInMemoryArchiveLimit ? utils::ArchiveWrite::InMemory : utils::ArchiveWrite::Streamed;
    if (!utils::packArchive(zipPath, sources, report_folder::reportDirectory(), write, everySourceRead)) return false;
    // Read back through the file system, not from the bytes just written: the report counts only
    // once its archive can be read from where the host will find it.
    unsigned char* archive = nullptr;
    int archiveSize = 0;
    if (!utils::getDataFromFile(zipPath, archive, archiveSize, false) || !archive) return false;
    std::free(archive);
    return true;
}

bool packListedFiles(const std::string& zipPath, const StringList& files, bool* everySourceRead) {
    // zipTo replaces the archive before it finds the list empty; an earlier archive of the
    // same name may be the only copy of a report whose files are gone, so it is kept.
    if (files.empty()) return false;
    std::vector<utils::ArchiveSource> sources(files.size());
    for (size_t i = 0; i < files.size(); ++i) sources[i].path = files[i];
    return packAndReadBack(zipPath, sources, everySourceRead);
}

}  // namespace handler
}  // namespace wcrash
