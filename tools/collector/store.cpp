#include "store.h"

#include "file_name_rule.h"
#include "signature.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

namespace wcrash::collector {

namespace {

using json = nlohmann::json;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return statement_ != nullptr; }
    Statement& bind(int index, const std::string& text) {
        sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int index, int64_t value) {
        sqlite3_bind_int64(statement_, index, value);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return statement_ ? sqlite3_step(statement_) : SQLITE_ERROR; }
    bool run() { return step() == SQLITE_DONE; }
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const {
        const void* data = sqlite3_column_blob(statement_, column);
        const int size = sqlite3_column_bytes(statement_, column);
        return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
    }
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

bool execute(sqlite3* db, const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = std::string("database: ") + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
    return false;
}

// Undoes a transaction unless it was committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db) : db_(db) { began_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
    ~Transaction() {
        if (began_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool began() const { return began_; }
    bool commit() {
        committed_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return committed_;
    }

private:
    sqlite3* db_;
    bool began_ = false;
    bool committed_ = false;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
// Owns a directory stream (and the descriptor it was opened on).
using DirectoryStream = std::unique_ptr<DIR, DirCloser>;

// Opens a stream on fd; on success the stream owns the descriptor.
DirectoryStream openDirectoryStream(FileDescriptor& fd) {
    DirectoryStream stream(fd.get() >= 0 ? ::fdopendir(fd.get()) : nullptr);
    if (stream) fd.release();
    return stream;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Reads a whole regular file below the directory, at most `limit` bytes.
bool readRelative(int directoryFd, const std::string& name, size_t limit, std::string& out) {
    FileDescriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return false;
    out.clear();
    char chunk[65536];
    while (out.size() < limit) {
        const ssize_t got = ::read(fd.get(), chunk, std::min(sizeof chunk, limit - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got == 0;
        out.append(chunk, static_cast<size_t>(got));
    }
    return true;
}

std::string md5OfRelative(int directoryFd, const std::string& name) {
    FileDescriptor fd(::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return {};
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_md5(), nullptr);
    char chunk[65536];
    ssize_t got;
    while ((got = ::read(fd.get(), chunk, sizeof chunk)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        EVP_DigestUpdate(context, chunk, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    return got < 0 ? std::string() : hex(digest, length);
}

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

json fieldsJson(const FieldMap& fields) {
    json object = json::object();
    for (const auto& [key, value] : fields) object[key] = value;
    return object;
}

json splitLines(const std::string& text) {
    json list = json::array();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

}  // namespace

std::string isoTime(int64_t milliseconds) {
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(milliseconds % 1000));
    return text;
}

std::string encodeFields(const FieldMap& fields) {
    std::string out;
    auto put = [&out](const std::string& text, bool isKey) {
        for (char c : text) {
            switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '=':
                out += isKey ? "\\e" : "=";
                break;
            default: out += c;
            }
        }
    };
    for (const auto& [key, value] : fields) {
        put(key, true);
        out += '=';
        put(value, false);
        out += '\n';
    }
    return out;
}

FieldMap decodeFields(const std::string& text) {
    FieldMap fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto decode = [](const std::string& piece) {
            std::string out;
            for (size_t i = 0; i < piece.size(); ++i) {
                if (piece[i] != '\\' || i + 1 == piece.size()) {
                    out += piece[i];
                    continue;
                }
                const char next = piece[++i];
                out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 'e' ? '=' : next;
            }
            return out;
        };
        fields[decode(line.substr(0, equals))] = decode(line.substr(equals + 1));
    }
    return fields;
}

IncomingFile::IncomingFile(int directoryFd, std::string relativePath, int fd)
    : directoryFd_(directoryFd), relativePath_(std::move(relativePath)), fd_(fd), digest_(EVP_MD_CTX_new()) {
    if (!digest_ || EVP_DigestInit_ex(digest_, EVP_md5(), nullptr) != 1) failed_ = true;
}

IncomingFile::~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
    ::unlinkat(directoryFd_, relativePath_.c_str(), 0);
    EVP_MD_CTX_free(digest_);
}

bool IncomingFile::write(const char* data, size_t size) {
    if (failed_ || fd_ < 0) return false;
    EVP_DigestUpdate(digest_, data, size);
    size_ += size;
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool IncomingFile::finish(bool durable) {
    if (fd_ < 0) return !failed_;
    if (durable && ::fsync(fd_) != 0) failed_ = true;
    if (::close(fd_) != 0) failed_ = true;
    fd_ = -1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!failed_ && EVP_DigestFinal_ex(digest_, digest, &length) == 1) md5_ = hex(digest, length);
    return !failed_;
}

void describeReport(ReportRecord& record, const std::string& versionField) {
    const auto type = record.fields.find("error_type");
    record.errorType = type == record.fields.end() ? std::string() : type->second;
    const auto version = record.fields.find(versionField);
    record.version = version == record.fields.end() ? std::string() : version->second;
    const ArchiveSummary& archive = record.archive;
    std::string text;
    if (archive.hasScript) text = archive.scriptHead;
    else if (!archive.isZip || archive.damaged) text = "(" + archive.status() + ")";
    else text = "(no script text)";
    record.signature = reportSignature(record.errorType, text);
    record.title = normalizeErrorLine(firstNonEmptyLine(text));
}

std::unique_ptr<Store> Store::open(const std::string& directory, bool durable, const std::string& versionField,
                                   std::string& error) {
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errnoText("cannot create the directory " + directory);
        return nullptr;
    }
    FileDescriptor directoryFd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directoryFd.get() < 0) {
        error = errnoText("cannot open the directory " + directory);
        return nullptr;
    }
    FileDescriptor lockFd(::openat(directoryFd.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (lockFd.get() < 0) {
        error = errnoText("cannot write in the directory " + directory);
        return nullptr;
    }
    if (::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        error = "another collector is using the directory " + directory;
        return nullptr;
    }
    if (::mkdirat(directoryFd.get(), kIncomingFolder, 0700) != 0 && errno != EEXIST) {
        error = errnoText("cannot create " + directory + "/" + kIncomingFolder);
        return nullptr;
    }
    sqlite3* db = nullptr;
    const std::string databasePath = directory + "/" + kDatabaseName;
    if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        error = "cannot open the database " + databasePath + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(directory, directoryFd.release(), lockFd.release(), db, durable, versionField));
    if (!store->createSchema(error) || !store->reconcile(error)) return nullptr;
    return store;
}

Store::Store(std::string directory, int directoryFd, int lockFd, sqlite3* db, bool durable, std::string versionField)
    : directory_(std::move(directory)),
      directoryFd_(directoryFd),
      lockFd_(lockFd),
      db_(db),
      durable_(durable),
      versionField_(std::move(versionField)) {}

Store::~Store() {
    sqlite3_close(db_);
    ::close(directoryFd_);
    ::close(lockFd_);
}

bool Store::createSchema(std::string& error) {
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
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = std::string(kIncomingFolder) + "/upload-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(counter++) + "-" + std::to_string(nowMs());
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
        ++next;
        placedName = candidate;
        return true;
    }
    error = "no free name for " + storedName;
    return false;
}

bool Store::insertReport(const std::string& storedName, const ReportRecord& record, bool kept, AcceptResult& result,
                         std::string& error) {
    Transaction transaction(db_);
    if (!transaction.began()) {
        error = std::string("database: ") + sqlite3_errmsg(db_);
        return false;
    }
    Statement upsert(db_, R"sql(
        INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen)
        VALUES(?1, ?2, ?3, 1, ?4, ?5, ?5)
        ON CONFLICT(signature) DO UPDATE SET count = count + 1, stored = stored + ?4,
            first_seen = min(first_seen, ?5), last_seen = max(last_seen, ?5)
        RETURNING id, count)sql");
    upsert.bind(1, record.signature).bind(2, record.errorType).bind(3, record.title).bind(4, int64_t{kept ? 1 : 0});
    upsert.bind(5, record.receivedMs);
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
        result.reportId = sqlite3_last_insert_rowid(db_);
    }
    if (!transaction.commit()) {
        error = std::string("database: ") + sqlite3_errmsg(db_);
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

    auto removePlaced = [this, &result] {
        ::unlinkat(directoryFd_, result.storedName.c_str(), 0);
        ::unlinkat(directoryFd_, (result.storedName + kFieldsSuffix).c_str(), 0);
    };
    {
        std::lock_guard<std::mutex> acceptLock(acceptMutex_);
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
        result.kept = stored < static_cast<int64_t>(groupCap);
        if (result.kept) {
            if (!placeFiles(file, *fieldsFile, storedName, result.storedName, result.error)) return result;
            ++pendingKept_[record.signature];
        }
    }

    // The names must be on disk before the row; flushes of concurrent uploads share the
    // file system's journal commit, so this runs outside the lock.
    bool flushed = true;
    if (result.kept && durable_ && ::fsync(directoryFd_) != 0) {
        result.error = errnoText("cannot flush " + directory_);
        flushed = false;
    }

    std::lock_guard<std::mutex> acceptLock(acceptMutex_);
    if (result.kept) {
        auto pending = pendingKept_.find(record.signature);
        if (--pending->second == 0) pendingKept_.erase(pending);
    }
    std::lock_guard<std::mutex> dbLock(dbMutex_);
    if (!flushed || !insertReport(result.storedName, record, result.kept, result, result.error)) {
        // Nothing was answered yet, so the client keeps its copy and sends it again.
        if (result.kept) removePlaced();
        return result;
    }
    result.ok = true;
    return result;
}

bool Store::reconcile(std::string& error) {
    // Uploads that were being received when the last run stopped were never answered.
    {
        FileDescriptor incomingFd(::openat(directoryFd_, kIncomingFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const DirectoryStream incomingStream = openDirectoryStream(incomingFd);
        if (DIR* incoming = incomingStream.get()) {
            while (dirent* entry = ::readdir(incoming)) {
                const std::string name = entry->d_name;
                struct stat info{};
                if (name.rfind("upload-", 0) == 0 &&
                    ::fstatat(::dirfd(incoming), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(info.st_mode) && ::unlinkat(::dirfd(incoming), name.c_str(), 0) == 0) {
                    ++reconciled_.incomingRemoved;
                }
            }
        }
    }

    std::map<std::string, std::pair<int64_t, bool>> rows;  // file name -> id, marked missing
    {
        Statement all(db_, "SELECT id, file_name, missing FROM reports");
        while (all.step() == SQLITE_ROW) rows[all.text(1)] = {all.integer(0), all.integer(2) != 0};
    }

    std::set<std::string> present;
    std::vector<std::string> unindexed;
    {
        FileDescriptor listFd(::dup(directoryFd_));
        const DirectoryStream listingStream = openDirectoryStream(listFd);
        DIR* listing = listingStream.get();
        if (!listing) {
            error = errnoText("cannot list " + directory_);
            return false;
        }
        ::rewinddir(listing);
        while (dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name.empty() || name[0] == '.' || endsWith(name, kFieldsSuffix)) continue;
            struct stat info{};
            if (::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
            if (rows.count(name)) present.insert(name);
            else unindexed.push_back(name);
        }
    }

    {
        Transaction transaction(db_);
        Statement mark(db_, "UPDATE reports SET missing = ?2 WHERE id = ?1");
        for (const auto& [name, row] : rows) {
            const bool gone = present.count(name) == 0;
            if (gone) ++reconciled_.missing;
            if (gone != row.second) {
                mark.bind(1, row.first).bind(2, int64_t{gone ? 1 : 0});
                mark.run();
                mark.reset();
            }
        }
        if (!transaction.commit()) {
            error = std::string("database: ") + sqlite3_errmsg(db_);
            return false;
        }
    }

    for (const auto& name : unindexed) {
        ReportRecord record;
        struct stat info{};
        ::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
        record.receivedMs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
        record.uploadedName = name;
        record.size = static_cast<uint64_t>(info.st_size);
        record.md5 = md5OfRelative(directoryFd_, name);
        std::string fieldsText;
        if (readRelative(directoryFd_, name + kFieldsSuffix, 1 << 20, fieldsText)) record.fields = decodeFields(fieldsText);
        record.archive = inspectArchive(directory_ + "/" + name);
        describeReport(record, versionField_);
        AcceptResult result;
        if (!insertReport(name, record, true, result, error)) return false;
        ++reconciled_.indexed;
    }

    return execute(db_, R"sql(
        UPDATE groups SET stored = (SELECT count(*) FROM reports WHERE reports.group_id = groups.id AND missing = 0))sql",
                   error);
}

json Store::groups(size_t limit, size_t offset) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    json list = json::array();
    std::map<int64_t, size_t> position;
    {
        Statement page(db_, R"sql(
            SELECT id, signature, error_type, title, count, stored, first_seen, last_seen
            FROM groups ORDER BY count DESC, id LIMIT ?1 OFFSET ?2)sql");
        page.bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
        while (page.step() == SQLITE_ROW) {
            position[page.integer(0)] = list.size();
            list.push_back({{"id", page.integer(0)},
                            {"signature", page.text(1)},
                            {"error_type", page.text(2)},
                            {"title", page.text(3)},
                            {"count", page.integer(4)},
                            {"stored", page.integer(5)},
                            {"first_seen", isoTime(page.integer(6))},
                            {"last_seen", isoTime(page.integer(7))},
                            {"versions", json::array()}});
        }
    }
    if (!position.empty()) {
        Statement versions(db_, R"sql(
            SELECT group_id, version, count FROM group_versions
            WHERE group_id IN (SELECT id FROM groups ORDER BY count DESC, id LIMIT ?1 OFFSET ?2)
            ORDER BY group_id, version)sql");
        versions.bind(1, static_cast<int64_t>(limit)).bind(2, static_cast<int64_t>(offset));
        while (versions.step() == SQLITE_ROW) {
            const auto found = position.find(versions.integer(0));
            if (found == position.end()) continue;
            list[found->second]["versions"].push_back({{"version", versions.text(1)}, {"count", versions.integer(2)}});
        }
    }
    Statement total(db_, "SELECT count(*), coalesce(sum(count), 0) FROM groups");
    total.step();
    return {{"groups", list}, {"total_groups", total.integer(0)}, {"total_reports", total.integer(1)}};
}

std::optional<json> Store::group(int64_t id, size_t limit, int64_t beforeReportId) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement head(db_, R"sql(
        SELECT id, signature, error_type, title, count, stored, first_seen, last_seen FROM groups WHERE id = ?1)sql");
    head.bind(1, id);
    if (head.step() != SQLITE_ROW) return std::nullopt;
    json group = {{"id", head.integer(0)},
                  {"signature", head.text(1)},
                  {"error_type", head.text(2)},
                  {"title", head.text(3)},
                  {"count", head.integer(4)},
                  {"stored", head.integer(5)},
                  {"first_seen", isoTime(head.integer(6))},
                  {"last_seen", isoTime(head.integer(7))},
                  {"versions", json::array()}};
    Statement versions(db_, "SELECT version, count FROM group_versions WHERE group_id = ?1 ORDER BY version");
    versions.bind(1, id);
    while (versions.step() == SQLITE_ROW) group["versions"].push_back({{"version", versions.text(0)}, {"count", versions.integer(1)}});

    json reports = json::array();
    Statement page(db_, R"sql(
        SELECT id, received, file_name, size, md5, archive_status, version, missing, remote_address
        FROM reports WHERE group_id = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3)sql");
    page.bind(1, id).bind(2, beforeReportId).bind(3, static_cast<int64_t>(limit));
    while (page.step() == SQLITE_ROW) {
        reports.push_back({{"id", page.integer(0)},
                           {"received", isoTime(page.integer(1))},
                           {"file_name", page.text(2)},
                           {"size", page.integer(3)},
                           {"md5", page.text(4)},
                           {"archive_status", page.text(5)},
                           {"version", page.text(6)},
                           {"missing", page.integer(7) != 0},
                           {"remote_address", page.text(8)}});
    }
    return json{{"group", group}, {"reports", reports}};
}

std::optional<json> Store::report(int64_t id) {
    std::lock_guard<std::mutex> lock(dbMutex_);
    Statement row(db_, R"sql(
        SELECT id, group_id, received, remote_address, file_name, uploaded_name, size, md5, archive_status,
               error_type, version, fields, device, entries, script_head, missing
        FROM reports WHERE id = ?1)sql");
    row.bind(1, id);
    if (row.step() != SQLITE_ROW) return std::nullopt;
    const bool missing = row.integer(15) != 0;
    return json{{"id", row.integer(0)},
                {"group_id", row.integer(1)},
                {"received", isoTime(row.integer(2))},
                {"remote_address", row.text(3)},
                {"file_name", row.text(4)},
                {"uploaded_name", row.text(5)},
                {"size", row.integer(6)},
                {"md5", row.text(7)},
                {"archive_status", row.text(8)},
                {"error_type", row.text(9)},
                {"version", row.text(10)},
                {"fields", fieldsJson(decodeFields(row.text(11)))},
                {"device", fieldsJson(decodeFields(row.text(12)))},
                {"entries", splitLines(row.text(13))},
                {"script", row.text(14)},
                {"missing", missing},
                {"archive_url", missing ? json(nullptr) : json("/api/reports/" + std::to_string(row.integer(0)) + "/archive")}};
}

std::optional<std::pair<std::string, std::string>> Store::archive(int64_t id) {
    std::string name;
    {
        std::lock_guard<std::mutex> lock(dbMutex_);
        Statement row(db_, "SELECT file_name FROM reports WHERE id = ?1 AND missing = 0");
        row.bind(1, id);
        if (row.step() != SQLITE_ROW) return std::nullopt;
        name = row.text(0);
    }
    struct stat info{};
    if (::fstatat(directoryFd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return std::make_pair(directory_ + "/" + name, name);
}

}  // namespace wcrash::collector
