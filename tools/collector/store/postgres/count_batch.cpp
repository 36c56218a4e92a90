/*
 * Folds a list of reports into sums per group and per version in one pass, in memory alone. Map
 * entries appear on first use with their types' defaults, so the earliest and latest times start
 * from the opposite ends of the range. The newest and the first report are picked by id, so the
 * input needs no order.
 */
#include "store/postgres/count_batch.h"

#include "store/field_values.h"
#include "store/postgres/postgres_connection.h"

#include <algorithm>

namespace wcrash::collector {

namespace {

constexpr int64_t kDayMs = 86400000;

}  // namespace

CountBatch countBatch(const std::vector<UncountedReport>& reports, const std::string& userField) {
    CountBatch batch;
    for (const UncountedReport& report : reports) {
        GroupCounts& group = batch.groups[report.groupId];
        // Held-back reports count through the one that was kept: with `suppressed` 4 the weight is
        // 5, while `reports` grows by 1.
        const int64_t weight = 1 + report.suppressed;
        group.weight += weight;
        ++group.reports;
        group.firstSeen = std::min(group.firstSeen, report.receivedMs);
        group.lastSeen = std::max(group.lastSeen, report.receivedMs);
        if (report.id > group.latestReport) {
            group.latestReport = report.id;
            group.latestExample = report.example;
            group.latestVersion = report.version;
        }
        group.toldOf = group.toldOf || !report.pendingCrash;
        // Integer division drops the time of day: 129600000 ms falls on day 1.
        group.days[report.receivedMs / kDayMs] += weight;
        // As the database keeps them: bytes that are not UTF-8 made alike.
        for (const std::string& value : searchableValues(report.fields, report.device)) ++group.values[validUtf8(value)];
        const std::string version = validUtf8(report.version);
        int64_t& first = group.firstReports[version];
        // Zero stands for "none yet", which relies on report ids being above zero.
        if (first == 0 || report.id < first) first = report.id;
        SummaryCounts& summary = group.summary[version];
        for (const SummaryEntry& entry : summaryEntries(report.fields, report.device)) {
            ++summary[{entry.key, entry.value}];
        }
        // A report without a version is already in the group's sums, first reports and summary; it
        // stays out of the version and user counts.
        if (version.empty()) continue;
        VersionCounts& inVersion = group.versions[version];
        inVersion.weight += weight;
        if (inVersion.firstReport == 0 || report.id < inVersion.firstReport) inVersion.firstReport = report.id;
        VersionUsers& users = batch.versions[version];
        users.firstSeen = std::min(users.firstSeen, report.receivedMs);
        const std::string user = validUtf8(userValue(report.fields, report.device, userField));
        if (!user.empty()) users.users.insert(user);
    }
    return batch;
}

}  // namespace wcrash::collector
