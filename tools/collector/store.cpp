/*
 * Keeps crash reports as files in one directory, with an SQLite database that groups them by
 * signature. Store::open takes a lock on the directory before it touches the database.
 * describeReport fills in the signature by which accept groups a report; accept then decides under
 * the group's cap whether the files are kept, links them to their final names and commits the
 * rows. acceptMutex_ guards names and pending counts and dbMutex_ the database; where both are
 * held, acceptMutex_ is taken first. Files get their names before their rows, so a crash in
 * between leaves a file without a row, not the reverse.
 */
#include "store.h"

#include "database.h"
#include "file_name_rule.h"
#include "posix_files.h"
#include "signature.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace wcrash::collector {

namespace {

// Wall-clock time, which can jump; it only helps to make incoming names differ, and nothing is
// ordered by it.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string joinLines(const std::vector<std::string>& lines) {
    // The last line gets its newline too, and an empty list gives an empty text.
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

// Derives what grouping needs from the fields and the archive, so both must be filled in before
// the call. A missing field becomes an empty text rather than an error, and an empty version later
// gets no row in group_versions.
void describeReport(ReportRecord& record, const std::string& versionField) {
    const auto type = record.fields.find("error_type");
    record.errorType = type == record.fields.end() ? std::string() : type->second;
    const auto version = record.fields.find(versionField);
    record.version = version == record.fields.end() ? std::string() : version->second;
    const std::string text = signatureText(record.archive);
    // The signature is the key of a group, so a change in how it is made would put new reports of
    // a known error into a new group.
    record.signature = reportSignature(record.errorType, text);
    record.title = normalizeErrorLine(firstNonEmptyLine(text));
}

std::unique_ptr<Store> Store::open(const std::string& directory, bool durable, const std::string& versionField,
                                   std::string& error) {
    // An existing directory is the normal case after the first start.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errnoText("cannot create the directory " + directory);
        return nullptr;
    }
    FileDescriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() < 0) {
        error = errnoText("cannot open the directory " + directory);
        return nullptr;
    }
    // The lock file is created once and then reused: the lock lies on the open descriptor, not in
    // the file's existence, so a file left by a crashed process blocks nobody.
    FileDescriptor lockFd(::openat(directoryFd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lockFd.get() < 0) {
        error = errnoText("cannot write in the directory " + directory);
        return nullptr;
    }
    // Does not wait, so a second process gives up at once, before it reaches the incoming folder
    // or the database.
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = "another collector is using the directory " + directory;
        return nullptr;
    }
    // Lies inside the store's directory so that placeFiles can hard-link out of it; links do not
    // cross file systems.
    if (::mkdirat(directoryFd.get(), kIncomingFolder, 0700) != 0 && errno != EEXIST) {
        error = errnoText("cannot create " + directory + "/" + kIncomingFolder);
        return nullptr;
    }
    sqlite3* db = nullptr;
    const std::string databasePath = directory + "/" + kDatabaseName;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails. The message has to be read
        // from it before it is closed, and a null handle means that it could not be allocated.
        error = "cannot open the database " + databasePath + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // From here the Store owns both descriptors and the database; release keeps the local wrappers
    // from closing them as well.
    std::unique_ptr<Store> store(new Store(directory, directoryFd.release(), lockFd.release(), db, durable, versionField));
    // On failure the Store is destroyed with the pointer, which closes the database and gives up
    // the lock. reconcile needs the tables, so it runs second.
    if (!store->createSchema(error) || !store->reconcile(error)) return nullptr;
    return store;
}

// Takes over the two descriptors and the database handle, which the destructor closes.
Store::Store(std::string directory, int directoryFd, int lockFd, sqlite3* db, bool durable, std::string versionField)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      lockFd_(lockFd),
      db_(db),
      durable_(durable),
      versionField_(std::move(versionField)) {}

Store::~Store() {
    // The database is closed while the lock is still held, so that the next process to get the
    // lock does not meet this one's connection. Statements must be finalized by then, or SQLite
    // refuses to close.
    sqlite3_close(db_);
    ::close(directoryFd_);
    ::close(lockFd_);
}

// Runs at each start: the tables are created only where they are absent, and foreign_keys has to
// be switched on anew because SQLite keeps it per connection. In groups, `count` covers every
// report and `stored` those whose files were kept. The UNIQUE signature is what the upsert in
// insertReport relies on.
bool Store::createSchema(std::string& error) {
    // Set before the first statement, so that a lock held by another connection is waited for up
    // to 5 seconds instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    // WAL with NORMAL sync may lose the last commits on power loss, never the files:
    // the next start indexes any file that has no row.
    return execute(db_, durable_ ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                                 : "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;",
                   error) &&
           execute(db_, R"sql(
        PRAGMA foreign_keys=ON;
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
                   error);
}

std::unique_ptr<IncomingFile> Store::createIncoming(std::string& error) {
    // Atomic because uploads may come here at the same time, outside the store's mutexes.
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(kIncomingFolder) + "/upload-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(nowMs());
        // O_EXCL makes the creation fail rather than open a file that is already there. Only that
        // case is tried again, with the next counter value; other errors would just repeat.
        const int fd = ::openat(directoryFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return std::make_unique<IncomingFile>(directoryFd_, name, fd);
        if (errno != EEXIST) break;
    }
    error = errnoText("cannot create an incoming file in " + directory_);
    return nullptr;
}

bool Store::writeIncomingText(const std::string& text, std::unique_ptr<IncomingFile>& file, std::string& error) {
    file = createIncoming(error);
    if (!file) return false;
    // Flushing is asked for only in a durable store. On failure `file` still holds the incoming
    // file, so the caller's pointer decides how long it lives.
    if (!file->write(text.data(), text.size()) || !file->finish(durable_)) {
        error = errnoText("cannot write in " + directory_);
        return false;
    }
    return true;
}

// Gives the upload its final name by linking, which never replaces an existing file; the
// fields file must be free too, so that neither name of an earlier report is touched.
bool Store::placeFiles(IncomingFile& file, IncomingFile& fieldsFile, const std::string& storedName,
                       std::string& placedName, std::string& error) {
    // Remembers where the last search for this name ended, so that many uploads of one name do not
    // each probe all numbers again. It starts at 0, meaning the plain name; after a restart, taken
    // names are skipped one by one. The caller holds acceptMutex_, which protects the map.
    unsigned& next = nextNumber_[storedName];
    for (unsigned attempt = 0; attempt < 100000; ++attempt) {
        const std::string candidate = next == 0 ? storedName : numberedFileName(storedName, next);
        if (::linkat(directoryFd_, file.relativePath().c_str(), directoryFd_, candidate.c_str(), 0) != 0) {
            if (errno != EEXIST) {
                error = errnoText("cannot store " + candidate);
                return false;
            }
            ++next;
            continue;
        }
        const std::string fieldsName = candidate + kFieldsSuffix;
        if (::linkat(directoryFd_, fieldsFile.relativePath().c_str(), directoryFd_, fieldsName.c_str(), 0) != 0) {
            // unlinkat may change errno, which is still needed to tell a taken name from a real
            // failure.
            const int saved = errno;
            ::unlinkat(directoryFd_, candidate.c_str(), 0);  // the name this call just made
            if (saved != EEXIST) {
                errno = saved;
                error = errnoText("cannot store " + fieldsName);
                return false;
            }
            ++next;
            continue;
        }
        // The second upload of a name therefore starts at number 1 instead of the name just used.
        ++next;
        placedName = candidate;
        return true;
    }
    error = "no free name for " + storedName;
    return false;
}

bool Store::insertReport(const std::string& storedName, const ReportRecord& record, bool kept, AcceptResult& result,
                         std::string& error) {
    // The group, version and report rows stand or fall together: each early return below leaves
    // before the commit. The caller holds dbMutex_, so no other thread's statements mix into the
    // transaction.
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = databaseError(db_);
        return false;
    }
    Statement upsert(db_, R"sql(
        INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen)
        VALUES(?1, ?2, ?3, 1, ?4, ?5, ?5)
        ON CONFLICT(signature) DO UPDATE SET count = count + 1, stored = stored + ?4,
            first_seen = min(first_seen, ?5), last_seen = max(last_seen, ?5)
        RETURNING id, count)sql");
    // A group with count 7 and stored 5 goes to 8 and 6 for a kept report, and to 8 and 5 for one
    // over the cap. The upsert takes the smaller and larger times because reports may commit in
    // another order than they were received.
    upsert.bind(1, record.signature).bind(2, record.errorType).bind(3, record.title).bind(4, int64_t{kept ? 1 : 0});
    upsert.bind(5, record.receivedMs);
    if (upsert.step() != SQLITE_ROW) {
        error = "database: " + upsert.error();
        return false;
    }
    result.groupId = upsert.integer(0);
    result.groupCount = upsert.integer(1);
    // The returned row is read first, then the statement is run to its end; a write still in
    // progress can make the commit fail.
    if (upsert.step() != SQLITE_DONE) {
        error = "database: " + upsert.error();
        return false;
    }

    // Reports without a version count in the group alone, so its version counts can add up to less
    // than its total.
    if (!record.version.empty()) {
        Statement version(db_, R"sql(
            INSERT INTO group_versions(group_id, version, count) VALUES(?1, ?2, 1)
            ON CONFLICT(group_id, version) DO UPDATE SET count = count + 1)sql");
        if (!version.bind(1, result.groupId).bind(2, record.version).run()) {
            error = "database: " + version.error();
            return false;
        }
    }

    if (kept) {
        Statement insert(db_, R"sql(
            INSERT INTO reports(group_id, received, remote_address, file_name, uploaded_name, size, md5,
                                archive_status, error_type, version, fields, device, entries, script_head)
            VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14))sql");
        insert.bind(1, result.groupId).bind(2, record.receivedMs).bind(3, record.remoteAddress).bind(4, storedName);
        insert.bind(5, record.uploadedName).bind(6, static_cast<int64_t>(record.size)).bind(7, record.md5);
        insert.bind(8, record.archive.status()).bind(9, record.errorType).bind(10, record.version);
        insert.bindBlob(11, encodeFields(record.fields)).bindBlob(12, encodeFields(record.archive.device));
        insert.bindBlob(13, joinLines(record.archive.entries)).bindBlob(14, record.archive.scriptHead);
        if (!insert.run()) {
            error = "database: " + insert.error();
            return false;
        }
        // Holds the id of the reports row because that was the last insert on this connection, and
        // dbMutex_ keeps others out.
        result.reportId = sqlite3_last_insert_rowid(db_);
    }
    if (!transaction.commit()) {
        error = databaseError(db_);
        return false;
    }
    return true;
}

AcceptResult Store::accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                           unsigned groupCap) {
    AcceptResult result;
    // Written and flushed before any lock, so that uploads wait for each other only while
    // names are picked and rows committed.
    std::unique_ptr<IncomingFile> fieldsFile;
    if (!writeIncomingText(encodeFields(record.fields), fieldsFile, result.error)) return result;

    // Captures `result` by reference, so it sees the name that placeFiles fills in later.
    auto removePlaced = [this, &result] {
        ::unlinkat(directoryFd_, result.storedName.c_str(), 0);
        ::unlinkat(directoryFd_, (result.storedName + kFieldsSuffix).c_str(), 0);
    };
    {
        // Deciding on the cap, picking the name and raising the pending count happen under one
        // lock, so that two uploads cannot both take a group's last place.
        std::lock_guard<std::mutex> acceptLock(acceptMutex_);
        // Stays 0 for a signature that has no group yet.
        int64_t stored = 0;
        {
            std::lock_guard<std::mutex> dbLock(dbMutex_);
            Statement find(db_, "SELECT stored FROM groups WHERE signature = ?1");
            find.bind(1, record.signature);
            if (find.step() == SQLITE_ROW) stored = find.integer(0);
        }
        // Uploads between their names and their rows count against the cap as well.
        const auto pending = pendingKept_.find(record.signature);
        if (pending != pendingKept_.end()) stored += pending->second;
        // With a cap of 5, 4 stored and 1 pending, the sum is 5 and this report is not kept. It
        // still goes on to insertReport to be counted.
        result.kept = stored < static_cast<int64_t>(groupCap);
        if (result.kept) {
            // Returns before the pending count is raised, so there is nothing to take back.
            if (!placeFiles(file, *fieldsFile, storedName, result.storedName, result.error)) return result;
            ++pendingKept_[record.signature];
        }
    }

    // The names must be on disk before the row; flushes of concurrent uploads share the
    // file system's journal commit, so this runs outside the lock.
    bool flushed = true;
    if (result.kept && durable_ && ::fsync(directoryFd_) != 0) {
        result.error = errnoText("cannot flush " + directory_);
        // No return here: the pending count must be lowered first, or the group would seem fuller
        // than it is for as long as the store runs.
        flushed = false;
    }

    // Held until the row is committed, so no other upload can look between the lowered pending
    // count and the raised stored count and find this report in neither.
    std::lock_guard<std::mutex> acceptLock(acceptMutex_);
    if (result.kept) {
        auto pending = pendingKept_.find(record.signature);
        if (--pending->second == 0) pendingKept_.erase(pending);
    }
    std::lock_guard<std::mutex> dbLock(dbMutex_);
    // A failed flush skips the insert and keeps its own error text. The files go as well, since a
    // file left without a row would be indexed at the next start, beside the copy sent again.
    if (!flushed || !insertReport(result.storedName, record, result.kept, result, result.error)) {
        // Nothing was answered yet, so the client keeps its copy and sends it again.
        if (result.kept) removePlaced();
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace wcrash::collector
