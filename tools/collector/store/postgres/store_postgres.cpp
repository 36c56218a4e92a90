// Taking an upload into the shared store in one transaction: its group counted, its row and
// archive written, the cap and the budget applied.
#include "store/postgres/postgres_store.h"

#include "grouping/describe_report.h"
#include "report/file_name_rule.h"
#include "store/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

namespace wcrash::collector {

namespace {

// Archives go into the database in pieces of this size, so that an upload is never whole in memory.
constexpr size_t kChunkBytes = size_t{1} << 20;
// Signatures whose group an upload remembers.
constexpr size_t kCachedGroups = 100000;

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Up to `size` bytes from `fd` into `chunk`: fewer only at the end of the file.
bool readChunk(int fd, size_t size, std::string& chunk, std::string& error) {
    chunk.resize(size);
    size_t filled = 0;
    while (filled < size) {
        const ssize_t got = ::read(fd, &chunk[filled], size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errnoText("cannot read the upload");
            return false;
        }
        if (got == 0) break;
        filled += static_cast<size_t>(got);
    }
    chunk.resize(filled);
    return true;
}

}  // namespace

const char* const kReportColumns = R"sql((group_id, received, remote_address, file_name, uploaded_name, size, md5,
                                          archive_status, error_type, version, fields, device, entries, script_head,
                                          damaged, damage, first_of_version, crash, example, suppressed)
    VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, 0, $17, $18, $19))sql";

PgParams reportParams(int64_t groupId, const std::string& name, const ReportRecord& record,
                      const std::string& fieldsText) {
    PgParams params;
    params.integer(groupId).integer(record.receivedMs).text(record.remoteAddress).text(name);
    params.text(record.uploadedName).integer(static_cast<int64_t>(record.size)).text(record.md5);
    params.text(record.archive.status()).text(record.errorType).text(record.version);
    params.bytes(fieldsText).bytes(encodeFields(record.archive.device));
    params.bytes(joinLines(record.archive.entries)).bytes(record.archive.scriptHead);
    params.integer(record.archive.damaged ? 1 : 0).text(record.archive.damage).bytes(record.crash);
    params.text(record.example).integer(record.suppressed);
    return params;
}

std::unique_ptr<IncomingFile> PostgresStore::createIncoming(std::string& error) {
    return createIncomingFile(workFd_, settings_.workDirectory, error);
}

uint64_t PostgresStore::diskUsed() {
    std::string error;
    auto connection = pool_.lease(error);
    if (!connection) return 0;
    const PgResult total = (*connection)->run(
        settings_.maxDiskBytes != 0
            ? "SELECT bytes FROM store_totals WHERE id = 1"
            : "SELECT coalesce(sum(size + length(fields)), 0) FROM reports WHERE pruned = 0 AND missing = 0");
    return total.ok() && total.rows() == 1 ? static_cast<uint64_t>(total.integer(0, 0)) : 0;
}

void PostgresStore::removeArchiveFiles(const std::string& fileName) {
    // Pruned rows queued their objects (a trigger): the deleter removes them.
    if (objects_) objects_->wake();
    if (archiveFd_ < 0) return;
    ::unlinkat(archiveFd_, fileName.c_str(), 0);
    ::unlinkat(archiveFd_, (fileName + kFieldsSuffix).c_str(), 0);
}

// The earlier report of the same archive, committed by any collector.
bool PostgresStore::findUpload(PgConnection& connection, const std::string& md5, uint64_t size,
                               AcceptResult& result, std::string& error) {
    if (md5.empty()) return false;
    const PgResult row = connection.run(R"sql(
        SELECT r.id, r.group_id, r.file_name, r.pruned = 0 AND r.missing = 0, g.count
        FROM reports r JOIN groups g ON g.id = r.group_id
        WHERE r.md5 = $1 AND r.size = $2)sql",
                                        PgParams().text(md5).integer(static_cast<int64_t>(size)));
    if (!row.ok()) {
        error = row.error();
        return false;
    }
    if (row.rows() == 0) return false;
    result.ok = true;
    result.duplicate = true;
    result.reportId = row.integer(0, 0);
    result.groupId = row.integer(0, 1);
    result.storedName = row.text(0, 2);
    result.kept = row.integer(0, 3) != 0;
    result.groupCount = row.integer(0, 4);
    return true;
}

// Copies the upload and its fields into the shared directory under names of this
// collector's own, flushed, before any transaction: only renaming is left for it.
bool PostgresStore::stage(IncomingFile& file, const std::string& fieldsText, Staged& staged, std::string& error) {
    static std::atomic<unsigned long> counter{0};
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string base = std::string(kStagingFolder) + "/" + validUtf8(host) + "-" + std::to_string(::getpid()) +
                             "-" + std::to_string(counter++) + "-" + std::to_string(nowSeconds());
    staged.archive = base + ".archive";
    staged.fields = base + kFieldsSuffix;
    auto writeFile = [this, &error](const std::string& name, int from, const std::string* text) {
        FileDescriptor out(::openat(archiveFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) {
            error = errnoText("cannot write in " + settings_.archiveDirectory);
            return false;
        }
        bool good = true;
        if (text) {
            good = ::write(out.get(), text->data(), text->size()) == static_cast<ssize_t>(text->size());
        } else {
            std::vector<char> buffer(size_t{1} << 16);
            ssize_t got = 0;
            while (good && (got = ::read(from, buffer.data(), buffer.size())) > 0) {
                good = ::write(out.get(), buffer.data(), static_cast<size_t>(got)) == got;
            }
            good = good && got == 0;
        }
        if (!good || (settings_.durable && ::fsync(out.get()) != 0)) {
            error = errnoText("cannot write in " + settings_.archiveDirectory);
            ::unlinkat(archiveFd_, name.c_str(), 0);
            return false;
        }
        return true;
    };
    FileDescriptor in(::openat(workFd_, file.relativePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        error = errnoText("cannot read the upload");
        return false;
    }
    if (!writeFile(staged.archive, in.get(), nullptr)) return false;
    if (!writeFile(staged.fields, -1, &fieldsText)) {
        ::unlinkat(archiveFd_, staged.archive.c_str(), 0);
        return false;
    }
    return true;
}

// The staged copies under the report's name, before its row commits. A file of that name
// holds the same bytes (the name is their digest and size) and stays: another collector's
// row may hold it. The fields file is this row's own and replaces an orphan's. Files are
// never removed when the commit fails: another upload of the same archive may have found
// them meanwhile; the next start removes those that no row holds.
bool PostgresStore::placeStaged(const Staged& staged, const std::string& name, std::string& error) {
    if (::linkat(archiveFd_, staged.archive.c_str(), archiveFd_, name.c_str(), 0) != 0 && errno != EEXIST) {
        error = errnoText("cannot store " + name);
        return false;
    }
    const std::string fieldsName = name + kFieldsSuffix;
    if (::renameat(archiveFd_, staged.fields.c_str(), archiveFd_, fieldsName.c_str()) != 0 ||
        (settings_.durable && ::fsync(archiveFd_) != 0)) {
        error = errnoText("cannot store " + fieldsName);
        return false;
    }
    return true;
}

// The report's row under the name of its content; `duplicate` when another collector's
// commit holds the same archive already.
bool PostgresStore::insertRow(PgConnection& connection, const std::string& storedName, const ReportRecord& record,
                              const std::string& fieldsText, AcceptResult& result, std::string& placedName,
                              bool& duplicate, std::string& error) {
    duplicate = false;
    const std::string name = contentFileName(storedName, record.md5, record.size);
    PgParams params = reportParams(result.groupId, name, record, fieldsText);
    // Waits for a concurrent upload of the same archive to end; then either holds.
    // Whether it is its version's first is settled under the group's lock (noteTriage).
    const PgResult insert = connection.run(
        (std::string("INSERT INTO reports") + kReportColumns + " ON CONFLICT DO NOTHING RETURNING id").c_str(), params);
    if (!insert.ok()) {
        error = insert.error();
        return false;
    }
    if (insert.rows() == 1) {
        result.reportId = insert.integer(0, 0);
        placedName = name;
        return true;
    }
    AcceptResult earlier;
    if (findUpload(connection, record.md5, record.size, earlier, error)) {
        duplicate = true;
        return true;
    }
    if (error.empty()) error = "the name " + name + " is held by another report";
    return false;
}

bool PostgresStore::storeChunks(PgConnection& connection, int64_t reportId, IncomingFile& file, std::string& error) {
    FileDescriptor in(::openat(workFd_, file.relativePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        error = errnoText("cannot read the upload");
        return false;
    }
    return storeChunksFrom(connection, reportId, in.get(), error);
}

bool PostgresStore::storeChunksFrom(PgConnection& connection, int64_t reportId, int fd, std::string& error,
                                    int64_t firstSeq) {
    std::string chunk;
    for (int64_t seq = firstSeq;; ++seq) {
        if (!readChunk(fd, kChunkBytes, chunk, error)) return false;
        const size_t filled = chunk.size();
        if (filled == 0 && seq > firstSeq) return true;
        const PgResult insert = connection.run("INSERT INTO archive_chunks(report_id, seq, data) VALUES($1, $2, $3)",
                                               PgParams().integer(reportId).integer(seq).bytes(chunk));
        if (!insert.ok()) {
            error = insert.error();
            return false;
        }
        if (filled < kChunkBytes) return true;
    }
}

bool PostgresStore::markPruned(PgConnection& connection, const Victim& victim, std::string& error) {
    const PgResult mark = connection.run(R"sql(
        WITH r AS (UPDATE reports SET pruned = 1 WHERE id = $1 RETURNING group_id),
             c AS (DELETE FROM archive_chunks WHERE report_id = $1)
        UPDATE groups SET stored = stored - 1 WHERE id = (SELECT group_id FROM r))sql",
                                         PgParams().integer(victim.id));
    if (!mark.ok()) {
        error = mark.error();
        return false;
    }
    return true;
}

// The oldest archives of the group beyond its cap, the first report of each version never
// among them; `stored` is the group's count of kept archives with the new one. The group's
// row is locked by this transaction, so that uploads of one group pass here one at a time.
bool PostgresStore::pruneGroup(PgConnection& connection, int64_t groupId, int64_t stored, unsigned groupCap,
                               std::vector<Victim>& victims, std::string& error) {
    const int64_t excess = stored - static_cast<int64_t>(groupCap);
    if (excess <= 0) return true;
    // Uploads not counted yet are the newest (and may be their version's first); a crash
    // waiting for its analysis is kept for it.
    const PgResult oldest = connection.run(R"sql(
        WITH chosen AS (
            SELECT id FROM reports r
            WHERE group_id = $1 AND first_of_version = 0 AND pruned = 0 AND missing = 0 AND crash <> $3
                  AND NOT EXISTS(SELECT 1 FROM uncounted u WHERE u.report_id = r.id)
            ORDER BY id LIMIT $2),
        marked AS (UPDATE reports SET pruned = 1 WHERE id IN (SELECT id FROM chosen)
                   RETURNING id, file_name, size + length(fields) AS bytes),
        chunks AS (DELETE FROM archive_chunks WHERE report_id IN (SELECT id FROM chosen)),
        counted AS (UPDATE groups SET stored = stored - (SELECT count(*) FROM marked) WHERE id = $1)
        SELECT id, file_name, bytes FROM marked)sql",
                                           PgParams().integer(groupId).integer(excess).bytes(kPendingCrash));
    if (!oldest.ok()) {
        error = oldest.error();
        return false;
    }
    for (int i = 0; i < oldest.rows(); ++i) {
        victims.push_back({oldest.integer(i, 0), oldest.text(i, 1), static_cast<uint64_t>(oldest.integer(i, 2))});
    }
    return true;
}

// The oldest archives overall while `used` is over the budget, first reports of a version
// last; `fits` turns false when the new report would have to go itself.
bool PostgresStore::pruneToBudget(PgConnection& connection, uint64_t used, int64_t newReportId,
                                  std::vector<Victim>& victims, bool& fits, std::string& error) {
    fits = true;
    const uint64_t budget = settings_.maxDiskBytes;
    if (budget == 0 || used <= budget) return true;
    std::vector<Victim> chosen;
    int64_t afterFirst = -1;
    int64_t afterId = 0;
    // Pages of the oldest, so that a large store is not read whole.
    while (used > budget) {
        const PgResult page = connection.run(R"sql(
            SELECT id, file_name, size + length(fields), first_of_version FROM reports
            WHERE pruned = 0 AND missing = 0 AND (first_of_version, id) > ($1, $2)
            ORDER BY first_of_version, id LIMIT 64)sql",
                                             PgParams().integer(afterFirst).integer(afterId));
        if (!page.ok()) {
            error = page.error();
            return false;
        }
        if (page.rows() == 0) break;
        for (int i = 0; i < page.rows() && used > budget; ++i) {
            Victim victim{page.integer(i, 0), page.text(i, 1), static_cast<uint64_t>(page.integer(i, 2))};
            afterFirst = page.integer(i, 3);
            afterId = victim.id;
            if (victim.id == newReportId) {
                fits = false;
                return true;
            }
            used -= std::min(used, victim.bytes);
            chosen.push_back(std::move(victim));
        }
    }
    for (const Victim& victim : chosen) {
        if (!markPruned(connection, victim, error)) return false;
        victims.push_back(victim);
    }
    return true;
}

// The group of the report's signature, made (with nothing counted yet) when it is new. An
// existing group's row is not locked here: counting locks it, last.
bool PostgresStore::groupFor(PgConnection& connection, const ReportRecord& record, int64_t& groupId,
                             std::string& error) {
    // Found without a lock first: inserting over an existing signature would wait for any
    // transaction that is writing the group's row (a count under way).
    const PgResult existing = connection.run("SELECT id FROM groups WHERE signature = $1", PgParams().text(record.signature));
    if (existing.ok() && existing.rows() == 1) {
        groupId = existing.integer(0, 0);
        return true;
    }
    // A group made by another upload after this statement's snapshot is found on the next try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const PgResult group = connection.run(R"sql(
            WITH made AS (INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen)
                          VALUES($1, $2, $3, 0, 0, $4, $4) ON CONFLICT(signature) DO NOTHING RETURNING id)
            SELECT id FROM made UNION ALL SELECT id FROM groups WHERE signature = $1)sql",
                                              PgParams()
                                                  .text(record.signature)
                                                  .text(record.errorType)
                                                  .text(record.title)
                                                  .integer(record.receivedMs));
        if (!group.ok()) {
            error = group.error();
            return false;
        }
        if (group.rows() >= 1) {
            groupId = group.integer(0, 0);
            return true;
        }
    }
    error = "the group of " + validUtf8(record.signature) + " was removed meanwhile";
    return false;
}

PostgresStore::Outcome PostgresStore::tryAccept(PgConnection& connection, IncomingFile& file,
                                                const std::string& storedName, const ReportRecord& record,
                                                const std::string& fieldsText, unsigned groupCap,
                                                const Staged* staged, AcceptResult& result,
                                                std::vector<Victim>& victims) {
    victims.clear();
    result = AcceptResult{};
    auto failed = [&result](std::string error, const std::string& state) {
        result.error = std::move(error);
        result.unavailable = true;
        return retryableState(state) ? Outcome::retry : Outcome::failed;
    };
    PgTransaction transaction(connection);
    if (!transaction.began()) return failed(connection.error(), "");
    std::string error;
    // The group's id without its row lock: the report's row and archive go in while other
    // uploads of the group count theirs.
    if (!groupFor(connection, record, result.groupId, error)) return failed(error, connection.lastState());
    std::string placedName;
    bool duplicate = false;
    if (!insertRow(connection, storedName, record, fieldsText, result, placedName, duplicate, error)) {
        return failed(error, "");
    }
    if (duplicate) return Outcome::duplicate;  // the transaction rolls back: nothing counted
    if (objects_) {
        // Before the commit: a committed row always has its object.
        if (!objects_->put(workFd_, file.relativePath(), record.md5, record.size, error)) return failed(error, "");
    } else if (archiveFd_ < 0 && !storeChunks(connection, result.reportId, file, error)) {
        return failed(error, "");
    }
    // From here to the commit the group's row is locked.
    int64_t stored = 0;
    if (!noteTriage(connection, result.groupId, result.reportId, record, result, stored, error)) {
        return failed(error, connection.lastState());
    }
    if (!pruneGroup(connection, result.groupId, stored, groupCap, victims, error)) return failed(error, "");
    // The disk budget's total is one row that every upload would wait for: kept only when
    // there is a budget.
    const size_t groupVictims = victims.size();
    bool fits = true;
    if (settings_.maxDiskBytes != 0) {
        uint64_t freed = 0;
        for (const Victim& victim : victims) freed += victim.bytes;
        const int64_t bytes = static_cast<int64_t>(record.size + fieldsText.size());
        const PgResult total = connection.run(
            "UPDATE store_totals SET bytes = bytes + $1 - $2 WHERE id = 1 RETURNING bytes",
            PgParams().integer(bytes).integer(static_cast<int64_t>(freed)));
        if (!total.ok() || total.rows() != 1) return failed(total.error(), total.state());
        if (!pruneToBudget(connection, static_cast<uint64_t>(std::max<int64_t>(total.integer(0, 0), 0)),
                           result.reportId, victims, fits, error)) {
            return failed(error, "");
        }
    }
    if (!fits) {
        result = AcceptResult{};
        result.overBudget = true;
        result.error = "the disk budget (" + std::to_string(settings_.maxDiskBytes) +
                       " bytes) is held by archives that are kept before this one";
        return Outcome::failed;
    }
    if (victims.size() > groupVictims) {
        uint64_t budgetFreed = 0;
        for (size_t i = groupVictims; i < victims.size(); ++i) budgetFreed += victims[i].bytes;
        const PgResult less = connection.run("UPDATE store_totals SET bytes = bytes - $1 WHERE id = 1",
                                             PgParams().integer(static_cast<int64_t>(budgetFreed)));
        if (!less.ok()) return failed(less.error(), less.state());
    }
    // The files take their names before the commit; a stop in between leaves files without
    // a row, which the next start removes once they are old.
    if (staged && !placeStaged(*staged, placedName, result.error)) return Outcome::failed;
    std::string state;
    if (!transaction.commit(error, state)) return failed(error, state);
    result.ok = true;
    result.storedName = placedName;
    result.kept = true;
    for (const Victim& victim : victims) {
        if (victim.id == result.reportId) result.kept = false;
    }
    return Outcome::stored;
}

void PostgresStore::unstage(const Staged& staged) {
    if (archiveFd_ < 0) return;
    // Linked or renamed to their names when stored; the staged names go either way.
    ::unlinkat(archiveFd_, staged.archive.c_str(), 0);
    ::unlinkat(archiveFd_, staged.fields.c_str(), 0);
}

// The same archive committed by another upload while this one went in.
AcceptResult PostgresStore::earlierUpload(PgConnection& connection, const ReportRecord& record) {
    AcceptResult earlier;
    std::string error;
    if (findUpload(connection, record.md5, record.size, earlier, error)) return earlier;
    earlier = AcceptResult{};
    earlier.unavailable = true;
    earlier.error = error.empty() ? "the earlier report of this archive is gone" : error;
    return earlier;
}

bool PostgresStore::cachedGroup(PgConnection& connection, const ReportRecord& record, bool fresh, int64_t& groupId,
                                std::string& error) {
    {
        std::lock_guard<std::mutex> lock(groupIdsMutex_);
        const auto found = groupIds_.find(record.signature);
        if (found != groupIds_.end() && !fresh) {
            groupId = found->second;
            return true;
        }
        if (found != groupIds_.end()) groupIds_.erase(found);
    }
    if (!groupFor(connection, record, groupId, error)) return false;
    // A crash waits in a group that its analysis empties (and so removes) soon.
    if (record.crash == kPendingCrash) return true;
    std::lock_guard<std::mutex> lock(groupIdsMutex_);
    // Bounded against a flood of new signatures; the hot ones come back at once.
    if (groupIds_.size() >= kCachedGroups) groupIds_.clear();
    groupIds_.emplace(record.signature, groupId);
    return true;
}

bool PostgresStore::insertUncounted(PgConnection& connection, IncomingFile& file, const std::string& name,
                                    const ReportRecord& record, const std::string& fieldsText, int64_t groupId,
                                    const Staged* staged, AcceptResult& result, bool& duplicate, std::string& error,
                                    std::string& state) {
    duplicate = false;
    const bool inDatabase = archiveFd_ < 0 && !objects_;
    FileDescriptor in;
    std::string chunk;
    if (inDatabase) {
        in.reset(::openat(workFd_, file.relativePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const auto first = static_cast<size_t>(std::min<uint64_t>(record.size, kChunkBytes));
        if (in.get() < 0 || !readChunk(in.get(), first, chunk, error) || chunk.size() != first) {
            error = errnoText("cannot read the upload");
            return false;
        }
    }
    // Most uploads are one statement, committed on its own: the row, its mark to be counted
    // and the archive when it fits in one chunk.
    const bool oneStatement = !staged && (!inDatabase || record.size <= kChunkBytes);
    std::optional<PgTransaction> transaction;
    if (!oneStatement) {
        transaction.emplace(connection);
        if (!transaction->began()) {
            error = connection.error();
            return false;
        }
    }
    PgParams params = reportParams(groupId, name, record, fieldsText);
    std::string sql = std::string("WITH r AS (INSERT INTO reports") + kReportColumns +
                      " ON CONFLICT DO NOTHING RETURNING id), u AS (INSERT INTO uncounted(report_id) SELECT id FROM r)";
    if (inDatabase) {
        params.bytes(std::move(chunk));
        sql += ", c AS (INSERT INTO archive_chunks(report_id, seq, data) SELECT id, 0, $20 FROM r)";
    }
    sql += " SELECT id FROM r";
    const PgResult insert = connection.run(sql.c_str(), params);
    if (!insert.ok()) {
        error = insert.error();
        state = insert.state();
        return false;
    }
    if (insert.rows() == 0) {
        duplicate = true;  // the transaction, if any, rolls back
        return true;
    }
    result.reportId = insert.integer(0, 0);
    if (inDatabase && record.size > kChunkBytes && !storeChunksFrom(connection, result.reportId, in.get(), error, 1)) {
        return false;
    }
    if (staged && !placeStaged(*staged, name, error)) return false;
    if (transaction && !transaction->commit(error, state)) return false;
    return true;
}

AcceptResult PostgresStore::appendUpload(IncomingFile& file, const std::string& storedName, const ReportRecord& record) {
    AcceptResult result;
    auto connection = pool_.lease(result.error);
    if (!connection) {
        result.unavailable = true;
        return result;
    }
    const std::string fieldsText = encodeFields(record.fields);
    const std::string name = contentFileName(storedName, record.md5, record.size);
    Staged staged;
    if (archiveFd_ >= 0 && !stage(file, fieldsText, staged, result.error)) return result;
    if (objects_) {
        // A retry is answered from its row without putting the object again: that of a row
        // pruned since would stay in the bucket with nothing to delete it.
        if (findUpload(**connection, record.md5, record.size, result, result.error)) return result;
        // Before the row: a committed row always has its object.
        if (!result.error.empty() ||
            !objects_->put(workFd_, file.relativePath(), record.md5, record.size, result.error)) {
            result.unavailable = true;
            return result;
        }
    }
    bool stored = false;
    bool duplicate = false;
    bool reconnected = false;
    for (int attempt = 0; attempt < 3 && !stored; ++attempt) {
        std::string error;
        std::string state;
        if (cachedGroup(**connection, record, attempt > 0, result.groupId, error) &&
            insertUncounted(**connection, file, name, record, fieldsText, result.groupId,
                            archiveFd_ >= 0 ? &staged : nullptr, result, duplicate, error, state)) {
            stored = true;
            break;
        }
        result.error = error;
        // The group went since it was found (a regrouping emptied it): found or made again.
        if (state == "23503") continue;
        // A connection that the server closed since its last use (a restart, a failover) is
        // made again once; the unique index keeps a commit whose answer was lost from
        // counting twice.
        if (!reconnected && !(*connection)->healthy()) {
            reconnected = true;
            if ((*connection)->reconnect()) continue;
        }
        break;
    }
    unstage(staged);
    if (!stored) {
        result.unavailable = true;
        return result;
    }
    if (duplicate) {
        return earlierUpload(**connection, record);
    }
    result.ok = true;
    result.kept = true;
    result.storedName = name;
    result.counted = false;
    if (++uncounted_ >= kCountBatchSize) wake_.notify_one();
    return result;
}

AcceptResult PostgresStore::accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                                   unsigned groupCap) {
    // The cap the counting applies; a waiting crash's unbounded one is no setting.
    if (groupCap != std::numeric_limits<unsigned>::max()) groupCap_ = groupCap;
    if (settings_.maxDiskBytes == 0) return appendUpload(file, storedName, record);
    AcceptResult result;
    auto connection = pool_.lease(result.error);
    if (!connection) {
        result.unavailable = true;
        return result;
    }
    // A retry of an upload whose answer was lost: nothing is written.
    if (findUpload(**connection, record.md5, record.size, result, result.error)) return result;
    if (!result.error.empty() && !(*connection)->healthy()) {
        // Closed by the server since its last use (a restart, a failover): made again once.
        (*connection)->reconnect();
        result.error.clear();
        if (findUpload(**connection, record.md5, record.size, result, result.error)) return result;
    }
    if (!result.error.empty()) {
        result.unavailable = true;
        return result;
    }
    const std::string fieldsText = encodeFields(record.fields);
    const uint64_t bytes = record.size + fieldsText.size();
    if (settings_.maxDiskBytes != 0 && bytes > settings_.maxDiskBytes) {
        result.overBudget = true;
        result.error = "the upload (" + std::to_string(bytes) + " bytes with its fields) is larger than the disk budget (" +
                       std::to_string(settings_.maxDiskBytes) + " bytes)";
        return result;
    }
    Staged staged;
    if (archiveFd_ >= 0 && !stage(file, fieldsText, staged, result.error)) return result;
    std::vector<Victim> victims;
    Outcome outcome = Outcome::retry;
    bool reconnected = false;
    for (int attempt = 0; attempt < 5 && outcome == Outcome::retry; ++attempt) {
        outcome = tryAccept(**connection, file, storedName, record, fieldsText, groupCap,
                            archiveFd_ >= 0 ? &staged : nullptr, result, victims);
        // A connection that the server closed since its last use (a restart, a failover) is
        // made again once; the unique index keeps a commit whose answer was lost from
        // counting twice.
        if (outcome == Outcome::failed && !reconnected && !(*connection)->healthy()) {
            reconnected = true;
            if ((*connection)->reconnect()) outcome = Outcome::retry;
        }
    }
    unstage(staged);
    if (outcome == Outcome::duplicate) {
        // The same archive committed by another upload while this one waited.
        return earlierUpload(**connection, record);
    }
    if (outcome == Outcome::stored) {
        // The rows say pruned before the files go: a stop in between leaves files that the
        // next start removes.
        for (const Victim& victim : victims) removeArchiveFiles(victim.fileName);
    }
    return result;
}

}  // namespace wcrash::collector
