// The session records' logic through the queue's fakes: the record's text and its damaged
// forms, the finishing of what a dead process left, and the send's batches and answers (on a
// fake clock; the folder is the real one in a scratch directory, so what stays on disk counts).
#include "session/session_queue.h"
#include "session/session_record.h"

#include "queue/queue_fakes.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <deque>
#include <functional>
#include <ostream>

namespace {

using namespace wcrash_test;
namespace ws = wcrash::session;
namespace wq = wcrash::queue;

// The gzip member's bytes inflated (zlib told to take the gzip wrapper only); empty when it is none.
std::string gunzip(const std::string& gzip) {
    z_stream stream = {};
    // Adding 16 to the window bits makes inflate accept a gzip wrapper only, and 15 allows the
    // largest window, so the compressor's own window size does not matter here.
    if (inflateInit2(&stream, 16 + 15) != Z_OK) return std::string();
    std::string out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzip.data()));
    stream.avail_in = static_cast<uInt>(gzip.size());
    int result = Z_OK;
    // Z_OK means there is more to do. The loop also ends on cut-off or empty input, because
    // inflate then makes no progress and returns Z_BUF_ERROR instead of Z_OK.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what was left unused of the buffer, so the difference is what this round
        // produced; the last round is usually a partial one.
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    // Both conditions matter: the member has to reach its end, and no byte may follow it. A body
    // with trailing data therefore counts as no gzip at all.
    return result == Z_STREAM_END && stream.avail_in == 0 ? out : std::string();
}

// Gives an id of 32 lower-case hex digits, zero-padded: 0xabc becomes 29 zeros and then "abc". The
// fixed width makes the text order of ids the same as their number order.
std::string idNumber(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int countOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// One call to the sender as the tests look at it: json is the body already inflated, empty if it
// was not a whole gzip member, and records is counted from that text.
struct SentBatch {
    std::string url;
    StringMap   fields;
    std::string json;
    int         records = 0;
};

// Answers by script (200 once it is used up), or by `answer` when set.
class FakeSessionSender : public ws::SessionSender {
public:
    wq::PostOutcome send(const std::string& url, const std::string& gzip, const StringMap& fields,
                         long timeoutMs) override {
        (void)timeoutMs;
        SentBatch batch{url, fields, gunzip(gzip), 0};
        // Each record in the JSON has one "outcome" key, so its occurrences give the batch size.
        // The same words inside a field's value would not match, since their quotes are escaped
        // there.
        batch.records = countOf(batch.json, "\"outcome\": ");
        // Recorded before the answer is chosen, so refused and unanswered sends are in batches as
        // well, and its size is the number of attempts.
        batches.push_back(batch);
        int code = 200;
        if (answer) {
            code = answer(batch);
        } else if (!script.empty()) {
            code = script.front();
            script.pop_front();
        }
        wq::PostOutcome outcome;
        // Code 0 is no HTTP status but the script's sign for a send that got no reply; any other
        // code is an answer, errors included.
        outcome.result = code == 0 ? wq::PostResult::NoAnswer : wq::PostResult::Answered;
        outcome.status = code;
        return outcome;
    }

    std::deque<int>                       script;  // status codes; 0: no answer
    std::function<int(const SentBatch&)>  answer;
    std::vector<SentBatch>                batches;
};

class SessionQueueTest : public ScratchDirTest {
protected:
    void SetUp() override {
        // The paths in these tests are relative, so the base has to set up the scratch directory
        // before the folders are made in it.
        ScratchDirTest::SetUp();
        stdfs::create_directories("CrashDump/sessions/live");
    }

    // A record that depends on n alone, apart from outcome and version, so a test can build it
    // again to compare. The start time grows by 1 ms with n, which makes the lowest number the
    // oldest; n = 5 lasts 1005 ms.
    static ws::SessionRecord record(int n, ws::Outcome outcome, const std::string& version = "9.0") {
        ws::SessionRecord made;
        made.id = idNumber(n);
        made.startedMs = kStartWallMs - 100000 + n;
        made.durationMs = 1000 + n;
        made.outcome = outcome;
        made.fields = {{"version", version}, {"guid", "player-" + std::to_string(n % 7)}};
        return made;
    }
    // A live record (outcome unknown) as a start writes it, a finished one as an end does.
    static void store(const ws::SessionRecord& made) {
        writeFile(made.outcome == ws::Outcome::Unknown ? "CrashDump/sessions/live/" + made.id + ".live"
                                                      : "CrashDump/sessions/" + made.id + ".session",
                  ws::formatRecord(made));
    }
    static bool isLive(int n) { return stdfs::exists("CrashDump/sessions/live/" + idNumber(n) + ".live"); }
    static bool onDisk(int n) { return stdfs::exists("CrashDump/sessions/" + idNumber(n) + ".session"); }
    static ws::SessionRecord readBack(int n) {
        ws::SessionRecord parsed;
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value. After a failure the caller still gets a record, whose contents mean nothing.
        EXPECT_TRUE(ws::parseRecord(readFile("CrashDump/sessions/" + idNumber(n) + ".session"), parsed));
        return parsed;
    }

    // Builds a new queue for each call, as a new process would, so what one run leaves for the
    // next has to come through the disk or the fixture's fakes. Tests that keep limitBytes at 0
    // expect no record to be dropped for size.
    ws::SessionResult run(FakeSessionSender& sender, bool consent = true, uint64_t limitBytes = 0,
                          const std::string& liveId = std::string()) {
        ws::SessionRequest request;
        request.url = "http://127.0.0.1:9/api/sessions";
        request.fields = {{"token", "t0ken"}};
        request.consent = consent;
        request.limitBytes = limitBytes;
        request.liveId = liveId;
        return ws::SessionQueue(clock, sender, folder, random).run(request);
    }

    // Shared by all runs within one test, so time advanced between two runs is seen by the second.
    // gtest makes a new fixture for each test, so nothing carries over between tests.
    FakeClock        clock;
    FakeRandom       random;
    FakeReportFolder folder;
};

TEST(SessionRecordText, KeepsEveryFieldByteThroughItsEscapes) {
    ws::SessionRecord made;
    made.id = idNumber(0xabc);
    made.startedMs = 1767225600000;
    made.durationMs = 12345;
    made.outcome = ws::Outcome::Hung;
    // Each pair is a way for a line-based key=value text to go wrong: an equals sign in the key,
    // line breaks in the value, text that already looks like a percent escape and must come back
    // undecoded, bytes beyond ASCII, and an empty value.
    made.fields = {{"version", "9.0"},     {"a=b", "c=d=e"},           {"line", "one\ntwo\r\nthree"},
                   {"percent", "%0A%25"}, {"ゲーム", "日本語 ü"},    {"empty", ""}};
    ws::SessionRecord parsed;
    ASSERT_TRUE(ws::parseRecord(ws::formatRecord(made), parsed));
    EXPECT_EQ(parsed.id, made.id);
    EXPECT_EQ(parsed.startedMs, made.startedMs);
    EXPECT_EQ(parsed.durationMs, made.durationMs);
    EXPECT_EQ(parsed.outcome, made.outcome);
    EXPECT_EQ(parsed.fields, made.fields);
}

TEST(SessionRecordText, RefusesWhatIsNotAWholeRecordOfOurs) {
    const std::string id = idNumber(1);
    const struct {
        const char* why;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"no id", "started=1\nduration_ms=0\noutcome=clean\n"},
        {"upper-case id", "id=" + std::string(32, 'A') + "\nstarted=1\noutcome=clean\n"},
        {"short id", "id=abc\nstarted=1\noutcome=clean\n"},
        {"no start", "id=" + id + "\noutcome=clean\n"},
        {"negative start", "id=" + id + "\nstarted=-5\noutcome=clean\n"},
        {"unknown outcome word", "id=" + id + "\nstarted=1\noutcome=exploded\n"},
        {"no outcome", "id=" + id + "\nstarted=1\n"},
    };
    for (const auto& c : cases) {
        ws::SessionRecord parsed;
        // The row's label is printed on failure, because the text itself would not say which rule
        // was meant.
        EXPECT_FALSE(ws::parseRecord(c.text, parsed)) << c.why;
    }
}

TEST(SessionRecordText, ReadsTheGuardsMarksAndRefusesDamagedOnes) {
    const struct {
        const char* text;
        bool        valid;
        ws::Outcome outcome;
        int64_t     duration;
        bool        final;
    } cases[] = {
        {"outcome=crashed\nduration_ms=10\nfinal=1\n", true, ws::Outcome::Crashed, 10, true},
        {"outcome=hung\r\nduration_ms=7\r\nfinal=0\r\n", true, ws::Outcome::Hung, 7, false},
        {"outcome=abnormal\nduration_ms=0\nfinal=1\n", true, ws::Outcome::Abnormal, 0, true},
        {"outcome=clean\nduration_ms=1\nfinal=1\n", false, ws::Outcome::Crashed, 0, true},  // a mark never says clean
        {"outcome=crashed\nduration_ms=1\n", false, ws::Outcome::Crashed, 0, true},         // cut short
        {"outcome=crashed\nduration_ms=x\nfinal=1\n", false, ws::Outcome::Crashed, 0, true},
        {"outcome=crashed\nduration_ms=1\nfinal=2\n", false, ws::Outcome::Crashed, 0, true},
        {"", false, ws::Outcome::Crashed, 0, true},
    };
    for (const auto& c : cases) {
        ws::EndMark mark;
        // Fatal, because the comparisons below make no sense when the mark was judged wrongly. The
        // carriage returns in the second row must be accepted.
        ASSERT_EQ(ws::parseEndMark(c.text, mark), c.valid) << c.text;
        // For refused marks the table's last three columns are only fillers and are not compared.
        if (!c.valid) continue;
        EXPECT_EQ(mark.outcome, c.outcome) << c.text;
        EXPECT_EQ(mark.durationMs, c.duration) << c.text;
        EXPECT_EQ(mark.final, c.final) << c.text;
    }
}

TEST(SessionRecordText, JsonEscapesControlsQuotesAndBytesThatAreNotUtf8) {
    ws::SessionRecord made;
    made.id = idNumber(2);
    made.startedMs = 1767225600000;
    made.outcome = ws::Outcome::Clean;
    // The value mixes a tab, two control bytes, a byte that never occurs in UTF-8, a good two-byte
    // letter and the first two bytes of a cut-off three-byte one. The letter passes unchanged,
    // while the cut-off sequence gives two replacement characters, one for each byte.
    made.fields = {{"q\"\\", std::string("tab\there\x01\x7f") + "\xff" + "ü\xe2\x82"}};
    EXPECT_EQ(ws::sessionsJson({made}),
              "{\"sessions\": [{\"id\": \"" + made.id +
                  "\", \"started\": 1767225600000, \"duration_ms\": 0, \"outcome\": \"clean\", \"fields\": "
                  "{\"q\\\"\\\\\": \"tab\\u0009here\\u0001\\u007f\\ufffdü\\ufffd\\ufffd\"}}]}");
    // With no records the result is still a complete JSON object with an empty array.
    EXPECT_EQ(ws::sessionsJson({}), "{\"sessions\": []}");
}

TEST(SessionRecordText, SessionsUrlReplacesTheLastPathSegment) {
    const struct {
        const char* upload;
        const char* sessions;
    } cases[] = {
        {"http://127.0.0.1:8080/upload", "http://127.0.0.1:8080/api/sessions"},
        {"http://127.0.0.1:8080/crash/upload", "http://127.0.0.1:8080/crash/api/sessions"},
        {"http://127.0.0.1:8080/upload?token=x/y", "http://127.0.0.1:8080/api/sessions?token=x/y"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/sessions"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/sessions"},
        {"https://[::1]:9/a/b/", "https://[::1]:9/a/b/api/sessions"},
    };
    // The rows pin down what counts as the last segment: a slash in the query is not a path
    // separator, nor are the two after the scheme, and a trailing slash means an empty last
    // segment, so /a/b/ keeps both its parts.
    for (const auto& c : cases) EXPECT_EQ(ws::sessionsUrl(c.upload), c.sessions) << c.upload;
}

TEST_F(SessionQueueTest, FinishesWhatADeadProcessLeftAsItsMarkSaysOrAsCrashed) {
    store(record(1, ws::Outcome::Unknown));  // killed: no mark
    store(record(2, ws::Outcome::Unknown));
    writeFile("CrashDump/sessions/live/" + idNumber(2) + ".end", "outcome=crashed\nduration_ms=4321\nfinal=1\n");
    store(record(3, ws::Outcome::Unknown));  // hung, then killed
    writeFile("CrashDump/sessions/live/" + idNumber(3) + ".end", "outcome=hung\nduration_ms=999\nfinal=0\n");
    store(record(4, ws::Outcome::Unknown));  // this process's own
    store(record(5, ws::Outcome::Clean));
    writeFile("CrashDump/sessions/live/" + idNumber(6) + ".end", "outcome=crashed\nduration_ms=1\nfinal=1\n");
    // Ended clean, then died before its live record went: the end stands.
    store(record(7, ws::Outcome::Clean));
    store(record(7, ws::Outcome::Unknown));

    // A send finishes only what no live process can change any more.
    EXPECT_EQ(ws::finishUnfinished(folder, "CrashDump", idNumber(4), true), 1);
    EXPECT_EQ(readBack(2).outcome, ws::Outcome::Crashed);
    EXPECT_EQ(readBack(2).durationMs, 4321);
    EXPECT_TRUE(isLive(1));
    EXPECT_TRUE(isLive(3));
    EXPECT_FALSE(isLive(2));

    // A start finishes the rest.
    EXPECT_EQ(ws::finishUnfinished(folder, "CrashDump", idNumber(4), false), 2);
    EXPECT_EQ(readBack(1).outcome, ws::Outcome::Crashed);
    // Without a mark nobody knows how long the session ran, so the duration is 0 and not the 1001
    // the record was made with.
    EXPECT_EQ(readBack(1).durationMs, 0);
    EXPECT_EQ(readBack(1).fields, record(1, ws::Outcome::Unknown).fields);
    EXPECT_EQ(readBack(3).outcome, ws::Outcome::Hung);
    EXPECT_EQ(readBack(3).durationMs, 999);
    EXPECT_TRUE(isLive(4));
    EXPECT_FALSE(onDisk(4));
    EXPECT_EQ(readBack(5).durationMs, record(5, ws::Outcome::Clean).durationMs);
    EXPECT_EQ(readBack(7).outcome, ws::Outcome::Clean);
    for (int n : {1, 2, 3, 7}) EXPECT_FALSE(isLive(n)) << n;
    // Marks go together with their live records, and so does number 6, a mark that never had a
    // record.
    for (int n : {2, 3, 6}) EXPECT_FALSE(stdfs::exists("CrashDump/sessions/live/" + idNumber(n) + ".end")) << n;
}

TEST_F(SessionQueueTest, SendsFinishedRecordsInBatchesOfAThousandAndNeverTheLiveOrUnfinishedOnes) {
    for (int n = 0; n < 2500; ++n) store(record(n, n % 2 ? ws::Outcome::Clean : ws::Outcome::Crashed));
    store(record(5000, ws::Outcome::Unknown));  // the live one
    store(record(5001, ws::Outcome::Unknown));  // another process's, still running
    FakeSessionSender sender;
    // Only 5000 is named as the live id. 5001 has to be left alone just because it has no final
    // mark.
    const ws::SessionResult result = run(sender, true, 0, idNumber(5000));
    EXPECT_EQ(result.sent, 2500);
    EXPECT_EQ(result.left, 0);
    // Fatal, since the lines below index three batches: 2500 records make 1000, 1000 and 500.
    ASSERT_EQ(sender.batches.size(), 3u);
    EXPECT_EQ(sender.batches[0].records, 1000);
    EXPECT_EQ(sender.batches[1].records, 1000);
    EXPECT_EQ(sender.batches[2].records, 500);
    EXPECT_EQ(sender.batches[0].url, "http://127.0.0.1:9/api/sessions");
    EXPECT_EQ(sender.batches[0].fields, (StringMap{{"token", "t0ken"}}));
    // Oldest first, each once.
    EXPECT_EQ(sender.batches[0].json.find(idNumber(0)), sender.batches[0].json.find("\"id\": ") + 7);
    int total = 0;
    for (const SentBatch& batch : sender.batches) total += countOf(batch.json, "\"version\": \"9.0\"");
    EXPECT_EQ(total, 2500);
    for (const SentBatch& batch : sender.batches) {
        EXPECT_EQ(batch.json.find(idNumber(5000)), std::string::npos);
        EXPECT_EQ(batch.json.find(idNumber(5001)), std::string::npos);
    }
    EXPECT_FALSE(onDisk(0));
    EXPECT_FALSE(onDisk(2499));
    EXPECT_TRUE(isLive(5000));
    EXPECT_TRUE(isLive(5001));
}

TEST_F(SessionQueueTest, WithoutConsentNothingGoesAndNothingIsLost) {
    store(record(1, ws::Outcome::Clean));
    FakeSessionSender sender;
    const ws::SessionResult result = run(sender, false);
    EXPECT_TRUE(result.noConsent);
    // The record is still reported as left, so a caller can tell "not allowed to send" from
    // "nothing to send".
    EXPECT_EQ(result.left, 1);
    EXPECT_TRUE(sender.batches.empty());
    EXPECT_TRUE(onDisk(1));
}

TEST_F(SessionQueueTest, FailuresKeepTheRecordsAndBackOffAsReportsDo) {
    const struct {
        int  status;
        bool backsOff;
    } cases[] = {{500, true}, {503, true}, {408, true}, {429, true}, {0, true}};
    for (const auto& c : cases) {
        // The backoff state outlives a run on disk, so it is removed to let each status start from
        // no failures. The record is stored again as well, because the round before ended by
        // sending it.
        stdfs::remove("CrashDump/mysendqueue.state");
        store(record(1, ws::Outcome::Clean));
        FakeSessionSender sender;
        sender.script = {c.status};
        const ws::SessionResult result = run(sender);
        EXPECT_EQ(result.sent, 0) << c.status;
        EXPECT_EQ(result.left, 1) << c.status;
        EXPECT_TRUE(onDisk(1)) << c.status;
        // This is the state file the reports use too, so a failed session send holds back both.
        const wq::BackoffState state = wq::parseBackoffState(readFile("CrashDump/mysendqueue.state"));
        EXPECT_EQ(state.failures, 1) << c.status;
        EXPECT_GT(state.notBeforeMs, clock.wall) << c.status;
        // Inside the wait nothing goes; after it, the record does and the backoff ends.
        run(sender);
        // Still one batch: the second run ended without calling the sender.
        EXPECT_EQ(sender.batches.size(), 1u) << c.status;
        // Moves the clock exactly to the end of the wait, so the first allowed millisecond is
        // tested. The script is used up by now, so the next send gets 200.
        clock.advance(state.notBeforeMs - clock.wall);
        EXPECT_EQ(run(sender).sent, 1) << c.status;
        EXPECT_EQ(wq::parseBackoffState(readFile("CrashDump/mysendqueue.state")).failures, 0) << c.status;
    }
}

TEST_F(SessionQueueTest, ACollectorWithoutSessionsIsAskedAgainADayLater) {
    store(record(1, ws::Outcome::Clean));
    FakeSessionSender sender;
    sender.script = {404};
    // A 404 keeps the record, unlike the 400 that makes a batch be split and a record be dropped.
    EXPECT_EQ(run(sender).left, 1);
    // Checks both sides of the limit: one millisecond before the wait ends the sender is not
    // called, and with one more it is.
    clock.advance(ws::kUnknownToCollectorWaitMs - 1);
    EXPECT_EQ(run(sender).left, 1);
    EXPECT_EQ(sender.batches.size(), 1u);
    clock.advance(1);
    EXPECT_EQ(run(sender).sent, 1);
    EXPECT_EQ(sender.batches.size(), 2u);
    // Reports were not held back by it.
    EXPECT_EQ(wq::parseBackoffState(readFile("CrashDump/mysendqueue.state")).failures, 0);
}

TEST_F(SessionQueueTest, ABatchRefusedIsSentOneByOneOnceAndOnlyTheRecordRefusedAloneIsDropped) {
    for (int n = 1; n <= 4; ++n) store(record(n, ws::Outcome::Clean, n == 3 ? "bad" : "9.0"));
    FakeSessionSender sender;
    // Answers by content, not by turn, so the result does not depend on the order of sends: any
    // body holding record 3 is refused, whether it is the batch of four or that record alone.
    sender.answer = [](const SentBatch& batch) {
        return batch.json.find("\"bad\"") != std::string::npos ? 400 : 200;
    };
    const ws::SessionResult result = run(sender);
    EXPECT_EQ(result.sent, 3);
    EXPECT_EQ(result.dropped, 1);
    EXPECT_EQ(result.left, 0);
    EXPECT_EQ(sender.batches.size(), 5u);  // the batch, then each alone
    // A dropped record leaves a line with its id, outcome and the status that refused it,
    // separated by tabs.
    EXPECT_NE(readFile("CrashDump/sessions/refused.log").find(idNumber(3) + "\tclean\t400"), std::string::npos);
    // The second run finds nothing to send, as the refused record was removed along with the sent
    // ones.
    EXPECT_EQ(run(sender).sent, 0);
    EXPECT_EQ(sender.batches.size(), 5u);
}

TEST_F(SessionQueueTest, TheDiskLimitDropsTheOldestFinishedRecordsFirst) {
    for (int n = 1; n <= 10; ++n) store(record(n, ws::Outcome::Clean));
    store(record(11, ws::Outcome::Unknown));
    uint64_t total = 0;
    // The finished records are what the limit weighs; the live one (in live/) is never dropped.
    for (const auto& entry : stdfs::directory_iterator("CrashDump/sessions")) {
        // Skips the live/ directory, which is an entry of the same folder.
        if (entry.is_regular_file()) total += entry.file_size();
    }
    const uint64_t each = stdfs::file_size("CrashDump/sessions/" + idNumber(1) + ".session");
    FakeSessionSender sender;
    // The send has to fail, or the records that survive the limit would be sent and removed, and
    // the checks on disk could not tell them from dropped ones.
    sender.script = {500};
    // The ten records are equally long, so the limit is seven records plus one byte. Eight do not
    // fit and seven do, so exactly three must go; the extra byte keeps the test from depending on
    // whether an exact fit is allowed.
    const ws::SessionResult result = run(sender, true, total - 3 * each + 1);
    EXPECT_EQ(result.dropped, 3);
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(onDisk(n)) << n;
    for (int n = 4; n <= 10; ++n) EXPECT_TRUE(onDisk(n)) << n;
    EXPECT_TRUE(isLive(11));
}

}  // namespace
