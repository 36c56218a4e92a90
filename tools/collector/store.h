// The collector's directory: stored archives, their form fields beside them, and an
// SQLite index of reports and groups. A report is visible only once its files are in
// place; on opening, files without a row are indexed and rows without a file are marked.
#ifndef WCRASH_COLLECTOR_STORE_H
#define WCRASH_COLLECTOR_STORE_H

#include "archive_reader.h"

#include <nlohmann/json_fwd.hpp>
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

struct sqlite3;

namespace wcrash::collector {

using FieldMap = std::map<std::string, std::string>;

// Names the collector keeps for itself; stored report names never start with ".".
constexpr const char* kDatabaseName = ".wcrash-collect.db";
constexpr const char* kIncomingFolder = ".incoming";
constexpr const char* kLockName = ".wcrash-collect.lock";
constexpr const char* kFieldsSuffix = ".fields";

// key=value lines; "\\", CR and LF are escaped (and "=" in keys), so any bytes come back.
std::string encodeFields(const FieldMap& fields);
FieldMap decodeFields(const std::string& text);

// An upload being received: a file in the incoming folder, its size and MD5 kept as the
// bytes arrive. The file is removed when the object goes; a stored report is a second
// name of the same file.
class IncomingFile {
public:
    IncomingFile(int directoryFd, std::string relativePath, int fd);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    bool write(const char* data, size_t size);
    // Flushes to disk (when asked) and closes; false when a write or the flush failed.
    bool finish(bool durable);

    const std::string& relativePath() const { return relativePath_; }
    std::string absolutePath(const std::string& directory) const { return directory + "/" + relativePath_; }
    uint64_t size() const { return size_; }
    const std::string& md5() const { return md5_; }

private:
    int directoryFd_;
    std::string relativePath_;
    int fd_;
    bool failed_ = false;
    uint64_t size_ = 0;
    EVP_MD_CTX* digest_;
    std::string md5_;
};

struct ReportRecord {
    int64_t receivedMs = 0;
    std::string remoteAddress;
    std::string uploadedName;
    FieldMap fields;
    uint64_t size = 0;
    std::string md5;
    ArchiveSummary archive;
    std::string errorType;
    std::string version;
    std::string signature;
    std::string title;  // the normalised line, shown as the group's name
};

// Fills the error type, version, signature and title from the fields and the archive.
void describeReport(ReportRecord& record, const std::string& versionField);

struct AcceptResult {
    bool ok = false;          // stored, counted, or known already: the client may drop its copy
    bool kept = false;        // the archive is on disk (for a duplicate: the earlier one still is)
    bool duplicate = false;   // the same archive (MD5 and size) was stored before; nothing new was counted
    bool overBudget = false;  // refused: the archive cannot be kept within the disk budget
    int64_t reportId = 0;     // for a duplicate, the earlier report
    int64_t groupId = 0;
    int64_t groupCount = 0;
    std::string storedName;
    std::string error;
};

struct ReconcileSummary {
    size_t indexed = 0;    // files found without a row
    size_t missing = 0;    // rows whose file is gone
    size_t incomingRemoved = 0;
};

class Store {
public:
    // Opens or creates the directory and its database, takes the directory's lock (one
    // collector per directory) and reconciles files and rows.
    // `durable` flushes every stored file to disk before it is answered; `versionField`
    // names the form field that carries the host's version.
    static std::unique_ptr<Store> open(const std::string& directory, bool durable, const std::string& versionField,
                                       std::string& error);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& directory() const { return directory_; }
    const ReconcileSummary& reconciled() const { return reconciled_; }

    std::unique_ptr<IncomingFile> createIncoming(std::string& error);

    // Keeps the upload under `storedName` (or a numbered variant of it when taken) unless
    // its group already holds `groupCap` archives; either way the group's count rises.
    AcceptResult accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                        unsigned groupCap);

    nlohmann::json groups(size_t limit, size_t offset);
    std::optional<nlohmann::json> group(int64_t id, size_t limit, int64_t beforeReportId);
    std::optional<nlohmann::json> report(int64_t id);
    // The stored archive's path and name, when the report has one on disk.
    std::optional<std::pair<std::string, std::string>> archive(int64_t id);

private:
    Store(std::string directory, int directoryFd, int lockFd, sqlite3* db, bool durable, std::string versionField);
    bool createSchema(std::string& error);
    bool reconcile(std::string& error);
    bool insertReport(const std::string& storedName, const ReportRecord& record, bool kept, AcceptResult& result,
                      std::string& error);
    bool placeFiles(IncomingFile& file, IncomingFile& fieldsFile, const std::string& storedName,
                    std::string& placedName, std::string& error);
    bool writeIncomingText(const std::string& text, std::unique_ptr<IncomingFile>& file, std::string& error);

    std::string directory_;
    int directoryFd_;
    int lockFd_;
    sqlite3* db_;
    bool durable_;
    std::string versionField_;
    ReconcileSummary reconciled_;
    std::mutex acceptMutex_;  // one upload at a time picks names, checks the cap, commits

    std::mutex dbMutex_;      // the one connection
    std::unordered_map<std::string, unsigned> nextNumber_;
    std::unordered_map<std::string, int64_t> pendingKept_;  // signature -> placed, not yet committed
};

// Milliseconds since 1970 as "2026-12-31T06:17:06.123Z".
std::string isoTime(int64_t milliseconds);

}  // namespace wcrash::collector

#endif
