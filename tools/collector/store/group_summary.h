// Each group's summary of who and where: per group, form field or device entry, value and
// version, how many reports. The breakdowns, the affected users and key:value searches read
// it instead of the reports. Kept within bounds whatever uploads bring: values cut, a cap
// on the distinct values of a key and on the rows of a group, the rest counted as "(other)".
// Both stores run the same statements through an SqlRun.
#ifndef WCRASH_COLLECTOR_GROUP_SUMMARY_H
#define WCRASH_COLLECTOR_GROUP_SUMMARY_H

#include "report/fields_codec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace wcrash::collector {

constexpr size_t kSummaryValueBytes = 200;
constexpr size_t kSummaryKeyBytes = 64;
constexpr size_t kSummaryValuesPerKey = 5000;     // distinct (value, version) rows of one group and key
constexpr size_t kSummaryUsersPerGroup = 100000;  // the same for the user field
constexpr int64_t kSummaryRowsPerGroup = 200000;
constexpr size_t kUsersPerVersion = 1000000;
constexpr const char* kOtherValue = "(other)";

// The keys a group's page shows the top values of, before those named by --breakdown-field.
constexpr const char* kDefaultBreakdownKeys[] = {"version", "os_version", "gpu_model", "cpu_model"};

// kDefaultBreakdownKeys and then `extra`, each once.
std::vector<std::string> breakdownKeys(const std::vector<std::string>& extra);

// Device entries that change with every report (the time, the memory in use): no breakdown
// or search is made of them.
constexpr const char* kVolatileDeviceEntries[] = {"timestamp", "used_mem", "avl_mem", "app_mem"};
bool isVolatileDeviceEntry(const std::string& key);

struct SummaryEntry {
    std::string key;
    std::string value;
};

// What a report adds: its form fields and its device entries but the volatile ones (a device entry wins over a
// form field of the same name), empty values left out, values cut at kSummaryValueBytes
// (on a character boundary), "total_mem" as a size bucket.
std::vector<SummaryEntry> summaryEntries(const FieldMap& fields, const FieldMap& device);

// "16320MB" as "8-16 GiB"; a text that is no such figure as it is.
std::string memoryBucket(const std::string& totalMem);

// The value a user counts by: the user field, from the form or the device entries.
std::string userValue(const FieldMap& fields, const FieldMap& device, const std::string& userField);

// The lowest of `versions` by the collector's version order; empty when there is none.
std::string lowestVersion(const std::vector<std::string>& versions);

using SqlValue = std::variant<int64_t, std::string>;
// Runs one statement (placeholders written "?1", "?2"...) with `values`; `first` gets the
// first column of its first row, when it has one, and `pairs` (when given) the first two
// columns of every row as text. False with `error` on a failure.
using SqlRun = std::function<bool(const std::string& sql, const std::vector<SqlValue>& values,
                                  std::optional<int64_t>& first, std::vector<std::string>* pairs, std::string& error)>;

// Counts one report in (or, with `add` false, out of) group `group`'s summary, and its user in
// the group's and its version's user counts. The report's version row in group_versions must
// exist when adding.
bool changeSummary(const SqlRun& run, int64_t group, const std::string& version,
                   const std::vector<SummaryEntry>& entries, const std::string& userField, bool add,
                   std::string& error);

// One (key, value) of a version counted `step` more (or, negative, fewer) reports in the group's
// summary, within its bounds, the user counts following a user row made or removed.
bool countSummaryEntry(const SqlRun& run, int64_t group, const std::string& version, const SummaryEntry& entry,
                       int64_t step, const std::string& userField, std::string& error);

// The user of a report counted in its version (version_summary, version_users); also sets
// the version's first seen time.
bool noteVersionUser(const SqlRun& run, const std::string& version, const std::string& user, int64_t receivedMs,
                     std::string& error);

// The same for the `users` of a version seen first at `firstSeenMs` (a batch of uploads).
bool noteVersionUsers(const SqlRun& run, const std::string& version, const std::set<std::string>& users,
                      int64_t firstSeenMs, std::string& error);

// A group's summary rows made in memory from its reports in the order they came, with the
// same bounds as changeSummary.
class SummaryBuilder {
public:
    explicit SummaryBuilder(std::string userField) : userField_(std::move(userField)) {}
    void add(const std::string& version, const std::vector<SummaryEntry>& entries);
    // (key, value, version) -> count
    using Rows = std::map<std::tuple<std::string, std::string, std::string>, int64_t>;
    const Rows& rows() const { return rows_; }
    void clear();

private:
    std::string userField_;
    Rows rows_;
    std::map<std::string, size_t> perKey_;
};

// The statements that count users again from the summary after the user field changed (or
// the summary was made again): groups.users, group_versions.users, version_users and
// version_summary.users. Parameter 1, where a statement has one, is the user field.
extern const char* const kRecountUsersSql[];
extern const size_t kRecountUsersStatementCount;

// Runs kRecountUsersSql for `userField`.
bool recountUsers(const SqlRun& run, const std::string& userField, std::string& error);

// After the summary rows were written anew: each group's and each key's count of them.
extern const char* const kCountSummaryRowsSql;

// A 64-bit mark of the user field's name, kept in `meta` to tell when it changed.
int64_t userFieldMark(const std::string& userField);

}  // namespace wcrash::collector

#endif
