// The store of reports and their groups, as the server and the API use it, and what every
// store shares: the answers and the names it keeps for itself.
#ifndef WCRASH_COLLECTOR_STORE_H
#define WCRASH_COLLECTOR_STORE_H

#include "alerts/spike_rule.h"
#include "api/search_query.h"
#include "crash/symbol_store.h"
#include "report/archive_reader.h"
#include "report/fields_codec.h"
#include "report/report_record.h"
#include "sessions/session_record.h"
#include "store/incoming_file.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wcrash::collector {

// Names the collector keeps for itself; stored report names never start with ".".
constexpr const char* kDatabaseName = ".wcrash-collect.db";
constexpr const char* kIncomingFolder = ".incoming";
constexpr const char* kLockName = ".wcrash-collect.lock";
constexpr const char* kFieldsSuffix = ".fields";

struct AcceptResult {
    bool ok = false;          // stored, counted, or known already: the client may drop its copy
    bool kept = false;        // the archive is on disk (for a duplicate: the earlier one still is)
    bool duplicate = false;   // the same archive (MD5 and size) was stored before; nothing new was counted
    bool overBudget = false;  // refused: the archive cannot be kept within the disk budget
    bool unavailable = false; // refused: the database cannot be reached now; the client should retry
    int64_t reportId = 0;     // for a duplicate, the earlier report
    int64_t groupId = 0;
    int64_t groupCount = 0;
    std::string storedName;
    std::string error;
    bool reopened = false;   // the group was resolved in an older version: now it is a regression
    std::string resolvedIn;  // when reopened: the version it was resolved in
    // False when the store counts the report in its group after answering (groupCount,
    // reopened and the group cap follow within a second; the store tells its listener).
    bool counted = true;
};

// An upload counted in its group after it was answered.
struct CountedUpload {
    int64_t groupId = 0;
    int64_t groupCount = 0;  // 1 when the group is new
    int64_t reportId = 0;    // the newest report, or the first one that reopened the group
    std::string version;     // that report's
    bool reopened = false;
    std::string resolvedIn;
};
struct CountedListener {
    std::function<void(const CountedUpload&)> counted;
    std::function<void(const std::string&)> say;  // a counting that fails, and when it works again
};

// A stored archive to serve: a file and the name to offer. A `temporary` file was made for
// this answer (from a database) and goes once it is open.
struct StoredArchive {
    std::string path;
    std::string name;
    bool temporary = false;
};

// A page of the group list: filtered, searched and sorted.
struct GroupQuery {
    // By count (with newIn: by the count in that version), last seen or first seen, newest first.
    enum class Sort { count, lastSeen, firstSeen };
    size_t limit = 200;
    size_t offset = 0;
    std::string text;       // a substring of the group's texts or versions, or a report's field value
    std::string version;    // groups with a report of this version; their count and users in it shown
    std::string newIn;      // groups whose first version is this; their count and users in it shown
    std::string errorType;
    std::string state;      // "open" (with regressions), "resolved", "ignored", "regression"; empty or "all": all
    std::vector<SearchTerm> terms;  // the search language's terms, all of which must hold
    Sort sort = Sort::count;
};

// What setGroupState made of a request.
enum class StateChange { changed, noSuchGroup, badState, missingVersion, failed };

// What an edit of a group (a note, its owner or its issue link) came to.
enum class GroupEdit { changed, noSuchGroup, failed };
// A group's text that the team sets by hand.
enum class GroupText { owner, issueLink };

// A report as an export lists it: its row's figures and its fields and device entries.
struct ReportRow {
    int64_t id = 0;
    int64_t receivedMs = 0;
    std::string storedName;
    std::string version;
    FieldMap fields;
    FieldMap device;
};

struct ReconcileSummary {
    size_t indexed = 0;    // files found without a row
    size_t missing = 0;    // rows whose file is gone
    size_t incomingRemoved = 0;
    size_t pruned = 0;     // archives removed to bring the directory within its disk budget
    size_t duplicatesRemoved = 0;  // second copies of a stored archive, left by a stop during a retry
};

// A native crash as its analysis reads it: its row's signature and analysis now, and the
// fields and archive from its stored file.
struct CrashRow {
    int64_t id = 0;
    std::string signature;  // its group's
    std::string crash;      // its analysis as stored (kPendingCrash before the first)
    ReportRecord record;
};

// Where reports are kept: the embedded store (SqliteStore: a directory with an SQLite index)
// or a PostgreSQL database that several collectors share (PostgresStore). Both keep the same
// rules: a retry (the same MD5 and size) is one report, the group cap keeps the newest
// archives and the first of each version, the disk budget prunes the oldest.
class Store {
public:
    // The embedded store in `directory` (see SqliteStore::open).
    static std::unique_ptr<Store> open(const std::string& directory, bool durable, const std::string& versionField,
                                       uint64_t maxDiskBytes, std::string& error,
                                       uint64_t oomBlockBytes = uint64_t{32} << 20);
    Store() = default;
    virtual ~Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The local directory that holds incoming uploads (and, for the embedded store, the reports).
    virtual const std::string& directory() const = 0;
    // Where the reports go, as the start line names it (a database's password masked).
    virtual std::string location() const = 0;
    virtual const ReconcileSummary& reconciled() const = 0;
    // Bytes of the archives and fields kept now.
    virtual uint64_t diskUsed() = 0;

    virtual std::unique_ptr<IncomingFile> createIncoming(std::string& error) = 0;
    // Whether an upload's incoming file must reach the disk before it is accepted: only where
    // that file becomes the stored archive (a database or a staged copy otherwise is what lasts).
    virtual bool syncsIncoming() const = 0;

    // Stores the upload under the content name of `storedName` (contentFileName) and
    // counts it in its group (AcceptResult::counted says when that follows the answer), unless the same archive is stored already (a retry): then it
    // answers with that report and counts nothing. Beyond `groupCap` archives in the group,
    // the oldest ones are pruned (their rows stay), except the first report of each version;
    // the new one goes only when those first reports fill the cap. Beyond the disk budget
    // the oldest archives go, first reports of a version last; an upload that would have to
    // go itself is refused with `overBudget`.
    virtual AcceptResult accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                                unsigned groupCap) = 0;
    // Told of each upload answered with `counted` false once it is counted, from the store's
    // own thread; an empty listener stops the telling.
    virtual void setCountedListener(const CountedListener& listener) { (void)listener; }
    // Counts now what was answered and not counted yet (see AcceptResult::counted).
    virtual bool countUploads(std::string& error) {
        (void)error;
        return true;
    }

    // The native crashes whose archive is kept, in the order they came: every one, or only
    // those stored before their analysis.
    virtual bool crashReports(bool pendingOnly, std::vector<int64_t>& ids, std::string& error) = 0;
    // One of them with its archive read; nothing when it has none now (or with `error`).
    virtual std::optional<CrashRow> crashRow(int64_t id, std::string& error) = 0;
    // Stores a new analysis of `row` in one short transaction: the report moves to the group
    // of `analysed.signature` (`moved`), and that group's cap prunes its oldest archives.
    // Nothing changes when the report's analysis changed since `row` was read.
    virtual bool storeAnalysis(const CrashRow& row, const ReportRecord& analysed, unsigned groupCap, bool& moved,
                               std::string& error) = 0;

    // Analyses native crashes (all, or only the pending ones) one at a time: each is read, then
    // analysed by `analyse` with no lock held, then stored, so that uploads and the API wait
    // for one report's commit at most. A report that moves to another group counts in
    // `moved`. Ends early when `analyse` answers false (the collector stops).
    bool analyseCrashes(bool pendingOnly, const std::function<bool(ReportRecord&)>& analyse, unsigned groupCap,
                        size_t& moved, std::string& error);
    // All of them again with the symbol files now at hand (after an upload of symbols).
    bool reanalyseCrashes(const SymbolStore& symbols, const Symbolizer& symbolizer, size_t& moved, std::string& error,
                          unsigned groupCap = 100, uint64_t oomBlockBytes = uint64_t{32} << 20);

    // The API's answers; a null JSON value when the store cannot answer now (a database down).
    virtual nlohmann::json groups(const GroupQuery& query) = 0;
    // The first page by count.
    nlohmann::json groups(size_t limit, size_t offset);
    // Report counts, first seen times and users by version (in version order), the newest
    // version, and report counts by error type.
    virtual nlohmann::json facets() = 0;
    // Reports per day for the `days` days that end with `today` (days since 1970, UTC), of
    // one group or of the groups `filter` lets through (its filters; paging and sort unused);
    // none when the group does not exist.
    virtual std::optional<nlohmann::json> daily(size_t days, std::optional<int64_t> group, int64_t today,
                                                const GroupQuery& filter) = 0;
    std::optional<nlohmann::json> daily(size_t days, std::optional<int64_t> group, int64_t today);
    // The values of one form field or device entry ("version": the report's version) among a
    // group's reports, most first: {"key", "values": [{"value", "count"}]}, within one version
    // when `version` is set. None when there is no such group; null when the store cannot answer.
    virtual std::optional<nlohmann::json> breakdown(int64_t group, const std::string& key, const std::string& version,
                                                    size_t limit) = 0;
    // The field users are told apart by (distinct values count alike, hashed or not), and the
    // keys a group's page shows the top values of besides kDefaultBreakdownKeys. The user counts
    // are made again from the summaries when the field is not the one they were counted by.
    virtual bool setSummaryFields(const std::string& userField, const std::vector<std::string>& breakdownFields,
                                  std::string& error) = 0;
    // "open", "resolved" (in `version`) or "ignored"; `group` gets the group's JSON when changed.
    virtual StateChange setGroupState(int64_t id, const std::string& state, const std::string& version,
                                      nlohmann::json& group, std::string& error) = 0;
    virtual std::optional<nlohmann::json> group(int64_t id, size_t limit, int64_t beforeReportId) = 0;
    virtual std::optional<nlohmann::json> report(int64_t id) = 0;
    // The stored archive, when the report has one.
    virtual std::optional<StoredArchive> archive(int64_t id) = 0;
    // Every native crash's analysis, in report order (for the symbols still owed); false
    // when the store cannot answer now.
    using CrashVisitor = std::function<void(int64_t report, int64_t group, const std::string& crashJson)>;
    virtual bool eachCrash(const CrashVisitor& visit, std::string& error) = 0;
    // Where the reports of a group that a regrouping emptied went; nothing for any other id.
    virtual std::optional<int64_t> mergedInto(int64_t id) = 0;
    // The group's reports by their received time: in the hour that ends at `nowMs`, and in
    // the seven days before that hour (for the spike alert); nothing when the store cannot
    // answer now.
    virtual std::optional<RecentCounts> recentCounts(int64_t groupId, int64_t nowMs) = 0;

    // Release health. Counts, in one transaction, each record whose id is not known yet into
    // its version's and day's row (a resend counts nothing), and forgets the ids of days
    // before `forgetBefore`.
    virtual SessionBatchResult addSessions(const std::vector<SessionRecord>& records, int64_t forgetBefore) = 0;
    // The rows of one version, or of every version, of the days from `fromDay` to `toDay`
    // (both kAllDays: each version's row of all days); false when the store cannot answer now.
    virtual bool healthRows(const std::optional<std::string>& version, int64_t fromDay, int64_t toDay,
                            std::vector<HealthRow>& rows, std::string& error) = 0;

    // The team's work on a group. A note (`note` gets its JSON: id, author, time, text), kept
    // with the group through a regrouping; the notes oldest first as {"notes": [...]} (none:
    // no such group; null: the store cannot answer now); the owner or issue link ("" clears
    // it), `group` getting the group's JSON.
    virtual GroupEdit addGroupNote(int64_t id, const std::string& author, const std::string& text, int64_t timeMs,
                                   nlohmann::json& note, std::string& error) = 0;
    virtual std::optional<nlohmann::json> groupNotes(int64_t id) = 0;
    virtual GroupEdit setGroupText(int64_t id, GroupText which, const std::string& value, nlohmann::json& group,
                                   std::string& error) = 0;
    // Up to `limit` reports of the group with ids above `afterReportId`, oldest first; none
    // when the store cannot answer now.
    virtual std::optional<std::vector<ReportRow>> groupReportRows(int64_t id, int64_t afterReportId, size_t limit) = 0;

    // Retention: up to `limit` reports received before `beforeMs`, oldest first, deleted with
    // their archives in one short transaction; `deleted` says how many went (fewer than `limit`:
    // no older one is left, unless another collector holds some). Their groups keep their
    // counts, days, versions, summaries and first and last seen; the archives kept (`stored`),
    // the disk total and the counts of the reports' field values go down.
    virtual bool deleteReportsBefore(int64_t beforeMs, size_t limit, size_t& deleted, std::string& error) = 0;
};

// Milliseconds since 1970 as "2026-12-31T06:17:06.123Z".
std::string isoTime(int64_t milliseconds);

// The text a group is searched in: its signature, title, example, error type and versions,
// lower-cased (ASCII letters; other bytes compare as they are).
std::string groupSearchText(const std::string& signature, const std::string& title, const std::string& example,
                            const std::string& errorType, const std::vector<std::string>& versions);
// The LIKE pattern that finds the groups whose search text may hold `text`, and the lower-
// cased text that instr() then finds in those that do.
std::string searchPattern(const std::string& text);
std::string searchNeedle(const std::string& text);

}  // namespace wcrash::collector

#endif
