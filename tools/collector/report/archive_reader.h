// Reads an uploaded report archive in place. It never extracts to disk.
#ifndef WCRASH_COLLECTOR_ARCHIVE_READER_H
#define WCRASH_COLLECTOR_ARCHIVE_READER_H

#include "report/archive_summary.h"

#include <cstdint>
#include <string>

namespace wcrash::collector {

// `maxCheckedBytes` bounds the bytes inflated to check the entries' CRCs.
ArchiveSummary inspectArchive(const std::string& path, uint64_t maxCheckedBytes = kMaxCheckedBytes);

}  // namespace wcrash::collector

#endif
