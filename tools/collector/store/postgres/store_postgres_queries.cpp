// The shared store's answers for the JSON API (the same as the embedded store's), its
// archives served back, and native crashes analysed again when symbols arrive.
#include "store/postgres/postgres_store.h"

#include "grouping/describe_report.h"
#include "store/posix_files.h"
#include "store/report_json.h"
#include "store/store_sql.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

}  // namespace

// The two empty answers differ: nullopt means that no report has this id, while a JSON null means
// that the store could not be asked, because no connection was leased or the query failed. A
// caller that merges them would report an outage as a missing report.
std::optional<json> PostgresStore::report(int64_t id) {
    settle();
    std::string error;
    auto connection = pool_.lease(error);
    if (!connection) return json(nullptr);
    // The numbers passed to the row's accessors below are positions in this SELECT list, counted
    // from 0, so a column added anywhere but at the end shifts every later index.
    const PgResult row = (*connection)->run(R"sql(
        SELECT id, group_id, received, remote_address, file_name, uploaded_name, size, md5, archive_status,
               error_type, version, fields, device, entries, script_head, missing, pruned, damaged, damage, crash
        FROM reports WHERE id = $1)sql",
                                            PgParams().integer(id));
    if (!row.ok()) return json(nullptr);
    if (row.rows() == 0) return std::nullopt;
    // Either flag means that there is no archive to serve, so archive_url becomes null. With both
    // at 0, report 42 gets "/api/reports/42/archive".
    const bool missing = row.integer(0, 15) != 0;
    const bool pruned = row.integer(0, 16) != 0;
    // An empty value becomes a JSON null. Anything else is parsed with exceptions turned off, so
    // stored text that is not JSON cannot throw out of this call.
    const std::string crash = row.bytes(0, 19);
    return json{{"id", row.integer(0, 0)},
                {"group_id", row.integer(0, 1)},
                {"received", isoTime(row.integer(0, 2))},
                {"remote_address", row.text(0, 3)},
                {"file_name", row.text(0, 4)},
                {"uploaded_name", row.text(0, 5)},
                {"size", row.integer(0, 6)},
                {"md5", row.text(0, 7)},
                {"archive_status", row.text(0, 8)},
                {"error_type", row.text(0, 9)},
                {"version", row.text(0, 10)},
                {"fields", fieldsJson(decodeFields(row.bytes(0, 11)))},
                {"device", fieldsJson(decodeFields(row.bytes(0, 12)))},
                {"entries", splitLines(row.bytes(0, 13))},
                {"script", row.bytes(0, 14)},
                {"missing", missing},
                {"pruned", pruned},
                {"damaged", row.integer(0, 17) != 0},
                {"damage", row.text(0, 18)},
                {"crash", crash.empty() ? json(nullptr) : json::parse(crash, nullptr, false)},
                {"archive_url", missing || pruned ? json(nullptr)
                                                  : json("/api/reports/" + std::to_string(row.integer(0, 0)) + "/archive")}};
}

// From the shared directory, the file itself; from the database, a copy in this
// collector's incoming folder, written a chunk at a time.
bool PostgresStore::archiveFile(PgConnection& connection, int64_t id, const std::string& fileName, std::string& path,
                                bool& temporary, std::string& error) {
    temporary = false;
    // The archive's source is chosen in a fixed order: objects_ first, then the shared directory
    // if its descriptor is open, and the database's chunks last. The temporary flag tells the
    // caller whether the path is a copy it has to unlink or the stored file itself, which it must
    // leave alone.
    if (objects_) {
        temporary = true;
        return objectArchiveFile(connection, id, path, error);
    }
    if (archiveFd_ >= 0) {
        struct stat info{};
        // The name is looked up relative to the open directory, without following a symbolic link.
        // A link is therefore seen as a link, fails the regular file test and is refused like an
        // absent file.
        if (::fstatat(archiveFd_, fileName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
            error = "the archive " + fileName + " is not in " + settings_.archiveDirectory;
            return false;
        }
        path = settings_.archiveDirectory + "/" + fileName;
        return true;
    }
    std::unique_ptr<IncomingFile> copy = createIncoming(error);
    if (!copy) return false;
    // Chunks are numbered from 0 without gaps, and the first number with no row ends the copy. An
    // archive of three chunks takes four queries, for 0, 1, 2 and 3. One chunk is in memory at a
    // time, whatever the archive's size.
    for (int64_t seq = 0;; ++seq) {
        const PgResult chunk = connection.run("SELECT data FROM archive_chunks WHERE report_id = $1 AND seq = $2",
                                              PgParams().integer(id).integer(seq), true);
        if (!chunk.ok()) {
            error = chunk.error();
            return false;
        }
        if (chunk.rows() == 0) break;
        const std::string data = chunk.bytes(0, 0);
        if (!copy->write(data.data(), data.size())) {
            error = errnoText("cannot write in " + settings_.workDirectory);
            return false;
        }
    }
    if (!copy->finish(false)) {
        error = errnoText("cannot write in " + settings_.workDirectory);
        return false;
    }
    // A second name that outlives the incoming file's owner; the caller removes it.
    path = copy->relativePath() + ".archive";
    // A hard link gives the finished data a second name without copying it, which works because
    // both names are in the same work directory. linkat fails if the name is already taken, so an
    // existing file is never overwritten.
    if (::linkat(workFd_, copy->relativePath().c_str(), workFd_, path.c_str(), 0) != 0) {
        error = errnoText("cannot write in " + settings_.workDirectory);
        return false;
    }
    // The link was made with a name relative to workFd_; the caller gets the path with the
    // directory in front. The temporary flag is set only now, when there is a file to remove.
    path = settings_.workDirectory + "/" + path;
    temporary = true;
    return true;
}

// Nullopt covers every failure alike: no connection, an unknown id, a report marked missing or
// pruned, or an archive that could not be fetched. The error text stays in a local. When the
// result's temporary flag is set, removing the file falls to the caller.
std::optional<StoredArchive> PostgresStore::archive(int64_t id) {
    std::string error;
    auto connection = pool_.lease(error);
    if (!connection) return std::nullopt;
    const PgResult row = (*connection)->run("SELECT file_name FROM reports WHERE id = $1 AND missing = 0 AND pruned = 0",
                                            PgParams().integer(id));
    if (!row.ok() || row.rows() == 0) return std::nullopt;
    StoredArchive archive;
    archive.name = row.text(0, 0);
    // A transaction, so that the chunks read are those of one committed state.
    PgTransaction transaction(**connection);
    if (!archiveFile(**connection, id, archive.name, archive.path, archive.temporary, error)) return std::nullopt;
    return archive;
}

// Pending reports are those whose crash column equals kPendingCrash exactly; otherwise any report
// with a non-empty crash column is listed. Ids are appended in ascending order and the vector is
// not cleared first. On failure nothing has been added to it.
bool PostgresStore::crashReports(bool pendingOnly, std::vector<int64_t>& ids, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    const PgResult rows =
        pendingOnly ? (*lease)->run("SELECT id FROM reports WHERE crash = $1 AND missing = 0 AND pruned = 0 ORDER BY id",
                                    PgParams().bytes(kPendingCrash))
                    : (*lease)->run("SELECT id FROM reports WHERE crash <> '' AND missing = 0 AND pruned = 0 ORDER BY id");
    if (!rows.ok()) {
        error = rows.error();
        return false;
    }
    for (int i = 0; i < rows.rows(); ++i) ids.push_back(rows.integer(i, 0));
    return true;
}

// Reads what a new analysis needs: the group's signature, the stored crash, the fields and the
// inspected archive. The crash bytes must stay as read, since storeAnalysis compares them with the
// row before it writes.
std::optional<CrashRow> PostgresStore::crashRow(int64_t id, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return std::nullopt;
    PgConnection& connection = **lease;
    const PgResult read = connection.run(R"sql(
        SELECT groups.signature, reports.crash, reports.fields, reports.file_name FROM reports
        JOIN groups ON groups.id = reports.group_id
        WHERE reports.id = $1 AND reports.missing = 0 AND reports.pruned = 0)sql",
                                         PgParams().integer(id));
    if (!read.ok()) {
        error = read.error();
        return std::nullopt;
    }
    // No matching row returns nullopt with the error untouched, and so does an archive that cannot
    // be fetched, whose reason stays in the local string. Only a failed lease or query fills the
    // error.
    if (read.rows() == 0) return std::nullopt;
    CrashRow row;
    row.id = id;
    row.signature = read.text(0, 0);
    row.crash = read.bytes(0, 1);
    row.record.fields = decodeFields(read.bytes(0, 2));
    std::string path;
    bool temporary = false;
    std::string missing;
    {
        // A transaction, so that the chunks read are those of one committed state.
        PgTransaction transaction(connection);
        if (!archiveFile(connection, id, read.text(0, 3), path, temporary, missing)) return std::nullopt;
    }
    // The inspection runs after the transaction's scope has closed, so reading a large archive
    // does not keep it open. A temporary copy is unlinked only once the inspection is done with
    // it.
    row.record.archive = inspectArchive(path);
    if (temporary) ::unlink(path.c_str());
    return row;
}

// Everything up to the commit is one transaction, so the report, its old and new groups and the
// totals change together or not at all. The moved flag can already be true when a later step
// fails, so it means something only when the call returns true.
bool PostgresStore::storeAnalysis(const CrashRow& row, const ReportRecord& analysed, unsigned groupCap, bool& moved,
                                  std::string& error) {
    moved = false;
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    // Declared outside the transaction's block because the files are removed after it has ended.
    std::vector<Victim> victims;
    {
        PgTransaction transaction(connection);
        if (!holdUploads(connection, transaction, error)) return false;
        // Only over the analysis that was read: another one stored meanwhile is as new.
        const PgResult current = connection.run(
            "SELECT group_id FROM reports WHERE id = $1 AND crash = $2 AND missing = 0 AND pruned = 0",
            PgParams().integer(row.id).bytes(row.crash));
        if (!current.ok()) {
            error = current.error();
            return false;
        }
        // The report is gone or its crash column has changed since crashRow read it. That counts
        // as success with nothing moved, and the newer analysis stays.
        if (current.rows() == 0) return true;
        const int64_t from = current.integer(0, 0);
        // The conflict branch sets the title to itself because DO NOTHING would return no row for
        // a signature that exists. This way RETURNING gives the id in both cases. A new group
        // starts with zero counts.
        const PgResult group = connection.run(R"sql(
            INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen)
            VALUES($1, $2, $3, 0, 0, 0, 0)
            ON CONFLICT(signature) DO UPDATE SET title = groups.title RETURNING id)sql",
                                              PgParams().text(analysed.signature).text(analysed.errorType).text(analysed.title));
        if (!group.ok() || group.rows() != 1) {
            error = group.error();
            return false;
        }
        const int64_t groupId = group.integer(0, 0);
        const PgResult update = connection.run("UPDATE reports SET group_id = $1, crash = $2, example = $3 WHERE id = $4",
                                               PgParams().integer(groupId).bytes(analysed.crash).text(analysed.example)
                                                   .integer(row.id));
        if (!update.ok()) {
            error = update.error();
            return false;
        }
        moved = groupId != from;
        if (moved) {
            // The group's state and id go with the report, before an emptied group is removed.
            if (!carryGroupIdentity(connection, GroupMoves{{{from, groupId}, 1}}, error) ||
                !moveReport(connection, row.id, from, groupId, analysed.fields, error))
                return false;
            // Read after the move, so that pruneGroup gets the count as this transaction has left
            // it.
            const PgResult stored = connection.run("SELECT stored FROM groups WHERE id = $1", PgParams().integer(groupId));
            if (!stored.ok() || stored.rows() != 1) {
                error = stored.error();
                return false;
            }
            if (!pruneGroup(connection, groupId, stored.integer(0, 0), groupCap, victims, error)) return false;
            // The total is adjusted only when a disk limit is set. Two victims of 300 and 200
            // bytes lower it by 500 in a single update.
            if (!victims.empty() && settings_.maxDiskBytes != 0) {
                uint64_t freed = 0;
                for (const Victim& victim : victims) freed += victim.bytes;
                const PgResult less = connection.run("UPDATE store_totals SET bytes = bytes - $1 WHERE id = 1",
                                                     PgParams().integer(static_cast<int64_t>(freed)));
                if (!less.ok()) {
                    error = less.error();
                    return false;
                }
            }
        } else {
            // The example now names the frames' functions.
            const PgResult example = connection.run(R"sql(
                UPDATE groups SET example = $3 WHERE id = $1 AND latest_report = $2)sql",
                                                    PgParams().integer(groupId).integer(row.id).text(analysed.example));
            // If a newer report is the group's latest, the update matches no row and still
            // succeeds, and the group's search data is refreshed all the same. An empty error here
            // means that the UPDATE failed, not the refresh.
            if (!example.ok() || !updateGroupSearch(connection, groupId, error)) {
                if (error.empty()) error = example.error();
                return false;
            }
        }
        // Unlike deleteReportsBefore, this does not try again: the SQLSTATE is dropped and a
        // failed commit goes to the caller.
        std::string state;
        if (!transaction.commit(error, state)) return false;
    }
    // Files go only after the commit, because a rollback could bring back the rows but not the
    // files.
    for (const Victim& victim : victims) removeArchiveFiles(victim.fileName);
    return true;
}

}  // namespace wcrash::collector
