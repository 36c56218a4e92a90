// Every native crash's analysis, for the symbols still owed.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"

namespace wcrash::collector {

// Calls visit with dbMutex_ held, in ascending id order, so the visitor must not call store
// methods that take that mutex. If a step fails, the rows before it have already been visited.
bool SqliteStore::eachCrash(const CrashVisitor& visit, std::string& error) {
    const std::lock_guard<std::mutex> lock(dbMutex_);
    Statement rows(db_, "SELECT id, group_id, crash FROM reports WHERE crash != '' ORDER BY id");
    int status = SQLITE_ROW;
    while ((status = rows.step()) == SQLITE_ROW) visit(rows.integer(0), rows.integer(1), rows.text(2));
    if (status != SQLITE_DONE) {
        error = "database: " + rows.error();
        return false;
    }
    return true;
}

}  // namespace wcrash::collector
