// The store through its own interface: retries stored once, the group cap and the disk
// budget pruning the right archives, and a database of an earlier collector opened.
#include "grouping/describe_report.h"
#include "store/store.h"

#include "child_process.h"
#include "collector_client.h"
#include "content_name.h"
#include "counted_uploads.h"
#include "first_collector_schema.h"
#include "store/postgres/postgres_store.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wcrash::collector::AcceptResult;
using wcrash::collector::FieldMap;
using wcrash::collector::Store;

constexpr const char* kNoServer = "no PostgreSQL test server: ctest starts one (scripts/postgres-test-server.sh)";

class StoreTest : public ScratchDirTest {
protected:
    // Where the archives are: the embedded store's directory, or the directory that the
    // collectors on one database share.
    fs::path dir() const { return root() / "reports"; }
    // Where uploads arrive.
    fs::path incomingDir() const { return database_.empty() ? dir() / ".incoming" : root() / "work" / ".incoming"; }

    // The embedded store, or (once usePostgres() ran) a PostgreSQL store with its archives in
    // dir() or in the database.
    std::unique_ptr<Store> open(uint64_t maxDiskBytes = 0) {
        std::string error;
        std::unique_ptr<Store> store;
        if (database_.empty()) {
            store = Store::open(dir().string(), false, "version", maxDiskBytes, error);
        } else {
            store = wcrash::collector::PostgresStore::open(postgresSettings(maxDiskBytes), error);
        }
        EXPECT_TRUE(store) << error;
        if (store) counted_.listen(*store);
        return store;
    }

    wcrash::collector::PostgresStoreSettings postgresSettings(uint64_t maxDiskBytes = 0,
                                                              const std::string& work = "work") const {
        wcrash::collector::PostgresStoreSettings settings;
        settings.conninfo = database_;
        settings.workDirectory = (root() / work).string();
        settings.archiveDirectory = archivesInDatabase_ ? std::string() : dir().string();
        settings.durable = false;
        settings.maxDiskBytes = maxDiskBytes;
        return settings;
    }

    // False when there is no test server (the test program run without ctest): the test
    // then skips. A server that cannot make a database is a failure.
    bool usePostgres(bool archivesInDatabase) {
        if (skipWithoutPostgres()) return false;
        std::string error;
        database_ = freshPostgresDatabase(error);
        archivesInDatabase_ = archivesInDatabase;
        if (database_.empty()) ADD_FAILURE() << error;
        return !database_.empty();
    }
    const std::string& database() const { return database_; }

    // Receives `data` as the server does and hands it to the store.
    AcceptResult put(Store& store, const std::string& name, const std::string& data, FieldMap fields = {},
                     unsigned groupCap = 100, int64_t receivedMs = 1767225600000) {
        std::string error;
        auto file = store.createIncoming(error);
        EXPECT_TRUE(file) << error;
        if (!file) return {};
        file->write(data.data(), data.size());
        EXPECT_TRUE(file->finish(false));
        wcrash::collector::ReportRecord record;
        record.receivedMs = receivedMs;
        record.remoteAddress = "127.0.0.1";
        record.uploadedName = name;
        record.fields = std::move(fields);
        record.size = file->size();
        record.md5 = file->md5();
        record.archive = wcrash::collector::inspectArchive(file->absolutePath(store.directory()));
        wcrash::collector::describeReport(record, "version");
        return counted_.settle(store, store.accept(*file, name, record, groupCap));
    }

    // Names in the directory, without the collector's own dot files.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name[0] != '.') found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    static std::string data(int n, size_t size = 1000) { return pseudoRandomBytes(size, 1000u + static_cast<uint32_t>(n)); }

private:
    CountedUploads counted_;
    std::string database_;
    bool archivesInDatabase_ = false;
};

// The rules both stores keep, run against each: "sqlite", and "postgres" with its archives
// in a shared directory (so that the same files can be compared).
class EveryStoreTest : public StoreTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (GetParam() == "postgres" && !usePostgres(false)) GTEST_SKIP() << kNoServer;
    }
};

INSTANTIATE_TEST_SUITE_P(Stores, EveryStoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& param) { return param.param; });

TEST_P(EveryStoreTest, ARetryIsStoredAndCountedOnceAlsoAfterARestart) {
    auto store = open();
    const std::string archive = scriptReport(root(), 3, "main.lua:1: boom");
    const AcceptResult first = put(*store, "myscript3.zip", archive, {{"version", "1.0"}});
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_FALSE(first.duplicate);

    // Sent again, also under another name and with other fields: the same report.
    for (const std::string name : {"myscript3.zip", "other.zip"}) {
        const AcceptResult again = put(*store, name, archive, {{"version", "2.0"}});
        EXPECT_TRUE(again.ok) << again.error;
        EXPECT_TRUE(again.duplicate);
        EXPECT_TRUE(again.kept);
        EXPECT_EQ(again.reportId, first.reportId);
        EXPECT_EQ(again.groupId, first.groupId);
        EXPECT_EQ(again.groupCount, 1);
        EXPECT_EQ(again.storedName, contentName("myscript3.zip", archive));
    }
    store.reset();
    store = open();
    const AcceptResult afterRestart = put(*store, "myscript3.zip", archive);
    EXPECT_TRUE(afterRestart.duplicate);
    EXPECT_EQ(afterRestart.reportId, first.reportId);
    // One byte more is another archive.
    EXPECT_FALSE(put(*store, "myscript3.zip", archive + "x").duplicate);

    const json groups = store->groups(10, 0);
    EXPECT_EQ(groups["total_reports"], 2);
    EXPECT_EQ((*store->report(first.reportId))["fields"], json({{"version", "1.0"}}));
    EXPECT_EQ(names(), contentNames({{"myscript3.zip", archive}, {"myscript3.zip", archive + "x"}}));
}

TEST_P(EveryStoreTest, TheSameArchiveSentManyTimesAtOnceIsOneReport) {
    auto store = open();
    const std::string archive = data(0);
    constexpr int kSenders = 8;
    std::vector<AcceptResult> results(kSenders);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) senders.emplace_back([&, s] { results[s] = put(*store, "same.zip", archive); });
    for (auto& sender : senders) sender.join();
    int fresh = 0;
    for (const AcceptResult& result : results) {
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.reportId, results[0].reportId);
        fresh += result.duplicate ? 0 : 1;
    }
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(store->groups(10, 0)["total_reports"], 1);
    // Whichever committed first holds its name; the others' files are gone.
    const std::string kept = results[0].storedName;
    EXPECT_EQ(names(), (std::vector<std::string>{kept, kept + ".fields"}));
    EXPECT_TRUE(fs::is_empty(incomingDir()));
}

TEST_P(EveryStoreTest, TheGroupCapKeepsTheNewestAndTheFirstOfEachVersion) {
    auto store = open();
    // One group (none is a zip); cap 3. What stays after each upload:
    struct Step {
        const char* version;
        bool kept;
        std::vector<int> stored;
    };
    const std::vector<Step> steps = {
        {"1.0", true, {1}},
        {"1.0", true, {1, 2}},
        {"1.0", true, {1, 2, 3}},
        {"1.0", true, {1, 3, 4}},  // the oldest that is not a version's first goes
        {"1.1", true, {1, 4, 5}},
        {"1.1", true, {1, 5, 6}},
        {"1.0", true, {1, 5, 7}},
        {"2.0", true, {1, 5, 8}},
        {"1.0", false, {1, 5, 8}},  // the firsts of three versions fill the cap
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const int n = static_cast<int>(i) + 1;
        const AcceptResult result = put(*store, "r" + std::to_string(n) + ".zip", data(n), {{"version", steps[i].version}}, 3);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.kept, steps[i].kept) << "upload " << n;
        EXPECT_EQ(result.reportId, n);
        EXPECT_EQ(result.groupCount, n);
        std::vector<std::pair<std::string, std::string>> kept;
        for (int k : steps[i].stored) kept.emplace_back("r" + std::to_string(k) + ".zip", data(k));
        EXPECT_EQ(names(), contentNames(kept)) << "after upload " << n;
    }

    const json group = *store->group(1, 100, INT64_MAX);
    EXPECT_EQ(group["group"]["count"], 9);
    EXPECT_EQ(group["group"]["stored"], 3);
    ASSERT_EQ(group["reports"].size(), 9u);
    for (const json& report : group["reports"]) {
        const int id = report["id"];
        const bool stays = id == 1 || id == 5 || id == 8;
        EXPECT_EQ(report["pruned"], !stays) << id;
    }
    const json pruned = *store->report(2);
    EXPECT_TRUE(pruned["archive_url"].is_null());
    EXPECT_FALSE(store->archive(2));
    EXPECT_TRUE(store->archive(5));

    // A pruned report's retry is still known (and not stored again), and another archive
    // under its uploaded name gets a name of its own.
    const AcceptResult retry = put(*store, "r2.zip", data(2), {}, 3);
    EXPECT_TRUE(retry.duplicate);
    EXPECT_FALSE(retry.kept);
    EXPECT_EQ(retry.reportId, 2);
    EXPECT_FALSE(fs::exists(dir() / contentName("r2.zip", data(2))));
    EXPECT_EQ(put(*store, "r2.zip", data(100), {{"version", "3.0"}}, 3).storedName, contentName("r2.zip", data(100)));

    // After a restart too: a missing archive's retry is its report, not a new one.
    store.reset();
    fs::remove(dir() / contentName("r5.zip", data(5)));
    store = open();
    EXPECT_EQ(store->reconciled().missing, 1u);
    const AcceptResult missingRetry = put(*store, "r5.zip", data(5), {}, 100);
    EXPECT_TRUE(missingRetry.duplicate);
    EXPECT_EQ(missingRetry.reportId, 5);
    EXPECT_EQ(put(*store, "r5.zip", data(101), {{"version", "4.0"}}, 100).storedName, contentName("r5.zip", data(101)));
    EXPECT_EQ(put(*store, "r3.zip", data(102), {{"version", "5.0"}}, 100).storedName, contentName("r3.zip", data(102)));
}

TEST_P(EveryStoreTest, TheDiskBudgetPrunesTheOldestAndRefusesWhatCannotFit) {
    auto store = open(3500);
    // 1000 bytes each, empty fields files: the budget holds three.
    std::vector<AcceptResult> results;
    for (int n = 1; n <= 5; ++n) {
        results.push_back(put(*store, "r" + std::to_string(n) + ".zip", data(n)));
        ASSERT_TRUE(results.back().ok) << results.back().error;
        EXPECT_TRUE(results.back().kept);
    }
    // Report 1 is the first of its version (none), so it goes last.
    EXPECT_EQ(names(), contentNames({{"r1.zip", data(1)}, {"r4.zip", data(4)}, {"r5.zip", data(5)}}));
    EXPECT_EQ(store->diskUsed(), 3000u);

    struct Refused {
        const char* what;
        size_t size;
    };
    for (const Refused& refused : {Refused{"larger than the budget", 3501}, Refused{"only fits without report 1", 3000}}) {
        const AcceptResult result = put(*store, "big.zip", data(50, refused.size));
        EXPECT_FALSE(result.ok) << refused.what;
        EXPECT_TRUE(result.overBudget) << refused.what;
        EXPECT_FALSE(result.error.empty()) << refused.what;
    }
    // Nothing of the refused uploads stays, nor is counted, nor did they prune anything.
    EXPECT_EQ(names().size(), 6u);
    EXPECT_EQ(store->groups(10, 0)["total_reports"], 5);
    EXPECT_EQ(store->diskUsed(), 3000u);
    EXPECT_TRUE(fs::is_empty(incomingDir()));

    // A fields file counts as well: 1000 bytes and "version=1.0\n".
    const AcceptResult withFields = put(*store, "r6.zip", data(6), {{"version", "1.0"}});
    ASSERT_TRUE(withFields.ok);
    EXPECT_EQ(store->diskUsed(), 3012u);
    EXPECT_FALSE(fs::exists(dir() / contentName("r4.zip", data(4))));

    // A smaller budget at the next start prunes at once, oldest first.
    store.reset();
    store = open(2100);
    EXPECT_EQ(store->reconciled().pruned, 1u);
    EXPECT_EQ(names(), contentNames({{"r1.zip", data(1)}, {"r6.zip", data(6)}}));
    EXPECT_EQ(store->groups(10, 0)["total_reports"], 6);
    EXPECT_EQ((*store->report(5))["pruned"], true);
}

// A query's first value, read straight from the server.
std::string sqlValue(const std::string& database, const std::string& sql) {
    PGconn* conn = PQconnectdb(database.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
                            ? std::string(PQgetvalue(result, 0, 0))
                            : "error: " + std::string(PQerrorMessage(conn));
    PQclear(result);
    PQfinish(conn);
    return value;
}

// Retention takes the archives with the reports wherever they are kept: the embedded store's
// files, the shared directory's, the database's chunks; the disk total goes down by what they
// took, as the store counts it again when it opens.
TEST_F(StoreTest, RetentionRemovesTheArchivesWhereverTheyAreKept) {
    constexpr int64_t kDayMs = 86400000;
    const int64_t old = 1767225600000, cutoff = old + 30 * kDayMs, recent = old + 60 * kDayMs;
    for (const std::string home : {"the embedded store", "a shared directory", "the database"}) {
        SCOPED_TRACE(home);
        fs::remove_all(dir());
        fs::remove_all(root() / "work");
        fs::create_directories(dir());  // empty, for the database's archives
        if (home != "the embedded store" && !usePostgres(home == "the database")) {
            GTEST_SKIP() << kNoServer;
        }
        constexpr uint64_t kBudget = uint64_t{1} << 30;
        auto store = open(kBudget);
        ASSERT_TRUE(store);
        std::vector<std::string> kept;
        for (int n = 1; n <= 5; ++n) {
            const bool isOld = n <= 3;
            // A pruned archive among the old ones: its row goes, it has no file left.
            const AcceptResult result = put(*store, "r" + std::to_string(n) + ".zip", data(n), {{"version", "1.0"}},
                                            n == 3 ? 1 : 100, isOld ? old + n : recent + n);
            ASSERT_TRUE(result.ok) << result.error;
            if (!isOld) kept.push_back(result.storedName);
        }
        const bool chunks = home == "the database";
        if (!database().empty()) {
            EXPECT_EQ(sqlValue(database(), "SELECT count(*) FROM reports WHERE pruned = 1"), "2");
        }
        size_t deleted = 0;
        std::string error;
        ASSERT_TRUE(store->deleteReportsBefore(cutoff, 500, deleted, error)) << error;
        EXPECT_EQ(deleted, 3u);
        std::vector<std::string> expected;
        for (const std::string& name : chunks ? std::vector<std::string>{} : kept) {
            expected.push_back(name);
            expected.push_back(name + ".fields");
        }
        EXPECT_EQ(names(), expected);
        const uint64_t used = store->diskUsed();
        EXPECT_GT(used, 2 * data(4).size());
        if (!database().empty()) {
            EXPECT_EQ(sqlValue(database(), "SELECT count(*) FROM reports"), "2");
            EXPECT_EQ(sqlValue(database(), "SELECT count(DISTINCT report_id) FROM archive_chunks"), chunks ? "2" : "0");
            EXPECT_EQ(sqlValue(database(), "SELECT bytes FROM store_totals"), std::to_string(used));
        }
        store.reset();
        store = open(kBudget);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->diskUsed(), used);
        const json groups = store->groups(10, 0);
        EXPECT_EQ(groups["total_reports"], 5);
        EXPECT_EQ(groups["groups"][0]["stored"], 2);
        for (int64_t id = 4; id <= 5; ++id) EXPECT_TRUE(store->archive(id)) << id;
    }
}

// Two collectors on one database, many senders each, every archive sent twice (to either):
// each is stored once, and the counts, versions and caps are exact.
TEST_F(StoreTest, TwoCollectorsOnOneDatabaseStoreEachArchiveOnceWithExactCounts) {
    for (const bool inDatabase : {true, false}) {
        SCOPED_TRACE(inDatabase ? "archives in the database" : "archives in a shared directory");
        if (!usePostgres(inDatabase)) GTEST_SKIP() << kNoServer;
        std::string error;
        auto first = wcrash::collector::PostgresStore::open(postgresSettings(0, "work-a"), error);
        ASSERT_TRUE(first) << error;
        auto second = wcrash::collector::PostgresStore::open(postgresSettings(0, "work-b"), error);
        ASSERT_TRUE(second) << error;
        Store* stores[] = {first.get(), second.get()};

        constexpr int kArchives = 160;
        constexpr int kGroups = 4;
        constexpr unsigned kCap = 6;
        constexpr int kSenders = 16;
        std::vector<std::vector<AcceptResult>> results(kArchives, std::vector<AcceptResult>(2));
        std::atomic<int> next{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int task = next++; task < 2 * kArchives; task = next++) {
                    const int n = task / 2;
                    const FieldMap fields = {{"error_type", "E" + std::to_string(n % kGroups)},
                                             {"version", "1." + std::to_string(n % 3)}};
                    results[n][task % 2] = put(*stores[(s + task) % 2], "r" + std::to_string(n) + ".zip",
                                               data(n, 3000), fields, kCap);
                }
            });
        }
        for (auto& sender : senders) sender.join();

        for (int n = 0; n < kArchives; ++n) {
            const AcceptResult& a = results[n][0];
            const AcceptResult& b = results[n][1];
            ASSERT_TRUE(a.ok && b.ok) << n << ": " << a.error << b.error;
            EXPECT_EQ(a.reportId, b.reportId) << n;
            EXPECT_EQ(int{a.duplicate} + int{b.duplicate}, 1) << n;
        }
        const std::string& db = database();
        EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports"), std::to_string(kArchives));
        EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM groups"), std::to_string(kGroups));
        EXPECT_EQ(sqlValue(db, "SELECT count(DISTINCT count) || ',' || min(count) FROM groups"),
                  "1," + std::to_string(kArchives / kGroups));
        // Each group keeps its cap: the newest archives and the first of each of its versions.
        EXPECT_EQ(sqlValue(db, "SELECT string_agg(DISTINCT stored::text, ',') FROM groups"), std::to_string(kCap));
        EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports WHERE pruned = 0"), std::to_string(kCap * kGroups));
        EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports WHERE first_of_version = 1"), std::to_string(3 * kGroups));
        EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM group_versions WHERE count <> " +
                                   std::to_string(kArchives / kGroups / 3) + " AND count <> " +
                                   std::to_string(kArchives / kGroups / 3 + 1)),
                  "0");
        EXPECT_EQ(sqlValue(db, "SELECT sum(count) FROM group_versions"), std::to_string(kArchives));
        EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM uncounted"), "0");
        if (inDatabase) {
            EXPECT_EQ(sqlValue(db, "SELECT count(DISTINCT report_id) FROM archive_chunks"), std::to_string(kCap * kGroups));
        } else {
            EXPECT_EQ(names().size(), 2u * kCap * kGroups);
        }
        EXPECT_EQ(first->diskUsed(), second->diskUsed());
        // What is kept comes back byte for byte from either collector.
        int served = 0;
        for (int n = 0; n < kArchives; ++n) {
            const int64_t id = results[n][0].reportId;
            const auto archive = stores[n % 2]->archive(id);
            if (!archive) continue;
            ++served;
            EXPECT_EQ(readFile(archive->path), data(n, 3000)) << n;
            if (archive->temporary) fs::remove(archive->path);
        }
        EXPECT_EQ(served, static_cast<int>(kCap * kGroups));
        EXPECT_TRUE(fs::is_empty(root() / "work-a" / ".incoming"));
        EXPECT_TRUE(fs::is_empty(root() / "work-b" / ".incoming"));
    }
}

// A collector killed in the middle of an upload's transaction (its row and its archive's
// chunks written, not committed) leaves nothing: no row, no chunk, no count, and the same
// archive sent again is a new report.
TEST_F(StoreTest, ACollectorKilledMidUploadLeavesNothingHalfStored) {
    if (!usePostgres(true)) GTEST_SKIP() << kNoServer;
    const std::string archive = data(7, 3 * 1024 * 1024 + 5);
    {
        auto store = open();  // the schema
        ASSERT_TRUE(store);
    }
    // The child's store keeps the budget's total row, which an upload updates after its row
    // and its chunks; this connection holds that row once the child has opened its store, so
    // that the child's upload waits there until it is killed.
    int opened[2];
    int go[2];
    ASSERT_EQ(::pipe(opened), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string error;
        auto store = wcrash::collector::PostgresStore::open(postgresSettings(uint64_t{1} << 30, "work-child"), error);
        char signal = store ? 'o' : 'f';
        if (::write(opened[1], &signal, 1) != 1 || ::read(go[0], &signal, 1) != 1) ::_exit(4);
        if (store) put(*store, "big.zip", archive);
        ::_exit(3);  // only if the upload did not wait
    }
    char signal = 0;
    ASSERT_EQ(::read(opened[0], &signal, 1), 1);
    EXPECT_EQ(signal, 'o');
    PGconn* holder = PQconnectdb(database().c_str());
    ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
    PQclear(PQexec(holder, "BEGIN"));
    PQclear(PQexec(holder, "SELECT bytes FROM store_totals WHERE id = 1 FOR UPDATE"));
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    bool waiting = false;
    for (int i = 0; i < 1000 && !waiting; ++i) {
        waiting = sqlValue(database(), "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                       "query LIKE 'UPDATE store_totals%'") != "0";
        if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : {opened[0], opened[1], go[0], go[1]}) ::close(fd);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    PQclear(PQexec(holder, "ROLLBACK"));
    PQfinish(holder);
    ASSERT_TRUE(waiting) << "the child's upload never reached the totals row";
    EXPECT_TRUE(WIFSIGNALED(status));

    auto store = open();
    const AcceptResult again = put(*store, "big.zip", archive);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_FALSE(again.duplicate);
    EXPECT_EQ(again.groupCount, 1);
    EXPECT_EQ(sqlValue(database(), "SELECT count(*) FROM reports"), "1");
    EXPECT_EQ(sqlValue(database(), "SELECT count(*) || ',' || sum(length(data)) FROM archive_chunks"),
              "4," + std::to_string(archive.size()));
    EXPECT_EQ(store->diskUsed(), archive.size());
}

// The database's archives are served back whole; a database that is down is a clear error
// at start, and an upload then is refused as unavailable (the sender keeps it), never lost.
TEST_F(StoreTest, ADatabaseDownIsAClearErrorAndNeverAnUploadCountedAsStored) {
    if (!usePostgres(true)) GTEST_SKIP() << kNoServer;
    auto settings = postgresSettings();
    settings.conninfo = "postgresql://wcrash:secret-word@127.0.0.1:1/none";
    std::string error;
    EXPECT_FALSE(wcrash::collector::PostgresStore::open(settings, error));
    EXPECT_NE(error.find("cannot connect to the database postgresql://wcrash:****@127.0.0.1:1/none"), std::string::npos)
        << error;
    EXPECT_EQ(error.find("secret-word"), std::string::npos);

    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->location().find("secret"), std::string::npos);
    const AcceptResult stored = put(*store, "a.zip", data(1, 2500000));
    ASSERT_TRUE(stored.ok) << stored.error;
    const auto archive = store->archive(stored.reportId);
    ASSERT_TRUE(archive);
    EXPECT_TRUE(archive->temporary);
    EXPECT_EQ(readFile(archive->path), data(1, 2500000));
    fs::remove(archive->path);

    // Every connection of the store ended by the server, as when it restarts.
    EXPECT_EQ(sqlValue(database(), "SELECT count(pg_terminate_backend(pid)) > 0 FROM pg_stat_activity WHERE "
                                   "application_name = 'wcrash-collect' AND datname = current_database()"),
              "t");
    // The pool makes its connection again, and the upload goes through on it.
    const AcceptResult after = put(*store, "b.zip", data(2));
    EXPECT_TRUE(after.ok) << after.error;
}

// Statements are prepared once per connection; a session that lost them (a pooler that hands
// each transaction another one: DEALLOCATE ALL stands for it) and a table changed under a plan
// (by another collector) each cost no answer outside a transaction, and the lost session
// makes the connection stop preparing.
TEST_F(StoreTest, PreparedStatementsSurviveALostSessionAndAChangedTable) {
    if (!usePostgres(true)) GTEST_SKIP() << kNoServer;
    using wcrash::collector::PgConnection;
    using wcrash::collector::PgParams;
    std::string error;
    const auto connection = PgConnection::open(database(), error);
    const auto other = PgConnection::open(database(), error);
    ASSERT_TRUE(connection && other) << error;
    ASSERT_TRUE(connection->runScript("CREATE TABLE t(id BIGINT); INSERT INTO t VALUES(7)", error)) << error;
    const char* select = "SELECT * FROM t WHERE id = $1";
    const auto columns = [&] {
        const wcrash::collector::PgResult result = connection->run(select, PgParams().integer(7));
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() ? PQnfields(result.get()) : -1;
    };
    const auto preparedHere = [&] { return connection->run("SELECT count(*) FROM pg_prepared_statements").text(0, 0); };
    EXPECT_EQ(columns(), 1);
    EXPECT_EQ(preparedHere(), "1");
    ASSERT_TRUE(other->runScript("ALTER TABLE t ADD COLUMN note TEXT", error)) << error;
    EXPECT_EQ(columns(), 2);
    EXPECT_EQ(columns(), 2);
    ASSERT_TRUE(connection->runScript("DEALLOCATE ALL", error)) << error;
    EXPECT_EQ(columns(), 2);
    EXPECT_EQ(columns(), 2);
    EXPECT_EQ(preparedHere(), "0");
}

// A binary COPY moves every kind of value whole (a large one too, and text made valid
// UTF-8); one with a value of the wrong type fails with the server's message, one left
// unfinished or whose table is missing adds nothing; the connection stays usable after each.
TEST_F(StoreTest, ABinaryCopyMovesRowsWholeAndAFailedOneAddsNothing) {
    if (!usePostgres(true)) GTEST_SKIP() << kNoServer;
    using wcrash::collector::PgConnection;
    using wcrash::collector::PgCopy;
    std::string error;
    const auto connection = PgConnection::open(database(), error);
    ASSERT_TRUE(connection) << error;
    ASSERT_TRUE(connection->runScript("CREATE TABLE t(id BIGINT, n INTEGER, name TEXT, data BYTEA)", error)) << error;
    const std::string large = pseudoRandomBytes(3 << 20, 7);
    {
        PgCopy copy(*connection, "COPY t FROM STDIN (FORMAT binary)");
        ASSERT_TRUE(copy.started());
        copy.row(4).integer(-5000000000).integer4(-7).text("plain").bytes(std::string("a\0b\n", 4));
        copy.row(4).integer(2).integer4(INT32_MAX).text("bad \xFF byte").bytes(large);
        copy.row(4).integer(3).integer4(0).text("").bytes("");
        ASSERT_TRUE(copy.finish(error)) << error;
    }
    const auto value = [&](const std::string& sql) { return sqlValue(database(), sql); };
    EXPECT_EQ(value("SELECT string_agg(id || ' ' || n || ' ' || name || ' ' || length(data), ',' ORDER BY id) FROM t"),
              "-5000000000 -7 plain 4,2 2147483647 bad \xEF\xBF\xBD byte " + std::to_string(large.size()) + ",3 0  0");
    EXPECT_EQ(value("SELECT encode(data, 'hex') FROM t WHERE id = -5000000000"), "6100620a");
    EXPECT_EQ(value("SELECT md5(data) FROM t WHERE id = 2"), md5Hex(large));

    {
        PgCopy wrongType(*connection, "COPY t FROM STDIN (FORMAT binary)");
        wrongType.row(4).text("not a number").integer4(1).text("x").bytes("y");
        EXPECT_FALSE(wrongType.finish(error));
        EXPECT_NE(error.find("incorrect binary data format"), std::string::npos) << error;
    }
    {
        PgCopy unfinished(*connection, "COPY t FROM STDIN (FORMAT binary)");
        unfinished.row(4).integer(9).integer4(9).text("never").bytes("kept");
    }
    PgCopy missing(*connection, "COPY nowhere FROM STDIN (FORMAT binary)");
    EXPECT_FALSE(missing.started());
    EXPECT_FALSE(missing.finish(error));
    EXPECT_NE(error.find("\"nowhere\" does not exist"), std::string::npos) << error;
    EXPECT_EQ(connection->run("SELECT count(*) FROM t").text(0, 0), "3");
}

TEST(PostgresText, PasswordsAreMaskedAndTextIsValidUtf8) {
    using wcrash::collector::maskPassword;
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://u:pw@h:5432/db", "postgresql://u:****@h:5432/db"},
        {"postgres://u:p%40w@h/db?sslmode=require", "postgres://u:****@h/db?sslmode=require"},
        {"postgresql://u@h/db?password=pw&sslmode=require", "postgresql://u@h/db?password=****&sslmode=require"},
        {"postgresql://h/db", "postgresql://h/db"},
        {"host=h password=pw dbname=d", "host=h password=**** dbname=d"},
        {"host=h password = 'p w\\'x' dbname=d", "host=h password = **** dbname=d"},
    };
    for (const auto& [given, shown] : cases) EXPECT_EQ(maskPassword(given), shown) << given;
    using wcrash::collector::validUtf8;
    EXPECT_EQ(validUtf8("plain \xC3\xA9"), "plain \xC3\xA9");
    EXPECT_EQ(validUtf8(std::string("a\0b", 3)), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(validUtf8("\xC0\xAF\xED\xA0\x80\xFF"), std::string(6 * 3 / 3, 'x').replace(0, 6, "\xEF\xBF\xBD\xEF\xBF\xBD") +
                                                       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// `collect migrate` moves an embedded store into PostgreSQL: every row, pruned and missing
// ones too, every archive that still matches its MD5, the uploads counted without a row;
// killed part way and run again, nothing is moved twice.
TEST_F(StoreTest, MigrateMovesAnEmbeddedStoreOnceAlsoWhenRunAgainAfterAKill) {
    // More than two pages of the migration's transactions, so that a kill can fall between them.
    constexpr int kReports = 1200;
    {
        auto store = open();
        // Every tenth carries two reports of its crash held back: each counts as three.
        for (int n = 0; n < kReports; ++n) {
            FieldMap fields = {{"error_type", "E" + std::to_string(n % 2)}, {"version", "1." + std::to_string(n % 3)}};
            if (n % 10 == 0) fields["suppressed"] = "2";
            const AcceptResult result = put(*store, "r" + std::to_string(n) + ".zip", data(n), fields, 50);
            ASSERT_TRUE(result.ok) << result.error;
        }
    }
    // One archive gone, one changed in place; three uploads counted by an earlier collector
    // without a row.
    const auto storedAs = [](int n) { return contentName("r" + std::to_string(n) + ".zip", data(n)); };
    fs::remove(dir() / storedAs(kReports - 1));
    writeFile(dir() / storedAs(kReports - 2), data(9999));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() / ".wcrash-collect.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE groups SET count = count + 3 WHERE id = 1", nullptr, nullptr, nullptr), SQLITE_OK);
        // The team's work goes along: an owner, a link, two notes in their order.
        ASSERT_EQ(sqlite3_exec(db, R"sql(
            UPDATE groups SET owner = 'ana', issue_link = 'https://t.example/1' WHERE id = 1;
            INSERT INTO group_notes(group_id, author, time, text) VALUES(1, 'ana', 5, 'first'), (1, 'bo', 6, 'second');)sql",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    if (!usePostgres(true)) GTEST_SKIP() << kNoServer;
    const std::vector<std::string> migrate = {WCRASH_TEST_COLLECT_PROGRAM, "collect", "migrate", "--from", dir().string(),
                                              "--to", database()};
    {
        ChildProcess first(migrate);
        ASSERT_TRUE(first.waitForOutput("moving", 20)) << first.out() << first.err();
        // Killed once the first report moved and before the last did.
        for (int tries = 0; tries < 2000 && sqlValue(database(), "SELECT count(*) FROM reports") == "0"; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        first.signal(SIGKILL);
        first.wait(10);
    }
    const std::string movedBefore = sqlValue(database(), "SELECT count(*) FROM reports");
    ASSERT_NE(movedBefore, "0");
    ASSERT_NE(movedBefore, std::to_string(kReports));
    // The search and daily tables are not built yet: no collector starts on the database.
    {
        std::string error;
        EXPECT_FALSE(wcrash::collector::PostgresStore::open(postgresSettings(0, "work-early"), error));
        EXPECT_NE(error.find("did not finish: run \"wcrash collect migrate --from " + fs::canonical(dir()).string()),
                  std::string::npos)
            << error;
    }
    // What moved is not read again: the first archive, changed now, still counts as moved.
    writeFile(dir() / storedAs(0), data(8888));
    ChildProcess second(migrate);
    EXPECT_EQ(second.wait(120), 0) << second.err();
    EXPECT_NE(second.out().find("moving " + std::to_string(kReports) + " report(s)"), std::string::npos) << second.out();
    EXPECT_NE(second.out().find(movedBefore + " moved before"), std::string::npos) << second.out();
    EXPECT_NE(second.out().find("1 not matching their MD5"), std::string::npos) << second.out();
    // Without a terminal the progress comes as lines, the last one whole.
    EXPECT_NE(second.out().find("\n" + std::to_string(kReports) + " of " + std::to_string(kReports) + " reports, "),
              std::string::npos)
        << second.out();
    {
        std::string error;
        EXPECT_TRUE(wcrash::collector::PostgresStore::open(postgresSettings(0, "work-after"), error)) << error;
    }

    const std::string& db = database();
    EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports"), std::to_string(kReports));
    constexpr int kHeldBack = kReports / 10 * 2;
    EXPECT_EQ(sqlValue(db, "SELECT sum(count) FROM groups"), std::to_string(kReports + kHeldBack + 3));
    EXPECT_EQ(sqlValue(db, "SELECT sum(count) FROM group_versions"), std::to_string(kReports + kHeldBack));
    EXPECT_EQ(sqlValue(db, "SELECT sum(count) FROM group_days"), std::to_string(kReports + kHeldBack));
    EXPECT_EQ(sqlValue(db, "SELECT sum(suppressed) FROM reports"), std::to_string(kHeldBack));
    // The cap kept 50 a group; of those, one is missing and one did not match its MD5.
    EXPECT_EQ(sqlValue(db, "SELECT sum(stored) FROM groups"), "98");
    EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports WHERE pruned = 0 AND missing = 0"), "98");
    EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports WHERE missing = 1"), "2");
    EXPECT_EQ(sqlValue(db, "SELECT count(DISTINCT report_id) FROM archive_chunks"), "98");
    // Every archive in the database matches its MD5, as PostgreSQL computes it.
    EXPECT_EQ(sqlValue(db, R"sql(SELECT count(*) FROM reports r WHERE pruned = 0 AND missing = 0 AND md5 <> (
                                  SELECT md5(string_agg(data, ''::bytea ORDER BY seq)) FROM archive_chunks
                                  WHERE report_id = r.id))sql"),
              "0");
    // Each row under its content name: the uploaded stem, the MD5 and the size.
    EXPECT_EQ(sqlValue(db, "SELECT count(*) FROM reports WHERE file_name <> regexp_replace(uploaded_name, '\\.zip$', '') "
                           "|| '-' || md5 || '-' || size || '.zip'"),
              "0");
    // and is kept as it came: zip bytes are not compressed a second time.
    EXPECT_EQ(sqlValue(db, "SELECT attstorage FROM pg_attribute WHERE attrelid = 'archive_chunks'::regclass AND "
                           "attname = 'data'"),
              "e");

    ChildProcess third(migrate);
    EXPECT_EQ(third.wait(60), 0) << third.err();
    EXPECT_NE(third.out().find("moved 0 report(s)"), std::string::npos) << third.out();
    EXPECT_EQ(sqlValue(db, "SELECT sum(count) FROM groups"), std::to_string(kReports + kHeldBack + 3));
    EXPECT_EQ(sqlValue(db, "SELECT string_agg(owner || ' ' || issue_link, ',') FROM groups WHERE owner <> ''"),
              "ana https://t.example/1");
    EXPECT_EQ(sqlValue(db, R"sql(SELECT string_agg(n.author || ' ' || n.time || ' ' || n.text, ',' ORDER BY n.id)
                                 FROM group_notes n JOIN groups g ON g.id = n.group_id WHERE g.owner = 'ana')sql"),
              "ana 5 first,bo 6 second")
        << "once each, however often the migration ran";
}

// Into a directory that collectors share: every moved archive under its content name (an
// older store's numbered name too), checked by md5sum; a file left under such a name is
// taken over; an archive the database holds already is not moved again.
TEST_F(StoreTest, MigrateIntoASharedDirectoryGivesContentNamesAndSkipsWhatTheDatabaseHolds) {
    constexpr int kReports = 6;
    {
        auto store = open();
        for (int n = 0; n < kReports; ++n) {
            const AcceptResult result = put(*store, "r" + std::to_string(n) + ".zip", data(n), {{"version", "1.0"}});
            ASSERT_TRUE(result.ok) << result.error;
        }
    }
    // Report 2 (r1.zip) as an older collector named it.
    fs::rename(dir() / contentName("r1.zip", data(1)), dir() / "r1-3.zip");
    fs::rename(dir() / (contentName("r1.zip", data(1)) + ".fields"), dir() / "r1-3.zip.fields");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() / ".wcrash-collect.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE reports SET file_name = 'r1-3.zip' WHERE id = 2", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    if (!usePostgres(false)) GTEST_SKIP() << kNoServer;
    const fs::path shared = root() / "shared";
    auto settings = postgresSettings(0, "work-shared");
    settings.archiveDirectory = shared.string();
    {
        std::string error;
        auto target = wcrash::collector::PostgresStore::open(settings, error);
        ASSERT_TRUE(target) << error;
        ASSERT_TRUE(put(*target, "other.zip", data(2)).ok);
    }
    writeFile(shared / contentName("r4.zip", data(4)), "left by a copy that stopped");

    ChildProcess migration({WCRASH_TEST_COLLECT_PROGRAM, "collect", "migrate", "--from", dir().string(), "--to",
                            database(), "--archives", shared.string()});
    ASSERT_EQ(migration.wait(60), 0) << migration.out() << migration.err();
    EXPECT_NE(migration.out().find("moved 5 report(s), 5 with their archive"), std::string::npos) << migration.out();
    EXPECT_NE(migration.out().find("1 already in the database"), std::string::npos) << migration.out();

    std::string expected;
    for (const int n : {0, 1, 3, 4, 5}) {
        const std::string name = contentName("r" + std::to_string(n) + ".zip", data(n));
        expected += (expected.empty() ? "" : ",") + name;
        const ToolResult md5 = runTool("md5sum " + shellQuote((shared / name).string()));
        ASSERT_EQ(md5.status, 0) << md5.output;
        EXPECT_EQ(md5.output.substr(0, 32), md5Hex(data(n))) << name;
        EXPECT_EQ(readFile(shared / (name + ".fields")), "version=1.0\n") << name;
    }
    EXPECT_EQ(sqlValue(database(), "SELECT string_agg(file_name, ',' ORDER BY migrated_from) FROM reports WHERE "
                                   "migrated_from IS NOT NULL"),
              expected);
    EXPECT_EQ(sqlValue(database(), "SELECT sum(count) || ' ' || sum(stored) FROM groups"), "6 6");
    EXPECT_TRUE(!fs::exists(shared / ".staging") || fs::is_empty(shared / ".staging"));
}

// What a collector that stopped mid-upload left in the shared directory goes at the next
// start once it is old enough to be nobody's upload in progress; another collector's fresh
// files and every stored archive stay; a row whose file is gone is marked missing.
TEST_F(StoreTest, TheSharedDirectoryLosesOnlyOldFilesNoRowHolds) {
    if (!usePostgres(false)) GTEST_SKIP() << kNoServer;
    {
        auto store = open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(put(*store, "kept.zip", data(1)).ok);
        ASSERT_TRUE(put(*store, "gone.zip", data(2)).ok);
    }
    const std::string kept = contentName("kept.zip", data(1));
    const std::string gone = contentName("gone.zip", data(2));
    fs::remove(dir() / gone);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const std::string name : {"orphan.zip", "orphan.zip.fields", ".staging/host-1-2-3.archive"}) {
        writeFile(dir() / name, "left behind");
        fs::last_write_time(dir() / name, old);
    }
    writeFile(dir() / "fresh.zip", "another collector's upload, not yet committed");
    writeFile(dir() / ".staging" / "host-4-5-6.archive", "being copied");
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->reconciled().missing, 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"fresh.zip", gone + ".fields", kept, kept + ".fields"}));
    EXPECT_FALSE(fs::exists(dir() / ".staging" / "host-1-2-3.archive"));
    EXPECT_TRUE(fs::exists(dir() / ".staging" / "host-4-5-6.archive"));
    EXPECT_EQ((*store->report(2))["missing"], true);
    EXPECT_EQ(store->groups(10, 0)["groups"][0]["stored"], 1);
}

TEST_F(StoreTest, StartFinishesAPruneAndDropsASecondCopyOfAStoredArchive) {
    auto store = open();
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(put(*store, "r" + std::to_string(n) + ".zip", data(n), {}, 2).ok);
    store.reset();
    // As if the last run stopped after marking r2 pruned and before removing it, and after
    // placing a retry of r3 (under another uploaded name) before finding it was one.
    writeFile(dir() / contentName("r2.zip", data(2)), data(2));
    writeFile(dir() / (contentName("r2.zip", data(2)) + ".fields"), "");
    writeFile(dir() / contentName("copy.zip", data(3)), data(3));
    writeFile(dir() / (contentName("copy.zip", data(3)) + ".fields"), "");
    store = open();
    EXPECT_EQ(store->reconciled().duplicatesRemoved, 1u);
    EXPECT_EQ(store->reconciled().indexed, 0u);
    EXPECT_EQ(store->reconciled().missing, 0u);
    EXPECT_EQ(names(), contentNames({{"r1.zip", data(1)}, {"r3.zip", data(3)}}));
    EXPECT_EQ(store->groups(10, 0)["groups"][0]["stored"], 2);
}

// A name is its content's: a file under it that no row holds (an upload that stopped before
// its commit, a copy put back by hand, a link) is taken over by the upload of that content, the
// link itself replaced and what it pointed to untouched; another archive under the same
// uploaded name gets a name of its own.
TEST_F(StoreTest, AnUploadTakesOverAFileUnderItsNameThatNoRowHolds) {
    auto store = open();
    ASSERT_TRUE(store);
    const fs::path outside = root() / "outside.txt";
    writeFile(outside, "not the collector's");
    struct Orphan {
        const char* what;
        std::function<void(const fs::path&)> leave;
    };
    const Orphan orphans[] = {
        {"the same archive, with a stale fields file",
         [](const fs::path& at) {
             writeFile(at, data(1));
             writeFile(at.string() + ".fields", "version=0.1\n");
         }},
        {"a half-written copy", [](const fs::path& at) { writeFile(at, data(2).substr(0, 10)); }},
        {"links out of the directory",
         [&](const fs::path& at) {
             fs::create_symlink(outside, at);
             fs::create_symlink(outside, at.string() + ".fields");
         }},
    };
    int n = 0;
    for (const Orphan& orphan : orphans) {
        ++n;
        const std::string name = contentName("a.zip", data(n));
        orphan.leave(dir() / name);
        const AcceptResult result = put(*store, "a.zip", data(n), {{"version", "1." + std::to_string(n)}});
        ASSERT_TRUE(result.ok) << orphan.what << ": " << result.error;
        EXPECT_FALSE(result.duplicate) << orphan.what;
        EXPECT_EQ(result.reportId, n) << orphan.what;
        EXPECT_EQ(result.storedName, name) << orphan.what;
        EXPECT_FALSE(fs::is_symlink(dir() / name)) << orphan.what;
        EXPECT_EQ(readFile(dir() / name), data(n)) << orphan.what;
        EXPECT_EQ(readFile(dir() / (name + ".fields")), "version=1." + std::to_string(n) + "\n") << orphan.what;
    }
    EXPECT_EQ(readFile(outside), "not the collector's");
    EXPECT_TRUE(fs::is_empty(incomingDir()));
    // Sent again, each is its report, and its file stays.
    const AcceptResult again = put(*store, "a.zip", data(1));
    EXPECT_TRUE(again.duplicate);
    EXPECT_EQ(again.reportId, 1);
    EXPECT_EQ(names(), contentNames({{"a.zip", data(1)}, {"a.zip", data(2)}, {"a.zip", data(3)}}));
    EXPECT_EQ(store->groups(10, 0)["total_reports"], 3);
}

TEST_F(StoreTest, ADatabaseOfAnEarlierCollectorGainsItsNewColumns) {
    fs::create_directories(dir());
    const std::string archive = data(1);
    writeFile(dir() / "old.zip", archive);
    writeFile(dir() / "old.zip.fields", "version=0.9\n");
    writeFile(dir() / "bad.zip", data(2));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir() / ".wcrash-collect.db").string().c_str(), &db), SQLITE_OK);
    // The tables as the first collector made them, with two reports of one group.
    const std::string md5 = [&] {
        std::string error;
        auto probe = Store::open((root() / "probe").string(), false, "version", 0, error);
        auto file = probe->createIncoming(error);
        file->write(archive.data(), archive.size());
        file->finish(false);
        return file->md5();
    }();
    const std::string sql = std::string(kFirstCollectorSchema) + R"sql(
        INSERT INTO groups VALUES(1, '|(not a zip archive)', '', '(not a zip archive)', 5, 2, 1, 2);
        INSERT INTO group_versions VALUES(1, '0.9', 5);
        INSERT INTO reports VALUES(1, 1, 1, '127.0.0.1', 'old.zip', 'old.zip', 1000, ')sql" + md5 + R"sql(',
            'not a zip archive', '', '0.9', 'version=0.9
', '', '', '', 0);
        INSERT INTO reports VALUES(2, 1, 2, '127.0.0.1', 'bad.zip', 'bad.zip', 1000, 'x', 'damaged archive', '',
            '0.9', '', '', '', '', 0);)sql";
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_close(db);

    auto store = open();
    ASSERT_TRUE(store);
    const json old = *store->report(1);
    EXPECT_EQ(old["pruned"], false);
    EXPECT_EQ(old["damaged"], false);
    EXPECT_EQ((*store->report(2))["damaged"], true);
    EXPECT_EQ(store->diskUsed(), 2000u + std::string("version=0.9\n").size());
    // Its reports are known to a retry, and the first of version 0.9 stays under the cap.
    const AcceptResult retry = put(*store, "old.zip", archive);
    EXPECT_TRUE(retry.duplicate);
    EXPECT_EQ(retry.reportId, 1);
    const AcceptResult next = put(*store, "new.zip", data(3), {{"version", "0.9"}}, 1);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.groupCount, 6);
    EXPECT_FALSE(next.kept);
    EXPECT_TRUE(fs::exists(dir() / "old.zip"));
    EXPECT_FALSE(fs::exists(dir() / "bad.zip"));
    // Opened again, nothing is added twice.
    store.reset();
    store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->groups(10, 0)["total_reports"], 6);
}

// A database grouped by the earlier rule (the first non-empty line): every Python report in
// one group. At start its reports are regrouped by what went wrong, once, and the uploads it
// counted without a row stay counted with the error that most of its reports had.
TEST_F(StoreTest, GroupsOfTheEarlierRuleAreRegroupedOnceWithTheirCounts) {
    {
        auto fresh = open();  // the current tables
        ASSERT_TRUE(fresh);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir() / ".wcrash-collect.db").string().c_str(), &db), SQLITE_OK);
    auto traceback = [](const char* file, const char* error) {
        return std::string("Traceback (most recent call last):\n  File \"") + file + "\", line 3, in run\n" + error + "\n";
    };
    const std::string sql = R"sql(
        UPDATE meta SET value = 1 WHERE key = 'signature_rule';
        INSERT INTO groups(id, signature, error_type, title, count, stored, first_seen, last_seen) VALUES(1, 'SCRIPT_ERROR|Traceback (most recent call last):', 'SCRIPT_ERROR',
            'Traceback (most recent call last):', 7, 3, 1, 3);
        INSERT INTO group_versions(group_id, version, count) VALUES(1, '1.0', 7);
        INSERT INTO reports(id, group_id, received, remote_address, file_name, uploaded_name, size, md5,
            archive_status, error_type, version, fields, device, entries, script_head, suppressed)
        VALUES (1, 1, 1, '127.0.0.1', 'a1.zip', 'a1.zip', 10, 'm1', 'ok', 'SCRIPT_ERROR', '1.0', '', '', '', ?1, 2),
               (2, 1, 2, '127.0.0.1', 'a2.zip', 'a2.zip', 10, 'm2', 'ok', 'SCRIPT_ERROR', '1.0', '', '', '', ?1, 0),
               (3, 1, 3, '127.0.0.1', 'b1.zip', 'b1.zip', 10, 'm3', 'ok', 'SCRIPT_ERROR', '1.1', '', '', '', ?2, 0);)sql";
    sqlite3_stmt* statement = nullptr;
    const char* rest = sql.c_str();
    const std::string a = traceback("ui.py", "KeyError: 'slot'"), b = traceback("save.py", "ZeroDivisionError: division by zero");
    while (*rest) {
        ASSERT_EQ(sqlite3_prepare_v2(db, rest, -1, &statement, &rest), SQLITE_OK) << sqlite3_errmsg(db);
        if (!statement) break;
        sqlite3_bind_text(statement, 1, a.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, b.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);

    for (int start = 0; start < 2; ++start) {  // the second start changes nothing
        auto store = open();
        ASSERT_TRUE(store);
        const json groups = store->groups(10, 0)["groups"];
        ASSERT_EQ(groups.size(), 2u) << groups.dump();
        EXPECT_EQ(groups[0]["signature"], "SCRIPT_ERROR|KeyError: <str>|File \"ui.py\", line <num>, in run");
        EXPECT_EQ(groups[0]["count"], 6) << "two reports, two held back by one of them, and the two uploads counted "
                                            "without a row";
        EXPECT_EQ(groups[1]["signature"], "SCRIPT_ERROR|ZeroDivisionError: division by zero|File \"save.py\", line <num>, in run");
        EXPECT_EQ(groups[1]["count"], 1);
        EXPECT_EQ(groups[1]["title"], "ZeroDivisionError: division by zero");
    }
}

#if defined(WCRASH_TEST_CRASH_HOST)
// A native crash from the crash guard's test host: grouped by module and offset when it
// arrives, and by its faulting function once the host's own debug file is uploaded.
TEST_F(StoreTest, ANativeCrashIsRegroupedByFunctionWhenItsSymbolsArrive) {
    const wcrash::collector::Symbolizer symbolizer;
    if (!symbolizer.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    // The sanitizers' own handlers stand aside in a sanitizer build, so the guard sees the crash.
    ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0", 1);
    const ProgramRun crashed = runProgram(WCRASH_TEST_CRASH_HOST, {"crash", "null_write"});
    ASSERT_NE(crashed.exitCode, 0) << crashed.out << crashed.err;
    const ProgramRun packed = runProgram(WCRASH_TEST_CRASH_HOST, {"pack"});
    ASSERT_EQ(packed.exitCode, 0) << packed.out << packed.err;
    std::string archive = packed.out.substr(packed.out.rfind("CrashDump/"));
    while (!archive.empty() && (archive.back() == '\n' || archive.back() == '\r')) archive.pop_back();

    auto store = open();
    ASSERT_TRUE(store);
    const AcceptResult stored = put(*store, "mymaindump1.zip", readFile(archive), {{"error_type", "NATIVE_CRASH"}});
    ASSERT_TRUE(stored.ok) << stored.error;
    json group = store->groups(10, 0)["groups"][0];
    const std::string host = fs::path(WCRASH_TEST_CRASH_HOST).filename().string();
    EXPECT_EQ(group["signature"].get<std::string>().rfind("NATIVE_CRASH|0000000B|" + host + "+0x", 0), 0u) << group;
    json report = *store->report(stored.reportId);
    EXPECT_EQ(report["crash"]["code_name"], "SIGSEGV");
    EXPECT_FALSE(report["crash"]["symbolicated"].get<bool>());
    // The example: the exception and the top frame, by module and offset until symbols come.
    EXPECT_EQ(group["example"].get<std::string>().rfind("SIGSEGV at " + host + "+0x", 0), 0u) << group;
    EXPECT_EQ(group["example"].get<std::string>().find(" in "), std::string::npos) << group;

    std::string error;
    auto symbols = wcrash::collector::SymbolStore::open((root() / "symbols").string(), error);
    ASSERT_TRUE(symbols) << error;
    fs::copy_file(WCRASH_TEST_CRASH_HOST, root() / host);
    ASSERT_TRUE(symbols->add((root() / host).string(), host, false, error)) << error;
    size_t moved = 0;
    ASSERT_TRUE(store->reanalyseCrashes(*symbols, symbolizer, moved, error)) << error;
    EXPECT_EQ(moved, 1u);
    const json groups = store->groups(10, 0)["groups"];
    ASSERT_EQ(groups.size(), 1u) << "the group of module offsets is gone";
    group = groups[0];
    EXPECT_NE(group["signature"].get<std::string>().find("nullWrite"), std::string::npos) << group;
    EXPECT_EQ(group["count"], 1);
    report = *store->report(stored.reportId);
    EXPECT_TRUE(report["crash"]["symbolicated"].get<bool>());
    EXPECT_NE(report["crash"]["title"].get<std::string>().find("SIGSEGV in "), std::string::npos);
    const std::string example = group["example"];
    EXPECT_EQ(example.rfind("SIGSEGV at " + host + "+0x", 0), 0u) << example;
    EXPECT_NE(example.find(" in (anonymous namespace)::nullWrite() ("), std::string::npos) << example;
    EXPECT_NE(example.find("crash_host.cpp:"), std::string::npos) << example;
}
#endif

}  // namespace
}  // namespace wcrash_test
