// What a crash report's page shows beside its dump: the breadcrumbs, the attached files'
// tails, the attachments that were missing, the reports held back on the machine, and the
// address space at the crash.
#ifndef WCRASH_COLLECTOR_REPORT_CONTEXT_H
#define WCRASH_COLLECTOR_REPORT_CONTEXT_H

#include "report/archive_reader.h"

#include <nlohmann/json.hpp>

namespace wcrash::collector {

// Adds "breadcrumbs", "attachments", "missing_attachments", "suppressed" and "address_space"
// to a report's JSON (its "id", "fields" and "device" are read), from `context` as read
// from its archive.
void addReportContext(nlohmann::json& report, const ReportContext& context);

}  // namespace wcrash::collector

#endif
