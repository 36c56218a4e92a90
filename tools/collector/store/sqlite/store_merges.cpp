// Groups keep their identity through a regrouping: their state goes with their reports,
// and an emptied group answers with where they went.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"

namespace wcrash::collector {

// Runs in the transaction that moves a report, after it moved and before an emptied group goes.
bool SqliteStore::carryGroupIdentity(const GroupMoves& moves, std::string& error) {
    return wcrash::collector::carryGroupIdentity(moves, Placeholders::sqlite,
                                                 [&](const std::string& sql, int64_t from, int64_t to) {
                                                     Statement statement(db_, sql.c_str());
                                                     if (statement.bind(1, from).bind(2, to).run()) return true;
                                                     error = "database: " + statement.error();
                                                     return false;
                                                 });
}

std::optional<int64_t> SqliteStore::mergedInto(int64_t id) {
    const std::lock_guard<std::mutex> lock(dbMutex_);
    Statement row(db_, "SELECT new_id FROM group_merges WHERE old_id = ?1");
    row.bind(1, id);
    if (row.step() != SQLITE_ROW) return std::nullopt;
    return row.integer(0);
}

}  // namespace wcrash::collector
