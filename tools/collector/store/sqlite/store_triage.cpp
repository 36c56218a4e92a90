// What the triage view keeps beside the groups: each group's state and example line, its
// reports per day, the distinct field values of its reports, and the text it is searched by.
// Kept up to date on every accepted report and rebuilt from the reports after regrouping.
#include "store/sqlite/sqlite_store.h"

#include "crash/crash_analysis.h"
#include "store/sqlite/database.h"
#include "store/field_values.h"
#include "store/group_filter.h"
#include "store/store_sql.h"
#include "report/fields_codec.h"
#include "store/report_json.h"
#include "grouping/signature.h"
#include "grouping/version_order.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// A day is the received time divided by this, rounded down: 172800001 ms falls in day 2. The SQL
// in rebuildTriageTables has the same number written out, so both must change together or rebuilt
// days would not line up with counted ones.
constexpr int64_t kDayMs = 86400000;

// Changes A to Z alone; the bytes of UTF-8 letters such as "É" stay as they are. Stored text and
// needles must both pass through here, or instr would miss matches that differ in case.
std::string lowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The example of a report stored before examples were kept, from what its row holds.
std::string storedExample(const std::string& scriptHead, const std::string& crash, const std::string& status) {
    // Parsing with exceptions off: malformed JSON gives crashExample a discarded value instead of
    // throwing in the middle of the fill.
    if (!crash.empty()) return crashExample(json::parse(crash, nullptr, false));
    if (!scriptHead.empty()) return reportExample(scriptHead);
    // A status of "ok" gives the fixed text; another is shown in brackets, so "missing" becomes
    // "(missing)".
    return status == "ok" ? "(no script text)" : "(" + status + ")";
}

// The values a free word finds a group by (letter case aside), one more report each.
bool insertFieldValues(sqlite3* db, int64_t groupId, const FieldMap& fields, const FieldMap& device, std::string& error) {
    // The set holds each value once, so a value that a report carries in several entries is passed
    // to the insert a single time.
    const std::set<std::string> values = searchableValues(fields, device);
    if (values.empty()) return true;
    // One statement for all of them: most are there already.
    Statement insert(db, addFieldValuesSql(values.size(), false).c_str());
    // Parameter 1 is the group and the values follow in the set's order: three values take
    // parameters 2, 3 and 4. The statement was built for exactly values.size() of them.
    insert.bind(1, groupId);
    int index = 1;
    for (const std::string& value : values) insert.bind(++index, value);
    if (!insert.run()) {
        error = "database: " + insert.error();
        return false;
    }
    return true;
}

}  // namespace

// Joins the parts with line breaks, so a search text without a line break cannot match across the
// end of one part and the start of the next. Versions are part of the text, which is why a new
// version makes it stale.
std::string groupSearchText(const std::string& signature, const std::string& title, const std::string& example,
                            const std::string& errorType, const std::vector<std::string>& versions) {
    std::string text = signature + "\n" + title + "\n" + example + "\n" + errorType;
    for (const std::string& version : versions) text += "\n" + version;
    return lowerAscii(std::move(text));
}

// "Foo_1" becomes "%foo_1%", which also lets "foox1" through; the instr test with searchNeedle's
// "foo_1" then drops that one.
std::string searchPattern(const std::string& text) {
    // Unescaped, so that the trigram index serves it: "_" and "%" match more than themselves
    // here, and the exact test (instr) beside it keeps only what holds the text.
    return "%" + lowerAscii(text) + "%";
}

std::string searchNeedle(const std::string& text) { return lowerAscii(text); }

// Builds the group's search text afresh from its row and its versions. The row in group_search has
// the group's id as its rowid, so the old text is deleted before the new one goes in. Callers must
// have updated title, example and group_versions first.
bool SqliteStore::updateGroupSearch(int64_t groupId, std::string& error) {
    Statement group(db_, "SELECT signature, title, example, error_type FROM groups WHERE id = ?1");
    group.bind(1, groupId);
    // A group that is gone has no text to write, and that counts as success: moveReport calls this
    // for the group a report has just left, which may no longer exist.
    if (group.step() != SQLITE_ROW) return true;
    std::vector<std::string> versions;
    Statement rows(db_, "SELECT version FROM group_versions WHERE group_id = ?1 ORDER BY version");
    rows.bind(1, groupId);
    while (rows.step() == SQLITE_ROW) versions.push_back(rows.text(0));
    Statement remove(db_, "DELETE FROM group_search WHERE rowid = ?1");
    Statement insert(db_, "INSERT INTO group_search(rowid, text) VALUES(?1, ?2)");
    insert.bind(1, groupId).bind(2, groupSearchText(group.text(0), group.text(1), group.text(2), group.text(3), versions));
    if (!remove.bind(1, groupId).run() || !insert.run()) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

// Inside accept's transaction, once the report's row is in.
bool SqliteStore::noteTriage(int64_t groupId, int64_t reportId, const ReportRecord& record, AcceptResult& result,
                       std::string& error) {
    // Read before the updates below, because the end of the method compares the old example with
    // the report's own, and the update of latest_report may replace it.
    std::string previousExample, state, resolvedIn, firstVersion;
    {
        Statement group(db_, "SELECT example, state, resolved_in, first_version FROM groups WHERE id = ?1");
        if (group.bind(1, groupId).step() != SQLITE_ROW) {
            error = databaseError(db_);
            return false;
        }
        previousExample = group.text(0);
        state = group.text(1);
        resolvedIn = group.text(2);
        firstVersion = group.text(3);
    }
    const int64_t day = record.receivedMs / kDayMs;
    // The condition on latest_report keeps a report with a lower id from replacing a newer
    // example: with latest_report at 50, report 48 changes nothing.
    Statement latest(db_, "UPDATE groups SET latest_report = ?1, example = ?2 WHERE id = ?3 AND latest_report < ?1");
    // A report stands for itself and the ones suppressed before it: with 4 suppressed, a new day
    // starts at 5 and an existing day grows by 5. The total over all groups below moves by the
    // same amount, so report_days stays the sum of group_days.
    Statement groupDay(db_, R"sql(
        INSERT INTO group_days(group_id, day, count) VALUES(?1, ?2, 1 + ?3)
        ON CONFLICT(group_id, day) DO UPDATE SET count = group_days.count + 1 + ?3)sql");
    Statement allDay(db_, R"sql(
        INSERT INTO report_days(day, count) VALUES(?1, 1 + ?2)
        ON CONFLICT(day) DO UPDATE SET count = report_days.count + 1 + ?2)sql");
    // What this report added to the counts. Further down, a count equal to it means that nothing
    // had been counted there before.
    const int64_t weight = 1 + record.suppressed;
    if (!latest.bind(1, reportId).bind(2, record.example).bind(3, groupId).run() ||
        !groupDay.bind(1, groupId).bind(2, day).bind(3, record.suppressed).run() ||
        !allDay.bind(1, day).bind(2, record.suppressed).run()) {
        error = databaseError(db_);
        return false;
    }
    // Field values count reports, not weight: the suppressed number is not passed on here.
    if (!insertFieldValues(db_, groupId, record.fields, record.archive.device, error)) return false;
    const SqlRun run = sqlRun();
    if (!changeSummary(run, groupId, record.version, summaryEntries(record.fields, record.archive.device), userField_, true,
                       error) ||
        !noteVersionUser(run, record.version, userValue(record.fields, record.archive.device, userField_),
                         record.receivedMs, error)) {
        return false;
    }
    // Reports can arrive out of version order: a group first seen in 2.1 goes back to 2.0 when a
    // report of 2.0 comes in, while one of 2.2 leaves it alone. A report without a version cannot
    // change it.
    if (!record.version.empty() && lowestVersion({record.version, firstVersion}) != firstVersion) {
        Statement first(db_, "UPDATE groups SET first_version = ?1 WHERE id = ?2");
        if (!first.bind(1, record.version).bind(2, groupId).run()) {
            error = "database: " + first.error();
            return false;
        }
    }

    // A report of a newer version than the one the group was resolved in: the fix did not hold.
    if (state == "resolved" && !record.version.empty() && versionIsNewer(record.version, resolvedIn)) {
        Statement reopen(db_, "UPDATE groups SET state = 'regression' WHERE id = ?1");
        if (!reopen.bind(1, groupId).run()) {
            error = "database: " + reopen.error();
            return false;
        }
        // The update changes the state alone, so resolved_in stays in the row; the result carries
        // it too, for the caller to name the version.
        result.reopened = true;
        result.resolvedIn = resolvedIn;
    }

    // The search text changes with a new group, a new example line or a new version only;
    // most reports of a bug repeat its line and version.
    bool newVersion = false;
    if (!record.version.empty()) {
        Statement version(db_, "SELECT count FROM group_versions WHERE group_id = ?1 AND version = ?2");
        // Needs the version's row to include this report already. With 2 suppressed the weight is
        // 3: a count of 3 means the version is new to the group, a count of 8 that it was there
        // before.
        newVersion = version.bind(1, groupId).bind(2, record.version).step() == SQLITE_ROW && version.integer(0) == weight;
    }
    // result.groupCount must be set before this method is called; when it equals the weight, the
    // group has just been created and has no search text yet.
    if (result.groupCount == weight || newVersion || previousExample != record.example) return updateGroupSearch(groupId, error);
    return true;
}

// Takes the report out of the old group's figures, moves the rows, then adds it to the new
// group's. The order matters because each summary change must see the report's version row in the
// group it concerns. No transaction is opened here, so after a false answer the caller has to undo
// the steps already done.
bool SqliteStore::moveReport(int64_t reportId, int64_t from, int64_t to, const FieldMap& fields, std::string& error) {
    // Out of the old group's summary while its version row is still there.
    if (!changeReportSummary(reportId, from, false, error)) return false;
    // The statements and kMoveReportStatements run in parallel: entry i of one must belong to
    // entry i of the other.
    const std::vector<std::string>& statements = moveReportSql(Placeholders::sqlite);
    for (size_t i = 0; i < statements.size(); ++i) {
        Statement statement(db_, statements[i].c_str());
        int index = 0;
        // Each letter names the next parameter: "r" the report, "f" the old group, any other
        // letter the new one. So "rt" binds the report as 1 and the new group as 2.
        for (const char* p = kMoveReportStatements[i].parameters; *p != '\0'; ++p)
            statement.bind(++index, *p == 'r' ? reportId : *p == 'f' ? from : to);
        if (!statement.run()) {
            error = "database: " + statement.error();
            return false;
        }
    }
    // Needed because updateGroupSearch returns early for a group that is gone and would leave its
    // old text to be found. A group that still has its row keeps its text until the refresh below.
    Statement gone(db_, "DELETE FROM group_search WHERE rowid = ?1 AND NOT EXISTS(SELECT 1 FROM groups WHERE id = ?1)");
    if (!gone.bind(1, from).run()) {
        error = "database: " + gone.error();
        return false;
    }
    FieldMap device;
    FieldValueCounts leaving;
    {
        // The values are counted under the old group's id, passed in explicitly, since the
        // report's own row may name the new group by now.
        Statement row(db_, "SELECT fields, device FROM reports WHERE id = ?1");
        if (row.bind(1, reportId).step() == SQLITE_ROW) {
            device = decodeFields(row.text(1));
            countValues(leaving, from, decodeFields(row.text(0)), device);
        }
    }
    // Both groups need a new first version: the old one may have lost its lowest, and the new one
    // may have gained a lower one.
    if (!subtractFieldValues(leaving, error) || !insertFieldValues(db_, to, fields, device, error) ||
        !updateGroupSearch(from, error) ||
        !updateGroupSearch(to, error) || !changeReportSummary(reportId, to, true, error) ||
        !updateFirstVersion(from, error) || !updateFirstVersion(to, error))
        return false;
    // A report of a newer version than the one its new group was resolved in: a regression.
    Statement group(db_, R"sql(
        SELECT groups.state, groups.resolved_in, reports.version FROM groups, reports
        WHERE groups.id = ?1 AND reports.id = ?2)sql");
    if (group.bind(1, to).bind(2, reportId).step() != SQLITE_ROW) return true;
    // The same rule as in noteTriage, for a report that arrives by regrouping instead of by
    // upload.
    if (group.text(0) != "resolved" || group.text(2).empty() || !versionIsNewer(group.text(2), group.text(1))) return true;
    Statement reopen(db_, "UPDATE groups SET state = 'regression' WHERE id = ?1");
    if (!reopen.bind(1, to).run()) {
        error = "database: " + reopen.error();
        return false;
    }
    return true;
}

// Everything the triage tables hold, from the reports (after they moved between groups).
bool SqliteStore::rebuildTriageTables(std::string& error) {
    // The order counts: the example is looked up through latest_report, and report_days is summed
    // from the finished group_days. A group without reports gets latest_report 0 and keeps the
    // example it had.
    if (!execute(db_, R"sql(
            UPDATE groups SET latest_report = coalesce((SELECT max(id) FROM reports WHERE group_id = groups.id), 0);
            UPDATE groups SET example = coalesce((SELECT example FROM reports WHERE id = groups.latest_report), example);
            DELETE FROM group_days;
            INSERT INTO group_days(group_id, day, count)
                SELECT group_id, received / 86400000, sum(1 + suppressed) FROM reports
                GROUP BY group_id, received / 86400000;
            DELETE FROM report_days;
            INSERT INTO report_days(day, count) SELECT day, sum(count) FROM group_days GROUP BY day;
            DELETE FROM group_search;)sql",
                 error) ||
        !rebuildFieldValues(error)) {
        return false;
    }
    // The ids are gathered first, so that no read of groups is under way while the search texts
    // are written.
    std::vector<int64_t> groups;
    {
        Statement ids(db_, "SELECT id FROM groups");
        while (ids.step() == SQLITE_ROW) groups.push_back(ids.integer(0));
    }
    for (const int64_t id : groups) {
        if (!updateGroupSearch(id, error)) return false;
    }
    return rebuildSummaries(error);
}

// Each group's values counted again from its reports.
bool SqliteStore::rebuildFieldValues(std::string& error) {
    // Emptied first, because insertFieldValues adds to the counts it finds; without this a second
    // rebuild would double them.
    if (!execute(db_, "DELETE FROM group_fields", error)) return false;
    Statement reports(db_, "SELECT group_id, fields, device FROM reports");
    while (reports.step() == SQLITE_ROW) {
        if (!insertFieldValues(db_, reports.integer(0), decodeFields(reports.text(1)), decodeFields(reports.text(2)), error))
            return false;
    }
    return true;
}

// Reports that left their groups (moved or deleted): their values count that many less, and a
// value no report of the group holds any more is no longer found there.
bool SqliteStore::subtractFieldValues(const FieldValueCounts& leaving, std::string& error) {
    // Lowers the count, then deletes the row if nothing is left: of 3 reports with a value, one
    // leaving makes it 2, all three leaving removes it. A value that has no row is passed over
    // without an error.
    Statement less(db_, "UPDATE group_fields SET count = count - ?3 WHERE group_id = ?1 AND value = ?2");
    Statement gone(db_, "DELETE FROM group_fields WHERE group_id = ?1 AND value = ?2 AND count <= 0");
    for (const auto& [key, count] : leaving) {
        less.bind(1, key.first).bind(2, key.second).bind(3, count);
        gone.bind(1, key.first).bind(2, key.second);
        if (!less.run() || !gone.run()) {
            error = databaseError(db_);
            return false;
        }
        // SQLite takes no new bindings on a statement that has run until it is reset, and both are
        // used again for the next value.
        less.reset();
        gone.reset();
    }
    return true;
}

// Once, for a database made before the triage tables: each report's example, then the rest.
bool SqliteStore::fillTriageTables(std::string& error) {
    struct Example {
        int64_t id;
        std::string text;
    };
    // The examples are collected before the first update, so that the query on reports is finished
    // when its rows start to change.
    std::vector<Example> examples;
    {
        Statement rows(db_, "SELECT id, script_head, crash, archive_status FROM reports WHERE example = ''");
        while (rows.step() == SQLITE_ROW) {
            examples.push_back({rows.integer(0), storedExample(rows.text(1), rows.text(2), rows.text(3))});
        }
    }
    Statement update(db_, "UPDATE reports SET example = ?1 WHERE id = ?2");
    for (const Example& example : examples) {
        if (!update.bind(1, example.text).bind(2, example.id).run()) {
            error = "database: " + update.error();
            return false;
        }
        update.reset();
    }
    // Comes last, since the rebuild copies each group's example from its latest report and so
    // needs the reports' examples filled in.
    return rebuildTriageTables(error);
}

StateChange SqliteStore::setGroupState(int64_t id, const std::string& state, const std::string& version, json& group,
                                 std::string& error) {
    // "regression" is refused here: that state is set by reports of a newer version, not by hand.
    if (state != "open" && state != "resolved" && state != "ignored") return StateChange::badState;
    if (state == "resolved" && version.empty()) return StateChange::missingVersion;
    std::lock_guard<std::mutex> lock(dbMutex_);
    // Later than every state set before, even within one millisecond.
    Statement update(db_, R"sql(
        UPDATE groups SET state = ?1, resolved_in = ?2,
            state_changed = max(?4, (SELECT max(state_changed) + 1 FROM groups))
        WHERE id = ?3)sql");
    // The time is the larger of the clock and the highest state_changed plus one: with both at
    // 1000 it becomes 1001, with the clock at 1500 it is 1500.
    update.bind(1, state).bind(3, id).bind(4, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    // Left unbound, the parameter is NULL in SQLite, so opening or ignoring a group clears the
    // version it was resolved in.
    if (state == "resolved") update.bind(2, version);
    if (!update.run()) {
        error = "database: " + update.error();
        return StateChange::failed;
    }
    // SQLite counts a matched row as changed even when its values stay the same, so zero means
    // that no group has this id.
    if (sqlite3_changes(db_) == 0) return StateChange::noSuchGroup;
    const auto head = groupHead(id);
    if (!head) return StateChange::noSuchGroup;
    group = *head;
    return StateChange::changed;
}

json SqliteStore::facets() {
    std::lock_guard<std::mutex> lock(dbMutex_);
    std::vector<VersionFacet> versions;
    {
        // Counts are added up over the groups. The left join keeps a version that has no summary
        // row, with 0 for its first seen time and users.
        Statement rows(db_, R"sql(
            SELECT v.version, v.reports, coalesce(s.first_seen, 0), coalesce(s.users, 0)
            FROM (SELECT version, sum(count) AS reports FROM group_versions GROUP BY version) AS v
            LEFT JOIN version_summary AS s ON s.version = v.version)sql");
        while (rows.step() == SQLITE_ROW) versions.push_back({rows.text(0), rows.integer(1), rows.integer(2), rows.integer(3)});
    }
    std::vector<FacetCount> types;
    Statement rows(db_, "SELECT error_type, sum(count) FROM groups GROUP BY error_type ORDER BY error_type");
    while (rows.step() == SQLITE_ROW) types.emplace_back(rows.text(0), rows.integer(1));
    return facetsJson(std::move(versions), types);
}

// Fills one slot per day from the group's days, the totals of all groups, or the filtered groups'
// days. With a group given, the filter is not used.
std::optional<json> SqliteStore::daily(size_t days, std::optional<int64_t> group, int64_t today,
                                       const GroupQuery& filter) {
    // 0 becomes 1 and 1000 becomes 366, which also bounds the vector below.
    days = std::clamp<size_t>(days, 1, 366);
    // Today is included: 7 days ending with day 20000 start at 19994.
    const int64_t first = today - static_cast<int64_t>(days) + 1;
    // Days without a row stay 0. A row goes to the slot of its day minus first, and the day limits
    // in each query keep that index within the vector.
    std::vector<int64_t> counts(days, 0);
    std::lock_guard<std::mutex> lock(dbMutex_);
    if (group) {
        Statement exists(db_, "SELECT 1 FROM groups WHERE id = ?1");
        if (exists.bind(1, *group).step() != SQLITE_ROW) return std::nullopt;
        Statement rows(db_, "SELECT day, count FROM group_days WHERE group_id = ?1 AND day >= ?2 AND day <= ?3");
        rows.bind(1, *group).bind(2, first).bind(3, today);
        while (rows.step() == SQLITE_ROW) counts[static_cast<size_t>(rows.integer(0) - first)] += rows.integer(1);
    } else {
        GroupFilterSql sql = groupFilter(filter, newestVersion(), Placeholders::sqlite, sqliteTextMatch, false);
        // With nothing to filter by, the ready totals in report_days answer without going through
        // the groups.
        if (sql.conditions.empty()) {
            Statement rows(db_, "SELECT day, count FROM report_days WHERE day >= ?1 AND day <= ?2");
            rows.bind(1, first).bind(2, today);
            while (rows.step() == SQLITE_ROW) counts[static_cast<size_t>(rows.integer(0) - first)] += rows.integer(1);
        } else {
            // Only the filtered groups' days.
            sql.values.resize(sql.conditionValues);
            // The values are first cut back to those the conditions use, so that the two days
            // follow them directly. The first day is added before the last, and the values are
            // bound in that order.
            const std::string from = sql.next(first, Placeholders::sqlite), to = sql.next(today, Placeholders::sqlite);
            Statement rows(db_, ("SELECT day, sum(count) FROM group_days WHERE day >= " + from + " AND day <= " + to +
                                 " AND group_id IN (SELECT id FROM groups" + sql.where() + ") GROUP BY day")
                                    .c_str());
            bindSqlValues(rows, sql.values);
            while (rows.step() == SQLITE_ROW) counts[static_cast<size_t>(rows.integer(0) - first)] += rows.integer(1);
        }
    }
    json list = json::array();
    for (size_t i = 0; i < days; ++i) {
        // The first ten characters of the time are the date: day 1 gives "1970-01-02".
        list.push_back({{"day", isoTime((first + static_cast<int64_t>(i)) * kDayMs).substr(0, 10)}, {"count", counts[i]}});
    }
    return json{{"days", list}};
}

// Reads both spans in one query. The last hour excludes its start and includes nowMs, and the
// earlier span ends exactly where the hour starts, so no report counts in both. Reports are
// counted as rows, without the suppressed ones.
std::optional<RecentCounts> SqliteStore::recentCounts(int64_t groupId, int64_t nowMs) {
    const int64_t hourStart = nowMs - kHourMs;
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement rows(db_, R"sql(
        SELECT coalesce(sum(received > ?2), 0), count(*) FROM reports
        WHERE group_id = ?1 AND received > ?3 AND received <= ?4)sql");
    rows.bind(1, groupId).bind(2, hourStart).bind(3, hourStart - kWeekHours * kHourMs).bind(4, nowMs);
    // An aggregate without GROUP BY gives one row even for a group with no reports, where coalesce
    // turns the empty sum into 0. No row therefore means that the query failed.
    if (rows.step() != SQLITE_ROW) return std::nullopt;
    RecentCounts counts;
    counts.lastHour = rows.integer(0);
    // The query's second figure covers both spans: 12 in all with 5 in the last hour leaves 7.
    counts.previousWeek = rows.integer(1) - counts.lastHour;
    return counts;
}

}  // namespace wcrash::collector
