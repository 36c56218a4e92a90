// The collector's directory: stored archives, their form fields beside them, and an
// SQLite index of reports and groups. A report is visible only once its files are in
// place; on opening, files without a row are indexed and rows without a file are marked.
// Every upload keeps its row; an archive pruned by the group cap or the disk budget loses
// its files, never its count.
#ifndef WCRASH_COLLECTOR_STORE_H
#define WCRASH_COLLECTOR_STORE_H

#include "archive_reader.h"
#include "symbol_store.h"
#include "fields_codec.h"
#include "incoming_file.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace wcrash::collector {

// Names the collector keeps for itself; stored report names never start with ".".
constexpr const char* kDatabaseName = ".wcrash-collect.db";
constexpr const char* kIncomingFolder = ".incoming";
constexpr const char* kLockName = ".wcrash-collect.lock";
constexpr const char* kFieldsSuffix = ".fields";

struct ReportRecord {
    int64_t receivedMs = 0;
    std::string remoteAddress;
    std::string uploadedName;
    FieldMap fields;
    uint64_t size = 0;
    std::string md5;
    ArchiveSummary archive;
    std::string errorType;
    std::string version;
    std::string signature;
    std::string title;  // the normalised line, shown as the group's name
    std::string example;  // the line as written (a crash: its exception and top frame), shown as the group's example
    std::string crash;  // a native crash's analysis as JSON text; empty for other reports
};

// Fills the error type, version, signature and title from the fields and the archive. An
// archive with a minidump is a native crash: it is grouped by its exception and top frames,
// resolved through the symbol store's files when one is given.
void describeReport(ReportRecord& record, const std::string& versionField, const SymbolStore* symbols = nullptr,
                    const Symbolizer* symbolizer = nullptr);

struct AcceptResult {
    bool ok = false;          // stored, counted, or known already: the client may drop its copy
    bool kept = false;        // the archive is on disk (for a duplicate: the earlier one still is)
    bool duplicate = false;   // the same archive (MD5 and size) was stored before; nothing new was counted
    bool overBudget = false;  // refused: the archive cannot be kept within the disk budget
    int64_t reportId = 0;     // for a duplicate, the earlier report
    int64_t groupId = 0;
    int64_t groupCount = 0;
    std::string storedName;
    std::string error;
    bool reopened = false;   // the group was resolved in an older version: now it is a regression
    std::string resolvedIn;  // when reopened: the version it was resolved in
};

// A page of the group list: filtered, searched and sorted.
struct GroupQuery {
    enum class Sort { count, lastSeen };
    size_t limit = 200;
    size_t offset = 0;
    std::string text;       // a substring of the group's texts or versions, or a report's field value
    std::string version;    // groups with a report of this version
    std::string errorType;
    std::string state;      // "open" (with regressions), "resolved", "ignored", "regression"; empty: all
    Sort sort = Sort::count;
};

// What setGroupState made of a request.
enum class StateChange { changed, noSuchGroup, badState, missingVersion, failed };

struct ReconcileSummary {
    size_t indexed = 0;    // files found without a row
    size_t missing = 0;    // rows whose file is gone
    size_t incomingRemoved = 0;
    size_t pruned = 0;     // archives removed to bring the directory within its disk budget
    size_t duplicatesRemoved = 0;  // second copies of a stored archive, left by a stop during a retry
};

class Store {
public:
    // Opens or creates the directory and its database, takes the directory's lock (one
    // collector per directory) and reconciles files and rows.
    // `durable` flushes every stored file to disk before it is answered; `versionField`
    // names the form field that carries the host's version; `maxDiskBytes` bounds the bytes
    // of the archives and their fields files kept (0: no bound), older ones pruned first.
    static std::unique_ptr<Store> open(const std::string& directory, bool durable, const std::string& versionField,
                                       uint64_t maxDiskBytes, std::string& error);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& directory() const { return directory_; }
    const ReconcileSummary& reconciled() const { return reconciled_; }
    // Bytes of the archives and fields files kept now.
    uint64_t diskUsed();

    std::unique_ptr<IncomingFile> createIncoming(std::string& error);

    // Stores the upload under `storedName` (or a numbered variant of it when taken) and
    // counts it in its group, unless the same archive is stored already (a retry): then it
    // answers with that report and counts nothing. Beyond `groupCap` archives in the group,
    // the oldest ones are pruned (their rows stay), except the first report of each version;
    // the new one goes only when those first reports fill the cap. Beyond the disk budget
    // the oldest archives go, first reports of a version last; an upload that would have to
    // go itself is refused with `overBudget`.
    AcceptResult accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                        unsigned groupCap);

    // Analyses the native crashes again with the symbol files now at hand (after an upload of
    // symbols): a report whose signature changes moves to its new group. `moved` counts them.
    bool reanalyseCrashes(const SymbolStore& symbols, const Symbolizer& symbolizer, size_t& moved, std::string& error);

    nlohmann::json groups(const GroupQuery& query);
    nlohmann::json groups(size_t limit, size_t offset);
    // Report counts by version (in version order) and by error type.
    nlohmann::json facets();
    // Reports per day for the `days` days that end with `today` (days since 1970, UTC), of
    // one group or all; none when the group does not exist.
    std::optional<nlohmann::json> daily(size_t days, std::optional<int64_t> group, int64_t today);
    // "open", "resolved" (in `version`) or "ignored"; `group` gets the group's JSON when changed.
    StateChange setGroupState(int64_t id, const std::string& state, const std::string& version, nlohmann::json& group,
                              std::string& error);
    std::optional<nlohmann::json> group(int64_t id, size_t limit, int64_t beforeReportId);
    std::optional<nlohmann::json> report(int64_t id);
    // The stored archive's path and name, when the report has one on disk.
    std::optional<std::pair<std::string, std::string>> archive(int64_t id);

private:
    // A stored archive that pruning removes once its row says so.
    struct Victim {
        int64_t id = 0;
        std::string fileName;
        uint64_t bytes = 0;
    };

    Store(std::string directory, int directoryFd, int lockFd, sqlite3* db, bool durable, std::string versionField,
          uint64_t maxDiskBytes);
    bool createSchema(std::string& error);
    bool regroupIfRuleChanged(std::string& error);
    bool recountGroups(std::string& error);
    bool fillTriageTables(std::string& error);
    bool rebuildTriageTables(std::string& error);
    bool refreshGroupExamples(std::string& error);
    bool noteTriage(int64_t groupId, int64_t reportId, const ReportRecord& record, AcceptResult& result,
                    std::string& error);
    bool updateGroupSearch(int64_t groupId, std::string& error);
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
    bool placeFiles(IncomingFile& file, IncomingFile& fieldsFile, const std::string& storedName,
                    std::string& placedName, std::string& error);
    bool writeIncomingText(const std::string& text, std::unique_ptr<IncomingFile>& file, std::string& error);

    std::string directory_;
    int directoryFd_;
    int lockFd_;
    sqlite3* db_;
    bool durable_;
    std::string versionField_;
    uint64_t maxDiskBytes_;
    ReconcileSummary reconciled_;
    std::mutex acceptMutex_;  // one upload at a time picks names, checks the cap and the budget, commits

    std::mutex dbMutex_;      // the one connection
    std::unordered_map<std::string, unsigned> nextNumber_;
    uint64_t diskUsed_ = 0;   // under dbMutex_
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
