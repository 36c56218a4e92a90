// Groups keep their identity through a regrouping: their state goes with their reports,
// and an emptied group answers with where they went.
#include "store/postgres/postgres_store.h"

namespace wcrash::collector {

// Runs in the transaction that moves a report, after it moved and before an emptied group goes.
bool PostgresStore::carryGroupIdentity(PgConnection& connection, const GroupMoves& moves, std::string& error) {
    return wcrash::collector::carryGroupIdentity(moves, Placeholders::postgres,
                                                 [&](const std::string& sql, int64_t from, int64_t to) {
                                                     const PgResult result =
                                                         connection.run(sql.c_str(), PgParams().integer(from).integer(to));
                                                     if (result.ok()) return true;
                                                     error = result.error();
                                                     return false;
                                                 });
}

std::optional<int64_t> PostgresStore::mergedInto(int64_t id) {
    std::string error;
    auto lease = pool_.lease(error);
    if (!lease) return std::nullopt;
    const PgResult row = (**lease).run("SELECT new_id FROM group_merges WHERE old_id = $1", PgParams().integer(id));
    if (!row.ok() || row.rows() == 0) return std::nullopt;
    return row.integer(0, 0);
}

}  // namespace wcrash::collector
