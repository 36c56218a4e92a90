/*
 * Opens the collector's directory and takes uploads into it, keeping the files and their database
 * rows in step. An upload goes to an incoming file, is linked under its content name, and only
 * then gets a row; pruned files go only after the commit that marks them. accept drives this
 * through the smaller helpers, and a refusal after the linking removes the files it placed. Where
 * both mutexes are held, acceptMutex_ is taken before dbMutex_, and PlacingMark keeps a name
 * reserved between accept's two locked stretches.
 */
#include "store/sqlite/sqlite_store.h"

#include "report/file_name_rule.h"
#include "store/posix_files.h"
#include "store/sqlite/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>

namespace wcrash::collector {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Ends every line with a newline, the last one too; an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

std::unique_ptr<Store> Store::open(const std::string& directory, bool durable, const std::string& versionField,
                                   uint64_t maxDiskBytes, std::string& error, uint64_t oomBlockBytes) {
    return SqliteStore::open(directory, durable, versionField, maxDiskBytes, error, oomBlockBytes);
}

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& directory, bool durable,
                                               const std::string& versionField, uint64_t maxDiskBytes,
                                               std::string& error, uint64_t oomBlockBytes) {
    FileDescriptor directoryFd;
    FileDescriptor lockFd;
    // The lock is taken before the database is opened, so a collector that fails to get it never
    // touches the database.
    if (!lockCollectorDirectory(directory, kLockName, kIncomingFolder, directoryFd, lockFd, error)) return nullptr;
    sqlite3* db = nullptr;
    const std::string databasePath = directory + "/" + kDatabaseName;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        error = "cannot open the database " + databasePath + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        // SQLite can hand back a connection even when the open fails, and that one must be closed
        // too. Closing a null handle does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    // From here the store owns both descriptors and the connection. If one of the start steps
    // below fails, destroying the store closes them all.
    std::unique_ptr<SqliteStore> store(
        new SqliteStore(directory, directoryFd.release(), lockFd.release(), db, durable, versionField, maxDiskBytes,
                        oomBlockBytes));
    if (!store->createSchema(error) || !store->regroupIfRuleChanged(error) || !store->reconcile(error)) return nullptr;
    return store;
}

SqliteStore::SqliteStore(std::string directory, int directoryFd, int lockFd, sqlite3* db, bool durable, std::string versionField,
             uint64_t maxDiskBytes, uint64_t oomBlockBytes)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      lockFd_(lockFd),
      db_(db),
      durable_(durable),
      versionField_(std::move(versionField)),
      maxDiskBytes_(maxDiskBytes),
      oomBlockBytes_(oomBlockBytes) {}

SqliteStore::~SqliteStore() {
    // sqlite3_close refuses a connection that still has prepared statements, so the cached ones
    // are finalized first. The descriptors close last, which keeps the directory held until the
    // database is closed.
    summaryStatements_.clear();
    sqlite3_close(db_);
    ::close(directoryFd_);
    ::close(lockFd_);
}

std::unique_ptr<IncomingFile> SqliteStore::createIncoming(std::string& error) {
    // Shared by every store in the process and advanced on each attempt, so a retry after a name
    // clash tries a different name. Process 812 might make upload-812-0-1700000000000 and then
    // upload-812-1-1700000000003.
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(kIncomingFolder) + "/upload-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(nowMs());
        const int fd = ::openat(directoryFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return std::make_unique<IncomingFile>(directoryFd_, name, fd);
        // Only a name clash is worth another attempt; other errors, such as a full disk, would
        // most likely repeat.
        if (errno != EEXIST) break;
    }
    error = errnoText("cannot create an incoming file in " + directory_);
    return nullptr;
}

bool SqliteStore::writeIncomingText(const std::string& text, std::unique_ptr<IncomingFile>& file, std::string& error) {
    file = createIncoming(error);
    if (!file) return false;
    if (!file->write(text.data(), text.size()) || !file->finish(durable_)) {
        error = errnoText("cannot write in " + directory_);
        return false;
    }
    return true;
}

// Takes dbMutex_ itself, so the caller must not hold it. A failed query also counts as taken: the
// upload is then refused rather than placed over a file that a row may hold.
bool SqliteStore::nameIsTaken(const std::string& name) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement row(db_, "SELECT 1 FROM reports WHERE file_name = ?1");
    return row.bind(1, name).step() != SQLITE_DONE;
}

// A name is its content's, so a file already under it that no row holds (an upload that
// stopped before its commit left it, or a copy put back by hand) has the same bytes: it is
// replaced rather than refusing the upload.
bool SqliteStore::placeFile(const IncomingFile& file, const std::string& name, std::string& error) {
    if (linkReplacing(directoryFd_, file.relativePath(), name)) return true;
    error = errnoText("cannot store " + name);
    return false;
}

// Under acceptMutex_, with no row holding `name` and no other upload placing it.
bool SqliteStore::placeFiles(IncomingFile& file, IncomingFile& fieldsFile, const std::string& name,
                             std::string& error) {
    // The archive is linked first. If its fields file then fails, the archive's name is unlinked
    // again, so a failed call does not leave half a pair behind.
    if (!placeFile(file, name, error)) return false;
    if (!placeFile(fieldsFile, name + kFieldsSuffix, error)) {
        ::unlinkat(directoryFd_, name.c_str(), 0);  // the name this call just placed
        return false;
    }
    return true;
}

// Reserves a name for as long as the object lives. It must be made with acceptMutex_ held, because
// the constructor changes placing_ without locking, and destroyed with that mutex free, because
// the destructor locks it and would otherwise deadlock.
class SqliteStore::PlacingMark {
public:
    PlacingMark(SqliteStore& store, std::string name) : store_(store), name_(std::move(name)) {
        store_.placing_.insert(name_);
    }
    ~PlacingMark() {
        {
            std::lock_guard<std::mutex> lock(store_.acceptMutex_);
            store_.placing_.erase(name_);
        }
        // Waiters share one condition variable but may want different names, so waking just one
        // could wake the wrong upload and leave the right one asleep.
        store_.namePlaced_.notify_all();
    }
    PlacingMark(const PlacingMark&) = delete;
    PlacingMark& operator=(const PlacingMark&) = delete;

private:
    SqliteStore& store_;
    std::string name_;
};

void SqliteStore::removeFiles(const std::string& fileName) {
    ::unlinkat(directoryFd_, fileName.c_str(), 0);
    ::unlinkat(directoryFd_, (fileName + kFieldsSuffix).c_str(), 0);
}

// The earlier report of the same archive, under dbMutex_; an empty MD5 (a file that could
// not be read at start) matches nothing.
bool SqliteStore::findUpload(const std::string& md5, uint64_t size, AcceptResult& result) {
    if (md5.empty()) return false;
    Statement row(db_, R"sql(
        SELECT r.id, r.group_id, r.file_name, r.pruned = 0 AND r.missing = 0, g.count
        FROM reports r JOIN groups g ON g.id = r.group_id
        WHERE r.md5 = ?1 AND r.size = ?2 ORDER BY r.id LIMIT 1)sql");
    // With several matching rows the lowest id answers. A match whose archive was pruned or is
    // missing still makes the upload a duplicate, only with kept false.
    row.bind(1, md5).bind(2, static_cast<int64_t>(size));
    if (row.step() != SQLITE_ROW) return false;
    result.ok = true;
    result.duplicate = true;
    result.reportId = row.integer(0);
    result.groupId = row.integer(1);
    result.storedName = row.text(2);
    result.kept = row.integer(3) != 0;
    result.groupCount = row.integer(4);
    return true;
}

// Counts the report in its group and adds its row, inside the caller's transaction.
bool SqliteStore::insertReport(const std::string& storedName, const ReportRecord& record, AcceptResult& result,
                         std::string& error) {
    // The group's count includes the suppressed reports that this one stands for, while stored
    // counts rows. With suppressed 4, a new group starts at count 5 and stored 1; a group at count
    // 10 and stored 3 goes to 15 and 4. Taking min and max of the times keeps the range right when
    // reports arrive out of order.
    Statement upsert(db_, R"sql(
        INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen)
        VALUES(?1, ?2, ?3, 1 + ?5, 1, ?4, ?4)
        ON CONFLICT(signature) DO UPDATE SET count = count + 1 + ?5, stored = stored + 1,
            first_seen = min(first_seen, ?4), last_seen = max(last_seen, ?4)
        RETURNING id, count)sql");
    upsert.bind(1, record.signature).bind(2, record.errorType).bind(3, record.title).bind(4, record.receivedMs);
    upsert.bind(5, record.suppressed);
    if (upsert.step() != SQLITE_ROW) {
        error = "database: " + upsert.error();
        return false;
    }
    result.groupId = upsert.integer(0);
    result.groupCount = upsert.integer(1);
    if (upsert.step() != SQLITE_DONE) {
        error = "database: " + upsert.error();
        return false;
    }

    // A report without a version still counts in its group but adds no row to group_versions.
    if (!record.version.empty()) {
        Statement version(db_, R"sql(
            INSERT INTO group_versions(group_id, version, count) VALUES(?1, ?2, 1 + ?3)
            ON CONFLICT(group_id, version) DO UPDATE SET count = count + 1 + ?3)sql");
        if (!version.bind(1, result.groupId).bind(2, record.version).bind(3, record.suppressed).run()) {
            error = "database: " + version.error();
            return false;
        }
    }

    // The NOT EXISTS looks at the rows present before this one, so the first report of a version
    // in its group gets first_of_version 1 and later ones get 0.
    Statement insert(db_, R"sql(
        INSERT INTO reports(group_id, received, remote_address, file_name, uploaded_name, size, md5,
                            archive_status, error_type, version, fields, device, entries, script_head,
                            damaged, damage, first_of_version, crash, example, suppressed)
        VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,
               NOT EXISTS(SELECT 1 FROM reports WHERE group_id = ?1 AND version = ?10), ?17, ?18, ?19))sql");
    insert.bind(1, result.groupId).bind(2, record.receivedMs).bind(3, record.remoteAddress).bind(4, storedName);
    insert.bind(5, record.uploadedName).bind(6, static_cast<int64_t>(record.size)).bind(7, record.md5);
    insert.bind(8, record.archive.status()).bind(9, record.errorType).bind(10, record.version);
    insert.bindBlob(11, encodeFields(record.fields)).bindBlob(12, encodeFields(record.archive.device));
    insert.bindBlob(13, joinLines(record.archive.entries)).bindBlob(14, record.archive.scriptHead);
    insert.bind(15, int64_t{record.archive.damaged ? 1 : 0}).bind(16, record.archive.damage);
    insert.bindBlob(17, record.crash).bind(18, record.example).bind(19, record.suppressed);
    if (!insert.run()) {
        error = "database: " + insert.error();
        return false;
    }
    // Read before noteTriage runs, since a later insert on this connection would replace the
    // value.
    result.reportId = sqlite3_last_insert_rowid(db_);
    return noteTriage(result.groupId, result.reportId, record, result, error);
}

AcceptResult SqliteStore::accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                           unsigned groupCap) {
    AcceptResult result;
    {
        // A retry of an upload whose answer was lost: nothing is written.
        std::lock_guard<std::mutex> dbLock(dbMutex_);
        if (findUpload(record.md5, record.size, result)) return result;
    }
    const std::string fieldsText = encodeFields(record.fields);
    // The budget covers the archive and its fields file together. With a budget of 1000, an
    // archive of 990 and fields of 20 make 1010 and are refused here, before anything is written;
    // exactly 1000 passes this check.
    const uint64_t bytes = record.size + fieldsText.size();
    if (maxDiskBytes_ != 0 && bytes > maxDiskBytes_) {
        result.overBudget = true;
        result.error = "the upload (" + std::to_string(bytes) + " bytes with its fields) is larger than the disk budget (" +
                       std::to_string(maxDiskBytes_) + " bytes)";
        return result;
    }
    // Written and flushed before any lock, so that uploads wait for each other only while
    // names are picked and rows committed.
    std::unique_ptr<IncomingFile> fieldsFile;
    if (!writeIncomingText(fieldsText, fieldsFile, result.error)) return result;

    const std::string placedName = contentFileName(storedName, record.md5, record.size);
    // Declared outside the locked block so that it outlives acceptLock on every return, as its
    // destructor needs acceptMutex_. It also lasts past the removal of pruned files at the end, so
    // a waiting upload cannot place the name while this one may still unlink it.
    std::optional<PlacingMark> placing;
    {
        std::unique_lock<std::mutex> acceptLock(acceptMutex_);
        // The same archive under the same name, being placed by another upload: that one's
        // commit decides, and this one is then its duplicate.
        namePlaced_.wait(acceptLock, [&] { return placing_.count(placedName) == 0; });
        if (nameIsTaken(placedName)) {
            std::lock_guard<std::mutex> dbLock(dbMutex_);
            if (findUpload(record.md5, record.size, result)) return result;
            // Only a name that an older collector gave by its upload's name can be another archive's.
            result.error = "the name " + placedName + " is held by a report of other content";
            return result;
        }
        if (!placeFiles(file, *fieldsFile, placedName, result.error)) return result;
        // Marked before acceptMutex_ is released, so no other upload can find the name both
        // unmarked and without a row.
        placing.emplace(*this, placedName);
    }

    // The names must be on disk before the row; flushes of concurrent uploads share the
    // file system's journal commit, so this runs outside the lock.
    if (durable_ && ::fsync(directoryFd_) != 0) {
        result.error = errnoText("cannot flush " + directory_);
        // No row names these files yet, so they can go. The mark is dropped on return, and an
        // upload waiting for the name can then place its own.
        removeFiles(placedName);
        return result;
    }

    // Filled under the locks but kept outside them, because the files are unlinked after both
    // mutexes are released.
    std::vector<Victim> victims;
    {
        std::lock_guard<std::mutex> acceptLock(acceptMutex_);
        std::lock_guard<std::mutex> dbLock(dbMutex_);
        // Until the commit nothing is answered, so a client whose upload fails keeps its copy
        // and sends it again.
        auto refuse = [this, &placedName](const std::string& error, bool overBudget) {
            removeFiles(placedName);
            // A fresh result, so that the group and report ids insertReport filled in before the
            // rollback do not reach the caller.
            AcceptResult refused;
            refused.overBudget = overBudget;
            refused.error = error;
            return refused;
        };
        // The same archive sent twice at once: the one committed first is the report.
        if (findUpload(record.md5, record.size, result)) {
            // The mark kept this name to one upload, so the committed report has its files under
            // another name and only this upload's copy is removed.
            removeFiles(placedName);
            return result;
        }
        // Declared after both locks, so an early return rolls back while they are still held and
        // no other upload sees a half-done transaction on the shared connection.
        Transaction transaction(db_);
        if (!transaction.began()) return refuse(databaseError(db_), false);
        std::string error;
        // insertReport comes first because pruneGroup needs its group id and must count the new
        // row against the cap.
        if (!insertReport(placedName, record, result, error) || !pruneGroup(result.groupId, groupCap, victims, error)) {
            return refuse(error, false);
        }
        // Works out the usage as it would be after the commit, leaving diskUsed_ alone in case of
        // a refusal. With 900 in use, an upload of 200 and a group victim of 150, pruneToBudget
        // starts from 950.
        uint64_t used = diskUsed_ + bytes;
        for (const Victim& victim : victims) used -= victim.bytes;
        bool fits = true;
        if (!pruneToBudget(used, result.reportId, victims, fits, error)) return refuse(error, false);
        if (!fits) {
            return refuse("the disk budget (" + std::to_string(maxDiskBytes_) +
                              " bytes) is held by archives that are kept before this one",
                          true);
        }
        if (!transaction.commit()) return refuse(databaseError(db_), false);
        result.storedName = placedName;
        // Changed only after the commit succeeds. The upload's bytes are added before victims are
        // taken off, because the new report can be a victim itself: it then nets to zero and is
        // reported as not kept.
        diskUsed_ += bytes;
        result.kept = true;
        for (const Victim& victim : victims) {
            diskUsed_ -= victim.bytes;
            if (victim.id == result.reportId) result.kept = false;
        }
    }
    // The rows say pruned before the files go: a stop in between leaves files that the
    // next start removes.
    for (const Victim& victim : victims) removeFiles(victim.fileName);
    result.ok = true;
    return result;
}

// Locks dbMutex_, so code that already holds it must read diskUsed_ directly, as accept does.
uint64_t SqliteStore::diskUsed() {
    std::lock_guard<std::mutex> lock(dbMutex_);
    return diskUsed_;
}

}  // namespace wcrash::collector
