// The shared store's summaries: values per group and key, users, first versions, kept by the
// same statements as the embedded store's.
#include "store/postgres/postgres_store.h"

#include "grouping/version_order.h"

#include <nlohmann/json.hpp>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// "?1" as "$1": the shared statements hold no other question marks.
std::string postgresPlaceholders(std::string sql) {
    // Only the mark changes and the number stays, so "VALUES(?2, ?1)" becomes "VALUES($2, $1)" and
    // each placeholder still names the same value.
    for (char& c : sql)
        if (c == '?') c = '$';
    return sql;
}

}  // namespace

// The first value becomes $1, the second $2 and so on, so the order of `values` has to match the
// statement's numbers. A value that is not an integer is taken to be a string; a further type in
// SqlValue would need its own branch, as std::get throws on it.
PgParams pgParams(const std::vector<SqlValue>& values) {
    PgParams params;
    for (const SqlValue& value : values) {
        if (const auto* number = std::get_if<int64_t>(&value)) params.integer(*number);
        else params.text(std::get<std::string>(value));
    }
    return params;
}

// Lets the shared summary statements run on this connection, and so inside whatever transaction it
// has open. The function holds the connection by reference and must not outlive it.
SqlRun PostgresStore::sqlRun(PgConnection& connection) {
    return [&connection](const std::string& sql, const std::vector<SqlValue>& values, std::optional<int64_t>& first,
                         std::vector<std::string>* pairs, std::string& error) {
        const PgResult result = connection.run(postgresPlaceholders(sql).c_str(), pgParams(values));
        if (!result.ok()) {
            error = result.error();
            return false;
        }
        // With no rows, `first` stays as the caller passed it, which is how "nothing found"
        // differs from a found 0.
        if (result.rows() > 0) first = result.integer(0, 0);
        // `pairs` may be null when the caller wants no rows. Otherwise the statement must return
        // two columns, laid end to end: rows (a, 1) and (b, 2) give a, 1, b, 2.
        for (int i = 0; pairs && i < result.rows(); ++i) {
            pairs->push_back(result.text(i, 0));
            pairs->push_back(result.text(i, 1));
        }
        return true;
    };
}

// Adds one stored report to a group's summary, or takes it out. The values come from the report's
// own row, so both directions work from the same data. moveReport takes the report out of the old
// group before moving it and adds it to the new one afterwards.
bool PostgresStore::changeReportSummary(PgConnection& connection, int64_t reportId, int64_t groupId, bool add,
                                        std::string& error) {
    const PgResult row = connection.run("SELECT version, fields, device FROM reports WHERE id = $1",
                                        PgParams().integer(reportId));
    if (!row.ok()) {
        error = row.error();
        return false;
    }
    // A report that is no longer stored has nothing to add or take out, so this is no failure.
    if (row.rows() == 0) return true;
    return changeSummary(sqlRun(connection), groupId, row.text(0, 0),
                         summaryEntries(decodeFields(row.bytes(0, 1)), decodeFields(row.bytes(0, 2))), userField_, add,
                         error);
}

// Works the first version out again from all the group's versions. noteTriage can compare just the
// new version with the old lowest, but when a report leaves a group the lowest may have left with
// it.
bool PostgresStore::updateFirstVersion(PgConnection& connection, int64_t groupId, std::string& error) {
    const PgResult rows = connection.run("SELECT version FROM group_versions WHERE group_id = $1", PgParams().integer(groupId));
    if (!rows.ok()) {
        error = rows.error();
        return false;
    }
    std::vector<std::string> versions;
    versions.reserve(static_cast<size_t>(rows.rows()));
    for (int i = 0; i < rows.rows(); ++i) versions.push_back(rows.text(i, 0));
    // The second condition spares a write when the version is already right; updating no row is
    // still a success.
    const PgResult update = connection.run("UPDATE groups SET first_version = $2 WHERE id = $1 AND first_version <> $2",
                                           PgParams().integer(groupId).text(lowestVersion(versions)));
    if (!update.ok()) {
        error = update.error();
        return false;
    }
    return true;
}

// The highest version is picked here and not in SQL, where text order would put "1.9" above
// "1.10". An empty result with `failed` false means no versions are known, so callers must look at
// `failed` first.
std::string PostgresStore::newestVersion(PgConnection& connection, bool& failed) {
    const PgResult rows = connection.run("SELECT version FROM version_summary");
    failed = !rows.ok();
    std::string newest;
    for (int i = 0; i < rows.rows(); ++i) {
        const std::string version = rows.text(i, 0);
        if (newest.empty() || compareVersions(version, newest) > 0) newest = version;
    }
    return newest;
}

// Every group's summary from its reports, a page at a time in group order; then the first
// versions, each version's first report, and the users.
bool PostgresStore::rebuildSummaries(PgConnection& connection, std::string& error) {
    // The tables are emptied first because the inserts below are plain ones and would meet the old
    // rows. Users start at 0 here and are filled by the recount at the end. Reports without a
    // version get no version_summary row.
    if (!connection.runScript(R"sql(
            DELETE FROM group_values;
            DELETE FROM group_value_keys;
            UPDATE groups SET summary_rows = 0, users = 0;
            DELETE FROM version_summary;
            INSERT INTO version_summary(version, first_seen, users)
                SELECT version, min(received), 0 FROM reports WHERE version <> '' GROUP BY version)sql",
                              error)) {
        return false;
    }
    SummaryBuilder builder(userField_);
    int64_t current = 0;
    // Writes what the builder gathered for `current`, then empties it for the next group. Each
    // group must be flushed just once, which the reading order below ensures.
    auto flush = [&]() {
        for (const auto& [row, count] : builder.rows()) {
            const PgResult insert = connection.run(
                "INSERT INTO group_values(group_id, name, value, version, count) VALUES($1, $2, $3, $4, $5)",
                PgParams().integer(current).text(std::get<0>(row)).text(std::get<1>(row)).text(std::get<2>(row))
                    .integer(count));
            if (!insert.ok()) {
                error = insert.error();
                return false;
            }
        }
        builder.clear();
        return true;
    };
    // The position is the pair of group and report: after (7, 120) come (7, 121) and then (8, 3),
    // whose smaller report id does not hide it. A group of 2500 reports spans pages but stays in
    // the builder until the group changes.
    int64_t afterGroup = 0, afterId = 0;
    for (;;) {
        const PgResult reports = connection.run(R"sql(
            SELECT group_id, id, version, fields, device FROM reports WHERE (group_id, id) > ($1, $2)
            ORDER BY group_id, id LIMIT 1000)sql",
                                                PgParams().integer(afterGroup).integer(afterId));
        if (!reports.ok()) {
            error = reports.error();
            return false;
        }
        if (reports.rows() == 0) break;
        for (int i = 0; i < reports.rows(); ++i) {
            afterGroup = reports.integer(i, 0);
            afterId = reports.integer(i, 1);
            // The flush has to come before `current` moves on, or the old group's rows would be
            // written under the new id. At the first report the builder is empty and nothing is
            // written.
            if (afterGroup != current && !flush()) return false;
            current = afterGroup;
            builder.add(reports.text(i, 2),
                        summaryEntries(decodeFields(reports.bytes(i, 3)), decodeFields(reports.bytes(i, 4))));
        }
    }
    // No later report triggers the last group's flush, so it is done here, before the script that
    // needs group_values complete.
    if (!flush() ||
        !connection.runScript(kCountSummaryRowsSql, error)) {
        return false;
    }
    // updateFirstVersion reads group_versions, which is not rebuilt here and so must be right
    // before this call.
    const PgResult groups = connection.run("SELECT id FROM groups");
    if (!groups.ok()) {
        error = groups.error();
        return false;
    }
    for (int i = 0; i < groups.rows(); ++i) {
        if (!updateFirstVersion(connection, groups.integer(i, 0), error)) return false;
    }
    // Without its mark the user field counts as changed, which forces the recount below even when
    // the field is the same. It is needed because the users were set to 0 above.
    const PgResult unmark = connection.run("DELETE FROM meta WHERE key = 'user_field'");
    if (!unmark.ok()) {
        error = unmark.error();
        return false;
    }
    return recountUsersIfFieldChanged(connection, error);
}

// The mark in meta tells which user field the stored user counts were made with. While it matches,
// the counts stand and the costly recount is skipped.
bool PostgresStore::recountUsersIfFieldChanged(PgConnection& connection, std::string& error) {
    const int64_t mark = userFieldMark(userField_);
    const PgResult stored = connection.run("SELECT value FROM meta WHERE key = 'user_field'");
    if (!stored.ok()) {
        error = stored.error();
        return false;
    }
    // A store that has no mark yet returns no row and goes on to the recount.
    if (stored.rows() == 1 && stored.integer(0, 0) == mark) return true;
    if (!recountUsers(sqlRun(connection), userField_, error)) return false;
    // Written only after the recount succeeded, so that the mark does not vouch for counts that
    // were never made.
    const PgResult set = connection.run(metaUpsertSql(Placeholders::postgres), PgParams().text("user_field").integer(mark));
    if (!set.ok()) {
        error = set.error();
        return false;
    }
    return true;
}

// The user field is set before the recount, which reads it. The breakdown fields need no recount:
// they only choose which keys a group's view shows.
bool PostgresStore::setSummaryFields(const std::string& userField, const std::vector<std::string>& breakdownFields,
                                     std::string& error) {
    userField_ = userField;
    breakdownFields_ = breakdownFields;
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    PgTransaction transaction(connection);
    // holdUploads locks the groups table until the transaction ends, so no upload counts users
    // while they are being recounted.
    if (!holdUploads(connection, transaction, error) || !recountUsersIfFieldChanged(connection, error)) return false;
    std::string state;
    return transaction.commit(error, state);
}

// Gives null on failure and an empty array when the group has no such values; callers rely on the
// difference.
json PostgresStore::topValues(PgConnection& connection, int64_t groupId, const std::string& key,
                              const std::string& version, size_t limit) {
    // Versions have their own table with one count each, while other keys are summed over
    // versions: a value counted 3 times in 1.0 and 4 times in 1.1 gives 7 for an empty `version`
    // and 4 for 1.1. Equal counts are ordered by bytes, whatever the database's locale.
    const PgResult rows =
        key == "version"
            ? connection.run(R"sql(
                SELECT version, count FROM group_versions WHERE group_id = $1 AND ($2 = '' OR version = $2)
                ORDER BY count DESC, version COLLATE "C" LIMIT $3)sql",
                             PgParams().integer(groupId).text(version).integer(static_cast<int64_t>(limit)))
            : connection.run(R"sql(
                SELECT value, sum(count) AS total FROM group_values
                WHERE group_id = $1 AND name = $2 AND ($3 = '' OR version = $3)
                GROUP BY value ORDER BY total DESC, value COLLATE "C" LIMIT $4)sql",
                             PgParams().integer(groupId).text(key).text(version).integer(static_cast<int64_t>(limit)));
    if (!rows.ok()) return nullptr;
    json values = json::array();
    for (int i = 0; i < rows.rows(); ++i) values.push_back({{"value", rows.text(i, 0)}, {"count", rows.integer(i, 1)}});
    return values;
}

// No value means there is no such group, a JSON null means the database failed.
std::optional<json> PostgresStore::breakdown(int64_t group, const std::string& key, const std::string& version,
                                             size_t limit) {
    settle();
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return json(nullptr);
    PgConnection& connection = **lease;
    // Asked separately, as topValues gives the same empty array for an unknown group and for one
    // without values.
    const PgResult exists = connection.run("SELECT 1 FROM groups WHERE id = $1", PgParams().integer(group));
    if (!exists.ok()) return json(nullptr);
    if (exists.rows() == 0) return std::nullopt;
    json values = topValues(connection, group, key, version, limit);
    if (values.is_null()) return json(nullptr);
    return json{{"key", key}, {"values", values}};
}

}  // namespace wcrash::collector
