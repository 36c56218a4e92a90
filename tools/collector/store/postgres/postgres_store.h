// The store that several collectors share: reports and groups in one PostgreSQL database,
// archives in it too (in chunks, with the report's row), in a bucket or in a directory every
// collector mounts. An upload is one statement: its report row (with its archive and a mark
// in `uncounted`) under a name of its content, so that collectors never wait for each other
// to take one. Counts, first and last seen, versions, days, values and summaries follow in
// batches (store_postgres_count.cpp): every 100 ms or 1,000 reports, one transaction that
// writes each group's row once, and then the group cap. Duplicate detection stays exact by
// the unique index on MD5 and size. With a disk budget every upload is counted in its own
// transaction instead, since it must know before answering whether it fits.
#ifndef WCRASH_COLLECTOR_POSTGRES_STORE_H
#define WCRASH_COLLECTOR_POSTGRES_STORE_H

#include "store/postgres/object_archives.h"
#include "store/postgres/postgres_connection.h"
#include "store/field_values.h"
#include "store/group_merges.h"
#include "store/group_summary.h"
#include "store/store.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace wcrash::collector {

// Uploads counted in one pass at most, and this collector's uncounted uploads that start a
// pass before its time.
constexpr size_t kCountBatchSize = 1000;

// In the shared directory: uploads copied in, waiting for their names.
constexpr const char* kStagingFolder = ".staging";
// The meta key, followed by the embedded store's directory, of a migration not finished yet.
constexpr const char* kMigrationMark = "migration incomplete: ";

struct PostgresStoreSettings {
    std::string conninfo;       // a postgresql:// URL or key=value pairs
    std::string workDirectory;  // this collector's own: incoming uploads
    std::string archiveDirectory;  // shared by every collector; empty: archives in the database
    bool durable = true;
    std::string versionField = "version";
    uint64_t maxDiskBytes = 0;  // archives and their fields kept, over all collectors; 0: no bound
    size_t connections = 8;     // the pool's size
    bool migrating = false;     // opened by `collect migrate`: an unfinished migration is its to finish
    unsigned groupCap = 100;    // archives kept per group, applied as uploads are counted
    // A bucket set: archives in that S3-compatible bucket, below `objectPrefix`.
    ObjectStoreSettings objectStore;
    std::string objectPrefix;
};

// One report of the embedded store as it moves into the shared one.
struct MigratedReport {
    int64_t sourceId = 0;
    std::string signature;  // its group's
    std::string groupErrorType;
    std::string title;
    int64_t receivedMs = 0;
    std::string remoteAddress;
    std::string fileName;
    std::string uploadedName;
    uint64_t size = 0;
    std::string md5;
    std::string archiveStatus;
    std::string errorType;
    std::string version;
    std::string fields;  // as the fields codec wrote them
    std::string device;
    std::string entries;
    std::string scriptHead;
    bool missing = false;
    bool pruned = false;
    bool damaged = false;
    std::string damage;
    bool firstOfVersion = false;
    std::string crash;
    std::string example;
    int64_t suppressed = 0;  // reports of its crash held back before it
    std::string groupState = "open";  // its group's, when the group is new to the database
    std::string groupResolvedIn;
    bool withArchive = false;  // its archive moves too (it matched its MD5): these bytes
    std::string archive;
};

// The shared statements' values as parameters.
PgParams pgParams(const std::vector<SqlValue>& values);

// Runs `before` VALUES (...), ... `after` over `rows`, each `types` wide (PostgreSQL type
// names, as each value is cast), a statement per 2,000 rows; `each` sees every result.
bool runValues(PgConnection& connection, const std::string& before, const std::vector<const char*>& types,
               const std::vector<std::vector<SqlValue>>& rows, const std::string& after, std::string& error,
               const std::function<void(const PgResult&)>& each = nullptr);

// A report row's columns and VALUES list, for reportParams' 19 values.
extern const char* const kReportColumns;
PgParams reportParams(int64_t groupId, const std::string& name, const ReportRecord& record,
                      const std::string& fieldsText);

enum class MigrateOutcome { moved, movedBefore, duplicate };

class PostgresStore final : public Store {
public:
    // Connects, brings the schema up to date (once, whichever collector comes first) and
    // cleans what a stopped collector left in the shared directory.
    static std::unique_ptr<PostgresStore> open(const PostgresStoreSettings& settings, std::string& error);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    const std::string& directory() const override { return settings_.workDirectory; }
    std::string location() const override;
    const ReconcileSummary& reconciled() const override { return reconciled_; }
    uint64_t diskUsed() override;
    std::unique_ptr<IncomingFile> createIncoming(std::string& error) override;
    // The database holds the archive, or a staged copy synced on its own.
    bool syncsIncoming() const override { return false; }
    AcceptResult accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                        unsigned groupCap) override;
    void setCountedListener(const CountedListener& listener) override;
    // Counts every upload not counted yet, waiting for other collectors' batches under way
    // (the API's answers call it, so that an answer follows the uploads answered before it).
    bool countUploads(std::string& error) override;
    bool crashReports(bool pendingOnly, std::vector<int64_t>& ids, std::string& error) override;
    std::optional<CrashRow> crashRow(int64_t id, std::string& error) override;
    bool storeAnalysis(const CrashRow& row, const ReportRecord& analysed, unsigned groupCap, bool& moved,
                       std::string& error) override;
    using Store::groups;
    nlohmann::json groups(const GroupQuery& query) override;
    nlohmann::json facets() override;
    using Store::daily;
    std::optional<nlohmann::json> daily(size_t days, std::optional<int64_t> group, int64_t today,
                                        const GroupQuery& filter) override;
    std::optional<nlohmann::json> breakdown(int64_t group, const std::string& key, const std::string& version,
                                            size_t limit) override;
    bool setSummaryFields(const std::string& userField, const std::vector<std::string>& breakdownFields,
                          std::string& error) override;
    StateChange setGroupState(int64_t id, const std::string& state, const std::string& version, nlohmann::json& group,
                              std::string& error) override;
    std::optional<nlohmann::json> group(int64_t id, size_t limit, int64_t beforeReportId) override;
    std::optional<nlohmann::json> report(int64_t id) override;
    std::optional<StoredArchive> archive(int64_t id) override;
    bool eachCrash(const CrashVisitor& visit, std::string& error) override;
    std::optional<int64_t> mergedInto(int64_t id) override;
    std::optional<RecentCounts> recentCounts(int64_t groupId, int64_t nowMs) override;
    SessionBatchResult addSessions(const std::vector<SessionRecord>& records, int64_t forgetBefore) override;
    bool healthRows(const std::optional<std::string>& version, int64_t fromDay, int64_t toDay,
                    std::vector<HealthRow>& rows, std::string& error) override;
    GroupEdit addGroupNote(int64_t id, const std::string& author, const std::string& text, int64_t timeMs,
                           nlohmann::json& note, std::string& error) override;
    std::optional<nlohmann::json> groupNotes(int64_t id) override;
    GroupEdit setGroupText(int64_t id, GroupText which, const std::string& value, nlohmann::json& group,
                           std::string& error) override;
    std::optional<std::vector<ReportRow>> groupReportRows(int64_t id, int64_t afterReportId, size_t limit) override;
    bool deleteReportsBefore(int64_t beforeMs, size_t limit, size_t& deleted, std::string& error) override;

    // Moves a page of reports in one transaction: their rows and archives in bulk (COPY), each
    // archive checked against its report's MD5 once written, and their groups' counts. A report
    // moved before (by its source id) or whose archive the database holds already is left as
    // it is; `outcomes` tells which, in the page's order. Each report is stored under its
    // content name.
    bool migratePage(const std::vector<MigratedReport>& reports, std::vector<MigrateOutcome>& outcomes,
                     std::string& error);
    // Counts uploads that the embedded store counted in a group without keeping their rows,
    // once per group however often the migration runs.
    bool migrateUncounted(const std::string& signature, int64_t uncounted, std::string& error);
    // The team's work on the group of `signature`: its owner and issue link where the database
    // has none, and a note unless the group has one alike (same author, time and text), so
    // that a migration run again adds nothing.
    bool migrateAssignment(const std::string& signature, const std::string& owner, const std::string& issueLink,
                           std::string& error);
    bool migrateNote(const std::string& signature, const std::string& author, int64_t timeMs, const std::string& text,
                     std::string& error);
    // The triage tables (days, field values, examples, search texts) counted again from the
    // reports, once the migration moved them.
    bool finishMigration(const std::string& source, std::string& error);
    // Marks the database as being filled from `source` until finishMigration: a collector
    // refuses to start on it meanwhile, since its search and daily tables are not built yet.
    bool beginMigration(const std::string& source, std::string& error);
    // The embedded store's report ids in [first, last] that moved in an earlier run.
    bool migratedBefore(int64_t first, int64_t last, std::vector<int64_t>& ids, std::string& error);

private:
    struct Victim {
        int64_t id = 0;
        std::string fileName;
        uint64_t bytes = 0;
    };
    // How one attempt at an upload's transaction ended.
    enum class Outcome { stored, duplicate, retry, failed };
    // The upload's files staged in the shared directory, waiting for their names.
    struct Staged {
        std::string archive;
        std::string fields;
    };

    PostgresStore(PostgresStoreSettings settings, int workFd, int lockFd, int archiveFd);
    bool createSchema(PgConnection& connection, std::string& error);
    // The index the spike alert reads a group's recent reports by.
    static bool createAlertIndex(PgConnection& connection, std::string& error);
    // The release-health tables (store_postgres_sessions.cpp), made in an existing database too.
    static bool createSessionTables(PgConnection& connection, std::string& error);
    bool cleanArchiveDirectory(PgConnection& connection, std::string& error);
    bool cleanWorkDirectory(std::string& error);
    bool noteTriage(PgConnection& connection, int64_t groupId, int64_t reportId, const ReportRecord& record,
                    AcceptResult& result, int64_t& stored, std::string& error);
    // In a transaction that began: uploads to every collector wait until it ends (reading
    // goes on), while reports move between groups and groups are counted again. Uploads
    // taken but not counted yet are counted first, in the same transaction.
    bool holdUploads(PgConnection& connection, const PgTransaction& transaction, std::string& error);
    bool updateGroupSearch(PgConnection& connection, int64_t groupId, std::string& error);
    // The search text of each group whose id is the first column of `groupIds`.
    bool updateGroupSearches(PgConnection& connection, const PgResult& groupIds, std::string& error);
    bool rebuildTriageTables(PgConnection& connection, std::string& error);
    // The values of each group's reports counted again; counts of reports that left groups
    // taken off (store_postgres_retention.cpp).
    bool rebuildFieldValues(PgConnection& connection, std::string& error);
    static bool subtractFieldValues(PgConnection& connection, const FieldValueCounts& leaving, std::string& error);
    // The summaries (store_postgres_summary.cpp), as the embedded store keeps them.
    bool createSummaryTables(PgConnection& connection, std::string& error);
    static SqlRun sqlRun(PgConnection& connection);
    bool rebuildSummaries(PgConnection& connection, std::string& error);
    bool recountUsersIfFieldChanged(PgConnection& connection, std::string& error);
    static bool updateFirstVersion(PgConnection& connection, int64_t groupId, std::string& error);
    // Empty with `failed` set when the database cannot answer.
    static std::string newestVersion(PgConnection& connection, bool& failed);
    bool changeReportSummary(PgConnection& connection, int64_t reportId, int64_t groupId, bool add, std::string& error);
    // Null when the database cannot answer.
    static nlohmann::json topValues(PgConnection& connection, int64_t groupId, const std::string& key,
                                    const std::string& version, size_t limit);
    // After one report's row moved from group `from` to `to`, inside the caller's transaction.
    bool moveReport(PgConnection& connection, int64_t reportId, int64_t from, int64_t to, const FieldMap& fields,
                    std::string& error);
    // After a regrouping moved reports (store_postgres_merges.cpp).
    static bool carryGroupIdentity(PgConnection& connection, const GroupMoves& moves, std::string& error);
    // A group's JSON without its reports; none when there is no such group, null on an error.
    std::optional<nlohmann::json> groupHead(PgConnection& connection, int64_t id);
    // The team's notes table (store_postgres_team.cpp; the owner and link columns come with the
    // summary tables); a no-op once made.
    static bool createTeamSchema(PgConnection& connection, std::string& error);
    // The group's notes oldest first; null when they cannot be read.
    static nlohmann::json notesOf(PgConnection& connection, int64_t id);
    bool pruneLoweredBudget(PgConnection& connection, std::string& error);
    bool refuseUnfinishedMigration(PgConnection& connection, std::string& error);
    bool findUpload(PgConnection& connection, const std::string& md5, uint64_t size, AcceptResult& result,
                    std::string& error);
    Outcome tryAccept(PgConnection& connection, IncomingFile& file, const std::string& storedName,
                      const ReportRecord& record, const std::string& fieldsText, unsigned groupCap,
                      const Staged* staged, AcceptResult& result, std::vector<Victim>& victims);
    bool insertRow(PgConnection& connection, const std::string& storedName, const ReportRecord& record,
                   const std::string& fieldsText, AcceptResult& result, std::string& placedName, bool& duplicate,
                   std::string& error);
    bool storeChunks(PgConnection& connection, int64_t reportId, IncomingFile& file, std::string& error);
    bool storeChunksFrom(PgConnection& connection, int64_t reportId, int fd, std::string& error, int64_t firstSeq = 0);
    bool groupFor(PgConnection& connection, const ReportRecord& record, int64_t& groupId, std::string& error);
    bool pruneGroup(PgConnection& connection, int64_t groupId, int64_t stored, unsigned groupCap,
                    std::vector<Victim>& victims, std::string& error);
    bool pruneToBudget(PgConnection& connection, uint64_t used, int64_t newReportId, std::vector<Victim>& victims,
                       bool& fits, std::string& error);
    bool markPruned(PgConnection& connection, const Victim& victim, std::string& error);
    bool stage(IncomingFile& file, const std::string& fieldsText, Staged& staged, std::string& error);
    bool placeStaged(const Staged& staged, const std::string& name, std::string& error);
    void unstage(const Staged& staged);
    AcceptResult earlierUpload(PgConnection& connection, const ReportRecord& record);
    void removeArchiveFiles(const std::string& fileName);
    // The archive as a local file that inspectArchive can read; `temporary` when made for it.
    bool archiveFile(PgConnection& connection, int64_t id, const std::string& fileName, std::string& path,
                     bool& temporary, std::string& error);
    // The bucket checked, its deletion queue made and its deleter started (store_postgres_objects.cpp).
    bool openObjects(PgConnection& connection, std::string& error);
    // The archive from the bucket, as a temporary file.
    bool objectArchiveFile(PgConnection& connection, int64_t id, std::string& path, std::string& error);

    // Counting (store_postgres_count.cpp). One pass: up to a batch of uncounted uploads counted
    // inside the caller's transaction; `taken` says how many. `wait` waits for rows another
    // collector's pass holds instead of leaving them to it.
    bool countPass(PgConnection& connection, bool wait, size_t& taken, std::vector<int64_t>& overCap,
                   std::string& error);
    // Passes in transactions of their own until none is left, then the group cap.
    bool countAll(bool wait, std::string& error);
    // Before an answer of the API: this collector's uploads answered so far are counted.
    void settle();
    void countLoop();
    void startCounting();
    void stopCounting();
    void tell(std::vector<CountedUpload> told);
    // Every group over the cap pruned to it, in a short transaction each.
    bool pruneOverCap(PgConnection& connection, const std::vector<int64_t>& groups, std::string& error);
    // The upload as one statement (no disk budget).
    AcceptResult appendUpload(IncomingFile& file, const std::string& storedName, const ReportRecord& record);
    // Its row, its mark and its archive, committed; `duplicate` when the archive's row exists.
    bool insertUncounted(PgConnection& connection, IncomingFile& file, const std::string& name,
                         const ReportRecord& record, const std::string& fieldsText, int64_t groupId,
                         const Staged* staged, AcceptResult& result, bool& duplicate, std::string& error,
                         std::string& state);
    bool cachedGroup(PgConnection& connection, const ReportRecord& record, bool fresh, int64_t& groupId,
                     std::string& error);

    PostgresStoreSettings settings_;
    int workFd_;
    int lockFd_;
    int archiveFd_;  // -1: archives in the database
    PgPool pool_;
    ReconcileSummary reconciled_;
    std::mutex groupIdsMutex_;
    std::unordered_map<std::string, int64_t> groupIds_;  // signature -> group, as uploads found them
    std::atomic<unsigned> groupCap_;
    std::atomic<uint64_t> uncounted_{0};  // this collector's uploads answered and not counted yet
    std::mutex countMutex_;                // one pass at a time in this collector
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread counter_;
    std::mutex toldMutex_;
    CountedListener listener_;
    std::vector<CountedUpload> untold_;  // counted inside another transaction, told by the counter
    std::unique_ptr<ObjectArchives> objects_;  // archives in a bucket; goes before the pool it uses
    // Set once before the server runs (setSummaryFields).
    std::string userField_ = "guid";
    std::vector<std::string> breakdownFields_;
};

}  // namespace wcrash::collector

#endif
