// Release health in the shared store: a row of counts and user sketches per version and day,
// and the ids of the sessions of recent days. Collectors that take batches at once wait on
// each other's id rows and day rows, locked in one order, so every record counts once.
#include "store/postgres/postgres_store.h"

#include "sessions/release_health.h"

#include <algorithm>
#include <set>

namespace wcrash::collector {

// IF NOT EXISTS lets this run again on a database that already has the tables. The primary keys
// are more than indexes: addSessions relies on them for its ON CONFLICT clauses, which tell
// repeated sessions from new ones and keep one row per version and day.
bool PostgresStore::createSessionTables(PgConnection& connection, std::string& error) {
    return connection.runScript(R"sql(
        CREATE TABLE IF NOT EXISTS session_days(
            version TEXT NOT NULL,
            day BIGINT NOT NULL,
            sessions BIGINT NOT NULL,
            clean BIGINT NOT NULL,
            crashed BIGINT NOT NULL,
            abnormal BIGINT NOT NULL,
            hung BIGINT NOT NULL,
            users BIGINT NOT NULL,
            bad_users BIGINT NOT NULL,
            users_sketch BYTEA NOT NULL,
            bad_users_sketch BYTEA NOT NULL,
            PRIMARY KEY(version, day));
        CREATE TABLE IF NOT EXISTS session_ids(
            day INTEGER NOT NULL,
            id_key BIGINT NOT NULL,
            PRIMARY KEY(day, id_key)))sql",
                                error);
}

// The ids are inserted first, and only records whose id was new are tallied into deltas per
// version and day, which are then added to the day rows. Ids and counts share one transaction, so
// a batch that failed can be sent again without counting twice. The tallies in the result hold
// only if ok is set.
SessionBatchResult PostgresStore::addSessions(const std::vector<SessionRecord>& records, int64_t forgetBefore) {
    SessionBatchResult result;
    auto lease = pool_.lease(result.error);
    if (!lease) {
        result.unavailable = true;
        return result;
    }
    PgConnection& connection = **lease;
    auto failed = [&result](const std::string& error) {
        result.error = error;
        result.unavailable = true;
        return result;
    };
    // The ids in one order whichever collector inserts them, so that two never wait on each other.
    std::vector<const SessionRecord*> sorted;
    sorted.reserve(records.size());
    for (const SessionRecord& record : records) sorted.push_back(&record);
    // Only pointers are sorted, by day and then by key: day 5 with key 9 comes before day 6 with
    // key 1. The caller's records keep their order.
    std::sort(sorted.begin(), sorted.end(), [](const SessionRecord* a, const SessionRecord* b) {
        return a->day != b->day ? a->day < b->day : a->idKey < b->idKey;
    });
    // Two array literals are built side by side, and unnest pairs them by position. The records
    // above give {5,6} and {9,1}; an empty batch gives {} twice and inserts nothing.
    std::string days = "{";
    std::string ids = "{";
    for (const SessionRecord* record : sorted) {
        if (days.size() > 1) {
            days += ',';
            ids += ',';
        }
        days += std::to_string(record->day);
        ids += std::to_string(record->idKey);
    }
    days += '}';
    ids += '}';

    PgTransaction transaction(connection);
    const PgResult forget = connection.run("DELETE FROM session_ids WHERE day < $1", PgParams().integer(forgetBefore));
    if (!transaction.began() || !forget.ok()) return failed(forget.error());
    const PgResult inserted = connection.run(R"sql(
        INSERT INTO session_ids(day, id_key) SELECT * FROM unnest($1::integer[], $2::bigint[])
        ON CONFLICT DO NOTHING RETURNING day, id_key)sql",
                                             PgParams().text(days).text(ids));
    if (!inserted.ok()) return failed(inserted.error());
    // RETURNING lists only the rows really inserted, so an id stored by an earlier batch is absent
    // from this set.
    std::set<std::pair<int64_t, int64_t>> fresh;
    for (int row = 0; row < inserted.rows(); ++row) fresh.emplace(inserted.integer(row, 0), inserted.integer(row, 1));
    HealthDeltas deltas;
    // Erasing an id lets it count once. For a batch of A, A and B with B already stored, the set
    // holds only A: the first A is accepted, and the second A and B are duplicates.
    for (const SessionRecord& record : records) {
        // A record twice in one batch: the first counts.
        if (fresh.erase({record.day, record.idKey}) == 0) {
            ++result.duplicates;
            continue;
        }
        ++result.accepted;
        tallySession(record, deltas);
    }
    for (const auto& [key, delta] : deltas) {
        PgParams where;
        where.text(key.first).integer(key.second);
        // Makes sure that a row of zeros exists, because FOR UPDATE in the next query can lock
        // only a row that is there.
        const PgResult made = connection.run(R"sql(
            INSERT INTO session_days(version, day, sessions, clean, crashed, abnormal, hung, users, bad_users,
                                     users_sketch, bad_users_sketch)
            VALUES($1, $2, 0, 0, 0, 0, 0, 0, 0, '', '') ON CONFLICT DO NOTHING)sql",
                                             where);
        // The sketches are merged in this process, not in SQL, so the row stays locked from this
        // read until the commit. Without the lock, two collectors could merge into the same old
        // sketch and the later write would lose the other's users.
        const PgResult stored = connection.run(
            "SELECT users_sketch, bad_users_sketch FROM session_days WHERE version = $1 AND day = $2 FOR UPDATE",
            where);
        if (!made.ok() || !stored.ok() || stored.rows() != 1) return failed(made.ok() ? stored.error() : made.error());
        PgParams change;
        change.text(key.first).integer(key.second).integer(delta.sessions).integer(delta.clean);
        change.integer(delta.crashed).integer(delta.abnormal).integer(delta.hung);
        // Session counts are added up, but user counts are replaced by the merged sketch's
        // estimate, since one user may appear in many batches. Ten users already among a stored
        // hundred leave the figure near 100, not 110.
        MergedSketch users = mergedSketch(stored.bytes(0, 0), delta.users);
        MergedSketch badUsers = mergedSketch(stored.bytes(0, 1), delta.badUsers);
        change.integer(users.estimate).integer(badUsers.estimate).bytes(std::move(users.bytes));
        change.bytes(std::move(badUsers.bytes));
        const PgResult update = connection.run(R"sql(
            UPDATE session_days SET sessions = sessions + $3, clean = clean + $4, crashed = crashed + $5,
                abnormal = abnormal + $6, hung = hung + $7, users = $8, bad_users = $9, users_sketch = $10,
                bad_users_sketch = $11
            WHERE version = $1 AND day = $2)sql",
                                               change);
        if (!update.ok()) return failed(update.error());
    }
    std::string state;
    if (!transaction.commit(result.error, state)) {
        result.unavailable = true;
        return result;
    }
    // Set only after the commit has succeeded; every earlier return marks the result unavailable
    // instead.
    result.ok = true;
    return result;
}

// Both ends of the range are included, so days 10 to 12 cover three days. Days without a stored
// row are left out rather than filled with zeros. Rows are appended to the vector, ordered by
// version and then by day.
bool PostgresStore::healthRows(const std::optional<std::string>& version, int64_t fromDay, int64_t toDay,
                               std::vector<HealthRow>& rows, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    // The third parameter switches the version filter: 0 lets every version through, 1 compares
    // with the fourth. An empty version string is thus still a filter, unlike no version at all.
    const PgResult select = (*lease)->run(R"sql(
        SELECT version, day, sessions, clean, crashed, abnormal, hung, users, bad_users FROM session_days
        WHERE day BETWEEN $1 AND $2 AND ($3::integer = 0 OR version = $4) ORDER BY version, day)sql",
                                          PgParams().integer(fromDay).integer(toDay).integer(version ? 1 : 0).text(
                                              version.value_or("")));
    if (!select.ok()) {
        error = select.error();
        return false;
    }
    for (int i = 0; i < select.rows(); ++i) {
        HealthRow row;
        row.version = select.text(i, 0);
        row.day = select.integer(i, 1);
        row.sessions = select.integer(i, 2);
        row.clean = select.integer(i, 3);
        row.crashed = select.integer(i, 4);
        row.abnormal = select.integer(i, 5);
        row.hung = select.integer(i, 6);
        row.users = select.integer(i, 7);
        row.badUsers = select.integer(i, 8);
        rows.push_back(std::move(row));
    }
    return true;
}

}  // namespace wcrash::collector
