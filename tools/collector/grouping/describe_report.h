// The grouping's entry point: what an upload is (its error type and version) and which group
// it joins.
#ifndef WCRASH_COLLECTOR_DESCRIBE_REPORT_H
#define WCRASH_COLLECTOR_DESCRIBE_REPORT_H

#include "crash/stack_walk.h"
#include "report/report_record.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace wcrash::collector {

class SymbolStore;
class Symbolizer;

// A 32-bit game most often dies of a fragmented address space: below this largest free block
// (the .di's address_largest_free) a native crash is grouped as out of address space.
constexpr uint64_t kDefaultOomBlockBytes = uint64_t{32} << 20;
constexpr const char* kOutOfAddressSpace = "OUT_OF_ADDRESS_SPACE";

// How a native crash is analysed: the debug files that resolve its frames (none: they stay
// unresolved), what its stack walks may cost, and the largest free block under which it ran
// out of address space. `budget.stop` ends an analysis midway.
struct CrashAnalysisSettings {
    const SymbolStore* symbols = nullptr;
    const Symbolizer* symbolizer = nullptr;
    WalkBudget budget;
    uint64_t oomBlockBytes = kDefaultOomBlockBytes;
};

// True when the .di's key=value lines say the largest free block was under `oomBlockBytes`;
// false without the figure or when it is not a number.
bool outOfAddressSpace(const std::map<std::string, std::string>& device, uint64_t oomBlockBytes);

// A report of a process that died with an NTSTATUS exit code that no handler saw (the
// watcher's: no dump, the code in its exception_code): grouped by that code alone.
constexpr const char* kAbnormalExit = "ABNORMAL_EXIT";

// Reports of the same crash that the library held back before this one (the "suppressed"
// field): a decimal of at most kMaxSuppressed; anything else counts none.
constexpr int64_t kMaxSuppressed = 1000000;
int64_t suppressedReports(const FieldMap& fields);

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
