// Opening the shared store: the working and shared directories, the schema (made once,
// whichever collector comes first), and what a stopped collector left behind.
#include "store/postgres/postgres_store.h"

#include "store/posix_files.h"
#include "store/store_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <vector>

namespace wcrash::collector {

namespace {

// The key of the advisory lock that lets one collector at a time change the schema.
constexpr int64_t kSchemaLock = 0x7763726173680001;
// Raised with every change below; each step runs once, in order.
constexpr int64_t kSchemaVersion = 3;
// Files in the shared directory without a row are another collector's upload in progress
// until they are this old.
constexpr int64_t kOrphanSeconds = 3600;

// Run only on a database without a recorded version, so nothing here says IF NOT EXISTS. Later
// additions belong in createSchema's repeatable statements, which a new database goes through as
// well. The unique index on md5 and size leaves out empty digests, so several reports without one
// can exist, and a query has to repeat that condition to use the index. store_totals holds the
// single row with id 1 that the byte updates address.
const char* const kSchema = R"sql(
    CREATE TABLE groups(
        id BIGSERIAL PRIMARY KEY,
        signature TEXT NOT NULL UNIQUE,
        error_type TEXT NOT NULL,
        title TEXT NOT NULL,
        count BIGINT NOT NULL,
        stored BIGINT NOT NULL,
        first_seen BIGINT NOT NULL,
        last_seen BIGINT NOT NULL,
        state TEXT NOT NULL DEFAULT 'open',
        resolved_in TEXT DEFAULT NULL,
        example TEXT NOT NULL DEFAULT '',
        latest_report BIGINT NOT NULL DEFAULT 0,
        search_text TEXT NOT NULL DEFAULT '');
    CREATE INDEX groups_by_count ON groups(count DESC, id);
    CREATE INDEX groups_by_last_seen ON groups(last_seen DESC, id);
    CREATE INDEX groups_by_error_type ON groups(error_type, count);
    CREATE TABLE group_versions(
        group_id BIGINT NOT NULL REFERENCES groups(id),
        version TEXT NOT NULL,
        count BIGINT NOT NULL,
        PRIMARY KEY(group_id, version));
    CREATE TABLE reports(
        id BIGSERIAL PRIMARY KEY,
        group_id BIGINT NOT NULL REFERENCES groups(id),
        received BIGINT NOT NULL,
        remote_address TEXT NOT NULL,
        file_name TEXT NOT NULL UNIQUE,
        uploaded_name TEXT NOT NULL,
        size BIGINT NOT NULL,
        md5 TEXT NOT NULL,
        archive_status TEXT NOT NULL,
        error_type TEXT NOT NULL,
        version TEXT NOT NULL,
        fields BYTEA NOT NULL,
        device BYTEA NOT NULL,
        entries BYTEA NOT NULL,
        script_head BYTEA NOT NULL,
        missing INTEGER NOT NULL DEFAULT 0,
        pruned INTEGER NOT NULL DEFAULT 0,
        damaged INTEGER NOT NULL DEFAULT 0,
        damage TEXT NOT NULL DEFAULT '',
        first_of_version INTEGER NOT NULL DEFAULT 0,
        crash BYTEA NOT NULL DEFAULT '',
        example TEXT NOT NULL DEFAULT '',
        migrated_from BIGINT);
    CREATE INDEX group_versions_by_version ON group_versions(version, group_id, count);
    -- The triage view's: reports per group and day, and the distinct form-field values of each
    -- group's reports for an exact search.
    CREATE TABLE group_days(
        group_id BIGINT NOT NULL,
        day BIGINT NOT NULL,
        count BIGINT NOT NULL,
        PRIMARY KEY(group_id, day));
    CREATE INDEX group_days_by_day ON group_days(day);
    CREATE TABLE group_fields(
        value TEXT NOT NULL,
        group_id BIGINT NOT NULL,
        count BIGINT NOT NULL DEFAULT 1,
        PRIMARY KEY(value, group_id));
    -- One report per archive, whichever collector took it first.
    CREATE UNIQUE INDEX reports_by_upload ON reports(md5, size) WHERE md5 <> '';
    -- A report moved from an embedded store, moved once however often the migration runs.
    CREATE UNIQUE INDEX reports_by_source ON reports(migrated_from) WHERE migrated_from IS NOT NULL;
    CREATE INDEX reports_by_group ON reports(group_id, id);
    CREATE INDEX reports_by_version ON reports(group_id, version);
    CREATE INDEX reports_stored_by_group ON reports(group_id, first_of_version, id) WHERE pruned = 0 AND missing = 0;
    CREATE INDEX reports_stored ON reports(first_of_version, id) WHERE pruned = 0 AND missing = 0;
    CREATE TABLE archive_chunks(
        report_id BIGINT NOT NULL REFERENCES reports(id) ON DELETE CASCADE,
        seq INTEGER NOT NULL,
        data BYTEA NOT NULL,
        PRIMARY KEY(report_id, seq));
    -- The bytes of archives and fields kept, for the disk budget.
    CREATE TABLE store_totals(id INTEGER PRIMARY KEY, bytes BIGINT NOT NULL);
    INSERT INTO store_totals VALUES(1, 0);
    CREATE TABLE meta(key TEXT PRIMARY KEY, value BIGINT NOT NULL);
)sql";

// The system clock and not a steady one, because the result is compared with the modification
// times of files.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}


}  // namespace

// Opens the store or returns null with the error set. Control runs from the directories through
// the schema and the check for an unfinished migration to the cleaning, and only then to the
// budget: cleaning needs the tables, and it changes which reports are missing, which the budget's
// sum leaves out.
std::unique_ptr<PostgresStore> PostgresStore::open(const PostgresStoreSettings& settings, std::string& error) {
    const std::string& directory = settings.workDirectory;
    // An empty name means there is no shared directory. The descriptor then stays -1, which is
    // what the archiveFd_ tests in the other methods look at.
    const std::string& archives = settings.archiveDirectory;
    // The shared directory first: a working directory may live inside it.
    if (!archives.empty() && ::mkdir(archives.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errnoText("cannot create the archive directory " + archives);
        return nullptr;
    }
    // Each collector has its own working directory; the database and the archives are shared.
    FileDescriptor workFd;
    FileDescriptor lockFd;
    // Both descriptors stay open until the destructor, so the lock on the working directory is
    // held as long as the store exists.
    if (!lockCollectorDirectory(directory, kLockName, kIncomingFolder, workFd, lockFd, error)) return nullptr;
    FileDescriptor archiveFd(archives.empty() ? -1 : ::open(archives.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!archives.empty()) {
        // Staging lies inside the archive directory so that a finished file can be linked to its
        // final name, which does not work across file systems.
        if (archiveFd.get() < 0 || (::mkdirat(archiveFd.get(), kStagingFolder, 0755) != 0 && errno != EEXIST)) {
            error = errnoText("cannot use the archive directory " + archives);
            return nullptr;
        }
    }
    // The store owns the three descriptors from here on and its destructor closes them, so the
    // returns below need no cleanup of their own.
    std::unique_ptr<PostgresStore> store(
        new PostgresStore(settings, workFd.release(), lockFd.release(), archiveFd.release()));
    // One connection serves all the steps below. It is declared after the store, so on a failed
    // return the lease ends before the pool it came from is destroyed.
    auto connection = store->pool_.lease(error);
    if (!connection || !store->createSchema(**connection, error) ||
        (!settings.migrating && !store->refuseUnfinishedMigration(**connection, error)) ||
        !store->cleanWorkDirectory(error) ||
        !store->cleanArchiveDirectory(**connection, error) || !store->pruneLoweredBudget(**connection, error)) {
        return nullptr;
    }
    // After the schema, because the connection and the pool are handed on to code that works on
    // this database.
    if (!settings.objectStore.bucket.empty() && !store->openObjects(**connection, error)) return nullptr;
    // Last, once nothing can fail any more; the destructor's stopCounting is its counterpart.
    store->startCounting();
    return store;
}

// A migration that stopped part way left the search and daily tables unbuilt: the view
// would show groups with no days and find nothing, so the migration is finished first.
bool PostgresStore::refuseUnfinishedMigration(PgConnection& connection, std::string& error) {
    // substr counts from 1, so starting at the mark's length plus one gives just the source that
    // beginMigration appended. One mark is enough to refuse. A store opened with
    // settings.migrating skips this check, or the migration could not be run again to finish.
    const PgResult marks = connection.run("SELECT substr(key, $1) FROM meta WHERE key LIKE $2 ORDER BY key LIMIT 1",
                                          PgParams()
                                              .integer(static_cast<int64_t>(std::strlen(kMigrationMark)) + 1)
                                              .text(std::string(kMigrationMark) + "%"));
    if (!marks.ok()) {
        error = marks.error();
        return false;
    }
    if (marks.rows() == 0) return true;
    // The connection string is masked because this message reaches whoever started the collector.
    error = "a migration into " + maskPassword(settings_.conninfo) + " did not finish: run \"wcrash collect migrate --from " +
            marks.text(0, 0) + " --to DATABASE\" again to finish it";
    return false;
}

// A budget lowered since the archives were stored.
bool PostgresStore::pruneLoweredBudget(PgConnection& connection, std::string& error) {
    // Zero means no budget; the total is then not counted again either.
    if (settings_.maxDiskBytes == 0) return true;
    std::vector<Victim> victims;
    {
        // The block ends the transaction, and with it the table lock, before any file is removed.
        PgTransaction transaction(connection);
        // Counted again (collectors without a budget do not keep the total), with uploads
        // that would change it waiting: the count then holds every commit before it.
        if (!connection.run("LOCK TABLE store_totals IN EXCLUSIVE MODE").ok()) {
            error = connection.error();
            return false;
        }
        // A statement of its own, after the lock: at PostgreSQL's default isolation level each
        // statement sees what was committed before it began, so this sum includes the uploads the
        // lock waited for. It adds up size plus fields, the same measure that migration and the
        // missing marks use.
        const PgResult total = connection.run(R"sql(
            UPDATE store_totals SET bytes = (
                SELECT coalesce(sum(size + length(fields)), 0) FROM reports WHERE pruned = 0 AND missing = 0)
            WHERE id = 1 RETURNING bytes)sql");
        if (!transaction.began() || !total.ok() || total.rows() != 1) {
            error = total.error();
            return false;
        }
        bool fits = true;
        // The total is raised to at least 0 before the cast, because a negative one would turn
        // into a huge unsigned number and look far over the budget.
        if (!pruneToBudget(connection, static_cast<uint64_t>(std::max<int64_t>(total.integer(0, 0), 0)), 0, victims,
                           fits, error)) {
            return false;
        }
        uint64_t freed = 0;
        // The total still includes the victims, so their bytes are taken off in the same
        // transaction: 1000 bytes with victims of 300 and 150 leaves 550.
        for (const Victim& victim : victims) freed += victim.bytes;
        const PgResult less = connection.run("UPDATE store_totals SET bytes = bytes - $1 WHERE id = 1",
                                             PgParams().integer(static_cast<int64_t>(freed)));
        std::string state;
        if (!less.ok() || !transaction.commit(error, state)) {
            if (error.empty()) error = less.error();
            return false;
        }
    }
    // Files go only after the commit. If the collector stops in between, cleanArchiveDirectory
    // finds files whose rows are marked pruned and removes them at the next start; the other order
    // could lose archives whose rows still count as stored.
    for (const Victim& victim : victims) removeArchiveFiles(victim.fileName);
    reconciled_.pruned = victims.size();
    return true;
}

// The pool reads settings_ and not the parameter, which has been moved from by then, so settings_
// must stay declared before pool_ in the class. A setting of 0 connections still gives one.
PostgresStore::PostgresStore(PostgresStoreSettings settings, int workFd, int lockFd, int archiveFd)
    : settings_(std::move(settings)),
      workFd_(workFd),
      lockFd_(lockFd),
      archiveFd_(archiveFd),
      pool_(settings_.conninfo, std::max<size_t>(settings_.connections, 1)) {}

// Counting stops before the descriptors close, so that it cannot go on using them. The archive
// descriptor is -1 without a shared directory.
PostgresStore::~PostgresStore() {
    stopCounting();
    ::close(workFd_);
    ::close(lockFd_);
    if (archiveFd_ >= 0) ::close(archiveFd_);
}

// Text for people, with the password masked. A bucket is named first if one is open, then the
// shared directory, and otherwise the database itself.
std::string PostgresStore::location() const {
    std::string text = maskPassword(settings_.conninfo);
    if (objects_) return text + " (archives in " + objects_->describe() + ")";
    text += archiveFd_ >= 0 ? " (archives in " + settings_.archiveDirectory + ")" : " (archives in the database)";
    return text;
}

// The schema steps run under a lock that every collector takes, so that collectors that
// start together make it once; a version row says which steps ran.
bool PostgresStore::createSchema(PgConnection& connection, std::string& error) {
    // Everything from the lock to the version row is one transaction. PostgreSQL rolls back table
    // changes too, so a step that fails leaves the schema as it was, and the next start tries
    // again from the same version.
    PgTransaction transaction(connection);
    if (!transaction.began()) {
        error = connection.error();
        return false;
    }
    // The lock is let go when the transaction ends, by commit or rollback. It comes before even
    // the IF NOT EXISTS statement, because two sessions that create the same table at once can
    // still collide.
    if (!connection.run("SELECT pg_advisory_xact_lock($1)", PgParams().integer(kSchemaLock)).ok() ||
        !connection.runScript("CREATE TABLE IF NOT EXISTS wcrash_schema(version BIGINT NOT NULL)", error)) {
        if (error.empty()) error = connection.error();
        return false;
    }
    // Read only under the lock: a collector that waited must see the version the one before it has
    // just written.
    const PgResult version = connection.run("SELECT max(version) FROM wcrash_schema");
    if (!version.ok()) {
        error = version.error();
        return false;
    }
    // On a new database max() gives one row holding NULL, so the test for a first run below relies
    // on integer() giving less than 1 for it.
    const int64_t current = version.integer(0, 0);
    // Refused before anything is changed, because this code does not know what a later schema
    // expects of its rows.
    if (current > kSchemaVersion) {
        error = "the database " + maskPassword(settings_.conninfo) + " was made by a newer collector (schema " +
                std::to_string(current) + ")";
        return false;
    }
    // Only a new database gets the full schema, together with the signature rule in force when its
    // groups are first made. An older one keeps the rule it has recorded.
    if (current < 1) {
        if (!connection.runScript(kSchema, error)) return false;
        const PgResult rule = connection.run(metaUpsertSql(Placeholders::postgres),
                                             PgParams().text("signature_rule").integer(kSignatureRule));
        if (!rule.ok()) {
            error = rule.error();
            return false;
        }
    }
    // Added since the first schema; each statement is a no-op once done.
    if (!connection.runScript(R"sql(
            ALTER TABLE groups ADD COLUMN IF NOT EXISTS state_changed BIGINT NOT NULL DEFAULT 0;
            CREATE TABLE IF NOT EXISTS group_merges(old_id BIGINT PRIMARY KEY, new_id BIGINT NOT NULL);
            ALTER TABLE reports ADD COLUMN IF NOT EXISTS suppressed BIGINT NOT NULL DEFAULT 0;
            -- Uploads taken and not counted in their group yet.
            CREATE TABLE IF NOT EXISTS uncounted(report_id BIGINT PRIMARY KEY);
            -- How many of the group's reports hold each value (filled below), and the order
            -- retention deletes reports in.
            ALTER TABLE group_fields ADD COLUMN IF NOT EXISTS count BIGINT NOT NULL DEFAULT 1;
            CREATE INDEX IF NOT EXISTS reports_by_received ON reports(received);
            -- Zip bytes do not shrink: compressing them again only cost the server's time.
            DO $$ BEGIN
                IF (SELECT attstorage FROM pg_attribute WHERE attrelid = 'archive_chunks'::regclass
                    AND attname = 'data') <> 'e' THEN
                    ALTER TABLE archive_chunks ALTER COLUMN data SET STORAGE EXTERNAL;
                END IF;
            END $$)sql",
                              error))
        return false;
    // This and the calls after it run at every start, whatever the version, so their statements
    // must be harmless to repeat.
    if (!createAlertIndex(connection, error)) return false;
    // Release health: tables of their own.
    if (!createSessionTables(connection, error)) return false;
    if (!createTeamSchema(connection, error)) return false;
    // Before the two rebuilds below, which fill summaries from the reports. A database at version
    // 1 gets only the first rebuild and one at version 2 only the second. A new one, still 0 in
    // this test, gets neither, as it has no reports to summarise.
    if (!createSummaryTables(connection, error)) return false;
    // The summaries of a database made before them, from its reports (group_fields again too:
    // its values are kept in lower case now, with the device entries).
    if (current >= 1 && current < 2 && !rebuildTriageTables(connection, error)) return false;
    // Counts per value, from the reports: a value then goes with the last report that held it.
    if (current >= 2 && current < 3 && !rebuildFieldValues(connection, error)) return false;
    // Written after all the steps, so that a recorded version means they are complete. Each
    // upgrade adds a row instead of changing one, which is why the version is read with max().
    if (current < kSchemaVersion) {
        const PgResult mark = connection.run("INSERT INTO wcrash_schema(version) VALUES($1)",
                                             PgParams().integer(kSchemaVersion));
        if (!mark.ok()) {
            error = mark.error();
            return false;
        }
    }
    std::string state;
    return transaction.commit(error, state);
}

// Serves the reports of one group within a span of time; reports_by_group orders them by id
// instead.
bool PostgresStore::createAlertIndex(PgConnection& connection, std::string& error) {
    return connection.runScript("CREATE INDEX IF NOT EXISTS reports_by_group_time ON reports(group_id, received)", error);
}

// New in a version, affected users, each group's values per field, device entry and version,
// each version's first report and users, and the team's owner and link of a group.
bool PostgresStore::createSummaryTables(PgConnection& connection, std::string& error) {
    // Each added column has a default, as the rows already there need a value for a NOT NULL
    // column. The keys do the counting rules' work: version_users holds a user once per version,
    // and group_values one row per group, field, value and version.
    return connection.runScript(R"sql(
        ALTER TABLE groups ADD COLUMN IF NOT EXISTS first_version TEXT NOT NULL DEFAULT '';
        ALTER TABLE groups ADD COLUMN IF NOT EXISTS users BIGINT NOT NULL DEFAULT 0;
        ALTER TABLE groups ADD COLUMN IF NOT EXISTS summary_rows BIGINT NOT NULL DEFAULT 0;
        ALTER TABLE groups ADD COLUMN IF NOT EXISTS owner TEXT NOT NULL DEFAULT '';
        ALTER TABLE groups ADD COLUMN IF NOT EXISTS issue_link TEXT NOT NULL DEFAULT '';
        ALTER TABLE group_versions ADD COLUMN IF NOT EXISTS users BIGINT NOT NULL DEFAULT 0;
        CREATE TABLE IF NOT EXISTS group_values(
            group_id BIGINT NOT NULL,
            name TEXT NOT NULL,
            value TEXT NOT NULL,
            version TEXT NOT NULL,
            count BIGINT NOT NULL,
            PRIMARY KEY(group_id, name, value, version));
        CREATE INDEX IF NOT EXISTS group_values_by_value ON group_values(name, value, group_id);
        CREATE TABLE IF NOT EXISTS group_value_keys(
            group_id BIGINT NOT NULL,
            name TEXT NOT NULL,
            rows BIGINT NOT NULL,
            PRIMARY KEY(group_id, name));
        CREATE TABLE IF NOT EXISTS version_summary(
            version TEXT PRIMARY KEY,
            first_seen BIGINT NOT NULL,
            users BIGINT NOT NULL);
        CREATE TABLE IF NOT EXISTS version_users(
            version TEXT NOT NULL,
            user_value TEXT NOT NULL,
            PRIMARY KEY(version, user_value));
        CREATE INDEX IF NOT EXISTS groups_by_first_seen ON groups(first_seen DESC, id);
        CREATE INDEX IF NOT EXISTS groups_by_first_version ON groups(first_version))sql",
                                error);
}

// Uploads that were being received when this collector last stopped were never answered.
bool PostgresStore::cleanWorkDirectory(std::string& error) {
    // The working directory belongs to this collector alone, so files left here are removed
    // whatever their age, unlike those in the shared directory.
    FileDescriptor incomingFd(::openat(workFd_, kIncomingFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const DirectoryStream stream = openDirectoryStream(incomingFd);
    DIR* incoming = stream.get();
    if (!incoming) {
        error = errnoText("cannot list " + settings_.workDirectory + "/" + kIncomingFolder);
        return false;
    }
    while (dirent* entry = ::readdir(incoming)) {
        const std::string name = entry->d_name;
        struct stat info{};
        // Only regular files with the upload prefix go; links are looked at themselves and not
        // followed. A file that cannot be removed is left uncounted and does not stop the start.
        if (name.rfind("upload-", 0) == 0 && ::fstatat(::dirfd(incoming), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode) && ::unlinkat(::dirfd(incoming), name.c_str(), 0) == 0) {
            ++reconciled_.incomingRemoved;
        }
    }
    return true;
}

// In the shared directory: staged files and files without a row that are old enough to be
// left by a collector that stopped, and the files of rows marked pruned, go; rows whose
// file is gone are marked missing.
bool PostgresStore::cleanArchiveDirectory(PgConnection& connection, std::string& error) {
    if (archiveFd_ < 0) return true;
    const int64_t now = nowSeconds();
    // The limit itself is still too young: a file of 3600 seconds stays, one of 3601 goes. A time
    // in the future gives a negative age and stays as well.
    auto oldEnough = [now](const struct stat& info) { return now - static_cast<int64_t>(info.st_mtime) > kOrphanSeconds; };
    {
        FileDescriptor stagingFd(::openat(archiveFd_, kStagingFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const DirectoryStream stream = openDirectoryStream(stagingFd);
        // A staging folder that cannot be listed is passed over, as only leftovers would remain.
        // The archive listing below has to succeed, because an empty one would mark every stored
        // report missing.
        if (DIR* staging = stream.get()) {
            while (dirent* entry = ::readdir(staging)) {
                const std::string name = entry->d_name;
                struct stat info{};
                // Another collector may be writing here now, so age decides. The dot test passes
                // over the folder's own two entries.
                if (name[0] != '.' && ::fstatat(::dirfd(staging), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(info.st_mode) && oldEnough(info) && ::unlinkat(::dirfd(staging), name.c_str(), 0) == 0) {
                    ++reconciled_.incomingRemoved;
                }
            }
        }
    }
    // The names of files that have a row not marked pruned; the second half of the method compares
    // the rows with it.
    std::set<std::string> present;
    {
        // A duplicate, so that closing the stream leaves archiveFd_ open. The two share one read
        // position, which is why the listing is rewound before it is read.
        FileDescriptor listFd(::dup(archiveFd_));
        const DirectoryStream stream = openDirectoryStream(listFd);
        DIR* listing = stream.get();
        if (!listing) {
            error = errnoText("cannot list " + settings_.archiveDirectory);
            return false;
        }
        ::rewinddir(listing);
        while (dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            // The 7 must match the length of kFieldsSuffix. Fields files have no row under their
            // own name, so without this test they would be taken for orphans and removed.
            const bool fieldsFile = name.size() > 7 && name.compare(name.size() - 7, 7, kFieldsSuffix) == 0;
            struct stat info{};
            if (name.empty() || name[0] == '.' || fieldsFile ||
                ::fstatat(archiveFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            const PgResult row = connection.run("SELECT pruned FROM reports WHERE file_name = $1", PgParams().text(name));
            if (!row.ok()) {
                error = row.error();
                return false;
            }
            if (row.rows() == 0) {
                // A young file without a row may be an upload whose transaction has not committed
                // yet, so it is left alone.
                if (oldEnough(info)) {
                    removeArchiveFiles(name);
                    ++reconciled_.duplicatesRemoved;
                }
            } else if (row.integer(0, 0) != 0) {
                // A collector stopped between marking the archive pruned and removing it.
                removeArchiveFiles(name);
            } else {
                present.insert(name);
            }
        }
    }
    // Pruned rows are left out: their file is meant to be gone, and marking them missing would
    // take them off the totals a second time.
    const PgResult rows = connection.run("SELECT id, file_name, missing FROM reports WHERE pruned = 0");
    if (!rows.ok()) {
        error = rows.error();
        return false;
    }
    for (int i = 0; i < rows.rows(); ++i) {
        const bool gone = present.count(rows.text(i, 1)) == 0;
        // Counts the rows without a file at this start, those marked by an earlier one included.
        if (gone) ++reconciled_.missing;
        // The mark already agrees with the disk. Only two cases go on: a file that vanished, and
        // one that came back after its row was marked missing.
        if (gone == (rows.integer(i, 2) != 0)) continue;
        // Row, group and total change in one statement. If another collector made the change
        // first, the test on missing matches nothing, so r is empty, no group is touched and
        // coalesce makes the byte change 0. A report of 900 bytes with 100 bytes of fields that
        // vanishes takes 1 off its group's stored count and 1000 off the total; if the file
        // returns, the same amounts are added back.
        const PgResult mark = connection.run(
            gone ? R"sql(WITH r AS (UPDATE reports SET missing = 1 WHERE id = $1 AND missing = 0 RETURNING group_id, size + length(fields) AS bytes),
                         g AS (UPDATE groups SET stored = stored - 1 WHERE id = (SELECT group_id FROM r))
                    UPDATE store_totals SET bytes = bytes - coalesce((SELECT bytes FROM r), 0) WHERE id = 1)sql"
                 : R"sql(WITH r AS (UPDATE reports SET missing = 0 WHERE id = $1 AND missing = 1 RETURNING group_id, size + length(fields) AS bytes),
                         g AS (UPDATE groups SET stored = stored + 1 WHERE id = (SELECT group_id FROM r))
                    UPDATE store_totals SET bytes = bytes + coalesce((SELECT bytes FROM r), 0) WHERE id = 1)sql",
            PgParams().integer(rows.integer(i, 0)));
        if (!mark.ok()) {
            error = mark.error();
            return false;
        }
    }
    return true;
}


}  // namespace wcrash::collector
