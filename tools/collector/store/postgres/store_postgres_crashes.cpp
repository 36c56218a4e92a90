// Every native crash's analysis, for the symbols still owed.
#include "store/postgres/postgres_store.h"

namespace wcrash::collector {

// Hands the visitor the report id, group id and analysis of each report that has one, in id order.
// The query has finished before the first visit; on false nothing was visited.
bool PostgresStore::eachCrash(const CrashVisitor& visit, std::string& error) {
    auto connection = pool_.lease(error);
    if (!connection) return false;
    const PgResult rows = (*connection)->run("SELECT id, group_id, crash FROM reports WHERE crash != ''::bytea ORDER BY id");
    if (!rows.ok()) {
        error = "database: " + rows.error();
        return false;
    }
    for (int i = 0; i < rows.rows(); ++i) visit(rows.integer(i, 0), rows.integer(i, 1), rows.bytes(i, 2));
    return true;
}

}  // namespace wcrash::collector
