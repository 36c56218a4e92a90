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

bool SqliteStore::reanalyseCrashes(const SymbolStore& symbols, const Symbolizer& symbolizer, size_t& moved,
                             std::string& error) {
    moved = 0;
    std::lock_guard<std::mutex> accepting(acceptMutex_);
    std::lock_guard<std::mutex> lock(dbMutex_);
    struct Crash {
        int64_t id;
        int64_t group;
        std::string fileName;
        std::string signature;
        FieldMap fields;
    };
    std::vector<Crash> crashes;
    {
        Statement rows(db_, R"sql(
            SELECT reports.id, reports.group_id, reports.file_name, groups.signature, reports.fields FROM reports
            JOIN groups ON groups.id = reports.group_id
            WHERE reports.crash != '' AND reports.missing = 0 AND reports.pruned = 0)sql");
        while (rows.step() == SQLITE_ROW) {
            crashes.push_back({rows.integer(0), rows.integer(1), rows.text(2), rows.text(3), decodeFields(rows.text(4))});
        }
    }
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = databaseError(db_);
        return false;
    }
    GroupMoves moves;
    for (Crash& crash : crashes) {
        ReportRecord record;
        record.fields = std::move(crash.fields);
        record.archive = inspectArchive(directory_ + "/" + crash.fileName);
        describeReport(record, versionField_, &symbols, &symbolizer);
        if (record.crash.empty()) continue;
        int64_t group = 0;
        if (!groupFor(db_, record.signature, record.errorType, record.title, group, error)) return false;
        Statement update(db_, "UPDATE reports SET group_id = ?1, crash = ?2, example = ?3 WHERE id = ?4");
        if (!update.bind(1, group).bindBlob(2, record.crash).bind(3, record.example).bind(4, crash.id).run()) {
            error = "database: " + update.error();
            return false;
        }
        if (record.signature != crash.signature) {
            ++moved;
            ++moves[{crash.group, group}];
        }
    }
    if (!carryGroupIdentity(moves, error)) return false;
    if (moved != 0) {
        if (!recountGroups(error)) return false;
        if (!execute(db_, "DELETE FROM groups WHERE NOT EXISTS(SELECT 1 FROM reports WHERE group_id = groups.id)", error))
            return false;
        if (!execute(db_, "DELETE FROM group_search WHERE rowid NOT IN (SELECT id FROM groups)", error)) return false;
    } else if (!crashes.empty() && !refreshGroupExamples(error)) {
        return false;  // the examples now name the frames' functions
    }
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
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
            SELECT groups.id, groups.count - (SELECT count(*) FROM reports WHERE reports.group_id = groups.id)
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
