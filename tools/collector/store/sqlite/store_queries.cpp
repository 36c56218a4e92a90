// The store's answers for the JSON API.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"
#include "store/group_filter.h"
#include "store/report_json.h"
#include "grouping/version_order.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// The columns groupJson reads, in its order.
constexpr const char* kGroupColumns =
    "SELECT id, signature, error_type, title, count, stored, first_seen, last_seen, state, resolved_in, example, "
    "latest_report, first_version, users, owner, issue_link ";

// A group as the API shows it, from a row of kGroupColumns; its versions are added by the caller.
json groupJson(const Statement& row) {
    // Each index is the position of a column in kGroupColumns, so a column added or moved there
    // must shift the numbers here too. Two columns have an "absent" form that becomes JSON null: a
    // SQL NULL in resolved_in, and 0 in latest_report, which retention writes when a group has no
    // report left.
    return {{"id", row.integer(0)},
            {"signature", row.text(1)},
            {"error_type", row.text(2)},
            {"title", row.text(3)},
            {"count", row.integer(4)},
            {"stored", row.integer(5)},
            {"first_seen", isoTime(row.integer(6))},
            {"last_seen", isoTime(row.integer(7))},
            {"state", row.text(8)},
            {"resolved_in", row.isNull(9) ? json(nullptr) : json(row.text(9))},
            {"example", row.text(10)},
            {"latest_report", row.integer(11) == 0 ? json(nullptr) : json(row.integer(11))},
            {"first_version", row.text(12)},
            {"users", row.integer(13)},
            {"owner", row.text(14)},
            {"issue_link", row.text(15)},
            {"versions", json::array()}};
}

// A group's versions in version order ("1.9" before "1.10"), as the facets give them.
void sortVersions(json& group) {
    json& versions = group["versions"];
    // The SQL hands versions over in text order, which puts "1.10" before "1.9", so they are
    // sorted again here. Two different spellings that compareVersions ranks as equal fall back to
    // plain string order, which keeps the result the same from one request to the next.
    std::sort(versions.begin(), versions.end(), [](const json& a, const json& b) {
        const std::string& x = a["version"].get_ref<const std::string&>();
        const std::string& y = b["version"].get_ref<const std::string&>();
        const int order = compareVersions(x, y);
        return order != 0 ? order < 0 : x < y;
    });
}

}  // namespace

// Formats milliseconds since the epoch as UTC with three decimals: 1500 splits into 1 second and a
// remainder of 500, giving "1970-01-01T00:00:01.500Z".
std::string isoTime(int64_t milliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(milliseconds % 1000));
    return text;
}

json SqliteStore::groups(const GroupQuery& query) {
    // Held until the answer is built, so that the page, the versions and the totals all describe
    // the same state of the database.
    std::lock_guard<std::mutex> lock(dbMutex_);
    // The filters as SQL, with their values bound in order. The page is read along the sort
    // order's index, testing each group against the filters' sets; a search starts from the
    // groups the trigram index and the field values name. "+id": the version's set is tested
    // per group along the index, not read first.
    GroupFilterSql sql = groupFilter(query, newestVersion(), Placeholders::sqlite, sqliteTextMatch, true);
    // The limit and offset take the placeholders after the filter's own: with three filter values
    // bound as ?1 to ?3, the limit is ?4 and the offset ?5.
    const int limitIndex = static_cast<int>(sql.values.size()) + 1;
    json list = json::array();
    {
        Statement page(db_, (std::string(kGroupColumns) + "FROM groups" + sql.where() + sql.order + " LIMIT ?" +
                             std::to_string(limitIndex) + " OFFSET ?" + std::to_string(limitIndex + 1))
                                .c_str());
        bindSqlValues(page, sql.values);
        page.bind(limitIndex, static_cast<int64_t>(query.limit)).bind(limitIndex + 1, static_cast<int64_t>(query.offset));
        while (page.step() == SQLITE_ROW) list.push_back(groupJson(page));
    }
    {
        // Prepared once and run again for each group of the page, which is why the loop has to
        // reset it at its end.
        Statement versions(db_, "SELECT version, count, users FROM group_versions WHERE group_id = ?1 ORDER BY version");
        // The count and users in the version asked for.
        const std::string& shown = query.version.empty() ? query.newIn : query.version;
        for (json& group : list) {
            versions.bind(1, group["id"].get<int64_t>());
            // Both keys start at 0 so that a group without a row for the version still carries
            // them. When the query names neither a version nor a newIn, they are left out
            // altogether.
            if (!shown.empty()) {
                group["count_in_version"] = 0;
                group["users_in_version"] = 0;
            }
            while (versions.step() == SQLITE_ROW) {
                group["versions"].push_back({{"version", versions.text(0)}, {"count", versions.integer(1)}});
                if (!shown.empty() && versions.text(0) == shown) {
                    group["count_in_version"] = versions.integer(1);
                    group["users_in_version"] = versions.integer(2);
                }
            }
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // without this the next group would not get its own id.
            versions.reset();
            sortVersions(group);
        }
    }
    // These totals ignore the filters. The sum over an empty table is NULL, which coalesce turns
    // into 0.
    Statement total(db_, "SELECT count(*), coalesce(sum(count), 0) FROM groups");
    total.step();
    int64_t matching = total.integer(0);
    // Without conditions every group matches, and the total already read is the answer, so a
    // second count is spared.
    if (!sql.conditions.empty()) {
        // The values past conditionValues serve other parts of the page's query. The count uses
        // the conditions alone, so only their values may be bound to it.
        sql.values.resize(sql.conditionValues);
        // A version alone is counted in its covering index.
        const std::string countSql = sql.onlyVersion ? "SELECT count(*) FROM group_versions WHERE version = ?1"
                                                     : "SELECT count(*) FROM groups" + sql.where();
        Statement count(db_, countSql.c_str());
        bindSqlValues(count, sql.values);
        count.step();
        matching = count.integer(0);
    }
    return {{"groups", list},
            {"total_groups", total.integer(0)},
            {"matching_groups", matching},
            {"total_reports", total.integer(1)},
            {"offset", query.offset},
            {"limit", query.limit}};
}

// Passes a default GroupQuery, so callers that have no filter need not build one.
std::optional<json> Store::daily(size_t days, std::optional<int64_t> group, int64_t today) {
    return daily(days, group, today, GroupQuery());
}

// Unfiltered page: everything but the limit and offset keeps the defaults of GroupQuery.
json Store::groups(size_t limit, size_t offset) {
    GroupQuery query;
    query.limit = limit;
    query.offset = offset;
    return groups(query);
}

// Under dbMutex_.
std::optional<json> SqliteStore::groupHead(int64_t id) {
    // The caller must already hold the mutex, since group() calls this under its own lock and a
    // std::mutex cannot be locked twice by one thread. A failing step is answered like an unknown
    // id, with nullopt.
    Statement head(db_, (std::string(kGroupColumns) + "FROM groups WHERE id = ?1").c_str());
    head.bind(1, id);
    if (head.step() != SQLITE_ROW) return std::nullopt;
    json group = groupJson(head);
    Statement versions(db_, "SELECT version, count FROM group_versions WHERE group_id = ?1 ORDER BY version");
    versions.bind(1, id);
    while (versions.step() == SQLITE_ROW) group["versions"].push_back({{"version", versions.text(0)}, {"count", versions.integer(1)}});
    sortVersions(group);
    return group;
}

// Under dbMutex_: the group's top values of the keys its page shows.
json SqliteStore::groupBreakdowns(int64_t id) {
    json breakdowns = json::object();
    for (const std::string& key : breakdownKeys(breakdownFields_)) breakdowns[key] = topValues(id, key, "", 5);
    return breakdowns;
}

// Pages backwards through a group's reports, newest first. The bound is exclusive, so the next
// page is asked for with the smallest id of the last one: with reports 4, 7 and 9 and a limit of
// 2, a bound of 10 gives 9 and 7, then a bound of 7 gives 4. The first page needs a bound above
// the newest id.
std::optional<json> SqliteStore::group(int64_t id, size_t limit, int64_t beforeReportId) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    auto group = groupHead(id);
    if (!group) return std::nullopt;
    (*group)["breakdowns"] = groupBreakdowns(id);

    json reports = json::array();
    // Pruned and missing reports are listed as well, with their flags, because only the archive is
    // gone and the row still tells about the report.
    Statement page(db_, R"sql(
        SELECT id, received, file_name, size, md5, archive_status, version, missing, remote_address, pruned, damaged
        FROM reports WHERE group_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3)sql");
    page.bind(1, id).bind(2, beforeReportId).bind(3, static_cast<int64_t>(limit));
    while (page.step() == SQLITE_ROW) {
        reports.push_back({{"id", page.integer(0)},
                           {"received", isoTime(page.integer(1))},
                           {"file_name", page.text(2)},
                           {"size", page.integer(3)},
                           {"md5", page.text(4)},
                           {"archive_status", page.text(5)},
                           {"version", page.text(6)},
                           {"missing", page.integer(7) != 0},
                           {"remote_address", page.text(8)},
                           {"pruned", page.integer(9) != 0},
                           {"damaged", page.integer(10) != 0}});
    }
    (*group)["notes"] = notesOf(id);
    return json{{"group", *group}, {"reports", reports}};
}

// Walks a group's reports in rising id order, a batch a call: the caller passes the last id it got
// as afterReportId, starting from 0. An empty vector means that no rows are left or that the group
// is unknown; nullopt means that the database failed.
std::optional<std::vector<ReportRow>> SqliteStore::groupReportRows(int64_t id, int64_t afterReportId, size_t limit) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement page(db_, R"sql(
        SELECT id, received, file_name, version, fields, device FROM reports
        WHERE group_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3)sql");
    page.bind(1, id).bind(2, afterReportId).bind(3, static_cast<int64_t>(limit));
    std::vector<ReportRow> rows;
    int step = SQLITE_ROW;
    while ((step = page.step()) == SQLITE_ROW) {
        rows.push_back({page.integer(0), page.integer(1), page.text(2), page.text(3), decodeFields(page.text(4)),
                        decodeFields(page.text(5))});
    }
    // A loop that ended on anything but SQLITE_DONE was cut short, and returning its rows would
    // pass off a partial batch as a whole one.
    if (step != SQLITE_DONE) return std::nullopt;
    return rows;
}

std::optional<json> SqliteStore::report(int64_t id) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement row(db_, R"sql(
        SELECT id, group_id, received, remote_address, file_name, uploaded_name, size, md5, archive_status,
               error_type, version, fields, device, entries, script_head, missing, pruned, damaged, damage, crash
        FROM reports WHERE id = ?1)sql");
    row.bind(1, id);
    if (row.step() != SQLITE_ROW) return std::nullopt;
    // Either flag means there is no archive to fetch, so archive_url becomes null, matching the
    // condition in archive(). The crash column is parsed with exceptions turned off, so text that
    // is not valid JSON does not throw out of this method.
    const bool missing = row.integer(15) != 0;
    const bool pruned = row.integer(16) != 0;
    return json{{"id", row.integer(0)},
                {"group_id", row.integer(1)},
                {"received", isoTime(row.integer(2))},
                {"remote_address", row.text(3)},
                {"file_name", row.text(4)},
                {"uploaded_name", row.text(5)},
                {"size", row.integer(6)},
                {"md5", row.text(7)},
                {"archive_status", row.text(8)},
                {"error_type", row.text(9)},
                {"version", row.text(10)},
                {"fields", fieldsJson(decodeFields(row.text(11)))},
                {"device", fieldsJson(decodeFields(row.text(12)))},
                {"entries", splitLines(row.text(13))},
                {"script", row.text(14)},
                {"missing", missing},
                {"pruned", pruned},
                {"damaged", row.integer(17) != 0},
                {"damage", row.text(18)},
                {"crash", row.text(19).empty() ? json(nullptr) : json::parse(row.text(19), nullptr, false)},
                {"archive_url", missing || pruned ? json(nullptr)
                                                  : json("/api/reports/" + std::to_string(row.integer(0)) + "/archive")}};
}

std::optional<StoredArchive> SqliteStore::archive(int64_t id) {
    std::string name;
    {
        // The lock covers the name lookup alone and is released before the file system is touched,
        // so a slow disk does not hold up other users of the database.
        std::lock_guard<std::mutex> lock(dbMutex_);
        Statement row(db_, "SELECT file_name FROM reports WHERE id = ?1 AND missing = 0 AND pruned = 0");
        row.bind(1, id);
        if (row.step() != SQLITE_ROW) return std::nullopt;
        name = row.text(0);
    }
    struct stat info{};
    // The row may be older than the directory's state: a pruning after the lock was released, or a
    // file removed by hand, ends here as nullopt. A symbolic link is examined itself rather than
    // followed, so it fails the regular-file test.
    if (::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return StoredArchive{directory_ + "/" + name, name, false};
}

}  // namespace wcrash::collector
