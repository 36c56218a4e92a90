// Alerts against a loopback receiver: Python's http.server in a child process, which checks
// each body's signature with Python's hmac module, parses it with Python's json and logs what
// it got. The events and their bodies, once per group and kind, a retry after a 500, a 404
// not retried, a receiver that never answers, and the counts in /api/alerts.
#include "child_process.h"
#include "collector_fixture.h"
#include "crash_context_archive.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

// Paths: /ok answers 200, /fail-once 500 on its first request and 200 after, /gone 404,
// /hang never answers (for 30 s). Each request is logged as one JSON line before its answer.
constexpr const char* kReceiver = R"py(
import hashlib, hmac, http.server, json, os, sys, threading, time
secret = open(sys.argv[1], 'rb').read().strip()
log_path, port_path = sys.argv[2], sys.argv[3]
lock = threading.Lock()
hits = {}

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        expected = 'sha256=' + hmac.new(secret, body, hashlib.sha256).hexdigest()
        with lock:
            hits[self.path] = hits.get(self.path, 0) + 1
            record = {'path': self.path, 'try': hits[self.path],
                      'event_header': self.headers.get('X-WCrash-Event'),
                      'content_type': self.headers.get('Content-Type'),
                      'signature_ok': hmac.compare_digest(self.headers.get('X-WCrash-Signature', ''), expected),
                      'body': json.loads(body)}
            with open(log_path, 'a') as log:
                log.write(json.dumps(record) + '\n')
        if self.path == '/hang':
            time.sleep(30)
            return
        status = 200
        if self.path == '/fail-once' and record['try'] == 1:
            status = 500
        if self.path == '/gone':
            status = 404
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
with open(port_path + '.tmp', 'w') as out:
    out.write(str(server.server_address[1]))
os.rename(port_path + '.tmp', port_path)
server.serve_forever()
)py";

constexpr const char* kSecret = "s3cret-for-the-hooks";

class WebhookTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        const fs::path script = root() / "receiver.py";
        std::ofstream(script) << kReceiver;
        std::ofstream(root() / "secret") << kSecret << "\n";
        receiver_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", script.string(), (root() / "secret").string(), receivedLog().string(), (root() / "port").string()});
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(root() / "port") && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream(root() / "port") >> port_;
        ASSERT_GT(port_, 0) << "the receiver did not start";
    }
    void TearDown() override {
        stopCollector();
        receiver_.reset();
        CollectorTest::TearDown();
    }

    fs::path receivedLog() const { return root() / "received.jsonl"; }
    std::string hook(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    wcrash::collector::CollectorSettings alerting(std::vector<std::string> paths, int64_t spikeMin = 1000) {
        wcrash::collector::CollectorSettings settings = testSettings();
        for (const std::string& path : paths) settings.webhooks.push_back(hook(path));
        settings.webhookSecret = kSecret;
        settings.spikeMin = spikeMin;
        return settings;
    }

    // What the receiver logged, once it holds at least `count` requests (or after `seconds`).
    std::vector<json> received(size_t count, double seconds = 20) {
        std::vector<json> records;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            records.clear();
            std::ifstream in(receivedLog());
            std::string line;
            while (std::getline(in, line)) {
                if (!line.empty()) records.push_back(json::parse(line));
            }
            if (records.size() >= count || std::chrono::steady_clock::now() > end) return records;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The alerts' counts once nothing waits (or after 20 s).
    json settledStats() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        json stats = getJson("/api/alerts");
        while (stats["queued"] != 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stats = getJson("/api/alerts");
        }
        return stats;
    }

    int64_t uploadError(const std::string& line, const std::string& version) {
        const HttpAnswer answer = upload({{"error_type", "SCRIPT_ERROR"}, {"version", version}}, "a.zip",
                                         scriptReport(root(), uploads_++, line + "\nstack traceback:\n"));
        EXPECT_EQ(answer.status, 200) << answer.body;
        const json groups = getJson("/api/groups?q=" + line.substr(0, line.find(':')));
        return groups["groups"].empty() ? 0 : groups["groups"][0]["id"].get<int64_t>();
    }

    void resolve(int64_t group, const std::string& version) {
        const std::string body = json{{"state", "resolved"}, {"version", version}}.dump();
        const HttpAnswer answer = request(url("/api/groups/" + std::to_string(group) + "/state"), &body,
                                          {"Content-Type: application/json"});
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    std::unique_ptr<ChildProcess> receiver_;
    int port_ = 0;
    int uploads_ = 0;
};

std::vector<json> ofEvent(const std::vector<json>& records, const std::string& event) {
    std::vector<json> found;
    for (const json& record : records) {
        if (record["body"]["event"] == event) found.push_back(record);
    }
    return found;
}

TEST_F(WebhookTest, TellsNewGroupsRegressionsAndSpikesSignedOncePerGroupAndKind) {
    // A minimum of one report: every group's first hour is a spike over an empty week.
    startCollector(alerting({"/ok"}, 1));
    // Each step waits for its alerts, so that the counts they read are known.
    const int64_t first = uploadError("boot.lua:3: attempt to call a nil value", "1.0");
    ASSERT_NE(first, 0);
    ASSERT_EQ(received(2).size(), 2u);  // new_group and spike
    uploadError("boot.lua:3: attempt to call a nil value", "1.0");
    resolve(first, "1.0");
    uploadError("boot.lua:3: attempt to call a nil value", "1.1");  // a regression
    ASSERT_EQ(received(3).size(), 3u);
    resolve(first, "1.1");
    uploadError("boot.lua:3: attempt to call a nil value", "1.2");  // again within the hour: not told
    const int64_t second = uploadError("menu.lua:9: bad argument #1", "1.2");
    ASSERT_NE(second, 0);

    // new_group and spike for each group, one regression.
    const std::vector<json> records = received(5);
    ASSERT_EQ(records.size(), 5u) << json(records).dump(1);
    const json stats = settledStats();
    EXPECT_EQ(received(6, 0).size(), 5u) << "nothing more arrives";
    const std::string collector = "http://127.0.0.1:" + std::to_string(collectorPort());
    for (const json& record : records) {
        EXPECT_TRUE(record["signature_ok"]) << record.dump();
        EXPECT_EQ(record["event_header"], record["body"]["event"]);
        EXPECT_EQ(record["content_type"], "application/json");
        const json& body = record["body"];
        const int64_t id = body["group"]["id"];
        EXPECT_EQ(body["url"], collector + "/#/groups/" + std::to_string(id));
        EXPECT_EQ(body.size(), 5u) << body.dump();
        const std::string text = body["text"];
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_NE(text.find(body["group"]["title"].get<std::string>()), std::string::npos) << text;
    }
    const std::vector<json> added = ofEvent(records, "new_group");
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]["body"]["group"]["id"], first);
    EXPECT_EQ(added[0]["body"]["version"], "1.0");
    EXPECT_EQ(added[0]["body"]["text"],
              "New error in 1.0: boot.lua:<num>: attempt to call a nil value \u2014 1 report (1 this hour)");
    EXPECT_EQ(added[1]["body"]["group"]["id"], second);
    EXPECT_EQ(added[1]["body"]["version"], "1.2");

    const std::vector<json> regressions = ofEvent(records, "regression");
    ASSERT_EQ(regressions.size(), 1u);
    EXPECT_EQ(regressions[0]["body"]["group"]["id"], first);
    EXPECT_EQ(regressions[0]["body"]["version"], "1.1");
    EXPECT_EQ(regressions[0]["body"]["group"]["state"], "regression");
    EXPECT_EQ(regressions[0]["body"]["text"],
              "Regression in 1.1 (resolved in 1.0): boot.lua:<num>: attempt to call a nil value \u2014 3 reports (3 this hour)");

    const std::vector<json> spikes = ofEvent(records, "spike");
    ASSERT_EQ(spikes.size(), 2u);
    std::set<int64_t> spiked;
    for (const json& spike : spikes) spiked.insert(spike["body"]["group"]["id"].get<int64_t>());
    EXPECT_EQ(spiked, (std::set<int64_t>{first, second}));

    EXPECT_EQ(stats, (json{{"webhooks", 1}, {"sent", 5}, {"failed", 0}, {"dropped", 0}, {"queued", 0}, {"last_error", ""}}));
}

// A native crash reaches its group after its analysis: the group's first one is told then,
// a second one of it is not.
TEST_F(WebhookTest, ANativeCrashIsToldAsNewOnceItsAnalysisFindsItsGroup) {
    startCollector(alerting({"/ok"}));
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}, {"version", "4.0"}}, "mymaindump1.zip",
                                         crashContextArchive(root(), 64u << 20, crashContextLog(100 + i)));
        ASSERT_EQ(stored.status, 200) << stored.body;
        ASSERT_TRUE(analysisDone());
        // The alert tells the group's counts when it is sent: the second crash comes after it.
        if (i == 0) {
            ASSERT_EQ(received(1).size(), 1u);
        }
    }
    // Half a second for an alert the second crash must not raise.
    const std::vector<json> records = received(2, 0.5);
    const json stats = settledStats();
    ASSERT_EQ(records.size(), 1u) << json(records).dump(1);
    const json& body = records[0]["body"];
    EXPECT_EQ(body["event"], "new_group");
    EXPECT_EQ(body["version"], "4.0");
    EXPECT_EQ(body["group"]["signature"], "NATIVE_CRASH|0000000B|game+0x1234");
    EXPECT_EQ(body["text"], "New crash in 4.0: SIGSEGV in game+0x1234 \u2014 1 report (1 this hour)");
    EXPECT_TRUE(records[0]["signature_ok"]);
    EXPECT_EQ(stats["sent"], 1);
}

TEST_F(WebhookTest, RetriesAfterA500AndGivesUpOnA404AtOnce) {
    startCollector(alerting({"/fail-once", "/gone"}));
    uploadError("net.lua:40: connection refused", "2.0");
    // The 500, its retry a second later, and the 404 once.
    const std::vector<json> records = received(3);
    const json stats = settledStats();
    ASSERT_EQ(records.size(), 3u) << json(records).dump(1);
    EXPECT_EQ(received(4, 0).size(), 3u) << "nothing more arrives";
    size_t failOnce = 0, gone = 0;
    for (const json& record : records) {
        EXPECT_EQ(record["body"]["event"], "new_group");
        EXPECT_TRUE(record["signature_ok"]);
        (record["path"] == "/gone" ? gone : failOnce) += 1;
    }
    EXPECT_EQ(failOnce, 2u);
    EXPECT_EQ(gone, 1u);
    EXPECT_EQ(records[0]["body"], records[2]["body"]) << "a retry sends the same body";
    EXPECT_EQ(stats["sent"], 1);
    EXPECT_EQ(stats["failed"], 1);
    EXPECT_EQ(stats["dropped"], 0);
    EXPECT_EQ(stats["webhooks"], 2);
    const std::string host = "http://127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(stats["last_error"], "new_group to webhook 2 (" + host + ") not delivered: HTTP 404 (1 try)");
    const std::string lines = log();
    EXPECT_NE(lines.find("alert: new_group to webhook 1 (" + host + "): HTTP 500; trying again in 1000 ms"),
              std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("/gone"), std::string::npos) << "the log names no path: " << lines;
}

TEST_F(WebhookTest, AReceiverThatNeverAnswersHoldsUpNoUploadNorTheStop) {
    wcrash::collector::CollectorSettings settings = alerting({"/hang"});
    settings.alertQueue = 2;
    startCollector(settings);
    uploadError("hang0.lua:1: boom", "3.0");
    ASSERT_EQ(received(1).size(), 1u);
    // Every upload is answered while the first alert hangs; the rest wait behind it, as far as
    // the queue has room (two alerts and two deliveries), and are dropped past it.
    for (int i = 1; i < 8; ++i) uploadError("hang" + std::to_string(i) + ".lua:1: boom", "3.0");
    const json stats = getJson("/api/alerts");
    EXPECT_EQ(stats["sent"], 0);
    EXPECT_EQ(stats["failed"], 0);
    EXPECT_EQ(stats["queued"].get<int>() + stats["dropped"].get<int>(), 7) << stats.dump();
    EXPECT_LE(stats["queued"], 4);
    EXPECT_GE(stats["dropped"], 3);
    EXPECT_EQ(getJson("/api/groups")["groups"].size(), 8u);
    const auto before = std::chrono::steady_clock::now();
    stopCollector();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    // A bound against a hang, not a speed goal: the request under way is abandoned.
    EXPECT_LT(seconds, 3.0);
}

}  // namespace
}  // namespace wcrash_test
