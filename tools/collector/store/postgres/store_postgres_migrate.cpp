// Moving the reports of an embedded store into the shared one, a page of reports a transaction.
#include "store/postgres/postgres_store.h"

#include "report/file_name_rule.h"
#include "store/posix_files.h"
#include "store/store_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unordered_map>
#include <utility>

namespace wcrash::collector {

namespace {

// Copies pages of reports from an embedded store into the PostgreSQL one, each page in one
// transaction, so that its rows arrive together or not at all. A page is copied into a temporary
// table; SQL over the whole page then drops what moved before or is a duplicate, adds the rest to
// the group, version and byte totals, and inserts the reports. Archives go either into the shared
// directory, staged first and then linked into place, or into the database in chunks of this size.
// The source id kept in migrated_from lets a repeated run pass over what it already moved.
constexpr size_t kChunkBytes = size_t{1} << 20;

// The page's rows, as COPY fills it; kept for the session, emptied at each commit.
constexpr const char* kMigratingTable = R"sql(
    CREATE TEMP TABLE IF NOT EXISTS migrating(
        source_id BIGINT NOT NULL, signature TEXT NOT NULL, group_error_type TEXT NOT NULL, title TEXT NOT NULL,
        group_state TEXT NOT NULL, group_resolved_in TEXT NOT NULL, received BIGINT NOT NULL,
        remote_address TEXT NOT NULL, file_name TEXT NOT NULL, uploaded_name TEXT NOT NULL, size BIGINT NOT NULL,
        md5 TEXT NOT NULL, archive_status TEXT NOT NULL, error_type TEXT NOT NULL, version TEXT NOT NULL,
        fields BYTEA NOT NULL, device BYTEA NOT NULL, entries BYTEA NOT NULL, script_head BYTEA NOT NULL,
        missing INTEGER NOT NULL, pruned INTEGER NOT NULL, damaged INTEGER NOT NULL, damage TEXT NOT NULL,
        first_of_version INTEGER NOT NULL, crash BYTEA NOT NULL, example TEXT NOT NULL, suppressed BIGINT NOT NULL,
        kept INTEGER NOT NULL) ON COMMIT DELETE ROWS)sql";

// The name the report is kept under in the database: its content's, from the name it was
// uploaded under (an older store's numbered name otherwise).
std::string migratedName(const MigratedReport& report) {
    // Called once for the row and again for the file in the shared directory, so it must depend on
    // the report alone: a different answer the second time would leave the row naming a file that
    // is not there.
    const auto stored = storedFileName(report.uploadedName);
    return contentFileName(stored ? *stored : report.fileName, report.md5, report.size);
}

}  // namespace

// Moves one page. The outcomes line up with the reports by index and mean something only when this
// returns true, because they are filled in before the commit.
bool PostgresStore::migratePage(const std::vector<MigratedReport>& reports, std::vector<MigrateOutcome>& outcomes,
                                std::string& error) {
    // Each report counts as moved until the DELETE below returns its source id.
    outcomes.assign(reports.size(), MigrateOutcome::moved);
    if (reports.empty()) return true;
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    // Runs before the transaction, so the table outlasts a page that fails. A rollback takes the
    // copied rows back and a commit empties the table, so each page starts with no rows of the
    // last.
    if (!connection.runScript(kMigratingTable, error)) return false;

    // A shared directory gets each file staged first, as an upload's, and checked once copied.
    std::vector<std::string> staged(reports.size());
    // Removes the staged files on every way out, success included. It refers to the vector instead
    // of copying it, so names added later are covered, and it is declared after the vector so that
    // it is destroyed first. Empty names belong to reports without an archive.
    struct StagedRemover {
        int fd;
        const std::vector<std::string>& names;
        ~StagedRemover() {
            for (const std::string& name : names) {
                if (fd >= 0 && !name.empty()) ::unlinkat(fd, name.c_str(), 0);
            }
        }
    } remover{archiveFd_, staged};
    if (archiveFd_ >= 0) {
        // All the file copying is done before the transaction begins, so that slow disk work holds
        // no database locks.
        for (size_t n = 0; n < reports.size(); ++n) {
            const MigratedReport& report = reports[n];
            if (!report.withArchive) continue;
            // The process id and source id keep the names apart: process 4120 with report 17 gives
            // .staging/migrate-4120-17. The name is set before the file is opened, so a copy that
            // fails half way is removed too.
            staged[n] = std::string(".staging/migrate-") + std::to_string(::getpid()) + "-" + std::to_string(report.sourceId);
            FileDescriptor out(::openat(archiveFd_, staged[n].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
            // A short write counts as a failure. In durable mode the bytes must reach the disk
            // before any row can refer to them.
            const bool good = out.get() >= 0 &&
                              ::write(out.get(), report.archive.data(), report.archive.size()) ==
                                  static_cast<ssize_t>(report.archive.size()) &&
                              (!settings_.durable || ::fsync(out.get()) == 0);
            if (!good) {
                error = errnoText("cannot copy " + report.fileName + " into " + settings_.archiveDirectory);
                return false;
            }
            // Digests the file as read back, not the bytes in memory, so a damaged source and a
            // bad copy both stop the page here, before the database is touched.
            if (md5OfRelative(archiveFd_, staged[n]) != report.md5) {
                error = "the archive " + report.fileName + " does not match its MD5 once copied";
                return false;
            }
        }
    }

    PgTransaction transaction(connection);
    if (!transaction.began()) {
        error = connection.error();
        return false;
    }
    {
        // The block ends the COPY before the next statement, since a connection in copy mode takes
        // no other query.
        PgCopy copy(connection, "COPY migrating FROM STDIN (FORMAT binary)");
        for (const MigratedReport& report : reports) {
            // Without its archive (pruned, missing, or not matching its MD5) the row still moves.
            const bool missing = !report.withArchive && (report.missing || !report.pruned);
            // The COPY names no columns, so these 28 values must follow the order of
            // kMigratingTable. The binary format converts nothing either: BIGINT columns need
            // integer() and INTEGER columns need integer4(). A new column has to be added in the
            // table, in this count and at the same place in the chain.
            copy.row(28).integer(report.sourceId).text(report.signature).text(report.groupErrorType).text(report.title);
            copy.text(report.groupState).text(report.groupResolvedIn).integer(report.receivedMs);
            copy.text(report.remoteAddress).text(migratedName(report)).text(report.uploadedName);
            copy.integer(static_cast<int64_t>(report.size)).text(report.md5).text(report.archiveStatus);
            copy.text(report.errorType).text(report.version);
            copy.bytes(report.fields).bytes(report.device).bytes(report.entries).bytes(report.scriptHead);
            // With no archive, a report that is not pruned is written as missing even if the
            // source did not say so, while a pruned one is missing only if the source marked it.
            // With an archive the column is 0.
            copy.integer4(missing ? 1 : 0).integer4(report.pruned ? 1 : 0).integer4(report.damaged ? 1 : 0);
            copy.text(report.damage).integer4(report.firstOfVersion ? 1 : 0).bytes(report.crash).text(report.example);
            // The last column, kept, is 1 only for reports that bring their archive; the stored
            // counts and the byte total are taken from it.
            copy.integer(report.suppressed).integer4(report.withArchive ? 1 : 0);
        }
        if (!copy.finish(error)) return false;
    }
    // Rows come back from SQL in no promised order, so results are matched to the page by source
    // id. The ids within a page must differ, or the later report would take the earlier one's
    // place.
    std::unordered_map<int64_t, size_t> bySource;
    for (size_t n = 0; n < reports.size(); ++n) bySource[reports[n].sourceId] = n;

    // What moved before, and archives the database holds already (or that an earlier report
    // of the page holds), are left out before anything is counted. (The archives' index holds
    // non-empty digests only: the lookup says so, or it reads every report.)
    const PgResult left = connection.run(R"sql(
        DELETE FROM migrating m
        WHERE EXISTS(SELECT 1 FROM reports r WHERE r.migrated_from = m.source_id)
           OR (m.md5 <> '' AND (EXISTS(SELECT 1 FROM reports r WHERE r.md5 = m.md5 AND r.size = m.size AND r.md5 <> '')
                                OR EXISTS(SELECT 1 FROM migrating e WHERE e.md5 = m.md5 AND e.size = m.size
                                          AND e.source_id < m.source_id)))
        RETURNING m.source_id, EXISTS(SELECT 1 FROM reports r WHERE r.migrated_from = m.source_id))sql");
    if (!left.ok()) {
        error = left.error();
        return false;
    }
    // Each row here is a report left out of the page. One that was moved before is reported as
    // such even if its archive is a duplicate as well. Of three equal archives with source ids 5,
    // 9 and 12, none in the database yet, 5 stays and 9 and 12 are returned as duplicates.
    for (int row = 0; row < left.rows(); ++row) {
        const auto at = bySource.find(left.integer(row, 0));
        if (at != bySource.end()) {
            outcomes[at->second] = left.text(row, 1) == "t" ? MigrateOutcome::movedBefore : MigrateOutcome::duplicate;
        }
    }
    // The number of rows still in the temporary table; the insert below must return exactly as
    // many.
    const size_t moving = reports.size() - static_cast<size_t>(left.rows());
    if (moving == 0) {
        std::string state;
        return transaction.commit(error, state);
    }

    // The order matters: groups come first, because the version counts and later the reports find
    // their group id by signature. Two rows of one signature with 0 and 4 suppressed, of which
    // only the first has its archive, add 1 + 5 = 6 to count and 1 to stored. A group that exists
    // already keeps its title, state and resolved_in, as the conflict clause sets only counts and
    // times.
    const char* const counts[] = {
        R"sql(
        INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen, state, resolved_in)
        SELECT signature, min(group_error_type), min(title), sum(1 + suppressed)::bigint, sum(kept)::bigint,
               min(received), max(received), min(group_state), nullif(min(group_resolved_in), '')
        FROM migrating GROUP BY signature
        ON CONFLICT(signature) DO UPDATE SET count = groups.count + excluded.count,
            stored = groups.stored + excluded.stored, first_seen = least(groups.first_seen, excluded.first_seen),
            last_seen = greatest(groups.last_seen, excluded.last_seen))sql",
        R"sql(
        INSERT INTO group_versions(group_id, version, count)
        SELECT g.id, m.version, sum(1 + m.suppressed)::bigint FROM migrating m JOIN groups g ON g.signature = m.signature
        WHERE m.version <> '' GROUP BY g.id, m.version
        ON CONFLICT(group_id, version) DO UPDATE SET count = group_versions.count + excluded.count)sql",
        R"sql(
        UPDATE store_totals SET bytes = bytes + (SELECT coalesce(sum(size + length(fields)), 0) FROM migrating
                                                 WHERE kept = 1) WHERE id = 1)sql",
    };
    for (const char* sql : counts) {
        const PgResult done = connection.run(sql);
        if (!done.ok()) {
            error = done.error();
            return false;
        }
    }
    // DO NOTHING turns a conflict into a row that is not returned. An error would abort the
    // transaction, and the query below that finds the conflicting name could then not run.
    const PgResult inserted = connection.run(R"sql(
        INSERT INTO reports(group_id, received, remote_address, file_name, uploaded_name, size, md5,
                            archive_status, error_type, version, fields, device, entries, script_head,
                            missing, pruned, damaged, damage, first_of_version, crash, migrated_from, example,
                            suppressed)
        SELECT g.id, m.received, m.remote_address, m.file_name, m.uploaded_name, m.size, m.md5, m.archive_status,
               m.error_type, m.version, m.fields, m.device, m.entries, m.script_head, m.missing, m.pruned,
               m.damaged, m.damage, m.first_of_version, m.crash, m.source_id, m.example, m.suppressed
        FROM migrating m JOIN groups g ON g.signature = m.signature ORDER BY m.source_id
        ON CONFLICT DO NOTHING RETURNING id, migrated_from)sql");
    if (!inserted.ok()) {
        error = inserted.error();
        return false;
    }
    // One row short refuses the whole page, since the totals above already include it: with 50
    // moving and 49 inserted, nothing is committed. IS DISTINCT FROM also matches a holder whose
    // migrated_from is NULL, one that came as an ordinary upload.
    if (static_cast<size_t>(inserted.rows()) != moving) {
        // Only a name that an older collector gave by its upload's name can be another archive's.
        const PgResult taken = connection.run(
            "SELECT m.file_name FROM migrating m JOIN reports r ON r.file_name = m.file_name "
            "WHERE r.migrated_from IS DISTINCT FROM m.source_id LIMIT 1");
        error = "the name " + (taken.ok() && taken.rows() > 0 ? taken.text(0, 0) : std::string("of a report")) +
                " is held by another report in the database";
        return false;
    }
    // Reports without an archive have their row by now and need nothing more.
    std::vector<std::pair<size_t, int64_t>> kept;  // page index, report id
    for (int row = 0; row < inserted.rows(); ++row) {
        const auto at = bySource.find(inserted.integer(row, 1));
        if (at != bySource.end() && reports[at->second].withArchive) kept.emplace_back(at->second, inserted.integer(row, 0));
    }

    std::vector<std::string> placed;
    // Takes back the files put into the shared directory unless keep is set, so that a page that
    // fails leaves no archive without a row. Like the staged remover it refers to the list, which
    // fills up later.
    struct PlacedRemover {
        PostgresStore& store;
        std::vector<std::string>& names;
        bool keep = false;
        ~PlacedRemover() {
            if (!keep) {
                for (const std::string& name : names) store.removeArchiveFiles(name);
            }
        }
    } placedRemover{*this, placed};
    if (archiveFd_ < 0 && !kept.empty()) {
        {
            PgCopy copy(connection, "COPY archive_chunks(report_id, seq, data) FROM STDIN (FORMAT binary)");
            for (const auto& [index, reportId] : kept) {
                const std::string& archive = reports[index].archive;
                // An empty archive is one empty chunk, as an upload's.
                int32_t seq = 0;
                // An archive of 2.5 MiB becomes chunks 0, 1 and 2 of 1, 1 and 0.5 MiB. The loop
                // runs at least once because a report without any chunk would fail the digest
                // check below.
                size_t at = 0;
                do {
                    const size_t length = std::min(kChunkBytes, archive.size() - at);
                    copy.row(3).integer(reportId).integer4(seq++).bytes(archive.substr(at, length));
                    at += length;
                } while (at < archive.size());
            }
            if (!copy.finish(error)) return false;
        }
        // What the database now holds, digested by the database itself.
        std::vector<int64_t> ids;
        ids.reserve(kept.size());
        for (const auto& entry : kept) ids.push_back(entry.second);
        // The chunks are joined in seq order and compared before the commit. Without chunks the
        // inner digest is NULL, which IS DISTINCT FROM counts as a mismatch where a plain <> would
        // let it pass.
        const PgResult digest = connection.run(R"sql(
            SELECT r.migrated_from FROM reports r WHERE r.id = ANY($1::bigint[]) AND r.md5 IS DISTINCT FROM
                (SELECT md5(string_agg(c.data, ''::bytea ORDER BY c.seq)) FROM archive_chunks c WHERE c.report_id = r.id)
            LIMIT 1)sql",
                                               PgParams().integers(ids));
        if (!digest.ok()) {
            error = digest.error();
            return false;
        }
        if (digest.rows() > 0) {
            const auto at = bySource.find(digest.integer(0, 0));
            error = "the archive " + (at != bySource.end() ? reports[at->second].fileName : std::string("of a report")) +
                    " does not match its MD5 once in the database";
            return false;
        }
    }
    if (archiveFd_ >= 0) {
        for (const auto& entry : kept) {
            const MigratedReport& report = reports[entry.first];
            const std::string& from = staged[entry.first];
            const std::string name = migratedName(report);
            // The form fields are staged beside the archive and linked after it, under the
            // archive's name with the suffix added.
            const std::string fieldsStaged = from + kFieldsSuffix;
            bool good = true;
            {
                FileDescriptor out(::openat(archiveFd_, fieldsStaged.c_str(),
                                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
                good = out.get() >= 0 && ::write(out.get(), report.fields.data(), report.fields.size()) ==
                                             static_cast<ssize_t>(report.fields.size());
            }
            // No row holds the name (it was just inserted), so a file under it is of the same bytes.
            placed.push_back(name);
            // The name went on the placed list before either link, so if the second one fails the
            // first file is removed with it.
            good = good && linkReplacing(archiveFd_, from, name) &&
                   linkReplacing(archiveFd_, fieldsStaged, name + kFieldsSuffix);
            ::unlinkat(archiveFd_, fieldsStaged.c_str(), 0);
            if (!good) {
                error = errnoText("cannot store " + name + " in " + settings_.archiveDirectory);
                return false;
            }
        }
    }
    std::string state;
    // A state means the server answered and the commit failed, so the placed files go. An empty
    // one means no answer came: removing the files could then strip committed rows of their
    // archives.
    if (!transaction.commit(error, state)) {
        // Without an answer the commit may have happened: the files stay for the next start.
        placedRemover.keep = state.empty();
        return false;
    }
    placedRemover.keep = true;
    return true;
}

// Leaves a mark in meta, outside any page's transaction, so that it outlasts a migration that
// stops. The source is part of the key because refuseUnfinishedMigration quotes it in its message;
// the value is the time in seconds.
bool PostgresStore::beginMigration(const std::string& source, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    const PgResult mark = (**lease).run(metaUpsertSql(Placeholders::postgres),
                                        PgParams().text(std::string(kMigrationMark) + source).integer(static_cast<int64_t>(std::time(nullptr))));
    if (!mark.ok()) error = mark.error();
    return mark.ok();
}

// Lists the source ids from first to last, both included, that already have a row, in ascending
// order. The list is emptied first, so a failure leaves it empty.
bool PostgresStore::migratedBefore(int64_t first, int64_t last, std::vector<int64_t>& ids, std::string& error) {
    ids.clear();
    auto lease = pool_.lease(error);
    if (!lease) return false;
    const PgResult moved = (**lease).run(
        "SELECT migrated_from FROM reports WHERE migrated_from BETWEEN $1 AND $2 ORDER BY migrated_from",
        PgParams().integer(first).integer(last));
    if (!moved.ok()) {
        error = moved.error();
        return false;
    }
    for (int row = 0; row < moved.rows(); ++row) ids.push_back(moved.integer(row, 0));
    return true;
}

// Adds occurrences that no moved report stands for to a group's count, once per signature. The
// mark and the addition are one statement: if the key exists, the insert returns nothing and the
// update matches no row. A count of 40 with 7 uncounted becomes 47 and stays 47 on a second run.
// The group must exist by then, because the mark is written even when no group has the signature.
bool PostgresStore::migrateUncounted(const std::string& signature, int64_t uncounted, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    PgTransaction transaction(connection);
    const PgResult mark = connection.run(R"sql(
        WITH marked AS (INSERT INTO meta(key, value) VALUES('migrated uncounted: ' || $1, $2)
                        ON CONFLICT(key) DO NOTHING RETURNING value)
        UPDATE groups SET count = count + (SELECT value FROM marked) WHERE signature = $1 AND EXISTS(SELECT 1 FROM marked))sql",
                                         PgParams().text(signature).integer(uncounted));
    if (!transaction.began() || !mark.ok()) {
        error = mark.error();
        return false;
    }
    std::string state;
    return transaction.commit(error, state);
}

}  // namespace wcrash::collector
