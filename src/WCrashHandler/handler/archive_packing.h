// Packing report files into an archive in CrashDump, and reading it back as the proof that
// the report is there.
#ifndef WCRASHHANDLER_HANDLER_ARCHIVE_PACKING_H
#define WCRASHHANDLER_HANDLER_ARCHIVE_PACKING_H

#include "utils/zip_packaging.h"

#include <WCrashHandler/WCrashTypes.h>

#include <cstddef>
#include <string>
#include <vector>

namespace wcrash {
namespace handler {

// Packs the sources into the archive as zipTo does, with "CrashDump" as the relative path, and
// reads the archive back whole through the file system. False for no sources, or when the
// archive was not finished or cannot be read back. Archives holding up to kInMemoryArchiveLimit
// bytes of sources are put together in memory and written in one go; larger ones are written
// as they are made.
extern const size_t kInMemoryArchiveLimit;
// everySourceRead, when given, tells whether every source was read whole; an archive short of
// one is then not made, and an earlier archive of that name stays as it was.
bool packAndReadBack(const std::string& zipPath, const std::vector<utils::ArchiveSource>& sources,
                     bool* everySourceRead = nullptr);

// uploadDumpInfo's packing: the listed files, read from disk. False for an empty list without
// touching an earlier archive of the same name.
bool packListedFiles(const std::string& zipPath, const StringList& files, bool* everySourceRead = nullptr);

}  // namespace handler
}  // namespace wcrash

#endif
