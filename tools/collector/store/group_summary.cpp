/*
 * Turns a report's form fields and device entries into bounded (key, value) counts per group and
 * version, and keeps the user counts that follow from them. summaryEntries makes the list,
 * changeSummary bumps the rows that exist in one statement, and countSummaryEntry makes, redirects
 * to "(other)" or removes a row. The bounds are checked against row totals kept in groups and
 * group_value_keys, so those must move with group_values. SummaryBuilder applies the same bounds
 * in memory, and recountUsers derives the user counts from group_values again. Nothing here rolls
 * back: a false return can leave earlier statements applied.
 */
#include "store/group_summary.h"

#include "grouping/version_order.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>

namespace wcrash::collector {

namespace {

// Cut at `limit` bytes, not inside a UTF-8 character.
std::string cut(const std::string& text, size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out. While it is a continuation byte the cut would split a
    // character, so it moves back to that character's first byte: with a limit of 200 and a
    // three-byte character at 199 to 201, 199 bytes are kept.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// The cap counts (value, version) rows, so one value seen in three versions uses three places of
// its key.
size_t valueCap(const std::string& key, const std::string& userField) {
    return key == userField ? kSummaryUsersPerGroup : kSummaryValuesPerKey;
}

bool runOne(const SqlRun& run, const char* sql, const std::vector<SqlValue>& values, std::optional<int64_t>& first,
            std::string& error) {
    // Callers reuse one `first` for several statements; without the reset, a statement that
    // returns no row could leave the previous one's value in it.
    first.reset();
    return run(sql, values, first, nullptr, error);
}

}  // namespace

std::vector<std::string> breakdownKeys(const std::vector<std::string>& extra) {
    std::vector<std::string> keys(std::begin(kDefaultBreakdownKeys), std::end(kDefaultBreakdownKeys));
    for (const std::string& key : extra) {
        // Accepted keys join the list being searched, so a repeat within `extra` is caught as well
        // as a repeat of a default key.
        if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
}

std::string memoryBucket(const std::string& totalMem) {
    char* end = nullptr;
    const unsigned long long mib = std::strtoull(totalMem.c_str(), &end, 10);
    // Only a number followed directly by "MB" is read as a figure; "4096 MB", with a space, comes
    // back unchanged.
    if (end == totalMem.c_str() || std::string(end) != "MB") return totalMem;
    if (mib == 0) return "unknown";
    // (low, high] in GiB, so that a 16 GiB machine that reports a little less stays in "8-16 GiB".
    unsigned long long high = 2;
    // For 16320, `high` doubles from 2 to 4, 8 and 16 and stops because 16320 <= 16384, which
    // gives "8-16 GiB". 65536 still falls in "32-64 GiB", 65537 is over.
    if (mib <= high * 1024) return "up to 2 GiB";
    while (high < 64 && mib > high * 1024) high *= 2;
    if (mib > high * 1024) return "over 64 GiB";
    return std::to_string(high / 2) + "-" + std::to_string(high) + " GiB";
}

bool isVolatileDeviceEntry(const std::string& key) {
    for (const char* name : kVolatileDeviceEntries) {
        if (key == name) return true;
    }
    return false;
}

std::vector<SummaryEntry> summaryEntries(const FieldMap& fields, const FieldMap& device) {
    // Device entries are written over the form's, so each key occurs once in the result, which
    // changeSummary relies on. The volatile test and the memory bucket apply to device entries
    // alone; a form field named "timestamp" is not dropped by them.
    FieldMap all = fields;
    for (const auto& [key, value] : device) {
        if (!isVolatileDeviceEntry(key)) all[key] = key == "total_mem" ? memoryBucket(value) : value;
    }
    std::vector<SummaryEntry> entries;
    for (const auto& [key, value] : all) {
        // An overlong key is left out, not cut: two keys that share their first 64 bytes would
        // otherwise be counted as one.
        if (key.empty() || key.size() > kSummaryKeyBytes || value.empty()) continue;
        entries.push_back({key, cut(value, kSummaryValueBytes)});
    }
    return entries;
}

std::string userValue(const FieldMap& fields, const FieldMap& device, const std::string& userField) {
    // The same precedence and cut as in summaryEntries, so that a long user value is not spelled
    // one way in the group's summary and another in the version's users.
    if (const auto found = device.find(userField); found != device.end()) return cut(found->second, kSummaryValueBytes);
    if (const auto found = fields.find(userField); found != fields.end()) return cut(found->second, kSummaryValueBytes);
    return {};
}

std::string lowestVersion(const std::vector<std::string>& versions) {
    std::string lowest;
    for (const std::string& version : versions) {
        if (version.empty()) continue;
        // Versions that compare equal but are spelled differently are settled by byte order, so
        // the result does not depend on the order of the list.
        if (lowest.empty() || compareVersions(version, lowest) < 0 ||
            (compareVersions(version, lowest) == 0 && version < lowest)) {
            lowest = version;
        }
    }
    return lowest;
}

// `entries` must name each pair once: the UPDATE touches a matching row a single time, and a
// repeat is then skipped as already bumped. Taking a report out goes entry by entry, because a
// count that reaches zero needs its row removed and a value may have been counted under "(other)".
bool changeSummary(const SqlRun& run, int64_t group, const std::string& version,
                   const std::vector<SummaryEntry>& entries, const std::string& userField, bool add,
                   std::string& error) {
    std::optional<int64_t> first;
    // Most of a report's values are in its group's summary already: counted in one statement,
    // and only the others one by one.
    std::set<std::pair<std::string, std::string>> bumped;
    if (add && !entries.empty()) {
        std::string sql = "UPDATE group_values SET count = count + 1 WHERE group_id = ?1 AND version = ?2 AND (name, value)"
                          " IN (VALUES ";
        std::vector<SqlValue> values{group, version};
        for (const SummaryEntry& entry : entries) {
            // ?1 and ?2 are the group and the version, so the first entry takes ?3 and ?4 and the
            // second ?5 and ?6. The size is 2 only before the first entry, which therefore gets no
            // comma.
            sql += std::string(values.size() > 2 ? ", " : "") + "(?" + std::to_string(values.size() + 1) + ", ?" +
                   std::to_string(values.size() + 2) + ")";
            values.emplace_back(entry.key);
            values.emplace_back(entry.value);
        }
        sql += ") RETURNING name, value";
        std::vector<std::string> pairs;
        if (!run(sql, values, first, &pairs, error)) return false;
        // `pairs` is flat, a name and then its value for each updated row. An entry missing from
        // it had no row yet.
        for (size_t i = 0; i + 1 < pairs.size(); i += 2) bumped.emplace(pairs[i], pairs[i + 1]);
    }
    for (const SummaryEntry& entry : entries) {
        if (bumped.count({entry.key, entry.value})) continue;
        if (!countSummaryEntry(run, group, version, entry, add ? 1 : -1, userField, error)) return false;
    }
    return true;
}

bool countSummaryEntry(const SqlRun& run, int64_t group, const std::string& version, const SummaryEntry& entry,
                       int64_t step, const std::string& userField, std::string& error) {
    const bool add = step > 0;
    std::optional<int64_t> first;
    std::string value = entry.value;
    bool counted = false;
    bool made = false;
    // The first attempt looks for the value itself, the second for "(other)". An UPDATE that
    // returns no row means that the row does not exist.
    for (int attempt = 0; attempt < 2 && !counted; ++attempt) {
        if (!runOne(run,
                    "UPDATE group_values SET count = count + ?5 WHERE group_id = ?1 AND name = ?2 AND value = ?3 "
                    "AND version = ?4 RETURNING count",
                    {group, entry.key, value, version, step}, first, error)) {
            return false;
        }
        if (first) {
            counted = true;
            break;
        }
        if (!add) {
            // Counted as "(other)" when it came, or never (past the group's bound).
            if (value == kOtherValue) break;
            value = kOtherValue;
            continue;
        }
        std::optional<int64_t> rows, keyRows;
        if (!runOne(run, "SELECT summary_rows FROM groups WHERE id = ?1", {group}, rows, error)) return false;
        // A full group takes no new row, not even "(other)": the entry goes uncounted and the call
        // still succeeds. Existing rows go on counting, because the UPDATE above comes before this
        // check.
        if (rows.value_or(0) >= kSummaryRowsPerGroup) break;
        const size_t cap = valueCap(entry.key, userField);
        if (!runOne(run, "SELECT rows FROM group_value_keys WHERE group_id = ?1 AND name = ?2", {group, entry.key},
                    keyRows, error)) {
            return false;
        }
        // "(other)" may go past the key's cap, or there would be no row to count the overflow in.
        // With 5000 rows of "gpu_model", a new value becomes "(other)" and the second attempt
        // updates or inserts that row.
        if (keyRows.value_or(0) >= static_cast<int64_t>(cap) && value != kOtherValue) {
            value = kOtherValue;
            continue;
        }
        // The row and both totals change together; a total that missed a row would let the group
        // or the key grow past its bound.
        if (!runOne(run, "INSERT INTO group_values(group_id, name, value, version, count) VALUES(?1, ?2, ?3, ?4, ?5)",
                    {group, entry.key, value, version, step}, first, error) ||
            !runOne(run, "UPDATE groups SET summary_rows = summary_rows + 1 WHERE id = ?1", {group}, first, error) ||
            !runOne(run,
                    "INSERT INTO group_value_keys(group_id, name, rows) VALUES(?1, ?2, 1)"
                    " ON CONFLICT(group_id, name) DO UPDATE SET rows = group_value_keys.rows + 1",
                    {group, entry.key}, first, error)) {
            return false;
        }
        first = step;
        counted = true;
        made = true;
    }
    if (!counted) return true;
    // Here `first` holds the count after the UPDATE: a row at 2 with a step of -2 comes to 0 and
    // goes, and both totals get one place back.
    const bool gone = !add && *first <= 0;
    if (gone && (!runOne(run,
                         "DELETE FROM group_values WHERE group_id = ?1 AND name = ?2 AND value = ?3 AND version = ?4 "
                         "AND count <= 0",
                         {group, entry.key, value, version}, first, error) ||
                 !runOne(run, "UPDATE groups SET summary_rows = summary_rows - 1 WHERE id = ?1", {group}, first,
                         error) ||
                 !runOne(run, "UPDATE group_value_keys SET rows = rows - 1 WHERE group_id = ?1 AND name = ?2",
                         {group, entry.key}, first, error))) {
        return false;
    }
    // A user row made or removed: the user counts follow.
    if (entry.key != userField || value == kOtherValue || (!made && !gone)) return true;
    const int64_t userStep = add ? 1 : -1;
    std::optional<int64_t> rowsOfUser;
    // A version's users are its user rows, while the group counts a user once over all versions.
    // So the group's number moves only when the new row is the value's only one or the removed row
    // was its last: a user seen in 1.0 and then in 1.1 adds one to each version but only one to
    // the group.
    if (!runOne(run, "UPDATE group_versions SET users = users + ?3 WHERE group_id = ?1 AND version = ?2",
                {group, version, userStep}, first, error) ||
        !runOne(run, "SELECT count(*) FROM group_values WHERE group_id = ?1 AND name = ?2 AND value = ?3",
                {group, entry.key, value}, rowsOfUser, error)) {
        return false;
    }
    if ((add && rowsOfUser.value_or(0) == 1) || (!add && rowsOfUser.value_or(0) == 0)) {
        if (!runOne(run, "UPDATE groups SET users = users + ?2 WHERE id = ?1", {group, userStep}, first, error)) {
            return false;
        }
    }
    return true;
}

bool noteVersionUser(const SqlRun& run, const std::string& version, const std::string& user, int64_t receivedMs,
                     std::string& error) {
    std::set<std::string> users;
    // Without a user the set stays empty, and the version's row and first seen time are still
    // written.
    if (!user.empty()) users.insert(user);
    return noteVersionUsers(run, version, users, receivedMs, error);
}

bool noteVersionUsers(const SqlRun& run, const std::string& version, const std::set<std::string>& users,
                      int64_t firstSeenMs, std::string& error) {
    if (version.empty()) return true;
    std::optional<int64_t> first;
    // The INSERT leaves a known version as it is and the UPDATE can only lower first_seen, so
    // reports may be noted in any order of time.
    if (!runOne(run,
                "INSERT INTO version_summary(version, first_seen, users) VALUES(?1, ?2, 0) "
                "ON CONFLICT(version) DO NOTHING",
                {version, firstSeenMs}, first, error) ||
        !runOne(run, "UPDATE version_summary SET first_seen = ?2 WHERE version = ?1 AND first_seen > ?2",
                {version, firstSeenMs}, first, error)) {
        return false;
    }
    if (users.empty()) return true;
    std::optional<int64_t> counted;
    if (!runOne(run, "SELECT users FROM version_summary WHERE version = ?1", {version}, counted, error)) return false;
    if (counted.value_or(0) >= static_cast<int64_t>(kUsersPerVersion)) return true;
    // In pieces, so that a statement's values stay few.
    constexpr size_t kUsersPerStatement = 500;
    auto next = users.begin();
    while (next != users.end()) {
        std::string sql = "INSERT INTO version_users(version, user_value) VALUES ";
        std::vector<SqlValue> values{version};
        for (size_t n = 0; n < kUsersPerStatement && next != users.end(); ++n, ++next) {
            // The version is ?1 in each row and the users start at ?2, so a full piece carries 501
            // values.
            sql += std::string(n == 0 ? "" : ", ") + "(?1, ?" + std::to_string(values.size() + 1) + ")";
            values.emplace_back(*next);
        }
        // Rows that conflict are not returned, so a user already known to the version is not
        // counted again. `pairs` takes two columns per row, hence the halving below: three new
        // users give six strings.
        sql += " ON CONFLICT DO NOTHING RETURNING user_value, version";
        std::vector<std::string> made;
        if (!run(sql, values, first, &made, error)) return false;
        if (made.empty()) continue;
        if (!runOne(run, "UPDATE version_summary SET users = users + ?2 WHERE version = ?1",
                    {version, static_cast<int64_t>(made.size() / 2)}, first, error)) {
            return false;
        }
    }
    return true;
}

// Follows countSummaryEntry's order of checks: an existing row, the group's bound, then the key's
// cap. Values that come first get rows of their own and later ones fall to "(other)", so another
// order of reports can give other rows.
void SummaryBuilder::add(const std::string& version, const std::vector<SummaryEntry>& entries) {
    for (const SummaryEntry& entry : entries) {
        std::string value = entry.value;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto key = std::make_tuple(entry.key, value, version);
            const auto found = rows_.find(key);
            if (found != rows_.end()) {
                ++found->second;
                break;
            }
            if (static_cast<int64_t>(rows_.size()) >= kSummaryRowsPerGroup) break;
            size_t& ofKey = perKey_[entry.key];
            if (ofKey >= valueCap(entry.key, userField_) && value != kOtherValue) {
                value = kOtherValue;
                continue;
            }
            rows_.emplace(key, 1);
            ++ofKey;
            break;
        }
    }
}

void SummaryBuilder::clear() {
    rows_.clear();
    perKey_.clear();
}

// The order matters: version_users is emptied and refilled before the last statement counts it. A
// group's users need DISTINCT because a value has a row per version; within one version each row
// is a different user. The literal '(other)' must stay equal to kOtherValue.
const char* const kRecountUsersSql[] = {
    "UPDATE groups SET users = (SELECT count(DISTINCT value) FROM group_values"
    " WHERE group_id = groups.id AND name = ?1 AND value <> '(other)')",
    "UPDATE group_versions SET users = (SELECT count(*) FROM group_values WHERE group_id = group_versions.group_id"
    " AND version = group_versions.version AND name = ?1 AND value <> '(other)')",
    "DELETE FROM version_users",
    "INSERT INTO version_users(version, user_value) SELECT DISTINCT version, value FROM group_values"
    " WHERE name = ?1 AND version <> '' AND value <> '(other)'",
    "UPDATE version_summary SET users = (SELECT count(*) FROM version_users WHERE version = version_summary.version)",
};
// Counted here because the header declares the array without a size, so sizeof works only where it
// is defined.
const size_t kRecountUsersStatementCount = sizeof kRecountUsersSql / sizeof kRecountUsersSql[0];

// Two statements in one string, without parameters. The INSERT has no conflict clause, so
// group_value_keys must hold no rows for these groups beforehand.
const char* const kCountSummaryRowsSql = R"sql(
    UPDATE groups SET summary_rows = (SELECT count(*) FROM group_values WHERE group_id = groups.id);
    INSERT INTO group_value_keys(group_id, name, rows) SELECT group_id, name, count(*) FROM group_values GROUP BY 1, 2)sql";

// Stops at the first statement that fails; those before it have already run.
bool recountUsers(const SqlRun& run, const std::string& userField, std::string& error) {
    for (size_t i = 0; i < kRecountUsersStatementCount; ++i) {
        const std::string sql = kRecountUsersSql[i];
        std::optional<int64_t> first;
        // A statement without the field takes no value (PostgreSQL refuses one it cannot type).
        const std::vector<SqlValue> values =
            sql.find("?1") == std::string::npos ? std::vector<SqlValue>{} : std::vector<SqlValue>{userField};
        if (!run(sql, values, first, nullptr, error)) return false;
    }
    return true;
}

int64_t userFieldMark(const std::string& userField) {
    // FNV-1a, kept positive; 0 means never counted.
    uint64_t hash = 1469598103934665603ull;
    for (const char c : userField) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    // The shift clears the top bit, so the cast cannot turn negative, and `| 1` keeps the mark
    // from being 0. Changing this arithmetic would make a mark already kept look like a changed
    // user field.
    return static_cast<int64_t>(hash >> 1) | 1;
}

}  // namespace wcrash::collector
