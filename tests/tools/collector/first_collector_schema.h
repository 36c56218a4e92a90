// The tables of the first collector's database, which a later collector must open and fill.
#ifndef WCRASH_TEST_FIRST_COLLECTOR_SCHEMA_H
#define WCRASH_TEST_FIRST_COLLECTOR_SCHEMA_H

// Creates groups, their counts per version and their reports in an SQLite database that has none
// of these tables yet: without IF NOT EXISTS, a second run fails. A group is unique by signature
// and a report by file name, and the other two tables point at groups by id. Columns the queue
// tests read, such as pruned, latest_report and first_of_version, must stay out of this text.
constexpr const char* kFirstCollectorSchema = R"sql(
        CREATE TABLE groups(id INTEGER PRIMARY KEY, signature TEXT NOT NULL UNIQUE, error_type TEXT NOT NULL,
            title TEXT NOT NULL, count INTEGER NOT NULL, stored INTEGER NOT NULL, first_seen INTEGER NOT NULL,
            last_seen INTEGER NOT NULL);
        CREATE INDEX groups_by_count ON groups(count DESC, id);
        CREATE TABLE group_versions(group_id INTEGER NOT NULL REFERENCES groups(id), version TEXT NOT NULL,
            count INTEGER NOT NULL, PRIMARY KEY(group_id, version)) WITHOUT ROWID;
        CREATE TABLE reports(id INTEGER PRIMARY KEY, group_id INTEGER NOT NULL REFERENCES groups(id),
            received INTEGER NOT NULL, remote_address TEXT NOT NULL, file_name TEXT NOT NULL UNIQUE,
            uploaded_name TEXT NOT NULL, size INTEGER NOT NULL, md5 TEXT NOT NULL, archive_status TEXT NOT NULL,
            error_type TEXT NOT NULL, version TEXT NOT NULL, fields BLOB NOT NULL, device BLOB NOT NULL,
            entries BLOB NOT NULL, script_head BLOB NOT NULL, missing INTEGER NOT NULL DEFAULT 0);
        CREATE INDEX reports_by_group ON reports(group_id, id);
)sql";

#endif
