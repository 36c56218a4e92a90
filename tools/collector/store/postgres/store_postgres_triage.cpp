// The shared store's group list and triage view: the same answers as the embedded store's
// (states with the regression rule, examples, reports per day, field values, search), kept
// inside each upload's transaction under its group's row lock.
#include "store/postgres/postgres_store.h"

#include "report/fields_codec.h"
#include "store/field_values.h"
#include "store/group_filter.h"
#include "store/report_json.h"
#include "store/store_sql.h"
#include "grouping/version_order.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

constexpr int64_t kDayMs = 86400000;
// Longer field values (a log, a path list) are not searchable: they would swell the table.
constexpr size_t kMaxSearchableField = 256;

// The columns groupJson reads, in its order.
constexpr const char* kGroupColumns =
    "SELECT id, signature, error_type, title, count, stored, first_seen, last_seen, state, resolved_in, example, "
    "latest_report, first_version, users, owner, issue_link ";
// A text search's page carries the count of matching groups after the group's columns.
constexpr int kMatchingColumn = 16;

json groupJson(const PgResult& row, int i) {
    return {{"id", row.integer(i, 0)},
            {"signature", row.text(i, 1)},
            {"error_type", row.text(i, 2)},
            {"title", row.text(i, 3)},
            {"count", row.integer(i, 4)},
            {"stored", row.integer(i, 5)},
            {"first_seen", isoTime(row.integer(i, 6))},
            {"last_seen", isoTime(row.integer(i, 7))},
            {"state", row.text(i, 8)},
            {"resolved_in", row.isNull(i, 9) ? json(nullptr) : json(row.text(i, 9))},
            {"example", row.text(i, 10)},
            {"latest_report", row.integer(i, 11) == 0 ? json(nullptr) : json(row.integer(i, 11))},
            {"first_version", row.text(i, 12)},
            {"users", row.integer(i, 13)},
            {"owner", row.text(i, 14)},
            {"issue_link", row.text(i, 15)},
            {"versions", json::array()}};
}

std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The values a free word finds a group by (letter case aside), one more report each.
bool insertFieldValues(PgConnection& connection, int64_t groupId, const FieldMap& fields, const FieldMap& device,
                       std::string& error) {
    // As the database keeps them: two values that differ only in bytes that are not UTF-8 are one.
    std::set<std::string> values;
    for (const std::string& value : searchableValues(fields, device)) values.insert(validUtf8(value));
    if (values.empty()) return true;
    PgParams params;
    params.integer(groupId);
    for (const std::string& value : values) params.text(value);
    const PgResult insert = connection.run(addFieldValuesSql(values.size(), true).c_str(), params);
    if (!insert.ok()) {
        error = insert.error();
        return false;
    }
    return true;
}

// A group's search text holds the text, or a value of its reports is the text, letter case aside.
std::string postgresTextMatch(const std::string& text, const std::function<std::string(SqlValue)>& next) {
    const std::string needle = next(searchNeedle(text));
    return "(strpos(search_text, " + needle + ") > 0 OR id IN (SELECT group_id FROM group_fields WHERE value = " +
           needle + "))";
}

// The listed groups' ids as an array parameter ("{1,2}"), and each group by its id.
std::string listedIds(json& list, std::map<int64_t, json*>& byId) {
    std::string ids = "{";
    for (json& group : list) {
        const int64_t id = group["id"].get<int64_t>();
        ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
        byId[id] = &group;
    }
    return ids + "}";
}

// Each listed group's count and users in `version`.
bool addVersionCounts(PgConnection& connection, json& list, const std::string& version, std::string& error) {
    if (list.empty()) return true;
    std::map<int64_t, json*> byId;
    const std::string ids = listedIds(list, byId);
    for (json& group : list) {
        group["count_in_version"] = 0;
        group["users_in_version"] = 0;
    }
    const PgResult rows = connection.run(
        "SELECT group_id, count, users FROM group_versions WHERE group_id = ANY($1::bigint[]) AND version = $2",
        PgParams().text(ids).text(version));
    if (!rows.ok()) {
        error = rows.error();
        return false;
    }
    for (int i = 0; i < rows.rows(); ++i) {
        json& group = *byId[rows.integer(i, 0)];
        group["count_in_version"] = rows.integer(i, 1);
        group["users_in_version"] = rows.integer(i, 2);
    }
    return true;
}

// Each listed group's versions.
bool addVersions(PgConnection& connection, json& list, std::string& error) {
    if (list.empty()) return true;
    std::map<int64_t, json*> byId;
    const std::string ids = listedIds(list, byId);
    const PgResult versions = connection.run(R"sql(
        SELECT group_id, version, count FROM group_versions WHERE group_id = ANY($1::bigint[])
        ORDER BY group_id, version COLLATE "C")sql",
                                             PgParams().text(ids));
    if (!versions.ok()) {
        error = versions.error();
        return false;
    }
    for (int i = 0; i < versions.rows(); ++i) {
        (*byId[versions.integer(i, 0)])["versions"].push_back(
            {{"version", versions.text(i, 1)}, {"count", versions.integer(i, 2)}});
    }
    // In version order ("1.9" before "1.10"), as the facets give them.
    for (json& group : list) {
        json& listed = group["versions"];
        std::sort(listed.begin(), listed.end(), [](const json& a, const json& b) {
            const std::string& x = a["version"].get_ref<const std::string&>();
            const std::string& y = b["version"].get_ref<const std::string&>();
            const int order = compareVersions(x, y);
            return order != 0 ? order < 0 : x < y;
        });
    }
    return true;
}

}  // namespace

bool PostgresStore::holdUploads(PgConnection& connection, const PgTransaction& transaction, std::string& error) {
    if (!transaction.began() || !connection.run("LOCK TABLE groups IN EXCLUSIVE MODE").ok()) {
        error = connection.error();
        return false;
    }
    // No pass is under way now (each holds the table shared): what is left is counted here,
    // so that the reports and their groups' counts agree for what follows. The cap follows
    // with the next pass.
    std::vector<int64_t> overCap;
    for (size_t taken = kCountBatchSize; taken == kCountBatchSize;) {
        if (!countPass(connection, true, taken, overCap, error)) return false;
    }
    return true;
}

bool PostgresStore::updateGroupSearch(PgConnection& connection, int64_t groupId, std::string& error) {
    const PgResult group = connection.run("SELECT signature, title, example, error_type FROM groups WHERE id = $1",
                                          PgParams().integer(groupId));
    const PgResult rows = connection.run(
        "SELECT version FROM group_versions WHERE group_id = $1 ORDER BY version COLLATE \"C\"", PgParams().integer(groupId));
    if (!group.ok() || !rows.ok()) {
        error = group.ok() ? rows.error() : group.error();
        return false;
    }
    if (group.rows() == 0) return true;
    std::vector<std::string> versions;
    versions.reserve(static_cast<size_t>(rows.rows()));
    for (int i = 0; i < rows.rows(); ++i) versions.push_back(rows.text(i, 0));
    const PgResult update = connection.run(
        "UPDATE groups SET search_text = $2 WHERE id = $1",
        PgParams().integer(groupId).text(
            groupSearchText(group.text(0, 0), group.text(0, 1), group.text(0, 2), group.text(0, 3), versions)));
    if (!update.ok()) {
        error = update.error();
        return false;
    }
    return true;
}

bool PostgresStore::updateGroupSearches(PgConnection& connection, const PgResult& groupIds, std::string& error) {
    for (int i = 0; i < groupIds.rows(); ++i) {
        if (!updateGroupSearch(connection, groupIds.integer(i, 0), error)) return false;
    }
    return true;
}

// Inside accept's transaction, once the report's row and archive are in: everything the
// report changes in its group. The group's row is locked from the first statement to the
// commit, so that uploads of one group to any collector pass here one at a time; two
// statements, so that the lock is held for few round trips.
bool PostgresStore::noteTriage(PgConnection& connection, int64_t groupId, int64_t reportId, const ReportRecord& record,
                               AcceptResult& result, int64_t& stored, std::string& error) {
    // The lock, and the group as the previous upload of it committed it.
    const PgResult before = connection.run(
        "SELECT example, state, resolved_in, first_version FROM groups WHERE id = $1 FOR NO KEY UPDATE", PgParams().integer(groupId));
    if (!before.ok() || before.rows() != 1) {
        error = before.ok() ? "the group was removed meanwhile" : before.error();
        return false;
    }
    const std::string previousExample = before.text(0, 0);
    const std::string resolvedIn = before.text(0, 2);
    // A report of a newer version than the one the group was resolved in: the fix did not hold.
    const std::string version = validUtf8(record.version);
    const bool reopen = before.text(0, 1) == "resolved" && !version.empty() && versionIsNewer(version, resolvedIn);
    // Counts, days, versions, searchable values and whether the report is its version's first,
    // in one statement: its snapshot is taken after the lock, so it sees every earlier upload.
    PgParams params;
    params.integer(groupId).integer(reportId).integer(record.receivedMs).text(record.example);
    params.integer(reopen ? 1 : 0).integer(record.receivedMs / kDayMs).text(record.version);
    params.integer(record.suppressed);
    std::string values;
    std::set<std::string> seen;
    for (const FieldMap* map : {&record.fields, &record.archive.device}) {
        for (const auto& field : *map) {
            const std::string value = lowerAscii(field.second);
            if (value.empty() || value.size() > kMaxSearchableField ||
                (map == &record.archive.device && isVolatileDeviceEntry(field.first)) || !seen.insert(validUtf8(value)).second)
                continue;
            params.text(value);
            values += std::string(values.empty() ? "" : ", ") + "($" + std::to_string(params.count()) + "::text, $1::bigint)";
        }
    }
    const std::string sql = R"sql(
        WITH g AS (UPDATE groups SET count = count + 1 + $8::bigint, stored = stored + 1,
                       first_seen = least(first_seen, $3), last_seen = greatest(last_seen, $3),
                       latest_report = greatest(latest_report, $2),
                       example = CASE WHEN latest_report < $2 THEN $4 ELSE example END,
                       state = CASE WHEN $5 = 1 THEN 'regression' ELSE state END
                   WHERE id = $1 RETURNING count, stored),
             d AS (INSERT INTO group_days(group_id, day, count) VALUES($1, $6, 1 + $8::bigint)
                   ON CONFLICT(group_id, day) DO UPDATE SET count = group_days.count + excluded.count),
             v AS (INSERT INTO group_versions(group_id, version, count) SELECT $1, $7, 1 + $8::bigint WHERE $7 <> ''
                   ON CONFLICT(group_id, version) DO UPDATE SET count = group_versions.count + excluded.count
                   RETURNING count),
             f AS (UPDATE reports SET first_of_version =
                       CASE WHEN EXISTS(SELECT 1 FROM reports WHERE group_id = $1 AND version = $7 AND id <> $2)
                            THEN 0 ELSE 1 END
                   WHERE id = $2))sql" +
                            (values.empty() ? std::string()
                                            : ", s AS (INSERT INTO group_fields(value, group_id) VALUES " + values +
                                                  " ON CONFLICT(value, group_id) DO UPDATE SET count = group_fields.count"
                                                  " + excluded.count)") +
                            " SELECT g.count, g.stored, coalesce((SELECT count FROM v), 0) FROM g";
    const PgResult counted = connection.run(sql.c_str(), params);
    if (!counted.ok() || counted.rows() != 1) {
        error = counted.error();
        return false;
    }
    result.groupCount = counted.integer(0, 0);
    stored = counted.integer(0, 1);
    if (reopen) {
        result.reopened = true;
        result.resolvedIn = resolvedIn;
    }
    const SqlRun run = sqlRun(connection);
    if (!changeSummary(run, groupId, version, summaryEntries(record.fields, record.archive.device), userField_, true,
                       error) ||
        !noteVersionUser(run, version, validUtf8(userValue(record.fields, record.archive.device, userField_)),
                         record.receivedMs, error)) {
        return false;
    }
    const std::string firstVersion = before.text(0, 3);
    if (!version.empty() && lowestVersion({version, firstVersion}) != firstVersion) {
        const PgResult first =
            connection.run("UPDATE groups SET first_version = $1 WHERE id = $2", PgParams().text(version).integer(groupId));
        if (!first.ok()) {
            error = first.error();
            return false;
        }
    }
    // The search text changes with a new group, a new example line or a new version only;
    // most reports of a bug repeat its line and version.
    const int64_t weight = 1 + record.suppressed;
    const bool newVersion = counted.integer(0, 2) == weight;
    if (result.groupCount == weight || newVersion || previousExample != validUtf8(record.example)) {
        return updateGroupSearch(connection, groupId, error);
    }
    return true;
}

bool PostgresStore::moveReport(PgConnection& connection, int64_t reportId, int64_t from, int64_t to,
                               const FieldMap& fields, std::string& error) {
    // Out of the old group's summary while its version row is still there.
    if (!changeReportSummary(connection, reportId, from, false, error)) return false;
    const std::vector<std::string>& statements = moveReportSql(Placeholders::postgres);
    for (size_t i = 0; i < statements.size(); ++i) {
        PgParams params;
        for (const char* p = kMoveReportStatements[i].parameters; *p != '\0'; ++p)
            params.integer(*p == 'r' ? reportId : *p == 'f' ? from : to);
        const PgResult done = connection.run(statements[i].c_str(), params);
        if (!done.ok()) {
            error = done.error();
            return false;
        }
    }
    const PgResult row = connection.run("SELECT fields, device FROM reports WHERE id = $1", PgParams().integer(reportId));
    if (!row.ok()) {
        error = row.error();
        return false;
    }
    const FieldMap device = row.rows() == 1 ? decodeFields(row.bytes(0, 1)) : FieldMap();
    FieldValueCounts leaving;
    if (row.rows() == 1) countValues(leaving, from, decodeFields(row.bytes(0, 0)), device);
    if (!subtractFieldValues(connection, leaving, error) || !insertFieldValues(connection, to, fields, device, error) ||
        !updateGroupSearch(connection, from, error) || !updateGroupSearch(connection, to, error) ||
        !changeReportSummary(connection, reportId, to, true, error) || !updateFirstVersion(connection, from, error) ||
        !updateFirstVersion(connection, to, error)) {
        return false;
    }
    // A report of a newer version than the one its new group was resolved in: a regression.
    const PgResult group = connection.run(R"sql(
        SELECT groups.state, groups.resolved_in, reports.version FROM groups, reports
        WHERE groups.id = $1 AND reports.id = $2)sql",
                                          PgParams().integer(to).integer(reportId));
    if (!group.ok()) {
        error = group.error();
        return false;
    }
    if (group.rows() != 1 || group.text(0, 0) != "resolved" || group.text(0, 2).empty() ||
        !versionIsNewer(group.text(0, 2), group.text(0, 1))) {
        return true;
    }
    const PgResult reopen = connection.run("UPDATE groups SET state = 'regression' WHERE id = $1", PgParams().integer(to));
    if (!reopen.ok()) {
        error = reopen.error();
        return false;
    }
    return true;
}

// Everything the triage tables hold, from the reports (after they moved between groups).
bool PostgresStore::rebuildTriageTables(PgConnection& connection, std::string& error) {
    if (!connection.runScript(R"sql(
            UPDATE groups SET latest_report = coalesce((SELECT max(id) FROM reports WHERE group_id = groups.id), 0);
            UPDATE groups SET example = coalesce((SELECT example FROM reports WHERE id = groups.latest_report), example);
            DELETE FROM group_days;
            INSERT INTO group_days(group_id, day, count)
                SELECT group_id, received / 86400000, sum(1 + suppressed) FROM reports
                GROUP BY group_id, received / 86400000;
)sql",
                              error) ||
        !rebuildFieldValues(connection, error)) {
        return false;
    }
    const PgResult groups = connection.run("SELECT id FROM groups");
    if (!groups.ok()) {
        error = groups.error();
        return false;
    }
    return updateGroupSearches(connection, groups, error) && rebuildSummaries(connection, error);
}

// Each group's values counted again from its reports, a page of reports at a time (so that a
// large store is not read whole), each page's counts added in a few statements.
bool PostgresStore::rebuildFieldValues(PgConnection& connection, std::string& error) {
    if (!connection.runScript("DELETE FROM group_fields", error)) return false;
    int64_t after = 0;
    for (;;) {
        const PgResult reports = connection.run(
            "SELECT id, group_id, fields, device FROM reports WHERE id > $1 ORDER BY id LIMIT 1000", PgParams().integer(after));
        if (!reports.ok()) {
            error = reports.error();
            return false;
        }
        if (reports.rows() == 0) break;
        FieldValueCounts counts;
        for (int i = 0; i < reports.rows(); ++i) {
            after = reports.integer(i, 0);
            countValues(counts, reports.integer(i, 1), decodeFields(reports.bytes(i, 2)), decodeFields(reports.bytes(i, 3)));
        }
        // As the database keeps the values: bytes that are not UTF-8 made alike, and merged.
        std::map<std::pair<std::string, int64_t>, int64_t> stored;
        for (const auto& [key, n] : counts) stored[{validUtf8(key.second), key.first}] += n;
        std::vector<std::vector<SqlValue>> rows;
        rows.reserve(stored.size());
        for (const auto& [key, n] : stored) rows.push_back({key.first, key.second, n});
        if (!runValues(connection, "INSERT INTO group_fields(value, group_id, count)", {"text", "bigint", "bigint"}, rows,
                       "ON CONFLICT(value, group_id) DO UPDATE SET count = group_fields.count + excluded.count", error)) {
            return false;
        }
    }
    return true;
}

bool PostgresStore::finishMigration(const std::string& source, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    PgTransaction transaction(connection);
    if (!holdUploads(connection, transaction, error)) return false;
    // The mark goes with the rebuilt tables or not at all.
    const PgResult unmark =
        connection.run("DELETE FROM meta WHERE key = $1", PgParams().text(std::string(kMigrationMark) + source));
    if (!unmark.ok()) {
        error = unmark.error();
        return false;
    }
    std::string state;
    return rebuildTriageTables(connection, error) && transaction.commit(error, state);
}

json PostgresStore::groups(const GroupQuery& query) {
    settle();
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return nullptr;
    PgConnection& connection = **lease;
    // One snapshot for the page, its versions and the totals.
    PgTransaction transaction(connection);
    if (!transaction.began() || !connection.run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY").ok()) {
        return nullptr;
    }
    bool failed = false;
    const std::string newest = newestVersion(connection, failed);
    if (failed) return nullptr;
    // The filters as SQL, their values as parameters in order.
    GroupFilterSql sql = groupFilter(query, newest, Placeholders::postgres, postgresTextMatch, false);
    const std::string where = sql.where();
    const std::string& order = sql.order;
    const int count = static_cast<int>(sql.values.size());
    PgParams pageParams = pgParams(sql.values);
    pageParams.integer(static_cast<int64_t>(query.limit)).integer(static_cast<int64_t>(query.offset));
    const std::string limit = " LIMIT $" + std::to_string(count + 1) + " OFFSET $" + std::to_string(count + 2);
    // A text search matches few groups, but the planner cannot tell from a strpos how many:
    // it walked the sort order's index through every group hoping for a page's worth, then
    // counted in a second scan. With a search, one scan picks the matching groups, and the
    // page and their count come from it. Without one, the index gives the page at once and
    // the count is the cheaper query on its own (a version filter matches nearly all groups;
    // its page from one scan took longer than the two queries).
    const bool byVersionCount = !query.newIn.empty() && query.sort == GroupQuery::Sort::count;
    const bool oneScan = !byVersionCount && (!query.text.empty() || !query.terms.empty());
    std::string pageSql;
    if (byVersionCount) {
        // New in a version, by the count in it: the groups joined to that version's rows, whose
        // counts sort them (a count looked up per group cost three times as much).
        std::vector<SqlValue> values(sql.values.begin(), sql.values.begin() + static_cast<long>(sql.conditionValues));
        GroupFilterSql joined;
        joined.values = std::move(values);
        const std::string version = joined.next(query.newIn, Placeholders::postgres);
        const int n = static_cast<int>(joined.values.size());
        pageParams = pgParams(joined.values);
        pageParams.integer(static_cast<int64_t>(query.limit)).integer(static_cast<int64_t>(query.offset));
        pageSql = "WITH page AS (SELECT groups.id, gv.count AS in_version FROM groups JOIN group_versions AS gv"
                  " ON gv.group_id = groups.id AND gv.version = " +
                  version + where + " ORDER BY gv.count DESC, groups.id LIMIT $" + std::to_string(n + 1) + " OFFSET $" +
                  std::to_string(n + 2) + ") " + kGroupColumns +
                  "FROM groups JOIN page USING (id) ORDER BY page.in_version DESC, id";
    }
    if (!byVersionCount) pageSql =
        oneScan ? "WITH matching AS MATERIALIZED (SELECT id, count, last_seen, first_seen FROM groups" + where +
                      "), page AS (SELECT id FROM matching" + order + limit + ") " + kGroupColumns +
                      ", (SELECT count(*) FROM matching) AS matching_groups FROM groups JOIN page USING (id)" + order
                : std::string(kGroupColumns) + "FROM groups" + where + order + limit;
    const PgResult page = connection.run(pageSql.c_str(), pageParams);
    if (!page.ok()) return nullptr;
    json list = json::array();
    for (int i = 0; i < page.rows(); ++i) list.push_back(groupJson(page, i));
    if (!addVersions(connection, list, error)) return nullptr;
    const std::string& shown = query.version.empty() ? query.newIn : query.version;
    if (!shown.empty() && !addVersionCounts(connection, list, shown, error)) return nullptr;
    const PgResult total = connection.run("SELECT count(*), coalesce(sum(count), 0) FROM groups");
    if (!total.ok()) return nullptr;
    int64_t matching = total.integer(0, 0);
    if (oneScan && page.rows() > 0) {
        matching = page.integer(0, kMatchingColumn);
    } else if (!sql.conditions.empty()) {  // also a one-scan page past the matching groups, which carries no count
        sql.values.resize(sql.conditionValues);
        const PgResult counted = connection.run(("SELECT count(*) FROM groups" + where).c_str(), pgParams(sql.values));
        if (!counted.ok()) return nullptr;
        matching = counted.integer(0, 0);
    }
    return {{"groups", list},
            {"total_groups", total.integer(0, 0)},
            {"matching_groups", matching},
            {"total_reports", total.integer(0, 1)},
            {"offset", query.offset},
            {"limit", query.limit}};
}

std::optional<json> PostgresStore::groupHead(PgConnection& connection, int64_t id) {
    const PgResult head =
        connection.run((std::string(kGroupColumns) + "FROM groups WHERE id = $1").c_str(), PgParams().integer(id));
    if (!head.ok()) return json(nullptr);
    if (head.rows() == 0) return std::nullopt;
    json list = json::array({groupJson(head, 0)});
    std::string error;
    if (!addVersions(connection, list, error)) return json(nullptr);
    return list[0];
}

std::optional<json> PostgresStore::group(int64_t id, size_t limit, int64_t beforeReportId) {
    settle();
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return json(nullptr);
    PgConnection& connection = **lease;
    PgTransaction transaction(connection);
    if (!transaction.began() || !connection.run("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY").ok()) {
        return json(nullptr);
    }
    auto head = groupHead(connection, id);
    if (!head || head->is_null()) return head;
    json breakdowns = json::object();
    for (const std::string& key : breakdownKeys(breakdownFields_)) {
        json values = topValues(connection, id, key, "", 5);
        if (values.is_null()) return json(nullptr);
        breakdowns[key] = std::move(values);
    }
    (*head)["breakdowns"] = std::move(breakdowns);
    const PgResult page = connection.run(R"sql(
        SELECT id, received, file_name, size, md5, archive_status, version, missing, remote_address, pruned, damaged
        FROM reports WHERE group_id = $1 AND id < $2 ORDER BY id DESC LIMIT $3)sql",
                                         PgParams().integer(id).integer(beforeReportId).integer(static_cast<int64_t>(limit)));
    if (!page.ok()) return json(nullptr);
    json reports = json::array();
    for (int i = 0; i < page.rows(); ++i) {
        reports.push_back({{"id", page.integer(i, 0)},
                           {"received", isoTime(page.integer(i, 1))},
                           {"file_name", page.text(i, 2)},
                           {"size", page.integer(i, 3)},
                           {"md5", page.text(i, 4)},
                           {"archive_status", page.text(i, 5)},
                           {"version", page.text(i, 6)},
                           {"missing", page.integer(i, 7) != 0},
                           {"remote_address", page.text(i, 8)},
                           {"pruned", page.integer(i, 9) != 0},
                           {"damaged", page.integer(i, 10) != 0}});
    }
    json notes = notesOf(connection, id);
    if (notes.is_null()) return json(nullptr);
    (*head)["notes"] = std::move(notes);
    return json{{"group", *head}, {"reports", reports}};
}

StateChange PostgresStore::setGroupState(int64_t id, const std::string& state, const std::string& version, json& group,
                                         std::string& error) {
    settle();
    if (state != "open" && state != "resolved" && state != "ignored") return StateChange::badState;
    if (state == "resolved" && version.empty()) return StateChange::missingVersion;
    auto lease = pool_.lease(error);
    if (!lease) return StateChange::failed;
    PgConnection& connection = **lease;
    const PgResult update = connection.run(R"sql(
        UPDATE groups SET state = $1, resolved_in = CASE WHEN $1 = 'resolved' THEN $2 ELSE NULL END,
            state_changed = GREATEST((extract(epoch FROM clock_timestamp()) * 1000)::bigint,
                                     (SELECT max(state_changed) + 1 FROM groups))
        WHERE id = $3 RETURNING id)sql",
                                           PgParams().text(state).text(version).integer(id));
    if (!update.ok()) {
        error = update.error();
        return StateChange::failed;
    }
    if (update.rows() == 0) return StateChange::noSuchGroup;
    const auto head = groupHead(connection, id);
    if (!head) return StateChange::noSuchGroup;
    if (head->is_null()) {
        error = connection.error();
        return StateChange::failed;
    }
    group = *head;
    return StateChange::changed;
}

json PostgresStore::facets() {
    settle();
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return nullptr;
    PgConnection& connection = **lease;
    const PgResult versionRows = connection.run(R"sql(
        SELECT v.version, v.reports, coalesce(s.first_seen, 0), coalesce(s.users, 0)
        FROM (SELECT version, sum(count) AS reports FROM group_versions GROUP BY version) AS v
        LEFT JOIN version_summary AS s ON s.version = v.version)sql");
    const PgResult typeRows =
        connection.run("SELECT error_type, sum(count) FROM groups GROUP BY error_type ORDER BY error_type COLLATE \"C\"");
    if (!versionRows.ok() || !typeRows.ok()) return nullptr;
    std::vector<VersionFacet> versions;
    versions.reserve(static_cast<size_t>(versionRows.rows()));
    for (int i = 0; i < versionRows.rows(); ++i) {
        versions.push_back({versionRows.text(i, 0), versionRows.integer(i, 1), versionRows.integer(i, 2),
                            versionRows.integer(i, 3)});
    }
    std::vector<FacetCount> types;
    types.reserve(static_cast<size_t>(typeRows.rows()));
    for (int i = 0; i < typeRows.rows(); ++i) types.emplace_back(typeRows.text(i, 0), typeRows.integer(i, 1));
    return facetsJson(std::move(versions), types);
}

std::optional<json> PostgresStore::daily(size_t days, std::optional<int64_t> group, int64_t today,
                                         const GroupQuery& filter) {
    settle();
    days = std::clamp<size_t>(days, 1, 366);
    const int64_t first = today - static_cast<int64_t>(days) + 1;
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return json(nullptr);
    PgConnection& connection = **lease;
    PgResult rows;
    if (group) {
        const PgResult exists = connection.run("SELECT 1 FROM groups WHERE id = $1", PgParams().integer(*group));
        if (!exists.ok()) return json(nullptr);
        if (exists.rows() == 0) return std::nullopt;
        rows = connection.run("SELECT day, count FROM group_days WHERE group_id = $1 AND day >= $2 AND day <= $3",
                              PgParams().integer(*group).integer(first).integer(today));
    } else {
        bool failed = false;
        const std::string newest = newestVersion(connection, failed);
        if (failed) return json(nullptr);
        GroupFilterSql sql = groupFilter(filter, newest, Placeholders::postgres, postgresTextMatch, false);
        sql.values.resize(sql.conditionValues);
        // Only the filtered groups' days, when there is a filter: their ids first, so that the
        // days are read on their key group by group (the planner cannot tell how few groups a
        // search leaves, and read every group's days by day).
        std::string ids;
        if (!sql.conditions.empty()) {
            const PgResult matching = connection.run(("SELECT id FROM groups" + sql.where()).c_str(), pgParams(sql.values));
            if (!matching.ok()) return json(nullptr);
            ids = "{";
            for (int i = 0; i < matching.rows(); ++i) ids += (i ? "," : "") + std::to_string(matching.integer(i, 0));
            ids += "}";
        }
        rows = ids.empty() ? connection.run("SELECT day, sum(count) FROM group_days WHERE day >= $1 AND day <= $2 GROUP BY day",
                                            PgParams().integer(first).integer(today))
                           : connection.run("SELECT day, sum(count) FROM group_days WHERE group_id = ANY($1::bigint[]) AND "
                                            "day >= $2 AND day <= $3 GROUP BY day",
                                            PgParams().text(ids).integer(first).integer(today));
    }
    if (!rows.ok()) return json(nullptr);
    std::vector<int64_t> counts(days, 0);
    for (int i = 0; i < rows.rows(); ++i) counts[static_cast<size_t>(rows.integer(i, 0) - first)] += rows.integer(i, 1);
    json list = json::array();
    for (size_t i = 0; i < days; ++i) {
        list.push_back({{"day", isoTime((first + static_cast<int64_t>(i)) * kDayMs).substr(0, 10)}, {"count", counts[i]}});
    }
    return json{{"days", list}};
}

std::optional<RecentCounts> PostgresStore::recentCounts(int64_t groupId, int64_t nowMs) {
    const int64_t hourStart = nowMs - kHourMs;
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return std::nullopt;
    const PgResult rows = (*lease)->run(R"sql(
        SELECT count(*) FILTER (WHERE received > $2), count(*) FROM reports
        WHERE group_id = $1 AND received > $3 AND received <= $4)sql",
                                        PgParams().integer(groupId).integer(hourStart)
                                            .integer(hourStart - kWeekHours * kHourMs).integer(nowMs));
    if (!rows.ok() || rows.rows() != 1) return std::nullopt;
    RecentCounts counts;
    counts.lastHour = rows.integer(0, 0);
    counts.previousWeek = rows.integer(0, 1) - counts.lastHour;
    return counts;
}

}  // namespace wcrash::collector
