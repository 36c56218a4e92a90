// Retention in the embedded store: reports older than the kept days go with their files, a
// batch a transaction, while their groups keep everything they counted.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"

#include <algorithm>
#include <map>
#include <vector>

namespace wcrash::collector {

bool SqliteStore::deleteReportsBefore(int64_t beforeMs, size_t limit, size_t& deleted, std::string& error) {
    deleted = 0;
    if (limit == 0) return true;
    // As the analyses do: uploads wait for one batch at most, and the budget sees its bytes go.
    std::lock_guard<std::mutex> accepting(acceptMutex_);
    std::lock_guard<std::mutex> lock(dbMutex_);
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = databaseError(db_);
        return false;
    }
    std::vector<int64_t> ids;
    std::vector<std::string> files;   // of the archives still kept
    std::map<int64_t, int64_t> kept;  // group -> archives kept among the batch
    FieldValueCounts leaving;
    uint64_t freed = 0;
    {
        Statement oldest(db_, R"sql(
            SELECT id, group_id, fields, device, file_name, pruned = 0 AND missing = 0, size + length(fields)
            FROM reports WHERE received < ?1 ORDER BY received, id LIMIT ?2)sql");
        oldest.bind(1, beforeMs).bind(2, static_cast<int64_t>(limit));
        int step = 0;
        while ((step = oldest.step()) == SQLITE_ROW) {
            ids.push_back(oldest.integer(0));
            countValues(leaving, oldest.integer(1), decodeFields(oldest.text(2)), decodeFields(oldest.text(3)));
            if (oldest.integer(5) != 0) {
                files.push_back(oldest.text(4));
                ++kept[oldest.integer(1)];
                freed += static_cast<uint64_t>(oldest.integer(6));
            } else {
                kept.emplace(oldest.integer(1), 0);
            }
        }
        if (step != SQLITE_DONE) {
            error = "database: " + oldest.error();
            return false;
        }
    }
    if (ids.empty()) return true;
    Statement remove(db_, "DELETE FROM reports WHERE id = ?1");
    for (const int64_t id : ids) {
        if (!remove.bind(1, id).run()) {
            error = "database: " + remove.error();
            return false;
        }
        remove.reset();
    }
    // A group whose latest report went links to the newest one left (none: 0).
    Statement group(db_, R"sql(
        UPDATE groups SET stored = stored - ?2,
            latest_report = CASE WHEN EXISTS(SELECT 1 FROM reports WHERE id = groups.latest_report) THEN latest_report
                                 ELSE coalesce((SELECT max(id) FROM reports WHERE group_id = ?1), 0) END
        WHERE id = ?1)sql");
    for (const auto& [groupId, archives] : kept) {
        if (!group.bind(1, groupId).bind(2, archives).run()) {
            error = "database: " + group.error();
            return false;
        }
        group.reset();
    }
    if (!subtractFieldValues(leaving, error)) return false;
    // The files go before the commit: a stop in between leaves rows without files, which the
    // next start marks missing and the next pass deletes, where files without rows would be
    // indexed again as new reports.
    for (const std::string& file : files) removeFiles(file);
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
    diskUsed_ -= std::min(diskUsed_, freed);
    deleted = ids.size();
    return true;
}

}  // namespace wcrash::collector
