// The record of one uploaded report: where it came from, its fields and archive, and what
// describing it found (its group's signature, title and example).
#ifndef WCRASH_COLLECTOR_REPORT_RECORD_H
#define WCRASH_COLLECTOR_REPORT_RECORD_H

#include "report/archive_summary.h"
#include "report/fields_codec.h"

#include <cstdint>
#include <string>

namespace wcrash::collector {

struct ReportRecord {
    int64_t receivedMs = 0;
    std::string remoteAddress;
    std::string uploadedName;
    FieldMap fields;
    uint64_t size = 0;
    std::string md5;
    ArchiveSummary archive;
    std::string errorType;
    std::string version;
    std::string signature;
    std::string title;  // the normalised line, shown as the group's name
    std::string example;  // the line as written (a crash: its exception and top frame), shown as the group's example
    std::string crash;  // a native crash's analysis as JSON text; empty for other reports
    int64_t suppressed = 0;  // reports of its crash held back before it: it counts as 1 + suppressed
};

}  // namespace wcrash::collector

#endif
