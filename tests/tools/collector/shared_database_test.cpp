// Several wcrash-collect programs on one PostgreSQL database, as behind a load balancer:
// concurrent uploads and retries to different collectors are stored and counted exactly once,
// and a collector killed mid-load leaves nothing half-stored while the others go on.
#include "collector_client.h"
#include "collector_program.h"
#include "support/nginx_server.h"
#include "support/postgres_server.h"
#include "support/scratch_dir.h"

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace wcrash_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// One private PostgreSQL server for the run (CTest's fixture starts it), a fresh database for
// each test.
class SharedDatabaseTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (skipWithoutPostgres()) {
            GTEST_SKIP() << "no PostgreSQL test server: ctest starts one with scripts/postgres-test-server.sh "
                            "(PostgreSQL 15 from scripts/setup.sh), or set WCRASH_TEST_POSTGRES_URL";
        }
        std::string error;
        database_ = freshPostgresDatabase(error);
        ASSERT_FALSE(database_.empty()) << error;
    }

    void TearDown() override {
        for (const auto& collector : collectors_) {
            if (collector->killed()) continue;
            EXPECT_EQ(collector->stop(), 0) << collector->output();
        }
        ScratchDirTest::TearDown();
    }

    // Collector i on the test's database, archives in it too; it is stopped after the test
    // and must stop cleanly.
    CollectorProgram& startCollector(int i) {
        auto collector = std::make_unique<CollectorProgram>(
            WCRASH_TEST_COLLECT_PROGRAM,
            std::vector<std::string>{"--database", database_, "--archives", "database", "--dir",
                                     (root() / ("collector" + std::to_string(i))).string(), "--group-cap", "100000",
                                     "--trusted-proxy", "127.0.0.2"});
        EXPECT_TRUE(collector->started()) << collector->output();
        collectors_.push_back(std::move(collector));
        return *collectors_.back();
    }

    static json getJson(const std::string& url) {
        const HttpAnswer answer = get(url);
        EXPECT_EQ(answer.status, 200) << url << ": " << answer.body;
        return json::parse(answer.body, nullptr, false);
    }

    // Signature -> count, and the number of reports, as one collector shows them.
    static std::pair<std::map<std::string, int64_t>, int64_t> groupCounts(const CollectorProgram& collector) {
        const json groups = getJson(collector.url("/api/groups?limit=1000"));
        std::map<std::string, int64_t> counts;
        for (const json& group : groups["groups"]) counts[group["signature"].get<std::string>()] = group["count"].get<int64_t>();
        return {counts, groups.value("total_reports", int64_t{-1})};
    }

    // The script text of every report one collector lists, each report once.
    static std::multiset<std::string> storedScripts(const CollectorProgram& collector) {
        std::multiset<std::string> scripts;
        const json groups = getJson(collector.url("/api/groups?limit=1000"));
        for (const json& group : groups["groups"]) {
            const json page = getJson(collector.url("/api/groups/" + std::to_string(group["id"].get<int64_t>()) +
                                                    "?limit=1000"));
            for (const json& row : page["reports"]) {
                const json report = getJson(collector.url("/api/reports/" + std::to_string(row["id"].get<int64_t>())));
                scripts.insert(report["script"].get<std::string>());
            }
        }
        return scripts;
    }

    std::string database_;

private:
    std::vector<std::unique_ptr<CollectorProgram>> collectors_;
};

// The first row of `sql` on `database`, read with libpq beside the collectors.
std::vector<std::string> firstRow(const std::string& database, const std::string& sql) {
    std::vector<std::string> values;
    PGconn* connection = PQconnectdb(database.c_str());
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult* result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            for (int column = 0; column < PQnfields(result); ++column) values.emplace_back(PQgetvalue(result, 0, column));
        }
        PQclear(result);
    }
    PQfinish(connection);
    return values;
}

// Upload n: one of five errors (so five groups), of one of two versions, a text of its own.
struct Upload {
    std::string script;
    std::string archive;
};

std::vector<Upload> makeUploads(const fs::path& scratch, int count) {
    std::vector<Upload> uploads;
    for (int n = 0; n < count; ++n) {
        Upload upload;
        upload.script = "scripts/ui" + std::to_string(n % 5) + ".lua:" + std::to_string(12 + n) +
                        ": attempt to index a nil value\nupload " + std::to_string(n) + "\n";
        upload.archive = makeZip(scratch, {{"myscript0.script", upload.script},
                                           {"padding", pseudoRandomBytes(6000, 100u + static_cast<uint32_t>(n))}});
        uploads.push_back(std::move(upload));
    }
    return uploads;
}

HttpAnswer post(const std::string& url, const Upload& upload, int n) {
    return postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}, {"version", n % 2 ? "1.1" : "1.0"}}, "myscript0.zip",
                           upload.archive);
}

// Sends upload n to collector `first`, then to the next ones in turn until one answers 200,
// for at most 60 s: what a client behind a load balancer that fails over does.
bool sendUntilStored(const std::vector<std::string>& urls, size_t first, const Upload& upload, int n, int& tries) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t i = first; std::chrono::steady_clock::now() < deadline; ++i) {
        ++tries;
        if (post(urls[i % urls.size()], upload, n).status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST_F(SharedDatabaseTest, TwoCollectorsBehindNginxCountEveryUploadOnceAndShowTheSameGroups) {
    if (NginxServer::program().empty()) GTEST_SKIP() << "nginx is not installed (apt-get install nginx)";
    std::vector<CollectorProgram*> collectors;
    for (int i = 0; i < 2; ++i) collectors.push_back(&startCollector(i));
    NginxServer nginx;
    NginxSite site;
    for (const auto& collector : collectors) site.collectors.push_back(collector->address());
    site.proxyBind = "127.0.0.2";
    std::string error;
    ASSERT_TRUE(nginx.start(root() / "nginx", site, 2, error)) << error;

    constexpr int kUploads = 30;
    const std::vector<Upload> uploads = makeUploads(root(), kUploads);
    // Each upload twice, to whichever collector nginx picks: the second is known as a duplicate.
    int duplicates = 0;
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < kUploads; ++n) {
            const HttpAnswer answer = postLikeLibrary(nginx.url("/upload"),
                                                      {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}},
                                                      "myscript0.zip", uploads[static_cast<size_t>(n)].archive, {},
                                                      "127.0.0.7");
            ASSERT_EQ(answer.status, 200) << answer.body;
            if (answer.body.find("duplicate") != std::string::npos) ++duplicates;
        }
    }
    EXPECT_EQ(duplicates, kUploads);
    for (const auto& collector : collectors) {
        const auto [counts, total] = groupCounts(*collector);
        EXPECT_EQ(total, kUploads);
        EXPECT_EQ(counts.size(), 5u);
        for (const auto& [signature, count] : counts) EXPECT_EQ(count, kUploads / 5) << signature;
    }
    const json report = getJson(collectors[1]->url("/api/reports/1"));
    EXPECT_EQ(report["remote_address"], "127.0.0.7");
}

TEST_F(SharedDatabaseTest, ThreeCollectorsStoreConcurrentUploadsAndRetriesExactlyOnce) {
    std::vector<CollectorProgram*> collectors;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        collectors.push_back(&startCollector(i));
        urls.push_back(collectors.back()->url("/upload"));
    }
    constexpr int kSenders = 8;
    constexpr int kEach = 25;
    const std::vector<Upload> uploads = makeUploads(root(), kSenders * kEach);
    std::atomic<int> answered{0}, again{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const int n = s * kEach + i;
                const Upload& upload = uploads[static_cast<size_t>(n)];
                if (post(urls[static_cast<size_t>(n) % 3], upload, n).status == 200) ++answered;
                // Every third is sent again to another collector, as after a lost answer.
                if (n % 3 == 0) {
                    const HttpAnswer retry = post(urls[static_cast<size_t>(n + 1) % 3], upload, n);
                    if (retry.status == 200 && retry.body.find("duplicate") != std::string::npos) ++again;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(answered, kSenders * kEach);
    EXPECT_EQ(again, (kSenders * kEach + 2) / 3) << "every retry is answered 200 as a duplicate";

    std::map<std::string, int64_t> expected;
    for (int n = 0; n < kSenders * kEach; ++n) ++expected["ui" + std::to_string(n % 5)];
    for (const auto& collector : collectors) {
        const auto [counts, total] = groupCounts(*collector);
        EXPECT_EQ(total, kSenders * kEach);
        ASSERT_EQ(counts.size(), 5u);
        for (const auto& [signature, count] : counts) {
            const std::string file = signature.substr(signature.find("ui"), 3);
            EXPECT_EQ(count, expected[file]) << signature;
        }
    }
    std::multiset<std::string> wanted;
    for (const Upload& upload : uploads) wanted.insert(upload.script);
    EXPECT_EQ(storedScripts(*collectors[2]), wanted);
}

TEST_F(SharedDatabaseTest, ACollectorKilledMidLoadLeavesNothingHalfStoredAndTheRetriesEndStoredOnce) {
    std::vector<CollectorProgram*> collectors;
    std::vector<std::string> urls;
    for (int i = 0; i < 3; ++i) {
        collectors.push_back(&startCollector(i));
        urls.push_back(collectors.back()->url("/upload"));
    }
    constexpr int kSenders = 8;
    constexpr int kEach = 30;
    const std::vector<Upload> uploads = makeUploads(root(), kSenders * kEach);
    std::atomic<int> stored{0}, lost{0}, tries{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const int n = s * kEach + i;
                int mine = 0;
                if (sendUntilStored(urls, static_cast<size_t>(n) % 3, uploads[static_cast<size_t>(n)], n, mine)) ++stored;
                else ++lost;
                tries += mine;
            }
        });
    }
    // Mid-load: a third of the uploads answered, the first collector goes without warning.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored < kSenders * kEach / 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    collectors[0]->kill();
    EXPECT_EQ(collectors[0]->wait(10), 128 + SIGKILL);
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(stored, kSenders * kEach);
    EXPECT_EQ(lost, 0);
    EXPECT_GT(tries, kSenders * kEach) << "some uploads met the dead collector and were sent again";

    // The two that are left, and one started again on the same database, show each upload once
    // with its archive whole.
    collectors[0] = &startCollector(0);
    std::multiset<std::string> wanted;
    for (const Upload& upload : uploads) wanted.insert(upload.script);
    for (const auto& collector : collectors) {
        const auto [counts, total] = groupCounts(*collector);
        EXPECT_EQ(total, kSenders * kEach);
        int64_t sum = 0;
        for (const auto& entry : counts) sum += entry.second;
        EXPECT_EQ(sum, kSenders * kEach);
    }
    EXPECT_EQ(storedScripts(*collectors[1]), wanted);
    std::set<std::string> archives;
    for (const Upload& upload : uploads) archives.insert(upload.archive);
    const json groups = getJson(collectors[0]->url("/api/groups?limit=1000"));
    size_t whole = 0, checked = 0;
    for (const json& group : groups["groups"]) {
        const json page = getJson(collectors[0]->url("/api/groups/" + std::to_string(group["id"].get<int64_t>()) +
                                                     "?limit=1000"));
        for (const json& row : page["reports"]) {
            ++checked;
            const HttpAnswer archive =
                get(collectors[0]->url("/api/reports/" + std::to_string(row["id"].get<int64_t>()) + "/archive"));
            if (archive.status == 200 && archives.count(archive.body)) ++whole;
        }
    }
    EXPECT_EQ(checked, static_cast<size_t>(kSenders * kEach));
    EXPECT_EQ(whole, checked) << "every stored archive is one that was sent, whole";

    // The database itself agrees: one row per archive, the counts their sum, and the chunks
    // exactly the archives' bytes, none left by the collector that died.
    size_t bytes = 0;
    for (const Upload& upload : uploads) bytes += upload.archive.size();
    const std::string n = std::to_string(kSenders * kEach);
    EXPECT_EQ(firstRow(database_, "SELECT count(*), count(DISTINCT md5), sum(size) FROM reports"),
              (std::vector<std::string>{n, n, std::to_string(bytes)}));
    EXPECT_EQ(firstRow(database_, "SELECT sum(count), sum(stored) FROM groups"), (std::vector<std::string>{n, n}));
    EXPECT_EQ(firstRow(database_, "SELECT count(DISTINCT report_id), sum(length(data)) FROM archive_chunks"),
              (std::vector<std::string>{n, std::to_string(bytes)}));
}

}  // namespace
}  // namespace wcrash_test
