// Deadlines and budgets that follow what arrives: a body's rate counted over windows on the
// bytes received (not on the length its head declares), a connection's total time, the idlest
// connections closed near the connection bound, and the form fields that unfinished uploads
// hold across all connections.
#include "collector_fixture.h"
#include "http/loopback_client.h"

#include <thread>

namespace wcrash_test {
namespace {

const std::map<std::string, std::string> kFields = {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}};

// What a paced sender saw: the answer's status line (empty: none) and whether the collector
// closed the connection.
struct Paced {
    std::string answer;
    bool closed = false;
    double seconds = 0;
};

// Sends `bytes` in pieces of `piece` every `interval` seconds until all are sent, the collector
// answers or closes, or `limit` seconds pass; then waits a little for the answer.
Paced sendPaced(Client& client, const std::string& bytes, size_t piece, double interval, double limit) {
    Paced result;
    const auto start = Clock::now();
    size_t sent = 0;
    std::string got;
    while (sent < bytes.size() && secondsSince(start) < limit) {
        const size_t size = std::min(piece, bytes.size() - sent);
        if (!client.send(bytes.substr(sent, size))) {
            result.closed = true;
            break;
        }
        sent += size;
        got += client.receive(interval, result.closed);
        if (result.closed || !got.empty()) break;
    }
    if (!result.closed && got.empty()) got = client.receive(3, result.closed, "\r\n\r\n");
    result.answer = got.substr(0, std::min(got.find("\r\n"), got.size()));
    result.seconds = secondsSince(start);
    return result;
}

TEST_F(CollectorTest, BodyDeadlinesFollowTheBytesThatArriveNotTheDeclaredLength) {
    auto settings = testSettings();
    settings.minBodyBytesPerSecond = 2048;
    settings.bodyWindowSeconds = 1;
    settings.maxConnectionSeconds = 6;
    startCollector(settings);
    const int port = collectorPort();
    const std::string body =
        libraryBody(kFields, "myscript0.zip", scriptReport(root(), 0, "boom") + pseudoRandomBytes(8 * 1024));

    struct Case {
        const char* what;
        std::string request;
        size_t piece;
        double interval;
        bool stored;        // else closed without an answer
        const char* cause;  // in the log when closed
    };
    const std::vector<Case> cases = {
        // 640 bytes a second where 2 KiB are due: cut within its first window.
        {"a trickle below the rate", uploadHead(port, body.size()) + body, 64, 0.1, false,
         "request body below the minimum rate"},
        // 4 KiB a second over several windows: slow, but enough.
        {"a steady body at twice the rate", uploadHead(port, body.size()) + body, 1024, 0.25, true, nullptr},
        // Its declared length once bought it 17 minutes; now nothing arrives within a window.
        {"a head declaring 67,000,000 bytes, then nothing", uploadHead(port, 67000000), 1 << 20, 0.1, false,
         "request body below the minimum rate"},
        // The rate is kept, but no connection lives past its total bound.
        {"a long body at the rate past the total bound", uploadHead(port, 1 << 20) + pseudoRandomBytes(1 << 20), 1024,
         0.25, false, "connection open longer than its time limit"},
    };
    for (const Case& c : cases) {
        Client client(port, "127.0.0.30");
        ASSERT_TRUE(client.connected()) << c.what;
        const Paced seen = sendPaced(client, c.request, c.piece, c.interval, 20);
        if (c.stored) {
            EXPECT_EQ(seen.answer, "HTTP/1.1 200 OK") << c.what;
            EXPECT_GT(seen.seconds, 2 * settings.bodyWindowSeconds) << c.what << ": not slow enough to span windows";
        } else {
            EXPECT_TRUE(seen.closed) << c.what;
            EXPECT_EQ(seen.answer, "") << c.what;
            // A deadline closes the socket before the cause is logged.
            const auto start = Clock::now();
            while (log().find(c.cause) == std::string::npos && secondsSince(start) < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_NE(log().find(c.cause), std::string::npos) << c.what << "\n" << log();
            // Well before the length it declared would have been due at the rate.
            EXPECT_LT(seen.seconds, settings.maxConnectionSeconds + 3) << c.what;
        }
    }
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 1);
    EXPECT_TRUE(std::filesystem::is_empty(incomingDir()));
}

TEST_F(CollectorTest, NearTheConnectionBoundTheIdlestAreClosedAndAnHonestUploadGetsIn) {
    auto settings = testSettings();
    settings.maxConnections = 32;
    settings.bodyWindowSeconds = 60;  // only the bound closes the heads below
    startCollector(settings);
    const int port = collectorPort();

    // A slow upload, the oldest connection, that goes on sending while heads that declare a
    // large body and then send nothing open one after another.
    const std::string slowBody = libraryBody(kFields, "slow.zip", scriptReport(root(), 1, "slow"));
    Client slow(port, "127.0.0.39");
    ASSERT_TRUE(slow.send(uploadHead(port, slowBody.size())));
    const size_t piece = slowBody.size() / 50;
    std::vector<std::unique_ptr<Client>> heads;
    for (int i = 0; i < 40; ++i) {
        heads.push_back(std::make_unique<Client>(port, "127.0.0." + std::to_string(40 + i / 10)));
        ASSERT_TRUE(heads.back()->send(uploadHead(port, 67000000))) << i;
        ASSERT_TRUE(slow.send(slowBody.substr(static_cast<size_t>(i) * piece, piece))) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const HttpAnswer answer = upload(kFields, "myscript0.zip", scriptReport(root(), 0, "boom"));
    EXPECT_EQ(answer.status, 200) << answer.body;
    ASSERT_TRUE(slow.send(slowBody.substr(40 * piece)));
    bool closed = false;
    EXPECT_EQ(slow.receive(5, closed, "\r\n").substr(0, 12), "HTTP/1.1 200");

    // The first ten heads were the idlest when the nine past the bound and the upload came;
    // the others are still open.
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(heads[i]->closedWithin(2)) << i;
    for (size_t i = 10; i < heads.size(); ++i) EXPECT_FALSE(heads[i]->closedWithin(0.05)) << i;
    EXPECT_NE(log().find("connection closed: the idlest near the connection limit"), std::string::npos) << log();
    EXPECT_EQ(log().find("connection refused: too many connections"), std::string::npos) << log();
}

TEST_F(CollectorTest, FormFieldsHeldAcrossConnectionsStayWithinTheirBudget) {
    auto settings = testSettings();
    settings.maxFieldBytes = 1024;
    settings.maxHeldFieldBytes = 8 * 1024;
    settings.bodyWindowSeconds = 60;  // the stalled uploads below stay open
    startCollector(settings);
    const int port = collectorPort();
    const std::string value(1000, 'v');
    auto fields = [&value](int connection) {
        std::string part;
        for (int i = 0; i < 3; ++i) {
            part += "--" + kLibraryBoundary + "\r\nContent-Disposition: form-data; name=\"f" + std::to_string(connection) +
                    "_" + std::to_string(i) + "\"\r\n\r\n" + value + "\r\n";
        }
        return part;
    };

    // Uploads that send three fields of 1,000 bytes each and then stall, from four addresses.
    std::vector<std::unique_ptr<Client>> stalled;
    std::string refused;
    size_t mostHeld = 0;
    for (int i = 0; i < 8 && refused.empty(); ++i) {
        auto client = std::make_unique<Client>(port, "127.0.0." + std::to_string(50 + i % 4));
        ASSERT_TRUE(client->send(uploadHead(port, 1 << 20) + fields(i)));
        bool closed = false;
        refused = client->receive(0.5, closed, "\r\n\r\n");
        mostHeld = std::max(mostHeld, heldFieldBytes());
        stalled.push_back(std::move(client));
    }
    EXPECT_LE(mostHeld, settings.maxHeldFieldBytes);
    EXPECT_GE(mostHeld, settings.maxHeldFieldBytes - 3 * 1024);
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 503") << refused;
    EXPECT_NE(refused.find("Retry-After: 60\r\n"), std::string::npos) << refused;
    EXPECT_EQ(stalled.size(), 3U);  // 3,006 bytes each: the third goes past 8 KiB

    // While they stay, a new upload's fields are refused too; once they end, it is stored.
    auto larger = kFields;
    for (const char* name : {"note1", "note2", "note3"}) larger[name] = value;
    EXPECT_EQ(upload(larger, "myscript0.zip", scriptReport(root(), 0, "boom")).status, 503);
    stalled.clear();
    const auto start = Clock::now();
    while (heldFieldBytes() != 0 && secondsSince(start) < 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(heldFieldBytes(), 0U);
    EXPECT_EQ(upload(larger, "myscript0.zip", scriptReport(root(), 0, "boom")).status, 200);
    EXPECT_NE(log().find("upload 503 form fields over the collector's memory budget"), std::string::npos) << log();
}

}  // namespace
}  // namespace wcrash_test
