// The store's tables, and the columns a database made by an earlier collector gains.
#include "sqlite_store.h"

#include "database.h"

#include <set>

namespace wcrash::collector {

namespace {

// Columns added since the first collector, with what an existing row gets.
struct AddedColumn {
    const char* name;
    const char* definition;
    const char* fill;  // run once, right after the column is added; may be null
};

const AddedColumn kAddedColumns[] = {
    {"pruned", "pruned INTEGER NOT NULL DEFAULT 0", nullptr},
    {"damaged", "damaged INTEGER NOT NULL DEFAULT 0", "UPDATE reports SET damaged = archive_status = 'damaged archive'"},
    {"damage", "damage TEXT NOT NULL DEFAULT ''", nullptr},
    {"crash", "crash BLOB NOT NULL DEFAULT ''", nullptr},
    {"first_of_version", "first_of_version INTEGER NOT NULL DEFAULT 0", R"sql(
        UPDATE reports SET first_of_version = id = (
            SELECT min(id) FROM reports AS earlier
            WHERE earlier.group_id = reports.group_id AND earlier.version = reports.version))sql"},
};

}  // namespace

bool SqliteStore::createSchema(std::string& error) {
    sqlite3_busy_timeout(db_, 5000);
    // WAL with NORMAL sync may lose the last commits on power loss, never the files:
    // the next start indexes any file that has no row.
    if (!execute(db_, durable_ ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"
                               : "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA foreign_keys=ON;",
                 error)) {
        return false;
    }
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = databaseError(db_);
        return false;
    }
    if (!execute(db_, R"sql(
        CREATE TABLE IF NOT EXISTS groups(
            id INTEGER PRIMARY KEY,
            signature TEXT NOT NULL UNIQUE,
            error_type TEXT NOT NULL,
            title TEXT NOT NULL,
            count INTEGER NOT NULL,
            stored INTEGER NOT NULL,
            first_seen INTEGER NOT NULL,
            last_seen INTEGER NOT NULL);
        CREATE INDEX IF NOT EXISTS groups_by_count ON groups(count DESC, id);
        CREATE TABLE IF NOT EXISTS group_versions(
            group_id INTEGER NOT NULL REFERENCES groups(id),
            version TEXT NOT NULL,
            count INTEGER NOT NULL,
            PRIMARY KEY(group_id, version)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS reports(
            id INTEGER PRIMARY KEY,
            group_id INTEGER NOT NULL REFERENCES groups(id),
            received INTEGER NOT NULL,
            remote_address TEXT NOT NULL,
            file_name TEXT NOT NULL UNIQUE,
            uploaded_name TEXT NOT NULL,
            size INTEGER NOT NULL,
            md5 TEXT NOT NULL,
            archive_status TEXT NOT NULL,
            error_type TEXT NOT NULL,
            version TEXT NOT NULL,
            fields BLOB NOT NULL,
            device BLOB NOT NULL,
            entries BLOB NOT NULL,
            script_head BLOB NOT NULL,
            missing INTEGER NOT NULL DEFAULT 0);
        CREATE INDEX IF NOT EXISTS reports_by_group ON reports(group_id, id);
    )sql",
                 error)) {
        return false;
    }

    std::set<std::string> columns;
    {
        Statement info(db_, "PRAGMA table_info(reports)");
        while (info.step() == SQLITE_ROW) columns.insert(info.text(1));
    }
    for (const AddedColumn& column : kAddedColumns) {
        if (columns.count(column.name)) continue;
        const std::string add = std::string("ALTER TABLE reports ADD COLUMN ") + column.definition;
        if (!execute(db_, add.c_str(), error) || (column.fill && !execute(db_, column.fill, error))) return false;
    }

    // A retry is found by its archive's MD5 and size; pruning walks the stored archives
    // oldest first, by group for the cap and overall for the disk budget.
    if (!execute(db_, R"sql(
        CREATE INDEX IF NOT EXISTS reports_by_upload ON reports(md5, size);
        CREATE INDEX IF NOT EXISTS reports_by_version ON reports(group_id, version);
        CREATE INDEX IF NOT EXISTS reports_stored_by_group ON reports(group_id, first_of_version, id)
            WHERE pruned = 0 AND missing = 0;
        CREATE INDEX IF NOT EXISTS reports_stored ON reports(first_of_version, id) WHERE pruned = 0 AND missing = 0;
    )sql",
                 error)) {
        return false;
    }
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

}  // namespace wcrash::collector
