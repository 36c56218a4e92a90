// Archives in an S3-compatible bucket: the client against a real Ceph object gateway (CTest's
// fixture starts one), and a collector on PostgreSQL whose archives go there. Object bytes are
// checked with md5sum and keys with curl's own signed listing, not with the client itself.
#include "collector_client.h"
#include "collector_program.h"
#include "crash_context_archive.h"
#include "store/object_store.h"
#include "support/ceph_gateway.h"
#include "support/loopback_socket.h"
#include "support/postgres_server.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace wcrash_test {
namespace {

using nlohmann::json;
using wcrash::collector::ObjectStore;
using wcrash::collector::ObjectStoreSettings;
namespace fs = std::filesystem;

std::string md5sum(const fs::path& path) {
    const ProgramRun run = runProgram("/usr/bin/md5sum", {path.string()});
    return run.exitCode == 0 ? run.out.substr(0, 32) : "md5sum failed: " + run.err;
}

// A bucket name of this test's own.
std::string freshBucket() {
    static std::atomic<unsigned> counter{0};
    return "wcrash-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

ObjectStoreSettings gatewaySettings(const std::string& bucket) {
    ObjectStoreSettings settings;
    settings.endpoint = cephEndpoint();
    settings.bucket = bucket;
    settings.accessKey = cephCredential("AWS_ACCESS_KEY_ID");
    settings.secretKey = cephCredential("AWS_SECRET_ACCESS_KEY");
    return settings;
}

// The keys of a bucket as curl's own signed ListObjectsV2 request shows them (XML).
std::string listWithCurl(const std::string& bucket) {
    const ProgramRun run = runProgram(
        "/usr/bin/curl", {"-s", "--max-time", "20", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                 cephCredential("AWS_ACCESS_KEY_ID") + ":" + cephCredential("AWS_SECRET_ACCESS_KEY"), "-H",
                 "x-amz-content-sha256: UNSIGNED-PAYLOAD", cephEndpoint() + "/" + bucket + "?list-type=2"});
    return run.out;
}

// A TCP relay on 127.0.0.1 to another port: the gateway as the collector reaches it, which
// the test can take down (its listener and every connection closed).
class TcpRelay {
public:
    explicit TcpRelay(int targetPort) : targetPort_(targetPort), listener_(std::make_unique<LoopbackListener>(16)) {
        port_ = listener_->port();
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpRelay() { stop(); }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void stop() {
        if (stopping_.exchange(true)) return;
        listener_->stop();
        if (acceptor_.joinable()) acceptor_.join();
        listener_.reset();
        std::vector<std::thread> pipes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pipes.swap(pipes_);
        }
        for (std::thread& pipe : pipes) pipe.join();
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            if (!waitReadable(listener_->get(), 200)) continue;
            const Socket client = ::accept(listener_->get(), nullptr, nullptr);
            if (client == kNoSocket) return;
            std::lock_guard<std::mutex> lock(mutex_);
            pipes_.emplace_back([this, client] { pipe(client); });
        }
    }

    // Bytes both ways until either side closes or the relay stops; each wait 200 ms at most.
    void pipe(Socket client) {
        const Socket upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<unsigned short>(targetPort_));
        if (upstream != kNoSocket && ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[65536];
            bool open = true;
            while (open && !stopping_) {
                pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                if (::poll(fds, 2, 200) <= 0) continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (fds[i].revents == 0) continue;
                    const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        open = false;
                        break;
                    }
                    sendAll(i == 0 ? upstream : client, std::string(buffer, static_cast<size_t>(got)));
                }
            }
        }
        if (upstream != kNoSocket) closeSocket(upstream);
        closeSocket(client);
    }

    int targetPort_;
    int port_ = 0;
    std::unique_ptr<LoopbackListener> listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> pipes_;
};

int endpointPort(const std::string& endpoint) { return std::atoi(endpoint.c_str() + endpoint.rfind(':') + 1); }

TEST(ObjectKeyTest, EncodesKeysAndReadsItsSettings) {
    using wcrash::collector::encodeObjectKey;
    using wcrash::collector::parseObjectUrl;
    const struct {
        const char* key;
        const char* path;
    } keys[] = {
        {"reports/0a1b-20.zip", "reports/0a1b-20.zip"},
        {"a key/with spaces.zip", "a%20key/with%20spaces.zip"},
        {"\xC3\xA9t\xC3\xA9 \xE6\x97\xA5.zip", "%C3%A9t%C3%A9%20%E6%97%A5.zip"},
        {"plus+equals=percent%~tilde", "plus%2Bequals%3Dpercent%25~tilde"},
        {"q?h#a&b", "q%3Fh%23a%26b"},
    };
    for (const auto& c : keys) EXPECT_EQ(encodeObjectKey(c.key), c.path) << c.key;

    const struct {
        const char* url;
        bool good;
        const char* bucket;
        const char* prefix;
    } urls[] = {
        {"s3://reports/crash/archives", true, "reports", "crash/archives"},
        {"s3://reports/crash/", true, "reports", "crash"},
        {"s3://reports", true, "reports", ""},
        {"s3://Reports/x", false, "", ""},
        {"s3://ab/x", false, "", ""},
        {"s3:/reports/x", false, "", ""},
        {"/srv/archives", false, "", ""},
    };
    for (const auto& c : urls) {
        std::string bucket;
        std::string prefix;
        ASSERT_EQ(parseObjectUrl(c.url, bucket, prefix), c.good) << c.url;
        if (!c.good) continue;
        EXPECT_EQ(bucket, c.bucket) << c.url;
        EXPECT_EQ(prefix, c.prefix) << c.url;
    }
}

class ObjectCredentialsTest : public ScratchDirTest {};

TEST_F(ObjectCredentialsTest, ComeFromAFileOrTheEnvironmentAndAreNeverInAMessage) {
    const std::string secret = "s3cr3t-Value/with+signs";
    const struct {
        const char* text;
        bool good;
    } files[] = {
        {"AWS_ACCESS_KEY_ID=AKID\nAWS_SECRET_ACCESS_KEY=s3cr3t-Value/with+signs\n", true},
        {"# keys\n\n  AWS_SECRET_ACCESS_KEY = s3cr3t-Value/with+signs\r\nAWS_ACCESS_KEY_ID=AKID", true},
        {"AWS_ACCESS_KEY_ID=AKID\n", false},
        {"AKID\ns3cr3t-Value/with+signs\n", false},
        {"AWS_ACCESS_KEY_ID=AKID\nSECRET=s3cr3t-Value/with+signs\n", false},
    };
    for (const auto& c : files) {
        writeFile(root() / "credentials", c.text);
        std::string access;
        std::string read;
        std::string error;
        const bool good =
            wcrash::collector::loadObjectCredentials((root() / "credentials").string(), access, read, error);
        EXPECT_EQ(good, c.good) << c.text << "\n" << error;
        if (good) {
            EXPECT_EQ(access, "AKID");
            EXPECT_EQ(read, secret);
        } else {
            EXPECT_NE(error.find("credentials"), std::string::npos) << error;
            EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
        }
    }
    std::string access;
    std::string read;
    std::string error;
    ::setenv("AWS_ACCESS_KEY_ID", "ENVKEY", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1);
    EXPECT_TRUE(wcrash::collector::loadObjectCredentials("", access, read, error)) << error;
    EXPECT_EQ(access, "ENVKEY");
    EXPECT_EQ(read, secret);
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    EXPECT_FALSE(wcrash::collector::loadObjectCredentials("", access, read, error));
    EXPECT_NE(error.find("AWS_SECRET_ACCESS_KEY"), std::string::npos) << error;
    ::unsetenv("AWS_ACCESS_KEY_ID");
}

// Settings the collector refuses at start, before it connects anywhere, naming no secret.
TEST_F(ObjectCredentialsTest, BadObjectStoreSettingsStopTheCollectorWithAClearError) {
    ::unsetenv("AWS_ACCESS_KEY_ID");
    ::unsetenv("AWS_SECRET_ACCESS_KEY");
    writeFile(root() / "bad-credentials", "AWS_ACCESS_KEY_ID=AKID\nSECRET=hush-hush-value\n");
    const std::string endpoint = "--s3-endpoint=http://127.0.0.1:9";
    const struct {
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {{"--archives", "s3://Bad_Bucket/x", endpoint}, "expected s3://BUCKET/PREFIX"},
        {{"--archives", "s3://reports/x"}, "needs --s3-endpoint"},
        {{"--archives", "s3://reports/x", "--s3-endpoint", "http://user:hush-hush-value@127.0.0.1:9"},
         "needs --s3-endpoint"},
        {{"--archives", "s3://reports/x", endpoint}, "no object store credentials"},
        {{"--archives", "s3://reports/x", endpoint, "--s3-credentials", (root() / "bad-credentials").string()},
         "bad-credentials:2: expected AWS_ACCESS_KEY_ID"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments{"collect", "--port", "0", "--dir", (root() / "work").string(),
                                           "--database", "postgresql://wcrash@127.0.0.1:9/none"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProgramRun run = runProgram(WCRASH_TEST_COLLECT_PROGRAM, arguments, {}, 30);
        EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        EXPECT_EQ((run.out + run.err).find("hush-hush"), std::string::npos) << run.err;
    }
}

// No gateway needed: one that is not there, and one that takes connections and never answers.
class ObjectStoreDownTest : public ScratchDirTest {};

TEST_F(ObjectStoreDownTest, AGatewayThatIsDownIsAClearErrorInBoundedTime) {
    int closedPort = 0;
    {
        const LoopbackListener probe(1);
        closedPort = probe.port();
    }
    const LoopbackListener silent(16);
    writeFile(root() / "body", "archive bytes");
    const struct {
        int port;
        const char* expected;
    } cases[] = {{closedPort, "onnect"}, {silent.port(), "timed out"}};
    for (const auto& c : cases) {
        ObjectStoreSettings settings;
        settings.endpoint = "http://127.0.0.1:" + std::to_string(c.port);
        settings.bucket = "reports";
        settings.accessKey = "AKID";
        settings.secretKey = "the-secret-itself";
        settings.requestSeconds = 2;
        ObjectStore objects(settings);
        const int fd = ::open((root() / "body").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const auto start = std::chrono::steady_clock::now();
        std::string error;
        EXPECT_FALSE(objects.put("a/key.zip", fd, 13, error));
        ::close(fd);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Bounded by the request's limit (2 s) with room for a slow machine, not by a hang.
        EXPECT_LT(seconds, 15.0) << error;
        EXPECT_NE(error.find("PUT s3://reports/a/key.zip at " + settings.endpoint), std::string::npos) << error;
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_EQ(error.find("the-secret-itself"), std::string::npos) << error;
    }
}

// The client against the real gateway, a bucket of each test's own.
class ObjectStoreTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (skipWithoutCeph()) GTEST_SKIP() << cephGatewayProblem();
        ASSERT_EQ(cephGatewayProblem(), "");
        bucket_ = freshBucket();
        objects_ = std::make_unique<ObjectStore>(gatewaySettings(bucket_));
        std::string error;
        ASSERT_TRUE(objects_->createBucket(error)) << error;
    }

    std::string bucket_;
    std::unique_ptr<ObjectStore> objects_;
};

TEST_F(ObjectStoreTest, PutsReadsAndDeletesObjectsOfAnyKey) {
    const char* keys[] = {"archives/0123abcd-70000.zip", "a key/with spaces.zip",
                          "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.zip", "plus+equals=percent%~.zip"};
    uint32_t seed = 1;
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        const fs::path in = root() / "in";
        const fs::path out = root() / "out";
        const std::string bytes = pseudoRandomBytes(300000 + seed, seed);
        ++seed;
        writeFile(in, bytes);
        std::string error;
        {
            const int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_TRUE(objects_->put(key, fd, bytes.size(), error)) << error;
            ::close(fd);
        }
        uint64_t size = 0;
        EXPECT_EQ(objects_->head(key, size, error), ObjectStore::Presence::present) << error;
        EXPECT_EQ(size, bytes.size());
        // The key as stored, as the gateway lists it to another client.
        EXPECT_NE(listWithCurl(bucket_).find(std::string("<Key>") + key + "</Key>"), std::string::npos)
            << listWithCurl(bucket_);
        {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            EXPECT_EQ(objects_->get(key, fd, error), ObjectStore::Presence::present) << error;
            ::close(fd);
        }
        EXPECT_EQ(md5sum(out), md5sum(in));
        EXPECT_TRUE(objects_->remove(key, error)) << error;
        EXPECT_EQ(objects_->head(key, size, error), ObjectStore::Presence::absent);
        {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            EXPECT_EQ(objects_->get(key, fd, error), ObjectStore::Presence::absent) << error;
            ::close(fd);
        }
        // Deleting what is gone is no error: a retried delete of the pruner.
        EXPECT_TRUE(objects_->remove(key, error)) << error;
    }
    EXPECT_EQ(listWithCurl(bucket_).find("<Key>"), std::string::npos);
}

TEST_F(ObjectStoreTest, AWrongSecretIsAClearErrorThatNamesNoSecret) {
    ObjectStoreSettings settings = gatewaySettings(bucket_);
    const std::string right = settings.secretKey;
    settings.secretKey = "wrong-" + right.substr(0, 10);
    ObjectStore wrong(settings);
    writeFile(root() / "in", "bytes");
    std::string error;
    const int fd = ::open((root() / "in").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(wrong.put("reports/x y.zip", fd, 5, error));
    ::close(fd);
    std::vector<std::string> errors{error};
    uint64_t size = 0;
    EXPECT_EQ(wrong.head("reports/x y.zip", size, error), ObjectStore::Presence::failed);
    errors.push_back(error);
    EXPECT_FALSE(wrong.remove("reports/x y.zip", error));
    errors.push_back(error);
    EXPECT_FALSE(wrong.checkBucket(error));
    errors.push_back(error);
    for (size_t i = 0; i < errors.size(); ++i) {
        SCOPED_TRACE(errors[i]);
        EXPECT_NE(errors[i].find("s3://" + bucket_ + (i < 3 ? "/reports/x y.zip" : "")), std::string::npos);
        EXPECT_NE(errors[i].find("HTTP 403"), std::string::npos);
        EXPECT_NE(errors[i].find("check the access key and secret"), std::string::npos);
        EXPECT_EQ(errors[i].find(settings.secretKey), std::string::npos);
        EXPECT_EQ(errors[i].find(right), std::string::npos);
    }
}

// A collector on the test PostgreSQL with its archives in a bucket of the gateway, reached
// through a relay that the test can take down.
class S3CollectorTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (skipWithoutCeph() || skipWithoutPostgres()) GTEST_SKIP() << cephGatewayProblem() << postgresServerProblem();
        ASSERT_EQ(cephGatewayProblem(), "");
        std::string error;
        database_ = freshPostgresDatabase(error);
        ASSERT_FALSE(database_.empty()) << error;
        bucket_ = freshBucket();
        objects_ = std::make_unique<ObjectStore>(gatewaySettings(bucket_));
        ASSERT_TRUE(objects_->createBucket(error)) << error;
        relay_ = std::make_unique<TcpRelay>(endpointPort(cephEndpoint()));
    }

    // The collector, with `limits` (the group cap or the disk budget) added.
    void start(const std::vector<std::string>& limits) {
        std::vector<std::string> arguments{"--database", database_, "--archives", "s3://" + bucket_ + "/crash reports",
                                           "--s3-endpoint", relay_->url(), "--s3-credentials", cephCredentialsPath(),
                                           "--dir", (root() / "collector").string()};
        arguments.insert(arguments.end(), limits.begin(), limits.end());
        collector_ = std::make_unique<CollectorProgram>(WCRASH_TEST_COLLECT_PROGRAM, arguments);
        ASSERT_TRUE(collector_->started()) << collector_->output();
    }

    // Three uploads of version 1.0 in one group, where the limit keeps two archives: the
    // first of the version and the newest stay, the second's object goes.
    void expectTheSecondObjectDeleted(const fs::path& first) {
        const fs::path second = makeUpload(2);
        const fs::path third = makeUpload(3);
        ASSERT_EQ(send(*collector_, second).status, 200);
        ASSERT_EQ(presence(second), ObjectStore::Presence::present);
        ASSERT_EQ(send(*collector_, third).status, 200);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (presence(second) != ObjectStore::Presence::absent && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(presence(second), ObjectStore::Presence::absent);
        EXPECT_EQ(presence(first), ObjectStore::Presence::present);
        EXPECT_EQ(presence(third), ObjectStore::Presence::present);
        EXPECT_EQ(rows("SELECT count(*) FROM reports WHERE pruned = 1"), 1);
        EXPECT_EQ(rows("SELECT count(*) FROM reports"), 3);
        EXPECT_EQ(rows("SELECT count(*) FROM archive_deletions"), 0);
    }

    void TearDown() override {
        if (collector_) {
            EXPECT_EQ(collector_->stop(), 0) << collector_->output();
            // Never printed, whatever happened.
            EXPECT_EQ(collector_->output().find(cephCredential("AWS_SECRET_ACCESS_KEY")), std::string::npos);
        }
        collector_.reset();
        relay_.reset();
        ScratchDirTest::TearDown();
    }

    // Upload n of one group, version 1.0, bytes of its own; its file in the scratch folder.
    fs::path makeUpload(int n) {
        const fs::path path = root() / ("upload" + std::to_string(n) + ".zip");
        writeFile(path, makeZip(root(), {{"myscript0.script", "scripts/ui.lua:12: attempt to index a nil value\n"},
                                         {"padding", pseudoRandomBytes(50000, 7u + static_cast<uint32_t>(n))}}));
        return path;
    }

    static HttpAnswer send(const CollectorProgram& collector, const fs::path& upload) {
        return postLikeLibrary(collector.url("/upload"), {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}},
                               "myscript0.zip", readBytes(upload));
    }

    std::string key(const fs::path& upload) const {
        return "crash reports/" + md5sum(upload) + "-" + std::to_string(fs::file_size(upload)) + ".zip";
    }

    ObjectStore::Presence presence(const fs::path& upload) const {
        uint64_t size = 0;
        std::string error;
        return objects_->head(key(upload), size, error);
    }

    static json getJson(const std::string& url) {
        const HttpAnswer answer = get(url);
        EXPECT_EQ(answer.status, 200) << url << ": " << answer.body;
        return json::parse(answer.body, nullptr, false);
    }

    int64_t rows(const std::string& sql) const {
        PGconn* connection = PQconnectdb(database_.c_str());
        int64_t count = -1;
        PGresult* result = PQexec(connection, sql.c_str());
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) count = std::atoll(PQgetvalue(result, 0, 0));
        PQclear(result);
        PQfinish(connection);
        return count;
    }

    std::string database_;
    std::string bucket_;
    std::unique_ptr<ObjectStore> objects_;
    std::unique_ptr<TcpRelay> relay_;
    std::unique_ptr<CollectorProgram> collector_;
};

TEST_F(S3CollectorTest, StoresServesAndPrunesArchivesInTheBucket) {
    ASSERT_NO_FATAL_FAILURE(start({"--group-cap", "2"}));
    EXPECT_NE(collector_->output().find("archives in s3://" + bucket_ + "/crash reports at " + relay_->url()),
              std::string::npos)
        << collector_->output();
    const fs::path first = makeUpload(1);
    const HttpAnswer stored = send(*collector_, first);
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The object holds the upload's bytes.
    ASSERT_EQ(presence(first), ObjectStore::Presence::present);
    {
        std::string error;
        const int fd = ::open((root() / "object").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(objects_->get(key(first), fd, error), ObjectStore::Presence::present) << error;
        ::close(fd);
        EXPECT_EQ(md5sum(root() / "object"), md5sum(first));
    }
    const json groups = getJson(collector_->url("/api/groups"));
    ASSERT_EQ(groups["groups"].size(), 1u) << groups.dump();
    const int64_t groupId = groups["groups"][0]["id"].get<int64_t>();
    const json page = getJson(collector_->url("/api/groups/" + std::to_string(groupId)));
    const int64_t firstId = page["reports"][0]["id"].get<int64_t>();
    // Downloaded from the bucket byte for byte.
    const HttpAnswer download = get(collector_->url("/api/reports/" + std::to_string(firstId) + "/archive"));
    ASSERT_EQ(download.status, 200) << download.body;
    writeFile(root() / "downloaded", download.body);
    EXPECT_EQ(md5sum(root() / "downloaded"), md5sum(first));

    // A retry is answered from the row: taken away behind the collector's back, the object
    // stays away, since nothing is put again.
    std::string error;
    ASSERT_TRUE(objects_->remove(key(first), error)) << error;
    const HttpAnswer retry = send(*collector_, first);
    EXPECT_EQ(retry.status, 200) << retry.body;
    EXPECT_EQ(presence(first), ObjectStore::Presence::absent);
    EXPECT_EQ(rows("SELECT count(*) FROM reports"), 1);
    {
        const int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(objects_->put(key(first), fd, fs::file_size(first), error)) << error;
        ::close(fd);
    }

    expectTheSecondObjectDeleted(first);
}

TEST_F(S3CollectorTest, TheDiskBudgetDeletesThePrunedArchivesObject) {
    const fs::path first = makeUpload(1);
    // Room for two of these archives with their fields, not three.
    ASSERT_NO_FATAL_FAILURE(start({"--max-disk", std::to_string(fs::file_size(first) * 5 / 2)}));
    ASSERT_EQ(send(*collector_, first).status, 200);
    expectTheSecondObjectDeleted(first);
}

// Retention in a collector whose archives are in the bucket: the old reports' objects are
// queued by their rows' deletion and deleted, the kept report's object stays, and the group
// keeps its count.
TEST_F(S3CollectorTest, KeepDaysDeletesTheOldReportsObjects) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    std::vector<fs::path> uploads;
    for (int n = 1; n <= 3; ++n) {
        uploads.push_back(makeUpload(n));
        ASSERT_EQ(send(*collector_, uploads.back()).status, 200);
    }
    ASSERT_EQ(collector_->stop(), 0) << collector_->output();
    // The first two were received 40 days ago.
    ASSERT_EQ(rows("WITH r AS (UPDATE reports SET received = received - 40 * 86400000::bigint WHERE id <= 2 "
                   "RETURNING 1) SELECT count(*) FROM r"),
              2);
    ASSERT_NO_FATAL_FAILURE(start({"--keep-days", "30"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto gone = [&] {
        return presence(uploads[0]) == ObjectStore::Presence::absent &&
               presence(uploads[1]) == ObjectStore::Presence::absent;
    };
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone());
    EXPECT_EQ(presence(uploads[2]), ObjectStore::Presence::present);
    EXPECT_EQ(rows("SELECT count(*) FROM reports"), 1);
    EXPECT_EQ(rows("SELECT count(*) FROM archive_deletions"), 0);
    const json groups = getJson(collector_->url("/api/groups"));
    EXPECT_EQ(groups["total_reports"], 3) << groups.dump();
    EXPECT_EQ(groups["groups"][0]["stored"], 1) << groups.dump();
    const HttpAnswer kept = get(collector_->url("/api/reports/3/archive"));
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, readBytes(uploads[2]));
}

// The analysis reads a native crash's archive back from the bucket, and so does the download
// of its attachment.
TEST_F(S3CollectorTest, ANativeCrashIsAnalysedFromItsObject) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    const std::string log = crashContextLog(2000);
    const HttpAnswer stored =
        postLikeLibrary(collector_->url("/upload"), {{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip",
                        crashContextArchive(root(), uint64_t{8} << 20, log));
    ASSERT_EQ(stored.status, 200) << stored.body;
    json report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        report = getJson(collector_->url("/api/reports/1"));
    } while (report["crash"].is_object() && report["crash"].value("pending", false) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(report["crash"].is_object()) << report.dump();
    EXPECT_FALSE(report["crash"].value("pending", false)) << collector_->output();
    // From the .di inside the archive: 8 MiB is the largest free block.
    EXPECT_TRUE(report["crash"].value("out_of_address_space", false)) << report.dump();
    const HttpAnswer attachment =
        get(collector_->url("/api/reports/1/attachment?name=mymaindump1.attach1"));
    EXPECT_EQ(attachment.status, 200);
    EXPECT_EQ(attachment.body, log);
}

TEST_F(S3CollectorTest, AnUploadWhileTheGatewayIsDownIs503AndCountedNowhere) {
    ASSERT_NO_FATAL_FAILURE(start({}));
    relay_->stop();
    const fs::path upload = makeUpload(1);
    const HttpAnswer refused = send(*collector_, upload);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(rows("SELECT count(*) FROM reports"), 0);
    EXPECT_EQ(rows("SELECT count(*) FROM groups WHERE count > 0"), 0);
    const json groups = getJson(collector_->url("/api/groups"));
    EXPECT_EQ(groups.value("total_reports", int64_t{-1}), 0) << groups.dump();
    EXPECT_EQ(presence(upload), ObjectStore::Presence::absent);
}

}  // namespace
}  // namespace wcrash_test
