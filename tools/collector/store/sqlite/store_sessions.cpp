// Release health in the embedded store: a row of counts and user sketches per version and
// day, and the ids of the sessions of recent days, which make a resend count nothing.
#include "store/sqlite/sqlite_store.h"

#include "sessions/release_health.h"
#include "store/sqlite/database.h"

namespace wcrash::collector {

// A row per version and day, and one per version of all its days (day -1): the sketches
// merged as batches come, their estimates beside them. The ids are keyed by day first, so that
// forgetting old ids removes a range.
bool SqliteStore::createSessionTables(std::string& error) {
    // createSchema runs this only while the session_tables mark in meta is below 1, so a column
    // added here later won't reach a database that already has the mark.
    return execute(db_, R"sql(
        CREATE TABLE IF NOT EXISTS session_days(
            version TEXT NOT NULL,
            day INTEGER NOT NULL,
            sessions INTEGER NOT NULL,
            clean INTEGER NOT NULL,
            crashed INTEGER NOT NULL,
            abnormal INTEGER NOT NULL,
            hung INTEGER NOT NULL,
            users INTEGER NOT NULL,
            bad_users INTEGER NOT NULL,
            users_sketch BLOB NOT NULL,
            bad_users_sketch BLOB NOT NULL,
            PRIMARY KEY(version, day)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS session_ids(
            day INTEGER NOT NULL,
            id_key INTEGER NOT NULL,
            PRIMARY KEY(day, id_key)) WITHOUT ROWID;
    )sql",
                   error);
}

// One transaction covers the new ids and the counts they lead to, so a batch sent again after its
// commit finds its ids and adds nothing. Records are first tallied in memory per version and day,
// then each tally is merged into its stored row.
SessionBatchResult SqliteStore::addSessions(const std::vector<SessionRecord>& records, int64_t forgetBefore) {
    SessionBatchResult result;
    std::lock_guard<std::mutex> lock(dbMutex_);
    Transaction transaction(db_);
    if (!transaction.began()) {
        result.error = databaseError(db_);
        return result;
    }
    // The day forgetBefore itself is kept. A duplicate is recognised only while its id is still
    // stored, so this bound decides how late a resend can come and still count nothing.
    Statement forget(db_, "DELETE FROM session_ids WHERE day < ?1");
    if (!forget.bind(1, forgetBefore).run()) {
        result.error = "database: " + forget.error();
        return result;
    }
    HealthDeltas deltas;
    Statement insertId(db_, "INSERT INTO session_ids(day, id_key) VALUES(?1, ?2) ON CONFLICT DO NOTHING");
    for (const SessionRecord& record : records) {
        insertId.reset();
        if (!insertId.bind(1, record.day).bind(2, record.idKey).run()) {
            result.error = "database: " + insertId.error();
            return result;
        }
        // With DO NOTHING an id already present is no error, and only the change count tells it
        // apart. Ids inserted earlier in this batch count as present too: three records of one day
        // with keys 5, 6, 5 give two accepted and one duplicate. The same key on another day is a
        // new row.
        if (sqlite3_changes(db_) == 0) {
            ++result.duplicates;
            continue;
        }
        ++result.accepted;
        tallySession(record, deltas);
    }
    Statement read(db_, "SELECT users_sketch, bad_users_sketch FROM session_days WHERE version = ?1 AND day = ?2");
    // Counts add up, but distinct users can't: somebody seen in two batches would count twice. So
    // 10 stored sessions and 3 new ones become 13, while the user estimates and sketches are
    // replaced by values already merged with the stored ones.
    Statement write(db_, R"sql(
        INSERT INTO session_days(version, day, sessions, clean, crashed, abnormal, hung, users, bad_users,
                                 users_sketch, bad_users_sketch)
        VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)
        ON CONFLICT(version, day) DO UPDATE SET sessions = sessions + excluded.sessions,
            clean = clean + excluded.clean, crashed = crashed + excluded.crashed,
            abnormal = abnormal + excluded.abnormal, hung = hung + excluded.hung,
            users = excluded.users, bad_users = excluded.bad_users,
            users_sketch = excluded.users_sketch, bad_users_sketch = excluded.bad_users_sketch)sql");
    for (const auto& [key, delta] : deltas) {
        // SQLite refuses to bind to a statement that was stepped and not reset, so both statements
        // are reset before each round.
        read.reset();
        read.bind(1, key.first).bind(2, key.second);
        // Both stay empty when the version has no row for that day yet; the write then takes its
        // insert path.
        std::string users, badUsers;
        if (read.step() == SQLITE_ROW) {
            users = read.text(0);
            badUsers = read.text(1);
        }
        write.reset();
        write.bind(1, key.first).bind(2, key.second).bind(3, delta.sessions).bind(4, delta.clean);
        write.bind(5, delta.crashed).bind(6, delta.abnormal).bind(7, delta.hung);
        // The estimate comes from the merged sketch, not from the batch alone, and is stored
        // beside it so that healthRows needs no sketch.
        const MergedSketch allUsers = mergedSketch(users, delta.users);
        const MergedSketch bad = mergedSketch(badUsers, delta.badUsers);
        write.bind(8, allUsers.estimate).bind(9, bad.estimate).bindBlob(10, allUsers.bytes).bindBlob(11, bad.bytes);
        if (!write.run()) {
            result.error = "database: " + write.error();
            return result;
        }
    }
    if (!transaction.commit()) {
        result.error = databaseError(db_);
        return result;
    }
    result.ok = true;
    return result;
}

// Both days are inclusive. Asking for -1 to -1 gives the rows that cover all days, and a range
// starting at 0 leaves them out; a range across both would mix totals with single days. Rows are
// appended to what the caller passes in, and some may already be there when it returns false.
bool SqliteStore::healthRows(const std::optional<std::string>& version, int64_t fromDay, int64_t toDay,
                             std::vector<HealthRow>& rows, std::string& error) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement select(db_, R"sql(
        SELECT version, day, sessions, clean, crashed, abnormal, hung, users, bad_users FROM session_days
        WHERE day BETWEEN ?1 AND ?2 AND (?3 = 0 OR version = ?4) ORDER BY version, day)sql");
    // The flag in ?3 keeps "no version given" apart from an empty version: the first passes 0 and
    // matches every row, the second passes 1 and matches only rows whose version is ''.
    select.bind(1, fromDay).bind(2, toDay).bind(3, int64_t{version ? 1 : 0}).bind(4, version.value_or(std::string()));
    int step = 0;
    while ((step = select.step()) == SQLITE_ROW) {
        HealthRow row;
        row.version = select.text(0);
        row.day = select.integer(1);
        row.sessions = select.integer(2);
        row.clean = select.integer(3);
        row.crashed = select.integer(4);
        row.abnormal = select.integer(5);
        row.hung = select.integer(6);
        row.users = select.integer(7);
        row.badUsers = select.integer(8);
        rows.push_back(std::move(row));
    }
    // The loop ends on an error as well as at the last row, so the last step result decides
    // whether the list is complete.
    if (step != SQLITE_DONE) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

}  // namespace wcrash::collector
