// The store's answers for the JSON API.
#include "sqlite_store.h"

#include "database.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

// Starts as an object so that no fields give `{}`; a default json value would come out as null.
json fieldsJson(const FieldMap& fields) {
    json object = json::object();
    for (const auto& [key, value] : fields) object[key] = value;
    return object;
}

// A final line end adds no empty entry, but blank lines inside stay: `a\n\nb\n` gives `a`, an
// empty string and `b`. Empty text gives an empty list.
json splitLines(const std::string& text) {
    json list = json::array();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

// The columns groupJson reads, in its order.
constexpr const char* kGroupColumns = "SELECT id, signature, error_type, title, count, stored, first_seen, last_seen ";

// A group as the API shows it, from a row of kGroupColumns; its versions are added by the caller.
json groupJson(const Statement& row) {
    // Reads by position, so it must change together with kGroupColumns. `versions` starts as an
    // array, so a group without any shows `[]` instead of null.
    return {{"id", row.integer(0)},
            {"signature", row.text(1)},
            {"error_type", row.text(2)},
            {"title", row.text(3)},
            {"count", row.integer(4)},
            {"stored", row.integer(5)},
            {"first_seen", isoTime(row.integer(6))},
            {"last_seen", isoTime(row.integer(7))},
            {"versions", json::array()}};
}

}  // namespace

// Takes milliseconds since 1970 and writes UTC: 1500 gives `1970-01-01T00:00:01.500Z`. gmtime_r
// fills the caller's struct rather than a shared one, so threads do not disturb each other.
std::string isoTime(int64_t milliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(milliseconds % 1000));
    return text;
}

// Fills a page in two queries instead of one per group: the first lists the groups and notes each
// id's index, the second hands versions to their groups through that index. The lock spans these
// and the totals, so that no other holder of `dbMutex_` changes the figures in between.
json SqliteStore::groups(size_t limit, size_t offset) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    json list = json::array();
    std::map<int64_t, size_t> position;
    {
        // `id` breaks ties between equal counts; without it, groups could repeat or vanish between
        // pages, and the matching subselect below could choose others.
        Statement page(db_, (std::string(kGroupColumns) + "FROM groups ORDER BY count DESC, id LIMIT ?1 OFFSET ?2").c_str());
        page.bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
        while (page.step() == SQLITE_ROW) {
            position[page.integer(0)] = list.size();
            list.push_back(groupJson(page));
        }
    }
    if (!position.empty()) {
        Statement versions(db_, R"sql(
            SELECT group_id, version, count FROM group_versions
            WHERE group_id IN (SELECT id FROM groups ORDER BY count DESC, id LIMIT ?1 OFFSET ?2)
            ORDER BY group_id, version)sql");
        versions.bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
        while (versions.step() == SQLITE_ROW) {
            const auto found = position.find(versions.integer(0));
            if (found == position.end()) continue;
            list[found->second]["versions"].push_back({{"version", versions.text(1)}, {"count", versions.integer(2)}});
        }
    }
    // Totals cover the whole table, not the page. `sum` over no rows is NULL, hence the 0.
    // Held-back reports weigh in `count`, so the total can exceed the rows in `reports`.
    Statement total(db_, "SELECT count(*), coalesce(sum(count), 0) FROM groups");
    total.step();
    return {{"groups", list}, {"total_groups", total.integer(0)}, {"total_reports", total.integer(1)}};
}

// Pages backwards by id: `beforeReportId` is exclusive, so passing the last id received continues
// with older reports, and new arrivals do not shift the pages. The first page needs a value above
// every id. An unknown group gives nullopt, a known one without matching reports an empty list.
std::optional<json> SqliteStore::group(int64_t id, size_t limit, int64_t beforeReportId) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement head(db_, (std::string(kGroupColumns) + "FROM groups WHERE id = ?1").c_str());
    head.bind(1, id);
    if (head.step() != SQLITE_ROW) return std::nullopt;
    json group = groupJson(head);
    Statement versions(db_, "SELECT version, count FROM group_versions WHERE group_id = ?1 ORDER BY version");
    versions.bind(1, id);
    while (versions.step() == SQLITE_ROW) group["versions"].push_back({{"version", versions.text(0)}, {"count", versions.integer(1)}});

    json reports = json::array();
    // The `reports_by_group` index on (group_id, id) serves both the filter and the order, so no
    // sort is needed.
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
    return json{{"group", group}, {"reports", reports}};
}

std::optional<json> SqliteStore::report(int64_t id) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    // The numbers passed to `row` are places in this select list, so a column inserted in the
    // middle shifts those that follow.
    Statement row(db_, R"sql(
        SELECT id, group_id, received, remote_address, file_name, uploaded_name, size, md5, archive_status,
               error_type, version, fields, device, entries, script_head, missing, pruned, damaged, damage, crash
        FROM reports WHERE id = ?1)sql");
    row.bind(1, id);
    if (row.step() != SQLITE_ROW) return std::nullopt;
    const bool missing = row.integer(15) != 0;
    const bool pruned = row.integer(16) != 0;
    // Bad `crash` text does not throw: with exceptions off, parse returns a discarded value. The
    // archive link is null under the same two flags that make archive() refuse, so report 7 gets
    // `/api/reports/7/archive` only while neither is set.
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
        // The lock covers just the lookup, so the file check below does not hold up other queries.
        std::lock_guard<std::mutex> lock(dbMutex_);
        Statement row(db_, "SELECT file_name FROM reports WHERE id = ?1 AND missing = 0 AND pruned = 0");
        row.bind(1, id);
        if (row.step() != SQLITE_ROW) return std::nullopt;
        name = row.text(0);
    }
    struct stat info{};
    // The row may say stored while the file is gone, so the disk is asked too. A symbolic link is
    // examined itself, not its target, and fails the regular-file test.
    if (::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return StoredArchive{directory_ + "/" + name, name, false};
}

}  // namespace wcrash::collector
