// The embedded store: the collector's directory holds the stored archives, their form
// fields beside them, and an SQLite index of reports and groups. A report is visible only
// once its files are in place; on opening, files without a row are indexed and rows without
// a file are marked. Every upload keeps its row; an archive pruned by the group cap or the
// disk budget loses its files, never its count.
#ifndef WCRASH_COLLECTOR_SQLITE_STORE_H
#define WCRASH_COLLECTOR_SQLITE_STORE_H

#include "store/field_values.h"
#include "store/group_merges.h"
#include "store/group_summary.h"
#include "store/store.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>

struct sqlite3;

namespace wcrash::collector {

class Statement;

// Binds values[i] to placeholder i + 1.
void bindSqlValues(Statement& statement, const std::vector<SqlValue>& values);
// A group's search text holds the text (the trigram index picks candidates by its LIKE
// pattern), or a value of its reports is the text, letter case aside.
std::string sqliteTextMatch(const std::string& text, const std::function<std::string(SqlValue)>& next);

class SqliteStore final : public Store {
public:
    // Opens or creates the directory and its database, takes the directory's lock (one
    // collector per directory) and reconciles files and rows.
    // `durable` flushes every stored file to disk before it is answered; `versionField`
    // names the form field that carries the host's version; `maxDiskBytes` bounds the bytes
    // of the archives and their fields files kept (0: no bound), older ones pruned first;
    // a crash indexed at start is out of address space below `oomBlockBytes`, as at upload.
    static std::unique_ptr<SqliteStore> open(const std::string& directory, bool durable, const std::string& versionField,
                                             uint64_t maxDiskBytes, std::string& error,
                                             uint64_t oomBlockBytes = uint64_t{32} << 20);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    const std::string& directory() const override { return directory_; }
    std::string location() const override { return directory_; }
    const ReconcileSummary& reconciled() const override { return reconciled_; }
    // Bytes of the archives and fields files kept now.
    uint64_t diskUsed() override;

    std::unique_ptr<IncomingFile> createIncoming(std::string& error) override;
    bool syncsIncoming() const override { return true; }

    // Stores the upload under its content name (contentFileName of `storedName`, its MD5 and
    // size) and counts it in its group, unless the same archive is stored already (a retry): then it
    // answers with that report and counts nothing. Beyond `groupCap` archives in the group,
    // the oldest ones are pruned (their rows stay), except the first report of each version;
    // the new one goes only when those first reports fill the cap. Beyond the disk budget
    // the oldest archives go, first reports of a version last; an upload that would have to
    // go itself is refused with `overBudget`.
    AcceptResult accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                        unsigned groupCap) override;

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

private:
    // A stored archive that pruning removes once its row says so.
    struct Victim {
        int64_t id = 0;
        std::string fileName;
        uint64_t bytes = 0;
    };

    SqliteStore(std::string directory, int directoryFd, int lockFd, sqlite3* db, bool durable, std::string versionField,
          uint64_t maxDiskBytes, uint64_t oomBlockBytes);
    bool createSchema(std::string& error);
    // The index the spike alert reads a group's recent reports by.
    bool createAlertIndex(std::string& error);
    // The release-health tables (store_sessions.cpp), made in an existing database too.
    bool createSessionTables(std::string& error);
    bool createNotesTable(std::string& error);
    // Under dbMutex_: the group's notes oldest first.
    nlohmann::json notesOf(int64_t id);
    // The `meta` table's marks of what was done to this database: a row's value (0 when it
    // has none), and a row set to `value`.
    int64_t metaValue(const char* key);
    bool setMetaValue(const std::string& key, int64_t value, std::string& error);
    bool regroupIfRuleChanged(std::string& error);
    // After a regrouping moved reports (store_merges.cpp).
    bool carryGroupIdentity(const GroupMoves& moves, std::string& error);
    bool recountGroups(std::string& error);
    bool fillTriageTables(std::string& error);
    bool rebuildTriageTables(std::string& error);
    // The values of each group's reports counted again; counts of reports that left groups taken off.
    bool rebuildFieldValues(std::string& error);
    bool subtractFieldValues(const FieldValueCounts& leaving, std::string& error);
    // After one report's row moved from group `from` to `to`, inside the caller's transaction.
    bool moveReport(int64_t reportId, int64_t from, int64_t to, const FieldMap& fields, std::string& error);
    bool noteTriage(int64_t groupId, int64_t reportId, const ReportRecord& record, AcceptResult& result,
                    std::string& error);
    bool updateGroupSearch(int64_t groupId, std::string& error);
    // The summaries (store_summary.cpp): their tables, a runner of their shared statements,
    // all of them made again from the reports, the user counts made again, a group's first
    // version from its versions, the newest version, and one report counted in or out.
    bool createSummaryTables(std::string& error);
    SqlRun sqlRun();
    bool rebuildSummaries(std::string& error);
    bool recountUsersIfFieldChanged(std::string& error);
    bool updateFirstVersion(int64_t groupId, std::string& error);
    std::string newestVersion();
    bool changeReportSummary(int64_t reportId, int64_t groupId, bool add, std::string& error);
    nlohmann::json groupBreakdowns(int64_t id);
    nlohmann::json topValues(int64_t groupId, const std::string& key, const std::string& version, size_t limit);
    std::optional<nlohmann::json> groupHead(int64_t id);
    bool reconcile(std::string& error);
    bool findUpload(const std::string& md5, uint64_t size, AcceptResult& result);
    bool insertReport(const std::string& storedName, const ReportRecord& record, AcceptResult& result,
                      std::string& error);
    bool pruneGroup(int64_t groupId, unsigned groupCap, std::vector<Victim>& victims, std::string& error);
    bool pruneToBudget(uint64_t used, int64_t newReportId, std::vector<Victim>& victims, bool& newReportFits,
                       std::string& error);
    bool markPruned(const Victim& victim, std::string& error);
    void removeFiles(const std::string& fileName);
    bool computeDiskUsed(std::string& error);
    bool nameIsTaken(const std::string& name);
    bool placeFiles(IncomingFile& file, IncomingFile& fieldsFile, const std::string& name, std::string& error);
    bool placeFile(const IncomingFile& file, const std::string& name, std::string& error);
    // Marks a content name as being placed by one upload, until its commit or refusal.
    class PlacingMark;
    bool writeIncomingText(const std::string& text, std::unique_ptr<IncomingFile>& file, std::string& error);

    std::string directory_;
    int directoryFd_;
    int lockFd_;
    sqlite3* db_;
    bool durable_;
    std::string versionField_;
    uint64_t maxDiskBytes_;
    uint64_t oomBlockBytes_;
    std::string userField_ = "guid";
    std::vector<std::string> breakdownFields_;
    // The summaries' statements, prepared once (under dbMutex_); finalized before the close.
    std::unordered_map<std::string, std::unique_ptr<Statement>> summaryStatements_;
    ReconcileSummary reconciled_;
    std::mutex acceptMutex_;  // one upload at a time picks names, checks the cap and the budget, commits

    // Content names placed and not yet committed or removed (under acceptMutex_); another
    // upload of the same archive waits on namePlaced_ until its name leaves.
    std::set<std::string> placing_;
    std::condition_variable namePlaced_;

    std::mutex dbMutex_;      // the one connection
    uint64_t diskUsed_ = 0;   // under dbMutex_
};

}  // namespace wcrash::collector

#endif
