// The embedded store's summaries: values per group and key, users, first versions.
#include "store/sqlite/sqlite_store.h"

#include "grouping/version_order.h"
#include "store/sqlite/database.h"

#include <nlohmann/json.hpp>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

}  // namespace

// SQLite numbers parameters from 1, so the values 7 and "a" become ?1 and ?2. The order of the
// vector must match the numbering in the SQL text.
void bindSqlValues(Statement& statement, const std::vector<SqlValue>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        if (const auto* number = std::get_if<int64_t>(&values[i])) statement.bind(index, *number);
        else statement.bind(index, std::get<std::string>(values[i]));
    }
}

// The callback takes a value and returns the SQL text that stands for it; the needle's text
// appears twice, so it must be repeatable, like a numbered placeholder. LIKE narrows the groups
// through the trigram index but ignores ASCII case, and instr then keeps exact matches only: 'ab'
// passes LIKE '%AB%' but not instr with 'AB'. Form-field values match only as a whole.
std::string sqliteTextMatch(const std::string& text, const std::function<std::string(SqlValue)>& next) {
    const std::string needle = next(searchNeedle(text));
    const std::string pattern = next(searchPattern(text));
    return "(id IN (SELECT rowid FROM group_search WHERE text LIKE " + pattern + " AND instr(text, " + needle +
           ") > 0) OR id IN (SELECT group_id FROM group_fields WHERE value = " + needle + "))";
}

// The returned function uses this store's connection and statement cache without locking, so it
// must not outlive the store and its caller has to keep other threads out. Statements are cached
// by their SQL text: values belong in parameters, or each new value would add another entry.
SqlRun SqliteStore::sqlRun() {
    return [this](const std::string& sql, const std::vector<SqlValue>& values, std::optional<int64_t>& first,
                  std::vector<std::string>* pairs, std::string& error) {
        std::unique_ptr<Statement>& cached = summaryStatements_[sql];
        if (!cached) cached = std::make_unique<Statement>(db_, sql.c_str());
        Statement& statement = *cached;
        if (!statement.valid()) {
            error = databaseError(db_);
            // Emptying the slot makes the next call with this text prepare it again.
            cached.reset();
            return false;
        }
        bindSqlValues(statement, values);
        // The first row serves both outputs: rows (5, 'a') and (7, 'b') set first to 5 and append
        // "5", "a", "7", "b" to pairs. With no row, first keeps what the caller had in it.
        int step = statement.step();
        if (step == SQLITE_ROW) first = statement.integer(0);
        for (; step == SQLITE_ROW; step = statement.step()) {
            if (pairs) {
                pairs->push_back(statement.text(0));
                pairs->push_back(statement.text(1));
            }
        }
        if (step != SQLITE_DONE) error = "database: " + statement.error();
        // The reset comes after the error text is read. It ends the statement's hold on the
        // database and readies the cached statement for its next bind.
        statement.reset();
        return step == SQLITE_DONE;
    };
}

// Under dbMutex_ or while opening.
bool SqliteStore::changeReportSummary(int64_t reportId, int64_t groupId, bool add, std::string& error) {
    // The values are read from the stored row, so a report has to be taken out of the summary
    // before its row is deleted; with no row nothing changes and the call succeeds. The group is
    // passed in rather than read, which lets a moved report be subtracted from one group and added
    // to another.
    Statement row(db_, "SELECT version, fields, device FROM reports WHERE id = ?1");
    if (row.bind(1, reportId).step() != SQLITE_ROW) return true;
    return changeSummary(sqlRun(), groupId, row.text(0), summaryEntries(decodeFields(row.text(1)), decodeFields(row.text(2))),
                         userField_, add, error);
}

// Works from group_versions, which must be up to date first. The versions are compared here and
// not by SQL, where text order would put '1.10' before '1.9'.
bool SqliteStore::updateFirstVersion(int64_t groupId, std::string& error) {
    std::vector<std::string> versions;
    {
        Statement rows(db_, "SELECT version FROM group_versions WHERE group_id = ?1");
        rows.bind(1, groupId);
        while (rows.step() == SQLITE_ROW) versions.push_back(rows.text(0));
    }
    // The last condition spares a write when the value is already right.
    Statement update(db_, "UPDATE groups SET first_version = ?2 WHERE id = ?1 AND first_version <> ?2");
    if (!update.bind(1, groupId).bind(2, lowestVersion(versions)).run()) {
        error = "database: " + update.error();
        return false;
    }
    return true;
}

// Compares in code for the same reason as updateFirstVersion. An empty result means that no
// version is stored.
std::string SqliteStore::newestVersion() {
    std::string newest;
    Statement rows(db_, "SELECT version FROM version_summary");
    while (rows.step() == SQLITE_ROW) {
        const std::string version = rows.text(0);
        if (newest.empty() || compareVersions(version, newest) > 0) newest = version;
    }
    return newest;
}

// Every group's summary from its reports, group by group in the order they came; then the
// first versions, each version's first report, and the users.
bool SqliteStore::rebuildSummaries(std::string& error) {
    // The user counts are only zeroed here; the recount at the end fills them. Reports without a
    // version get no row in version_summary.
    if (!execute(db_, R"sql(
            DELETE FROM group_values;
            DELETE FROM group_value_keys;
            UPDATE groups SET summary_rows = 0, users = 0;
            DELETE FROM version_summary;
            INSERT INTO version_summary(version, first_seen, users)
                SELECT version, min(received), 0 FROM reports WHERE version <> '' GROUP BY version;)sql",
                 error)) {
        return false;
    }
    Statement insert(db_, "INSERT INTO group_values(group_id, name, value, version, count) VALUES(?1, ?2, ?3, ?4, ?5)");
    SummaryBuilder builder(userField_);
    int64_t current = 0;
    // Writes the gathered rows under the group in current, then empties the builder for the next
    // group. The insert is a plain one, so a group flushed twice with the same value would break
    // the primary key; the ORDER BY group_id below prevents that.
    auto flush = [&]() {
        for (const auto& [row, count] : builder.rows()) {
            insert.bind(1, current).bind(2, std::get<0>(row)).bind(3, std::get<1>(row)).bind(4, std::get<2>(row));
            if (!insert.bind(5, count).run()) {
                error = "database: " + insert.error();
                return false;
            }
            insert.reset();
        }
        builder.clear();
        return true;
    };
    {
        Statement reports(db_, "SELECT group_id, version, fields, device FROM reports ORDER BY group_id, id");
        while (reports.step() == SQLITE_ROW) {
            // For reports of groups 3, 3 and 5, the first row flushes a builder that has had
            // nothing added, the third writes group 3, and the flush after the loop writes group
            // 5, which no later row would trigger.
            if (reports.integer(0) != current && !flush()) return false;
            current = reports.integer(0);
            builder.add(reports.text(1), summaryEntries(decodeFields(reports.text(2)), decodeFields(reports.text(3))));
        }
    }
    if (!flush() ||
        !execute(db_, kCountSummaryRowsSql, error)) {
        return false;
    }
    // The ids are collected first so that no SELECT on groups is still open while
    // updateFirstVersion changes that table.
    std::vector<int64_t> groups;
    {
        Statement ids(db_, "SELECT id FROM groups");
        while (ids.step() == SQLITE_ROW) groups.push_back(ids.integer(0));
    }
    for (const int64_t id : groups) {
        if (!updateFirstVersion(id, error)) return false;
    }
    // Clearing the mark forces the recount: with the user field unchanged, its stored mark would
    // match and the zeroed counts would stay.
    return setMetaValue("user_field", 0, error) && recountUsersIfFieldChanged(error);
}

// The mark is stored after the recount succeeds, so a failed one is due again at the next call.
bool SqliteStore::recountUsersIfFieldChanged(std::string& error) {
    const int64_t mark = userFieldMark(userField_);
    if (metaValue("user_field") == mark) return true;
    if (!recountUsers(sqlRun(), userField_, error)) return false;
    return setMetaValue("user_field", mark, error);
}

// Only a changed user field leads to a recount; the breakdown fields are just kept. Both members
// are set before the transaction, since the recount reads userField_, and they keep the new values
// if it fails.
bool SqliteStore::setSummaryFields(const std::string& userField, const std::vector<std::string>& breakdownFields,
                                   std::string& error) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    userField_ = userField;
    breakdownFields_ = breakdownFields;
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = databaseError(db_);
        return false;
    }
    if (!recountUsersIfFieldChanged(error)) return false;
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

// Under dbMutex_: the most frequent values of `key` in the group (in one version when set).
json SqliteStore::topValues(int64_t groupId, const std::string& key, const std::string& version, size_t limit) {
    // An empty version means all versions. A value counted 4 times in 1.0 and 3 times in 1.1 gives
    // 7 then, and 4 when 1.0 is asked for. Equal counts are ordered by value, so the limit cuts at
    // the same place each time.
    json values = json::array();
    // Versions have their own counts per group, so this key is answered from group_versions.
    if (key == "version") {
        Statement rows(db_, R"sql(
            SELECT version, count FROM group_versions WHERE group_id = ?1 AND (?2 = '' OR version = ?2)
            ORDER BY count DESC, version LIMIT ?3)sql");
        rows.bind(1, groupId).bind(2, version).bind(3, static_cast<int64_t>(limit));
        while (rows.step() == SQLITE_ROW) values.push_back({{"value", rows.text(0)}, {"count", rows.integer(1)}});
        return values;
    }
    Statement rows(db_, R"sql(
        SELECT value, sum(count) AS total FROM group_values WHERE group_id = ?1 AND name = ?2 AND (?3 = '' OR version = ?3)
        GROUP BY value ORDER BY total DESC, value LIMIT ?4)sql");
    rows.bind(1, groupId).bind(2, key).bind(3, version).bind(4, static_cast<int64_t>(limit));
    while (rows.step() == SQLITE_ROW) values.push_back({{"value", rows.text(0)}, {"count", rows.integer(1)}});
    return values;
}

// An unknown group gives nullopt, while a known group without values for the key gives an empty
// list.
std::optional<json> SqliteStore::breakdown(int64_t group, const std::string& key, const std::string& version,
                                           size_t limit) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement exists(db_, "SELECT 1 FROM groups WHERE id = ?1");
    if (exists.bind(1, group).step() != SQLITE_ROW) return std::nullopt;
    return json{{"key", key}, {"values", topValues(group, key, version, limit)}};
}

}  // namespace wcrash::collector
