// The grouping's entry point: what an upload is (its error type and version) and which group
// it joins.
#ifndef WCRASH_COLLECTOR_DESCRIBE_REPORT_H
#define WCRASH_COLLECTOR_DESCRIBE_REPORT_H

#include "crash/stack_walk.h"
#include "report/report_record.h"

#include <atomic>
#include <string>

namespace wcrash::collector {

class SymbolStore;
class Symbolizer;

// How a native crash is analysed: the debug files that resolve its frames (none: they stay
// unresolved) and what its stack walks may cost. `budget.stop` ends an analysis midway.
struct CrashAnalysisSettings {
    const SymbolStore* symbols = nullptr;
    const Symbolizer* symbolizer = nullptr;
    WalkBudget budget;
};

// The crash column of a native crash stored before its analysis: the analysis follows off
// the connection threads, and the report waits in a group of its own until then.
constexpr const char* kPendingCrash = R"({"pending":true})";

// Fills the error type, version, signature and title from the fields and the archive. An
// archive with a minidump is a native crash: it is grouped by its exception and top frames,
// resolved through the symbol store's files when they are given. False, with the record's
// crash left as it was, when the budget's stop flag ended the analysis.
bool describeReport(ReportRecord& record, const std::string& versionField, const CrashAnalysisSettings& crash = {});

// The same without analysing a minidump: a native crash is marked pending (kPendingCrash),
// in the pending group of its error type.
void describeUpload(ReportRecord& record, const std::string& versionField);

}  // namespace wcrash::collector

#endif
