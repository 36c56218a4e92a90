// What a batch of uploads adds to the group tables, summed in memory: the shared store takes
// uploads as rows alone and counts them afterwards, a batch at a time, in one transaction,
// so that a group's row is written once a batch instead of once an upload.
#ifndef WCRASH_COLLECTOR_COUNT_BATCH_H
#define WCRASH_COLLECTOR_COUNT_BATCH_H

#include "report/fields_codec.h"
#include "store/group_summary.h"

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace wcrash::collector {

// One uploaded report as the count reads it back.
struct UncountedReport {
    int64_t id = 0;
    int64_t groupId = 0;
    int64_t receivedMs = 0;
    int64_t suppressed = 0;
    std::string version;
    std::string example;
    FieldMap fields;
    FieldMap device;
    bool pendingCrash = false;  // waits for its analysis: told of once it reaches its group
};

struct VersionCounts {
    int64_t weight = 0;       // reports, held-back ones included
    int64_t firstReport = 0;  // the lowest report id of the batch in it
};

// (key, value) -> reports.
using SummaryCounts = std::map<std::pair<std::string, std::string>, int64_t>;

struct GroupCounts {
    int64_t weight = 0;   // 1 + suppressed over the reports
    int64_t reports = 0;  // rows: each has its archive until it is pruned
    int64_t firstSeen = std::numeric_limits<int64_t>::max();
    int64_t lastSeen = std::numeric_limits<int64_t>::min();
    int64_t latestReport = 0;
    std::string latestExample;
    std::string latestVersion;  // the newest report's, for alerts
    bool toldOf = false;        // holds a report that alerts are raised for
    std::map<int64_t, int64_t> days;  // UTC day -> weight
    std::map<std::string, VersionCounts> versions;  // non-empty versions only
    std::map<std::string, int64_t> firstReports;    // version (the empty one too) -> lowest report id
    std::map<std::string, int64_t> values;          // searchable value -> reports holding it
    std::map<std::string, SummaryCounts> summary;   // version -> counts
};

struct VersionUsers {
    int64_t firstSeen = std::numeric_limits<int64_t>::max();
    std::set<std::string> users;
};

struct CountBatch {
    std::map<int64_t, GroupCounts> groups;
    std::map<std::string, VersionUsers> versions;  // non-empty versions only
};

// The batch's sums; `userField` names the value users are counted by.
CountBatch countBatch(const std::vector<UncountedReport>& reports, const std::string& userField);

}  // namespace wcrash::collector

#endif
