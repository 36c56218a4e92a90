// The analysis of stored native crashes, one report at a time, for both stores.
#include "store/store.h"

#include "grouping/describe_report.h"

namespace wcrash::collector {

bool Store::analyseCrashes(bool pendingOnly, const std::function<bool(ReportRecord&)>& analyse, unsigned groupCap,
                           size_t& moved, std::string& error) {
    moved = 0;
    std::vector<int64_t> ids;
    if (!crashReports(pendingOnly, ids, error)) return false;
    for (const int64_t id : ids) {
        auto row = crashRow(id, error);
        if (!row) {
            if (!error.empty()) return false;
            continue;  // pruned or gone since the list was made
        }
        ReportRecord analysed;
        analysed.fields = row->record.fields;
        analysed.archive = std::move(row->record.archive);
        if (!analyse(analysed)) return true;
        // An analysed dump that now reads as none keeps its analysis; a pending one takes
        // whatever the analysis found.
        if (analysed.crash.empty() && row->crash != kPendingCrash) continue;
        bool reportMoved = false;
        if (!storeAnalysis(*row, analysed, groupCap, reportMoved, error)) return false;
        if (reportMoved) ++moved;
    }
    return true;
}

bool Store::reanalyseCrashes(const SymbolStore& symbols, const Symbolizer& symbolizer, size_t& moved,
                             std::string& error, unsigned groupCap, uint64_t oomBlockBytes) {
    CrashAnalysisSettings settings;
    settings.oomBlockBytes = oomBlockBytes;
    settings.symbols = &symbols;
    settings.symbolizer = &symbolizer;
    const std::string versionField = "version";
    return analyseCrashes(
        false, [&](ReportRecord& record) { return describeReport(record, versionField, settings); }, groupCap, moved,
        error);
}

}  // namespace wcrash::collector
