// Which archives go when a group holds more than its cap or the directory more than its
// disk budget. Their rows stay, marked pruned, so that every report is still counted and
// a retry of a pruned one is still known.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"

#include <unistd.h>

#include <algorithm>

namespace wcrash::collector {

namespace {

// Columns of a stored archive as Victim holds them.
constexpr const char* kVictimColumns = "SELECT id, file_name, size + length(fields) FROM reports ";

}  // namespace

bool SqliteStore::markPruned(const Victim& victim, std::string& error) {
    Statement report(db_, "UPDATE reports SET pruned = 1 WHERE id = ?1");
    Statement group(db_, R"sql(
        UPDATE groups SET stored = stored - 1 WHERE id = (SELECT group_id FROM reports WHERE id = ?1))sql");
    if (!report.bind(1, victim.id).run()) {
        error = "database: " + report.error();
        return false;
    }
    if (!group.bind(1, victim.id).run()) {
        error = "database: " + group.error();
        return false;
    }
    return true;
}

// The oldest archives of the group beyond its cap, the first report of each version
// never among them.
bool SqliteStore::pruneGroup(int64_t groupId, unsigned groupCap, std::vector<Victim>& victims, std::string& error) {
    // The group's row keeps the count of its stored archives, so that this costs the same
    // in a group of a million reports.
    Statement count(db_, "SELECT stored FROM groups WHERE id = ?1");
    if (count.bind(1, groupId).step() != SQLITE_ROW) {
        error = "database: " + count.error();
        return false;
    }
    const int64_t excess = count.integer(0) - static_cast<int64_t>(groupCap);
    if (excess <= 0) return true;
    std::vector<Victim> chosen;
    {
        Statement oldest(db_, (std::string(kVictimColumns) +
                               "WHERE group_id = ?1 AND first_of_version = 0 AND pruned = 0 AND missing = 0 "
                               "ORDER BY id LIMIT ?2")
                                  .c_str());
        oldest.bind(1, groupId).bind(2, excess);
        int step = 0;
        while ((step = oldest.step()) == SQLITE_ROW) {
            chosen.push_back({oldest.integer(0), oldest.text(1), static_cast<uint64_t>(oldest.integer(2))});
        }
        if (step != SQLITE_DONE) {
            error = "database: " + oldest.error();
            return false;
        }
    }
    for (const Victim& victim : chosen) {
        if (!markPruned(victim, error)) return false;
        victims.push_back(victim);
    }
    return true;
}

// The oldest archives of the directory while `used` is over the budget, the first reports
// of a version last. `newReportFits` turns false when the report `newReportId` would have
// to go itself; nothing is then marked.
bool SqliteStore::pruneToBudget(uint64_t used, int64_t newReportId, std::vector<Victim>& victims, bool& newReportFits,
                          std::string& error) {
    newReportFits = true;
    if (maxDiskBytes_ == 0 || used <= maxDiskBytes_) return true;
    std::vector<Victim> chosen;
    {
        Statement oldest(db_, (std::string(kVictimColumns) +
                               "WHERE pruned = 0 AND missing = 0 ORDER BY first_of_version, id")
                                  .c_str());
        int step = 0;
        while (used > maxDiskBytes_ && (step = oldest.step()) == SQLITE_ROW) {
            Victim victim{oldest.integer(0), oldest.text(1), static_cast<uint64_t>(oldest.integer(2))};
            if (victim.id == newReportId) {
                newReportFits = false;
                return true;
            }
            used -= std::min(used, victim.bytes);
            chosen.push_back(std::move(victim));
        }
        if (used > maxDiskBytes_ && step != SQLITE_DONE) {
            error = "database: " + oldest.error();
            return false;
        }
    }
    for (const Victim& victim : chosen) {
        if (!markPruned(victim, error)) return false;
        victims.push_back(victim);
    }
    return true;
}

bool SqliteStore::computeDiskUsed(std::string& error) {
    Statement sum(db_, "SELECT coalesce(sum(size + length(fields)), 0) FROM reports WHERE pruned = 0 AND missing = 0");
    if (sum.step() != SQLITE_ROW) {
        error = "database: " + sum.error();
        return false;
    }
    diskUsed_ = static_cast<uint64_t>(sum.integer(0));
    return true;
}

}  // namespace wcrash::collector
