// The store's tables, and the columns a database made by an earlier collector gains.
#include "store/sqlite/sqlite_store.h"

#include "store/sqlite/database.h"
#include "store/store_sql.h"

#include <set>

namespace wcrash::collector {

namespace {

// Columns added since the first collector, with what an existing row gets.
struct AddedColumn {
    const char* table;
    const char* name;
    const char* definition;
    const char* fill;  // run once, right after the column is added; may be null
};

const AddedColumn kAddedColumns[] = {
    {"reports", "pruned", "pruned INTEGER NOT NULL DEFAULT 0", nullptr},
    {"reports", "damaged", "damaged INTEGER NOT NULL DEFAULT 0", "UPDATE reports SET damaged = archive_status = 'damaged archive'"},
    {"reports", "damage", "damage TEXT NOT NULL DEFAULT ''", nullptr},
    {"reports", "crash", "crash BLOB NOT NULL DEFAULT ''", nullptr},
    {"reports", "first_of_version", "first_of_version INTEGER NOT NULL DEFAULT 0", R"sql(
        UPDATE reports SET first_of_version = id = (
            SELECT min(id) FROM reports AS earlier
            WHERE earlier.group_id = reports.group_id AND earlier.version = reports.version))sql"},
    // The triage view's: the raw error line of each report, and each group's state, latest
    // report and example line (filled by fillTriageTables).
    {"reports", "example", "example TEXT NOT NULL DEFAULT ''", nullptr},
    {"groups", "state", "state TEXT NOT NULL DEFAULT 'open'", nullptr},
    {"groups", "resolved_in", "resolved_in TEXT DEFAULT NULL", nullptr},
    {"groups", "example", "example TEXT NOT NULL DEFAULT ''", nullptr},
    {"groups", "latest_report", "latest_report INTEGER NOT NULL DEFAULT 0", nullptr},
    // When the state was last set by hand: through a regrouping the newest one wins.
    {"groups", "state_changed", "state_changed INTEGER NOT NULL DEFAULT 0", nullptr},
    // Reports of its crash that the library held back before it: the row counts as 1 + these.
    // Rows stored before were counted as one each and stay so.
    {"reports", "suppressed", "suppressed INTEGER NOT NULL DEFAULT 0", nullptr},
    // New in a version, affected users, the summary's bound, and the team's owner and link
    // (filled by fillSummaryTables).
    {"groups", "first_version", "first_version TEXT NOT NULL DEFAULT ''", nullptr},
    {"groups", "users", "users INTEGER NOT NULL DEFAULT 0", nullptr},
    {"groups", "summary_rows", "summary_rows INTEGER NOT NULL DEFAULT 0", nullptr},
    {"groups", "owner", "owner TEXT NOT NULL DEFAULT ''", nullptr},
    {"groups", "issue_link", "issue_link TEXT NOT NULL DEFAULT ''", nullptr},
    {"group_versions", "users", "users INTEGER NOT NULL DEFAULT 0", nullptr},
};

// Raised when a triage table is added, so that it is filled from the rows once.
constexpr int64_t kTriageTables = 1;
// Raised when the summaries (values per group, users, first versions) change how they are
// made, so that they are made again from the reports once.
constexpr int64_t kSummaryTables = 1;

}  // namespace

bool SqliteStore::createSchema(std::string& error) {
    sqlite3_busy_timeout(db_, 5000);
    // The group list reads the groups table and its indexes on every request: room for them
    // in the connection's cache (SQLite's default is 2 MiB), used only as the store grows.
    if (!execute(db_, "PRAGMA cache_size = -65536", error)) return false;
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

    std::set<std::pair<std::string, std::string>> columns;
    for (const char* table : {"reports", "groups", "group_versions"}) {
        Statement info(db_, (std::string("PRAGMA table_info(") + table + ")").c_str());
        while (info.step() == SQLITE_ROW) columns.emplace(table, info.text(1));
    }
    for (const AddedColumn& column : kAddedColumns) {
        if (columns.count({column.table, column.name})) continue;
        const std::string add = std::string("ALTER TABLE ") + column.table + " ADD COLUMN " + column.definition;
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
    // The triage view's tables: reports per group and day (and in all, per day), the distinct
    // form-field values of each group's reports for an exact search, each group's search text
    // (rowid: the group) under a trigram index that answers LIKE '%text%' without a scan, and
    // the indexes that let the group list sort, filter and count without reading reports.
    if (!execute(db_, R"sql(
        CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS group_merges(old_id INTEGER PRIMARY KEY, new_id INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS group_days(
            group_id INTEGER NOT NULL,
            day INTEGER NOT NULL,
            count INTEGER NOT NULL,
            PRIMARY KEY(group_id, day));
        CREATE TABLE IF NOT EXISTS report_days(
            day INTEGER PRIMARY KEY,
            count INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS group_fields(
            value TEXT NOT NULL,
            group_id INTEGER NOT NULL,
            count INTEGER NOT NULL DEFAULT 1,
            PRIMARY KEY(value, group_id));
        CREATE VIRTUAL TABLE IF NOT EXISTS group_search USING fts5(text, tokenize = 'trigram');
        CREATE INDEX IF NOT EXISTS groups_by_last_seen ON groups(last_seen DESC, id);
        CREATE INDEX IF NOT EXISTS groups_by_error_type ON groups(error_type, count);
        CREATE INDEX IF NOT EXISTS group_versions_by_version ON group_versions(version, group_id, count);
    )sql",
                 error)) {
        return false;
    }
    // How many of the group's reports hold each value, so that a value goes with the last of
    // them (moved or deleted); an earlier collector's rows are counted again from the reports.
    {
        bool counted = false;
        Statement info(db_, "PRAGMA table_info(group_fields)");
        while (info.step() == SQLITE_ROW) counted = counted || info.text(1) == "count";
        info.reset();
        if (!counted && (!execute(db_, "ALTER TABLE group_fields ADD COLUMN count INTEGER NOT NULL DEFAULT 1", error) ||
                         !rebuildFieldValues(error)))
            return false;
    }
    if (!createAlertIndex(error)) return false;
    // Retention walks the reports oldest first by their received time.
    if (!execute(db_, "CREATE INDEX IF NOT EXISTS reports_by_received ON reports(received)", error)) return false;
    // Release health: tables of their own, made in a database of an earlier collector too.
    if (metaValue("session_tables") < 1 && (!createSessionTables(error) || !setMetaValue("session_tables", 1, error))) {
        return false;
    }
    if (!createNotesTable(error)) return false;
    if (!createSummaryTables(error)) return false;
    const bool triageDue = metaValue("triage_tables") < kTriageTables;
    if (triageDue && (!fillTriageTables(error) || !setMetaValue("triage_tables", kTriageTables, error))) return false;
    // The triage tables' filling makes the summaries too.
    if (!triageDue && metaValue("summary_tables") < kSummaryTables && !rebuildTriageTables(error)) return false;
    if (!setMetaValue("summary_tables", kSummaryTables, error)) return false;
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

bool SqliteStore::createAlertIndex(std::string& error) {
    return execute(db_, "CREATE INDEX IF NOT EXISTS reports_by_group_time ON reports(group_id, received)", error);
}

// The team's notes on each group, oldest first by id; they move with the group's reports.
bool SqliteStore::createNotesTable(std::string& error) {
    return execute(db_, R"sql(
        CREATE TABLE IF NOT EXISTS group_notes(
            id INTEGER PRIMARY KEY,
            group_id INTEGER NOT NULL,
            author TEXT NOT NULL,
            time INTEGER NOT NULL,
            text TEXT NOT NULL);
        CREATE INDEX IF NOT EXISTS group_notes_by_group ON group_notes(group_id, id);)sql",
                   error);
}

// Each group's values per field, device entry and version, and each version's first report
// and users.
bool SqliteStore::createSummaryTables(std::string& error) {
    return execute(db_, R"sql(
        CREATE TABLE IF NOT EXISTS group_values(
            group_id INTEGER NOT NULL,
            name TEXT NOT NULL,
            value TEXT NOT NULL,
            version TEXT NOT NULL,
            count INTEGER NOT NULL,
            PRIMARY KEY(group_id, name, value, version)) WITHOUT ROWID;
        CREATE INDEX IF NOT EXISTS group_values_by_value ON group_values(name, value, group_id);
        CREATE TABLE IF NOT EXISTS group_value_keys(
            group_id INTEGER NOT NULL,
            name TEXT NOT NULL,
            rows INTEGER NOT NULL,
            PRIMARY KEY(group_id, name)) WITHOUT ROWID;
        CREATE TABLE IF NOT EXISTS version_summary(
            version TEXT PRIMARY KEY,
            first_seen INTEGER NOT NULL,
            users INTEGER NOT NULL);
        CREATE TABLE IF NOT EXISTS version_users(
            version TEXT NOT NULL,
            user_value TEXT NOT NULL,
            PRIMARY KEY(version, user_value)) WITHOUT ROWID;
        CREATE INDEX IF NOT EXISTS groups_by_first_seen ON groups(first_seen DESC, id);
        CREATE INDEX IF NOT EXISTS groups_by_first_version ON groups(first_version);
    )sql",
                   error);
}

int64_t SqliteStore::metaValue(const char* key) {
    Statement row(db_, "SELECT value FROM meta WHERE key = ?1");
    return row.bind(1, std::string(key)).step() == SQLITE_ROW ? row.integer(0) : 0;
}

bool SqliteStore::setMetaValue(const std::string& key, int64_t value, std::string& error) {
    Statement mark(db_, metaUpsertSql(Placeholders::sqlite));
    if (!mark.bind(1, key).bind(2, value).run()) {
        error = "database: " + mark.error();
        return false;
    }
    return true;
}

}  // namespace wcrash::collector
