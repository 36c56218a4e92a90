// What the running collector keeps: a retry stored once, the newest archives of a group,
// the disk budget, and a damaged archive kept and shown as damaged.
#include "collector_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

const std::map<std::string, std::string> kFields = {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0.3"}};

// Sends the bytes to 127.0.0.1:port and closes without reading any answer.
bool sendAndClose(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (size_t at = 0; sent && at < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from `at`. MSG_NOSIGNAL turns
        // a closed peer into an error return, where SIGPIPE would end the test program.
        const ssize_t got = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        sent = got > 0;
        at += sent ? static_cast<size_t>(got) : 0;
    }
    ::close(fd);
    return sent;
}

TEST_F(CollectorTest, ARetryIsAnswered200AndStoredOnceAlsoAfterARestart) {
    startCollector();
    const std::string archive = scriptReport(root(), 1, "boom");
    const HttpAnswer first = upload(kFields, "myscript1.zip", archive);
    ASSERT_EQ(first.status, 200) << first.body;
    // The answer was lost, say: the client sends it again, now and after a restart.
    const HttpAnswer again = upload(kFields, "myscript1.zip", archive);
    EXPECT_EQ(again.status, 200) << again.body;
    // The retry is answered with the number of the report already stored.
    EXPECT_NE(again.body.find("report 1"), std::string::npos) << again.body;
    // After a restart the collector can know the archive only from what was stored.
    stopCollector();
    startCollector();
    EXPECT_EQ(upload(kFields, "myscript1.zip", archive).status, 200);

    const json groups = getJson("/api/groups");
    EXPECT_EQ(groups["total_reports"], 1);
    EXPECT_EQ(groups["groups"][0]["versions"][0]["count"], 1);
    EXPECT_EQ(storedNames(), contentNames({{"myscript1.zip", archive}}));
    EXPECT_EQ(readBytes(reportsDir() / contentName("myscript1.zip", archive)), archive);
}

TEST_F(CollectorTest, AnUploadWhoseAnswerNeverArrivedIsStoredOnceWhenSentAgain) {
    startCollector();
    const std::string archive = scriptReport(root(), 1, "boom");
    // The whole upload, then the connection closed before the answer, as a client that timed out.
    const std::string body = libraryBody(kFields, "myscript1.zip", archive);
    // Content-Length has to be the body's exact size, or the server would wait for more or cut the
    // archive short.
    const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                             kLibraryBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(sendAndClose(collectorPort(), head + body));
    // No answer was read, so the test cannot know when the report is in; it polls up to 500 times,
    // 10 ms apart, and the assertion after the loop catches a timeout.
    for (int i = 0; i < 500 && getJson("/api/groups")["total_reports"] != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(getJson("/api/groups")["total_reports"], 1);

    EXPECT_EQ(upload(kFields, "myscript1.zip", archive).status, 200);
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 1);
    EXPECT_EQ(storedNames(), contentNames({{"myscript1.zip", archive}}));
}

TEST_F(CollectorTest, TheGroupCapKeepsTheNewestArchivesAndTheFirstOfEachVersion) {
    auto settings = testSettings();
    settings.groupCap = 2;
    startCollector(settings);
    std::vector<std::string> sent;
    // Texts that differ only in the number fall into one group, as the count of 5 below shows.
    for (int i = 0; i < 5; ++i) {
        sent.push_back(scriptReport(root(), 0, "boom " + std::to_string(i)));
        const HttpAnswer answer = upload(kFields, "myscript0.zip", sent.back());
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.body.find("not kept"), std::string::npos) << answer.body;
    }
    const std::string other = scriptReport(root(), 0, "another error");
    ASSERT_EQ(upload(kFields, "other.zip", other).status, 200);

    // count covers all reports and stored only the archives still there: of sent[0] to sent[4],
    // the first and the last stay and the three between go.
    const json groups = getJson("/api/groups");
    EXPECT_EQ(groups["groups"][0]["count"], 5);
    EXPECT_EQ(groups["groups"][0]["stored"], 2);
    EXPECT_EQ(groups["groups"][0]["versions"][0]["count"], 5);
    EXPECT_EQ(groups["groups"][1]["stored"], 1);
    // The first report of 1.0.3 and the newest.
    EXPECT_EQ(storedNames(),
              contentNames({{"myscript0.zip", sent[0]}, {"myscript0.zip", sent[4]}, {"other.zip", other}}));
    // Report 2 is sent[1]: its record stays after its archive is gone.
    const json pruned = getJson("/api/reports/2");
    EXPECT_EQ(pruned["pruned"], true);
    EXPECT_TRUE(pruned["archive_url"].is_null());
    EXPECT_EQ(get(url("/api/reports/2/archive")).status, 404);

    // When the first reports of its versions fill the cap, a new archive is counted and not kept.
    auto one = testSettings();
    one.groupCap = 1;
    stopCollector();
    startCollector(one);
    // The first report of 1.0.3 already takes the only place, so this one, number 7 after five and
    // one, is counted without an archive.
    const HttpAnswer notKept = upload(kFields, "myscript0.zip", scriptReport(root(), 0, "boom 99"));
    EXPECT_EQ(notKept.status, 200);
    // The shared store answers before counting: the cap prunes the archive right after.
    if (onPostgres()) {
        EXPECT_EQ(getJson("/api/reports/7")["pruned"], true) << notKept.body;
    } else {
        EXPECT_NE(notKept.body.find("not kept"), std::string::npos) << notKept.body;
    }
    EXPECT_EQ(getJson("/api/groups")["groups"][0]["count"], 6);
    EXPECT_EQ(getJson("/api/groups")["groups"][0]["stored"], 1);
}

TEST_F(CollectorTest, TheGroupCapHoldsWithConcurrentSenders) {
    auto settings = testSettings();
    settings.groupCap = 5;
    startCollector(settings);
    std::atomic<int> ok{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 6; ++s) {
        // Each sender makes its archives in a folder of its own.
        fs::create_directories(root() / std::to_string(s));
        senders.emplace_back([&, s] {
            for (int i = 0; i < 5; ++i) {
                // s * 10 + i with i below 5 gives 30 different texts, so none of the uploads is
                // taken for a retry.
                const std::string archive = scriptReport(root() / std::to_string(s), 0, "boom " + std::to_string(s * 10 + i));
                ok += upload(kFields, "myscript0.zip", archive).status == 200 ? 1 : 0;
            }
        });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(ok, 30);
    const json groups = getJson("/api/groups");
    EXPECT_EQ(groups["groups"][0]["count"], 30);
    EXPECT_EQ(groups["groups"][0]["stored"], 5);
    // Five archives, each with its fields file.
    EXPECT_EQ(storedNames().size(), 10u);
}

TEST_F(CollectorTest, TheDiskBudgetPrunesOldArchivesAndNeverAnswers200ForOneItCannotKeep) {
    std::vector<std::string> archives;
    // Equal amounts of pseudo-random data make the archives about equally large, so the budget,
    // worked out from the first, fits three of them and not four.
    for (int i = 0; i < 4; ++i) archives.push_back(makeZip(root(), {{"myscript0.script", "boom " + std::to_string(i)},
                                                                    {"blob", pseudoRandomBytes(10000, 7u + i)}}));
    auto settings = testSettings();
    settings.maxDiskBytes = 3 * (archives[0].size() + 100);  // three, with their fields files
    startCollector(settings);
    for (const std::string& archive : archives) ASSERT_EQ(upload(kFields, "r.zip", archive).status, 200);
    // The first of 1.0.3 stays; the next oldest went.
    EXPECT_EQ(storedNames(), contentNames({{"r.zip", archives[0]}, {"r.zip", archives[2]}, {"r.zip", archives[3]}}));
    // One byte more than the whole budget: no amount of pruning could make room.
    const HttpAnswer tooLarge = upload(kFields, "big.zip", pseudoRandomBytes(settings.maxDiskBytes + 1));
    EXPECT_NE(tooLarge.status, 200) << tooLarge.body;
    EXPECT_GE(tooLarge.status, 500) << tooLarge.body;
    // The refused upload must not have pushed out anything: three archives and three fields files
    // remain.
    EXPECT_EQ(storedNames().size(), 6u);
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 4);
    EXPECT_EQ(getJson("/api/reports/2")["pruned"], true);
}

TEST_F(CollectorTest, ADamagedArchiveIsKeptAndShownAsDamaged) {
    startCollector();
    std::string archive = makeZip(root(), {{"myscript2.di", deviceInfo()}, {"myscript2.script", "boom"},
                                           {"myscript2.dmp", pseudoRandomBytes(4000)}});
    // The first match is the local header's name, 13 characters long, so 2000 from its start is
    // well inside the entry's 4000 bytes.
    archive[archive.find("myscript2.dmp") + 2000] ^= 0x01;
    // Answered 200 despite the damage, since a sender keeps and resends a report until it gets
    // one.
    ASSERT_EQ(upload(kFields, "myscript2.zip", archive).status, 200);
    const json report = getJson("/api/reports/1");
    EXPECT_EQ(report["damaged"], true);
    EXPECT_EQ(report["archive_status"], "damaged archive");
    EXPECT_EQ(report["damage"], "entry \"myscript2.dmp\" fails its CRC check");
    EXPECT_EQ(report["script"], "boom");  // what could be read is shown
    // The bytes come back as sent, damage included.
    EXPECT_EQ(get(url("/api/reports/1/archive")).body, archive);
    EXPECT_EQ(getJson("/api/groups/1")["reports"][0]["damaged"], true);
}

}  // namespace
}  // namespace wcrash_test
