// The store that several collectors share: reports and groups in one PostgreSQL database,
// archives in it too (in chunks, within the report's transaction) or in a directory every
// collector mounts. Counts, first and last seen, versions, the group cap and duplicate
// detection are decided inside each upload's transaction by upserts and row locks, so that
// they stay exact whichever collector takes an upload; a collector that stops mid-upload
// leaves nothing (its transaction ends with it).
#ifndef WCRASH_COLLECTOR_POSTGRES_STORE_H
#define WCRASH_COLLECTOR_POSTGRES_STORE_H

#include "postgres_connection.h"
#include "store.h"

#include <mutex>
#include <unordered_map>

namespace wcrash::collector {

struct PostgresStoreSettings {
    std::string conninfo;       // a postgresql:// URL or key=value pairs
    std::string workDirectory;  // this collector's own: incoming uploads
    std::string archiveDirectory;  // shared by every collector; empty: archives in the database
    bool durable = true;
    std::string versionField = "version";
    uint64_t maxDiskBytes = 0;  // archives and their fields kept, over all collectors; 0: no bound
    size_t connections = 8;     // the pool's size
};

class PostgresStore final : public Store {
public:
    // Connects, brings the schema up to date (once, whichever collector comes first) and
    // cleans what a stopped collector left in the shared directory.
    static std::unique_ptr<PostgresStore> open(const PostgresStoreSettings& settings, std::string& error);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    const std::string& directory() const override { return settings_.workDirectory; }
    std::string location() const override;
    const ReconcileSummary& reconciled() const override { return reconciled_; }
    uint64_t diskUsed() override;
    std::unique_ptr<IncomingFile> createIncoming(std::string& error) override;
    AcceptResult accept(IncomingFile& file, const std::string& storedName, const ReportRecord& record,
                        unsigned groupCap) override;
    bool reanalyseCrashes(const SymbolStore& symbols, const Symbolizer& symbolizer, size_t& moved,
                          std::string& error) override;
    nlohmann::json groups(size_t limit, size_t offset) override;
    std::optional<nlohmann::json> group(int64_t id, size_t limit, int64_t beforeReportId) override;
    std::optional<nlohmann::json> report(int64_t id) override;
    std::optional<StoredArchive> archive(int64_t id) override;

private:
    struct Victim {
        int64_t id = 0;
        std::string fileName;
        uint64_t bytes = 0;
    };
    // How one attempt at an upload's transaction ended.
    enum class Outcome { stored, duplicate, retry, failed };
    // The upload's files staged in the shared directory, waiting for their names.
    struct Staged {
        std::string archive;
        std::string fields;
    };

    PostgresStore(PostgresStoreSettings settings, int workFd, int lockFd, int archiveFd);
    bool createSchema(PgConnection& connection, std::string& error);
    bool cleanArchiveDirectory(PgConnection& connection, std::string& error);
    bool cleanWorkDirectory(std::string& error);
    bool pruneLoweredBudget(PgConnection& connection, std::string& error);
    bool findUpload(PgConnection& connection, const std::string& md5, uint64_t size, AcceptResult& result,
                    std::string& error);
    Outcome tryAccept(PgConnection& connection, IncomingFile& file, const std::string& storedName,
                      const ReportRecord& record, const std::string& fieldsText, unsigned groupCap,
                      const Staged* staged, AcceptResult& result, std::vector<Victim>& victims);
    bool insertRow(PgConnection& connection, const std::string& storedName, const ReportRecord& record,
                   const std::string& fieldsText, AcceptResult& result, std::string& placedName, bool& duplicate,
                   std::string& error);
    bool storeChunks(PgConnection& connection, int64_t reportId, IncomingFile& file, std::string& error);
    bool pruneGroup(PgConnection& connection, int64_t groupId, unsigned groupCap, std::vector<Victim>& victims,
                    std::string& error);
    bool pruneToBudget(PgConnection& connection, uint64_t used, int64_t newReportId, std::vector<Victim>& victims,
                       bool& fits, std::string& error);
    bool markPruned(PgConnection& connection, const Victim& victim, std::string& error);
    bool stage(IncomingFile& file, const std::string& fieldsText, Staged& staged, std::string& error);
    void removeArchiveFiles(const std::string& fileName);
    bool nameOnDisk(const std::string& name) const;
    // The archive as a local file that inspectArchive can read; `temporary` when made for it.
    bool archiveFile(PgConnection& connection, int64_t id, const std::string& fileName, std::string& path,
                     bool& temporary, std::string& error);

    PostgresStoreSettings settings_;
    int workFd_;
    int lockFd_;
    int archiveFd_;  // -1: archives in the database
    PgPool pool_;
    ReconcileSummary reconciled_;
    std::mutex namesMutex_;
    std::unordered_map<std::string, unsigned> nextNumber_;  // a guess that saves probing taken names
};

}  // namespace wcrash::collector

#endif
