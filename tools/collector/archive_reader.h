// Reads an uploaded report archive in place. It never extracts to disk.
#ifndef WCRASH_COLLECTOR_ARCHIVE_READER_H
#define WCRASH_COLLECTOR_ARCHIVE_READER_H

#include "archive_summary.h"

#include <string>

namespace wcrash::collector {

ArchiveSummary inspectArchive(const std::string& path);

}  // namespace wcrash::collector

#endif
