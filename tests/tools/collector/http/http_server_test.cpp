// The collector's transport with hostile and slow clients: connections from other 127.0.0.x
// addresses that idle, stall or trickle, per-address bounds, Expect: 100-continue, HTTPS.
#include "collector_fixture.h"
#include "http/loopback_client.h"
#include "support/run_tool.h"

#include <iostream>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kFields = {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}};


TEST_F(CollectorTest, IdleStalledAndTricklingClientsHoldNoThreadAndMeetTheirDeadlines) {
    auto settings = testSettings();
    settings.threads = 1;  // one thread serves everyone
    settings.headSeconds = 1;
    settings.minBodyBytesPerSecond = 1024;
    settings.bodyWindowSeconds = 1;
    startCollector(settings);
    const int port = collectorPort();
    const std::string body = libraryBody(kFields, "myscript0.zip", scriptReport(root(), 0, "boom"));

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    Client stalled(port, "127.0.0.3");
    ASSERT_TRUE(stalled.send(uploadHead(port, body.size() + 4096) + body.substr(0, 100)));
    Client slowHead(port, "127.0.0.4");
    ASSERT_TRUE(slowHead.send("POST /upload HTTP/1.1\r\n"));
    Client slowBody(port, "127.0.0.5");
    ASSERT_TRUE(slowBody.send(uploadHead(port, body.size()) + body.substr(0, 10)));

    // Meanwhile a normal upload is answered by the one thread.
    const HttpAnswer answer = upload(kFields, "myscript0.zip", scriptReport(root(), 0, "boom"));
    EXPECT_EQ(answer.status, 200) << answer.body;

    // A head that goes on trickling is cut at its deadline, however steady the trickle.
    const auto trickleStart = Clock::now();
    bool closed = false;
    while (!closed && secondsSince(trickleStart) < 10) {
        slowHead.send("X-Slow: 1\r\n");
        slowBody.send("x");
        slowHead.receive(0.2, closed);
    }
    EXPECT_TRUE(closed);
    // Neither the stalled body nor the trickled one brings 1 KiB within a window of 1 s.
    EXPECT_TRUE(stalled.closedWithin(10));
    EXPECT_TRUE(slowBody.closedWithin(10));
    for (auto& client : idle) EXPECT_TRUE(client->closedWithin(5));

    // Nothing of the cut uploads was kept, and the log says why they ended.
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 1);
    EXPECT_TRUE(fs::is_empty(incomingDir()));
    EXPECT_NE(log().find("request head not complete in time"), std::string::npos) << log();
    EXPECT_NE(log().find("request body below the minimum rate"), std::string::npos) << log();
}

TEST_F(CollectorTest, SlowClientsWaitingLongerThanAnUploadDelayNothing) {
    auto settings = testSettings();
    settings.threads = 1;
    startCollector(settings);  // 10 s for a head: longer than the upload below may wait
    const int port = collectorPort();
    std::vector<std::unique_ptr<Client>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<Client>(port, "127.0.0.2"));
        slow.back()->send(i % 2 ? "GET /api/gro" : uploadHead(port, 100000) + "--");
    }
    // A server that gave each connection a thread of its own until its deadline would not
    // answer this within the client's 10 s.
    const HttpAnswer answer = upload(kFields, "myscript0.zip", scriptReport(root(), 0, "boom"));
    EXPECT_EQ(answer.status, 200) << answer.body;
    for (auto& client : slow) EXPECT_FALSE(client->closedWithin(0.01));
}

TEST_F(CollectorTest, OneAddressHoldsABoundedNumberOfConnections) {
    auto settings = testSettings();
    settings.maxConnectionsPerAddress = 3;
    startCollector(settings);
    const int port = collectorPort();
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(port, "127.0.0.6"));
    for (auto& client : held) EXPECT_FALSE(client->closedWithin(0.2));
    Client fourth(port, "127.0.0.6");
    EXPECT_TRUE(fourth.closedWithin(2));
    // Another address is not affected, and a freed place can be taken again.
    EXPECT_EQ(upload(kFields, "a.zip", "data").status, 200);
    held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client again(port, "127.0.0.6");
    ASSERT_TRUE(again.send("GET /api/groups HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(again.receive(5, closed).substr(0, 12), "HTTP/1.1 200");
    EXPECT_NE(log().find("connection refused: too many from one address (last: from 127.0.0.6)"), std::string::npos)
        << log();
}

TEST_F(CollectorTest, AnswersExpectContinueAndRefusesTooLargeBodiesUpFront) {
    auto settings = testSettings();
    settings.maxBodyBytes = 64 * 1024;
    startCollector(settings);
    const int port = collectorPort();
    const std::string body = libraryBody(kFields, "myscript0.zip", scriptReport(root(), 0, "boom"));

    Client client(port, "127.0.0.7");
    ASSERT_TRUE(client.send(uploadHead(port, body.size(), "Expect: 100-continue\r\n")));
    bool closed = false;
    EXPECT_EQ(client.receive(5, closed, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.send(body));
    EXPECT_EQ(client.receive(5, closed, "myscript0.zip\n").substr(0, 12), "HTTP/1.1 200");

    // Too large by its Content-Length: 413 at once, no 100, the body never asked for.
    Client large(port, "127.0.0.7");
    ASSERT_TRUE(large.send(uploadHead(port, 65 * 1024 + 1, "Expect: 100-continue\r\n")));
    const std::string refused = large.receive(5, closed);
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 413") << refused;
    EXPECT_NE(refused.find("body too large"), std::string::npos);
    EXPECT_TRUE(closed);

    // Sent whole anyway, the answer still arrives: the close lingers instead of resetting.
    Client eager(port, "127.0.0.8");
    ASSERT_TRUE(eager.send(uploadHead(port, 600 * 1024) + pseudoRandomBytes(600 * 1024)));
    EXPECT_EQ(eager.receive(5, closed).substr(0, 12), "HTTP/1.1 413");
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 1);
}

// An upload without the right token is refused before its body: on the head for a bearer
// header, within the first 64 KiB for the token field, and nothing of it reaches the disk.
TEST_F(CollectorTest, AnUnauthenticatedUploadIsRefusedBeforeItsBody) {
    auto settings = testSettings();
    settings.uploadToken = "right-token";
    startCollector(settings);
    const int port = collectorPort();
    const std::string tail = "\r\n--" + kLibraryBoundary + "--\r\n";
    // The body up to the file's first byte.
    auto bodyStart = [&tail](const std::map<std::string, std::string>& fields) {
        const std::string whole = libraryBody(fields, "big.zip", "");
        return whole.substr(0, whole.size() - tail.size());
    };
    auto incomingFiles = [this] {
        size_t count = 0;
        if (fs::exists(incomingDir())) {
            for (const auto& entry : fs::recursive_directory_iterator(incomingDir())) count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    };
    const uint64_t fileBytes = uint64_t{60} * 1024 * 1024;
    const std::string filler(60 * 1024, 'f');

    struct Case {
        const char* what;
        std::map<std::string, std::string> fields;
        std::string headers;
    };
    const std::vector<Case> cases = {
        {"a wrong bearer header", {{"error_type", "SCRIPT_ERROR"}}, "Authorization: Bearer wrong-token\r\n"},
        {"no token, the file first", {{"error_type", "SCRIPT_ERROR"}}, ""},
        {"a wrong token field", {{"error_type", "SCRIPT_ERROR"}, {"token", "wrong-token"}}, ""},
        {"the right token field after 120 KiB of fields", {{"filler1", filler}, {"filler2", filler}, {"token", "right-token"}}, ""},
    };
    for (const Case& c : cases) {
        const std::string start = bodyStart(c.fields);
        Client client(port, "127.0.0.9");
        ASSERT_TRUE(client.send(uploadHead(port, start.size() + fileBytes + tail.size(), c.headers) + start)) << c.what;
        const uint64_t sent = client.sendUntilAnswered(fileBytes, 30);
        bool closed = false;
        const std::string answer = client.receive(5, closed, "\r\n\r\n");
        EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401") << c.what << ": " << answer;
        EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos) << c.what << ": " << answer;
        // What the kernel's buffers took before the answer, never the body: 60 MiB before.
        EXPECT_LT(sent, fileBytes / 4) << c.what;
        std::cout << "[ figure ] " << c.what << ": " << sent << " of " << fileBytes
                  << " file bytes sent when the 401 arrived; files in .incoming: " << incomingFiles() << std::endl;
        EXPECT_EQ(incomingFiles(), 0U) << c.what;
    }

    // With Expect: 100-continue a wrong bearer token is answered at once, the body never asked for.
    Client expecting(port, "127.0.0.10");
    ASSERT_TRUE(expecting.send(uploadHead(port, fileBytes, "Authorization: Bearer wrong-token\r\nExpect: 100-continue\r\n")));
    bool closed = false;
    const std::string refused = expecting.receive(5, closed, "\r\n\r\n");
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 401") << refused;
    EXPECT_EQ(refused.find("100 Continue"), std::string::npos) << refused;
    EXPECT_EQ(incomingFiles(), 0U);
    EXPECT_TRUE(storedNames().empty());

    // The right token still works both ways, for a file past the bound.
    const std::string archive = scriptReport(root(), 0, "boom") + pseudoRandomBytes(256 * 1024);
    const std::string byField = libraryBody({{"error_type", "SCRIPT_ERROR"}, {"token", "right-token"}}, "myscript0.zip", archive);
    Client field(port, "127.0.0.11");
    ASSERT_TRUE(field.send(uploadHead(port, byField.size()) + byField));
    EXPECT_EQ(field.receive(5, closed, ".zip\n").substr(0, 12), "HTTP/1.1 200");

    const std::string byBearer = libraryBody({{"error_type", "SCRIPT_ERROR"}}, "myscript1.zip", archive + "1");
    Client bearer(port, "127.0.0.12");
    ASSERT_TRUE(bearer.send(uploadHead(port, byBearer.size(), "Authorization: Bearer right-token\r\nExpect: 100-continue\r\n")));
    EXPECT_EQ(bearer.receive(5, closed, "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(bearer.send(byBearer));
    EXPECT_EQ(bearer.receive(5, closed, ".zip\n").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(readBytes(reportsDir() / contentName("myscript0.zip", archive)), archive);
    EXPECT_EQ(readBytes(reportsDir() / contentName("myscript1.zip", archive + "1")), archive + "1");
    EXPECT_EQ(incomingFiles(), 0U);
}

TEST_F(CollectorTest, ServesHttpsWithTheGivenCertificate) {
    const fs::path cert = root() / "cert.pem";
    const fs::path key = root() / "key.pem";
    const ToolResult made = runTool("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                    "-addext subjectAltName=IP:127.0.0.1 -keyout " + shellQuote(key.string()) +
                                    " -out " + shellQuote(cert.string()) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    auto settings = testSettings();
    settings.tlsCertFile = cert.string();
    settings.tlsKeyFile = key.string();
    startCollector(settings);
    const std::string base = "https://127.0.0.1:" + std::to_string(collectorPort());

    // curl checks the certificate against the one the collector was given.
    const std::string archive = scriptReport(root(), 0, "boom");
    const std::string body = libraryBody(kFields, "myscript0.zip", archive);
    writeFile(root() / "body", body);
    const ToolResult posted =
        runTool("curl -sS --max-time 10 --cacert " + shellQuote(cert.string()) + " -H " +
                shellQuote("Content-Type: multipart/form-data; boundary=" + kLibraryBoundary) + " --data-binary @" +
                shellQuote((root() / "body").string()) + " " + base + "/upload 2>&1");
    EXPECT_EQ(posted.output, "stored report 1 as " + contentName("myscript0.zip", archive) + "\n");
    const ToolResult listed = runTool("curl -sS --max-time 10 --cacert " + shellQuote(cert.string()) + " " + base +
                                      "/api/groups 2>&1");
    EXPECT_NE(listed.output.find("\"total_reports\":1"), std::string::npos) << listed.output;
    // Plain HTTP on the HTTPS port gets nothing stored.
    EXPECT_NE(get(url("/api/groups")).status, 200);

    wcrash::collector::CollectorSettings wrong = testSettings();
    wrong.directory = (root() / "other").string();
    wrong.port = 0;
    wrong.tlsCertFile = key.string();
    wrong.tlsKeyFile = cert.string();
    wcrash::collector::Collector second(wrong);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(error.find("cannot use the TLS certificate"), std::string::npos) << error;
}

}  // namespace
}  // namespace wcrash_test
