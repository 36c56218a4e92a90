// Moving the reports of an embedded store into the shared one, one transaction a report.
#include "store/postgres/postgres_store.h"

#include "report/file_name_rule.h"
#include "store/posix_files.h"
#include "store/store_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace wcrash::collector {

bool PostgresStore::migrate(const MigratedReport& report, const std::string& archivePath, MigrateOutcome& outcome,
                            std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    PgConnection& connection = **lease;
    {
        const PgResult before = connection.run(
            "SELECT 1 FROM reports WHERE migrated_from = $1 UNION ALL SELECT 2 FROM reports WHERE md5 = $2 AND size = $3 "
            "AND md5 <> ''",
            PgParams().integer(report.sourceId).text(report.md5).integer(static_cast<int64_t>(report.size)));
        if (!before.ok()) {
            error = before.error();
            return false;
        }
        if (before.rows() > 0) {
            outcome = before.integer(0, 0) == 1 ? MigrateOutcome::movedBefore : MigrateOutcome::duplicate;
            return true;
        }
    }
    const bool kept = !archivePath.empty();
    // A shared directory gets the file staged first, as an upload's.
    std::string staged;
    if (kept && archiveFd_ >= 0) {
        staged = std::string(".staging/migrate-") + std::to_string(::getpid()) + "-" + std::to_string(report.sourceId);
        FileDescriptor in(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        FileDescriptor out(::openat(archiveFd_, staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        bool good = in.get() >= 0 && out.get() >= 0;
        std::vector<char> buffer(size_t{1} << 16);
        ssize_t got = 0;
        while (good && (got = ::read(in.get(), buffer.data(), buffer.size())) > 0) {
            good = ::write(out.get(), buffer.data(), static_cast<size_t>(got)) == got;
        }
        if (!good || got < 0 || (settings_.durable && ::fsync(out.get()) != 0)) {
            error = errnoText("cannot copy " + archivePath + " into " + settings_.archiveDirectory);
            ::unlinkat(archiveFd_, staged.c_str(), 0);
            return false;
        }
    }
    struct StagedRemover {
        int fd;
        const std::string& name;
        ~StagedRemover() {
            if (fd >= 0 && !name.empty()) ::unlinkat(fd, name.c_str(), 0);
        }
    } remover{archiveFd_, staged};

    PgTransaction transaction(connection);
    const PgResult group = connection.run(R"sql(
        INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen, state, resolved_in)
        VALUES($1, $2, $3, 1 + $8::bigint, $5, $4, $4, $6, CASE WHEN $7 = '' THEN NULL ELSE $7 END)
        ON CONFLICT(signature) DO UPDATE SET count = groups.count + excluded.count, stored = groups.stored + $5,
            first_seen = least(groups.first_seen, excluded.first_seen),
            last_seen = greatest(groups.last_seen, excluded.last_seen)
        RETURNING id)sql",
                                          PgParams()
                                              .text(report.signature)
                                              .text(report.groupErrorType)
                                              .text(report.title)
                                              .integer(report.receivedMs)
                                              .integer(kept ? 1 : 0)
                                              .text(report.groupState)
                                              .text(report.groupResolvedIn)
                                              .integer(report.suppressed));
    if (!transaction.began() || !group.ok() || group.rows() != 1) {
        error = group.error();
        return false;
    }
    const int64_t groupId = group.integer(0, 0);
    if (!report.version.empty()) {
        const PgResult version = connection.run(R"sql(
            INSERT INTO group_versions(group_id, version, count) VALUES($1, $2, 1 + $3::bigint)
            ON CONFLICT(group_id, version) DO UPDATE SET count = group_versions.count + excluded.count)sql",
                                                PgParams().integer(groupId).text(report.version).integer(report.suppressed));
        if (!version.ok()) {
            error = version.error();
            return false;
        }
    }
    int64_t reportId = 0;
    std::string placedName;
    for (unsigned next = 0; next < 100000 && reportId == 0; ++next) {
        const std::string candidate = next == 0 ? report.fileName : numberedFileName(report.fileName, next);
        if (kept && archiveFd_ >= 0 && (nameOnDisk(candidate) || nameOnDisk(candidate + kFieldsSuffix))) continue;
        PgParams params;
        params.integer(groupId).integer(report.receivedMs).text(report.remoteAddress).text(candidate);
        params.text(report.uploadedName).integer(static_cast<int64_t>(report.size)).text(report.md5);
        params.text(report.archiveStatus).text(report.errorType).text(report.version);
        params.bytes(report.fields).bytes(report.device).bytes(report.entries).bytes(report.scriptHead);
        // Without its archive (pruned, missing, or not matching its MD5) the row still moves.
        const bool missing = !kept && (report.missing || !report.pruned);
        params.integer(missing ? 1 : 0).integer(report.pruned ? 1 : 0);
        params.integer(report.damaged ? 1 : 0).text(report.damage).integer(report.firstOfVersion ? 1 : 0);
        params.bytes(report.crash).integer(report.sourceId).text(report.example).integer(report.suppressed);
        const PgResult insert = connection.run(R"sql(
            INSERT INTO reports(group_id, received, remote_address, file_name, uploaded_name, size, md5,
                                archive_status, error_type, version, fields, device, entries, script_head,
                                missing, pruned, damaged, damage, first_of_version, crash, migrated_from, example,
                                suppressed)
            VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21,
                   $22, $23)
            ON CONFLICT(file_name) DO NOTHING RETURNING id)sql",
                                               params);
        if (!insert.ok()) {
            error = insert.error();
            return false;
        }
        if (insert.rows() == 1) {
            reportId = insert.integer(0, 0);
            placedName = candidate;
        }
    }
    if (reportId == 0) {
        error = "no free name for " + report.fileName;
        return false;
    }
    if (kept) {
        const uint64_t bytes = report.size + report.fields.size();
        const PgResult total = connection.run("UPDATE store_totals SET bytes = bytes + $1 WHERE id = 1",
                                              PgParams().integer(static_cast<int64_t>(bytes)));
        if (!total.ok()) {
            error = total.error();
            return false;
        }
    }
    if (kept && archiveFd_ < 0) {
        FileDescriptor in(::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (in.get() < 0 || !storeChunksFrom(connection, reportId, in.get(), error)) {
            if (error.empty()) error = errnoText("cannot read " + archivePath);
            return false;
        }
        // What the database now holds, digested by the database itself.
        const PgResult digest = connection.run(
            "SELECT md5(string_agg(data, ''::bytea ORDER BY seq)) FROM archive_chunks WHERE report_id = $1",
            PgParams().integer(reportId));
        if (!digest.ok() || digest.text(0, 0) != report.md5) {
            error = digest.ok() ? "the archive " + archivePath + " does not match its MD5 once in the database"
                                : digest.error();
            return false;
        }
    }
    if (kept && archiveFd_ >= 0) {
        if (md5OfRelative(archiveFd_, staged) != report.md5) {
            error = "the archive " + archivePath + " does not match its MD5 once copied";
            return false;
        }
        const std::string fieldsStaged = staged + kFieldsSuffix;
        bool good = true;
        {
            FileDescriptor out(::openat(archiveFd_, fieldsStaged.c_str(),
                                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
            good = out.get() >= 0 &&
                   ::write(out.get(), report.fields.data(), report.fields.size()) ==
                       static_cast<ssize_t>(report.fields.size());
        }
        good = good && ::linkat(archiveFd_, staged.c_str(), archiveFd_, placedName.c_str(), 0) == 0;
        good = good && ::linkat(archiveFd_, fieldsStaged.c_str(), archiveFd_, (placedName + kFieldsSuffix).c_str(), 0) == 0;
        ::unlinkat(archiveFd_, fieldsStaged.c_str(), 0);
        if (!good) {
            error = errnoText("cannot store " + placedName + " in " + settings_.archiveDirectory);
            removeArchiveFiles(placedName);
            return false;
        }
    }
    std::string state;
    if (!transaction.commit(error, state)) {
        if (kept && archiveFd_ >= 0 && !state.empty()) removeArchiveFiles(placedName);
        return false;
    }
    outcome = MigrateOutcome::moved;
    return true;
}

bool PostgresStore::beginMigration(const std::string& source, std::string& error) {
    auto lease = pool_.lease(error);
    if (!lease) return false;
    const PgResult mark = (**lease).run(metaUpsertSql(Placeholders::postgres),
                                        PgParams().text(std::string(kMigrationMark) + source).integer(static_cast<int64_t>(std::time(nullptr))));
    if (!mark.ok()) error = mark.error();
    return mark.ok();
}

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
