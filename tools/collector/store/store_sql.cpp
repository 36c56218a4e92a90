/*
 * Holds the SQL that keeps the group tables in step with the `reports` rows. One script recomputes
 * the figures of all groups from scratch, while a list of smaller statements corrects just the two
 * groups touched by a single move. Those statements run in list order, since later ones read what
 * earlier ones wrote. The text is written with SQLite's placeholders, and PostgreSQL's form of the
 * list is derived from it on first use.
 */
#include "store/store_sql.h"

namespace wcrash::collector {

// A report with `suppressed` 3 adds 4 to `count` but at most 1 to `stored`. A group without
// reports ends at count 0 and keeps its old times, because min and max give NULL there. Versions
// are deleted and rebuilt, so none linger from a group's former reports; an empty version gets no
// row, yet its first report is still marked.
const char* const kRecountGroupsSql = R"sql(
    UPDATE groups SET
        count = (SELECT coalesce(sum(1 + suppressed), 0) FROM reports WHERE group_id = groups.id),
        stored = (SELECT count(*) FROM reports WHERE group_id = groups.id AND missing = 0 AND pruned = 0),
        first_seen = coalesce((SELECT min(received) FROM reports WHERE group_id = groups.id), first_seen),
        last_seen = coalesce((SELECT max(received) FROM reports WHERE group_id = groups.id), last_seen);
    DELETE FROM group_versions;
    INSERT INTO group_versions(group_id, version, count)
        SELECT group_id, version, sum(1 + suppressed) FROM reports WHERE version <> '' GROUP BY group_id, version;
    UPDATE reports SET first_of_version = CASE WHEN id = (
        SELECT min(id) FROM reports AS earlier
        WHERE earlier.group_id = reports.group_id AND earlier.version = reports.version) THEN 1 ELSE 0 END;)sql";

// The report's received time, version, day and weight, read from its row. A report counts as
// itself and the reports of its crash held back before it.
#define WCRASH_MOVED(column) "(SELECT " column " FROM reports WHERE id = ?1)"
// Has no parentheses, so it must stand as a whole select item: written straight after `count -` it
// would subtract 1 and add `suppressed`.
#define WCRASH_WEIGHT "1 + suppressed"

// An emptied version or day row is deleted after its subtraction, `example` follows
// `latest_report`, and the group's own row goes last because other tables refer to it. A report
// with `suppressed` 2 takes its old group from 10 to 7 and its new one from 5 to 8. If report 4
// leaves a group holding 9 of the same version for one holding 6, then 6 loses the mark, 4 keeps
// it and 9 gains it. Days are whole multiples of 86400000 milliseconds, so 172800001 falls in day
// 2.
const MoveStatement kMoveReportStatements[] = {
    {"UPDATE groups SET count = count - (SELECT " WCRASH_WEIGHT " FROM reports WHERE id = ?2), stored = stored - 1,"
     " first_seen = coalesce((SELECT min(received) FROM reports WHERE group_id = ?1), first_seen),"
     " last_seen = coalesce((SELECT max(received) FROM reports WHERE group_id = ?1), last_seen),"
     " latest_report = coalesce((SELECT max(id) FROM reports WHERE group_id = ?1), 0) WHERE id = ?1",
     "fr"},
    // A group just made has no figures yet: its first report sets them.
    {"UPDATE groups SET"
     " first_seen = CASE WHEN count = 0 OR " WCRASH_MOVED("received") " < first_seen THEN " WCRASH_MOVED("received")
     " ELSE first_seen END,"
     " last_seen = CASE WHEN count = 0 OR " WCRASH_MOVED("received") " > last_seen THEN " WCRASH_MOVED("received")
     " ELSE last_seen END,"
     " count = count + " WCRASH_MOVED(WCRASH_WEIGHT) ", stored = stored + 1,"
     " latest_report = CASE WHEN ?1 > latest_report THEN ?1 ELSE latest_report END WHERE id = ?2",
     "rt"},
    {"UPDATE groups SET example = coalesce((SELECT example FROM reports WHERE id = groups.latest_report), example)"
     " WHERE id IN (?1, ?2)",
     "ft"},
    {"UPDATE group_versions SET count = count - " WCRASH_MOVED(WCRASH_WEIGHT) " WHERE group_id = ?2 AND version = "
     WCRASH_MOVED("version"), "rf"},
    {"DELETE FROM group_versions WHERE group_id = ?1 AND count <= 0", "f"},
    {"INSERT INTO group_versions(group_id, version, count) SELECT CAST(?2 AS BIGINT), version, " WCRASH_WEIGHT
     " FROM reports WHERE id = ?1 AND version <> ''"
     " ON CONFLICT(group_id, version) DO UPDATE SET count = group_versions.count + excluded.count",
     "rt"},
    // Of the report's version in either group, the first report only keeps the mark.
    {"UPDATE reports SET first_of_version = 0 WHERE group_id IN (?2, ?3) AND version = " WCRASH_MOVED("version")
     " AND first_of_version = 1 AND id <> (SELECT min(id) FROM reports AS earlier"
     " WHERE earlier.group_id = reports.group_id AND earlier.version = reports.version)",
     "rft"},
    {"UPDATE reports SET first_of_version = 1 WHERE first_of_version = 0 AND id IN ("
     "SELECT min(id) FROM reports WHERE group_id IN (?2, ?3) AND version = " WCRASH_MOVED("version")
     " GROUP BY group_id)",
     "rft"},
    {"UPDATE group_days SET count = count - " WCRASH_MOVED(WCRASH_WEIGHT) " WHERE group_id = ?2 AND day = "
     WCRASH_MOVED("received / 86400000"), "rf"},
    {"DELETE FROM group_days WHERE group_id = ?1 AND count <= 0", "f"},
    {"INSERT INTO group_days(group_id, day, count) SELECT CAST(?2 AS BIGINT), received / 86400000, " WCRASH_WEIGHT
     " FROM reports WHERE id = ?1 ON CONFLICT(group_id, day) DO UPDATE SET count = group_days.count + excluded.count",
     "rt"},
    {"DELETE FROM group_fields WHERE group_id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1)", "f"},
    {"DELETE FROM group_values WHERE group_id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1)", "f"},
    {"DELETE FROM group_value_keys WHERE group_id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1)", "f"},
    {"DELETE FROM group_versions WHERE group_id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1)", "f"},
    {"DELETE FROM group_days WHERE group_id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1)", "f"},
    {"DELETE FROM groups WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1)", "f"},
};
// The header declares the array without its length, so code elsewhere needs this to walk it.
const size_t kMoveReportStatementCount = sizeof kMoveReportStatements / sizeof kMoveReportStatements[0];

#undef WCRASH_WEIGHT
#undef WCRASH_MOVED

// Entry i goes with `kMoveReportStatements[i]`, whose `parameters` say what to bind, so both lists
// must keep the same order.
const std::vector<std::string>& moveReportSql(Placeholders style) {
    static const std::vector<std::string> sqlite = [] {
        std::vector<std::string> all;
        for (const MoveStatement& statement : kMoveReportStatements) all.emplace_back(statement.sql);
        return all;
    }();
    // Each `?` can be swapped blindly because no statement has one outside a placeholder: `?1`
    // becomes `$1`.
    static const std::vector<std::string> postgres = [] {
        std::vector<std::string> all = sqlite;
        for (std::string& sql : all)
            for (char& c : sql)
                if (c == '?') c = '$';
        return all;
    }();
    return style == Placeholders::sqlite ? sqlite : postgres;
}

// `excluded` is the row that could not be inserted, so the new value wins. The conflict clause
// needs `key` to be unique in `meta`.
const char* metaUpsertSql(Placeholders style) {
    return style == Placeholders::sqlite ? R"sql(
        INSERT INTO meta(key, value) VALUES(?1, ?2)
        ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql"
                                         : R"sql(
        INSERT INTO meta(key, value) VALUES($1, $2)
        ON CONFLICT(key) DO UPDATE SET value = excluded.value)sql";
}

}  // namespace wcrash::collector
