// The grouping's entry point: what an upload is (its error type and version) and which group
// it joins.
#ifndef WCRASH_COLLECTOR_DESCRIBE_REPORT_H
#define WCRASH_COLLECTOR_DESCRIBE_REPORT_H

#include "report/report_record.h"

#include <string>

namespace wcrash::collector {

class SymbolStore;
class Symbolizer;

// Fills the error type, version, signature and title from the fields and the archive. An
// archive with a minidump is a native crash: it is grouped by its exception and top frames,
// resolved through the symbol store's files when one is given.
void describeReport(ReportRecord& record, const std::string& versionField, const SymbolStore* symbols = nullptr,
                    const Symbolizer* symbolizer = nullptr);

}  // namespace wcrash::collector

#endif
