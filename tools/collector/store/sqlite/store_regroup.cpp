// Regrouping at start when the grouping rule has changed since the database was written:
// every report whose script text the store holds gets the signature of the current rule,
// and each group's figures are counted again from its reports. Uploads that an earlier
// collector counted without keeping a row stay counted, in the group that took most of
// their old group's reports.
#include "store/sqlite/sqlite_store.h"

#include "grouping/describe_report.h"
#include "store/sqlite/database.h"
#include "store/group_merges.h"
#include "store/store_sql.h"
#include "report/fields_codec.h"
#include "grouping/signature.h"

#include <map>
#include <vector>

namespace wcrash::collector {

namespace {

struct Regrouped {
    std::string signature;
    std::string title;
    std::string errorType;
};

// The group a signature names, made when there is none yet.
bool groupFor(sqlite3* db, const std::string& signature, const std::string& errorType, const std::string& title,
              int64_t& id, std::string& error) {
    Statement group(db, R"sql(
        INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen)
        VALUES(?1, ?2, ?3, 0, 0, 0, 0)
        ON CONFLICT(signature) DO UPDATE SET title = title RETURNING id)sql");
    group.bind(1, signature).bind(2, errorType).bind(3, title);
    if (group.step() != SQLITE_ROW) {
        error = "database: " + group.error();
        return false;
    }
    id = group.integer(0);
    return true;
}

}  // namespace

// Every group's figures from its reports, after reports moved between groups.
bool SqliteStore::recountGroups(std::string& error) {
    return execute(db_, kRecountGroupsSql, error) && rebuildTriageTables(error);
}

bool SqliteStore::crashReports(bool pendingOnly, std::vector<int64_t>& ids, std::string& error) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement rows(db_, pendingOnly ? "SELECT id FROM reports WHERE crash = ?1 AND missing = 0 AND pruned = 0 ORDER BY id"
                                    : "SELECT id FROM reports WHERE crash != '' AND missing = 0 AND pruned = 0 ORDER BY id");
    if (pendingOnly) rows.bindBlob(1, kPendingCrash);
    int step = 0;
    while ((step = rows.step()) == SQLITE_ROW) ids.push_back(rows.integer(0));
    if (step != SQLITE_DONE) {
        error = "database: " + rows.error();
        return false;
    }
    return true;
}

std::optional<CrashRow> SqliteStore::crashRow(int64_t id, std::string& error) {
    CrashRow row;
    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        Statement read(db_, R"sql(
            SELECT groups.signature, reports.crash, reports.fields, reports.file_name FROM reports
            JOIN groups ON groups.id = reports.group_id
            WHERE reports.id = ?1 AND reports.missing = 0 AND reports.pruned = 0)sql");
        const int step = read.bind(1, id).step();
        if (step != SQLITE_ROW) {
            if (step != SQLITE_DONE) error = "database: " + read.error();
            return std::nullopt;
        }
        row.id = id;
        row.signature = read.text(0);
        row.crash = read.text(1);
        row.record.fields = decodeFields(read.text(2));
        fileName = read.text(3);
    }
    // Read with no lock held: a pruning meanwhile leaves an archive that does not open.
    row.record.archive = inspectArchive(directory_ + "/" + fileName);
    return row;
}

bool SqliteStore::storeAnalysis(const CrashRow& row, const ReportRecord& analysed, unsigned groupCap, bool& moved,
                                std::string& error) {
    moved = false;
    std::vector<Victim> victims;
    {
        std::lock_guard<std::mutex> accepting(acceptMutex_);
        std::lock_guard<std::mutex> lock(dbMutex_);
        Transaction transaction(db_);
        if (!transaction.began()) {
            error = databaseError(db_);
            return false;
        }
        int64_t from = 0;
        {
            Statement current(db_, "SELECT group_id FROM reports WHERE id = ?1 AND crash = ?2 AND missing = 0 AND pruned = 0");
            // Only over the analysis that was read: another one stored meanwhile is as new.
            if (current.bind(1, row.id).bindBlob(2, row.crash).step() != SQLITE_ROW) return true;
            from = current.integer(0);
        }
        int64_t group = 0;
        if (!groupFor(db_, analysed.signature, analysed.errorType, analysed.title, group, error)) return false;
        Statement update(db_, "UPDATE reports SET group_id = ?1, crash = ?2, example = ?3 WHERE id = ?4");
        if (!update.bind(1, group).bindBlob(2, analysed.crash).bind(3, analysed.example).bind(4, row.id).run()) {
            error = "database: " + update.error();
            return false;
        }
        moved = group != from;
        if (moved) {
            // The group's state and id go with the report, before an emptied group is removed.
            if (!carryGroupIdentity(GroupMoves{{{from, group}, 1}}, error)) return false;
            if (!moveReport(row.id, from, group, analysed.fields, error) || !pruneGroup(group, groupCap, victims, error))
                return false;
        } else {
            // The example now names the frames' functions.
            Statement example(db_, R"sql(
                UPDATE groups SET example = (SELECT example FROM reports WHERE id = groups.latest_report)
                WHERE id = ?1 AND latest_report = ?2)sql");
            if (!example.bind(1, group).bind(2, row.id).run() || !updateGroupSearch(group, error)) {
                if (error.empty()) error = "database: " + example.error();
                return false;
            }
        }
        if (!transaction.commit()) {
            error = databaseError(db_);
            return false;
        }
        for (const Victim& victim : victims) diskUsed_ -= victim.bytes;
    }
    for (const Victim& victim : victims) removeFiles(victim.fileName);
    return true;
}

bool SqliteStore::regroupIfRuleChanged(std::string& error) {
    if (!execute(db_, "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL)", error)) {
        return false;
    }
    if (metaValue("signature_rule") >= kSignatureRule) return true;
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = databaseError(db_);
        return false;
    }
    // Each old group's count beyond its rows, to be carried over.
    std::map<int64_t, int64_t> uncounted;
    {
        Statement groups(db_, R"sql(
            SELECT groups.id,
                   groups.count - (SELECT coalesce(sum(1 + suppressed), 0) FROM reports WHERE reports.group_id = groups.id)
            FROM groups)sql");
        while (groups.step() == SQLITE_ROW) {
            if (groups.integer(1) > 0) uncounted[groups.integer(0)] = groups.integer(1);
        }
    }
    // Script reports only: a crash's analysis and an archive without script text keep theirs.
    std::vector<std::pair<int64_t, int64_t>> moves;  // report, old group
    std::vector<Regrouped> targets;
    {
        Statement reports(db_, R"sql(
            SELECT id, group_id, error_type, script_head FROM reports
            WHERE crash = '' AND script_head != '')sql");
        while (reports.step() == SQLITE_ROW) {
            const std::string text = reports.text(3);
            moves.emplace_back(reports.integer(0), reports.integer(1));
            targets.push_back({reportSignature(reports.text(2), text), reportTitle(text), reports.text(2)});
        }
    }
    std::map<int64_t, std::map<int64_t, int64_t>> taken;  // old group -> new group -> reports
    for (size_t i = 0; i < moves.size(); ++i) {
        int64_t newGroup = 0;
        if (!groupFor(db_, targets[i].signature, targets[i].errorType, targets[i].title, newGroup, error)) return false;
        Statement move(db_, "UPDATE reports SET group_id = ?1 WHERE id = ?2");
        if (!move.bind(1, newGroup).bind(2, moves[i].first).run()) {
            error = "database: " + move.error();
            return false;
        }
        ++taken[moves[i].second][newGroup];
    }
    // Each group's figures from its reports; the uncounted uploads go where most went.
    if (!recountGroups(error)) return false;
    for (const auto& [oldGroup, extra] : uncounted) {
        int64_t target = oldGroup;
        int64_t most = 0;
        for (const auto& [newGroup, count] : taken[oldGroup]) {
            if (count > most) {
                most = count;
                target = newGroup;
            }
        }
        Statement carry(db_, "UPDATE groups SET count = count + ?1 WHERE id = ?2");
        if (!carry.bind(1, extra).bind(2, target).run()) {
            error = "database: " + carry.error();
            return false;
        }
    }
    if (!execute(db_, R"sql(
            DELETE FROM groups WHERE count = 0 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = groups.id);
            DELETE FROM group_search WHERE rowid NOT IN (SELECT id FROM groups);)sql",
                 error)) {
        return false;
    }
    if (!setMetaValue("signature_rule", kSignatureRule, error)) return false;
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

}  // namespace wcrash::collector
