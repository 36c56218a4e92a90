// The queue's post of one archive against collectors on 127.0.0.1: a scripted one for every
// kind of answer and fault, and cpp-httplib's server, whose multipart parser reads the body.
#include "queue/archive_sender.h"

#include "queue/scripted_collector.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>

namespace {

using namespace wcrash_test;
namespace wq = wcrash::queue;

// Gives the tests a scratch folder with one archive on disk, which postArchive reads by its
// relative path.
class ArchiveSenderTest : public ScratchDirTest {
protected:
    // The base SetUp comes first, so that CrashDump and the archive are made in the scratch
    // folder.
    void SetUp() override {
        ScratchDirTest::SetUp();
        stdfs::create_directory("CrashDump");
        writeFile("CrashDump/myscript3.zip", archive);
    }
    // Built with the fixture, before SetUp writes it out. It stays in memory as the reference:
    // 70000 bytes are more than 64 KiB (65536), and both the file and the received body are
    // compared with it whole, so a lost or changed byte shows.
    const std::string archive = pseudoRandomBytes(70000);
};

// One scripted answer with what postArchive must report for it. A row without an answer has status
// 0. retryValue is read by its kind: seconds to wait for Seconds, Unix time in seconds for Date,
// and 0 for None.
struct AnswerCase {
    const char*        name;
    ScriptStep         step;
    wq::PostResult     result;
    int                status;
    wq::RetryAfterKind retryKind;
    int64_t            retryValue;
};

// Named in test lists by the row's name, not its bytes.
void PrintTo(const AnswerCase& row, std::ostream* out) {
    *out << row.name;
}

// WithParamInterface adds the row to a fixture that already derives from gtest's Test;
// TestWithParam would bring in a second Test base.
class ArchiveSenderAnswers : public ArchiveSenderTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ArchiveSenderAnswers, ReportsStatusNoAnswerAndRetryAfter) {
    const AnswerCase& c = GetParam();
    ScriptedCollector collector({c.step});
    // Far longer than a loopback exchange takes, so timedOut has to stay false even for the rows
    // that end without an answer.
    const wq::PostOutcome outcome = wq::postArchive(collector.url(), "CrashDump/myscript3.zip", {}, 5000);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.retryAfter.kind, c.retryKind);
    EXPECT_EQ(outcome.retryAfter.value, c.retryValue);
    EXPECT_FALSE(outcome.timedOut);
    // Exactly one name, also after a reset or a cut reply: postArchive makes one attempt and
    // leaves any repeat to its caller.
    EXPECT_EQ(collector.fileNames(), std::vector<std::string>{"myscript3.zip"});
    EXPECT_EQ(readFile("CrashDump/myscript3.zip"), archive);  // sending never touches the file
}

const auto kAnswered = wq::PostResult::Answered;
const auto kNoAnswer = wq::PostResult::NoAnswer;
const auto kNone = wq::RetryAfterKind::None;

// The three dates name one moment: 20747 days of 86400 seconds plus 26880 for 07:28 give
// 1792567680. Header names match in any case, extra spaces are skipped, and an unreadable value
// counts as no Retry-After. A head without its closing blank line is no answer, although its
// status line arrived. An interim 100 is passed over, so that row reports 201. The lambda's names
// must be unique and hold just letters, digits and underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(
    Collector, ArchiveSenderAnswers,
    ::testing::Values(
        AnswerCase{"ok", answerWith(200), kAnswered, 200, kNone, 0},
        AnswerCase{"server_error", answerWith(500), kAnswered, 500, kNone, 0},
        AnswerCase{"too_many_after_2s", answerWith(429, "Retry-After: 2\r\n"), kAnswered, 429,
                   wq::RetryAfterKind::Seconds, 2},
        // 2026-10-21T07:28:00Z in its three forms.
        AnswerCase{"unavailable_until_date", answerWith(503, "Retry-After: Wed, 21 Oct 2026 07:28:00 GMT\r\n"),
                   kAnswered, 503, wq::RetryAfterKind::Date, 1792567680},
        AnswerCase{"too_many_until_rfc850_date", answerWith(429, "retry-after:  Wednesday, 21-Oct-26 07:28:00 GMT\r\n"),
                   kAnswered, 429, wq::RetryAfterKind::Date, 1792567680},
        AnswerCase{"too_many_until_asctime_date", answerWith(429, "Retry-After: Wed Oct 21 07:28:00 2026\r\n"),
                   kAnswered, 429, wq::RetryAfterKind::Date, 1792567680},
        AnswerCase{"retry_after_nonsense", answerWith(429, "Retry-After: soon\r\n"), kAnswered, 429, kNone, 0},
        AnswerCase{"request_timeout", answerWith(408), kAnswered, 408, kNone, 0},
        AnswerCase{"too_large", answerWith(413), kAnswered, 413, kNone, 0},
        AnswerCase{"reset", resetConnection(), kNoAnswer, 0, kNone, 0},
        AnswerCase{"head_without_its_end", rawReply("HTTP/1.1 200 OK\r\n"), kNoAnswer, 0, kNone, 0},
        AnswerCase{"head_cut_in_a_header", rawReply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"), kNoAnswer, 0,
                   kNone, 0},
        AnswerCase{"nothing_at_all", rawReply(""), kNoAnswer, 0, kNone, 0},
        AnswerCase{"continue_then_ok",
                   rawReply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"),
                   kAnswered, 201, kNone, 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& row) { return std::string(row.param.name); });

TEST_F(ArchiveSenderTest, AHangEndsAtTheTimeLimitAsATimeout) {
    ScriptedCollector collector({hang()});
    // A steady clock, so that setting the system's time during the test cannot distort the
    // measured span.
    const auto started = std::chrono::steady_clock::now();
    const wq::PostOutcome outcome = wq::postArchive(collector.url(), "CrashDump/myscript3.zip", {}, 1000);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(outcome.result, kNoAnswer);
    EXPECT_TRUE(outcome.timedOut);
    // Wide enough for a slow machine, yet it fails if the limit of 1000 is not applied.
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST_F(ArchiveSenderTest, AClosedPortIsNoAnswerAndNoTimeout) {
    std::string url;
    {
        // The listener obtains a port and gives it up at the end of the block, so the address is
        // well formed but nobody listens there. The connection is refused at once, which must not
        // be reported as a timeout.
        LoopbackListener closed(1);
        url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/upload";
    }
    const wq::PostOutcome outcome = wq::postArchive(url, "CrashDump/myscript3.zip", {}, 5000);
    EXPECT_EQ(outcome.result, kNoAnswer);
    EXPECT_FALSE(outcome.timedOut);
}

TEST_F(ArchiveSenderTest, AMissingArchiveOrAForeignSchemeSendsNothing) {
    ScriptedCollector collector;
    // LocalFailure is kept apart from NoAnswer: the trouble is on this side, and the collector
    // said nothing.
    EXPECT_EQ(wq::postArchive(collector.url(), "CrashDump/missing.zip", {}, 5000).result,
              wq::PostResult::LocalFailure);
    // Two schemes other than HTTP, an empty address, and an IPv6 host without its closing bracket.
    // The archive exists here, so the address alone causes the failure.
    for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/upload", "", "http://[::1/upload"}) {
        EXPECT_EQ(wq::postArchive(url, "CrashDump/myscript3.zip", {}, 5000).result, wq::PostResult::LocalFailure)
            << url;
    }
    EXPECT_TRUE(collector.fileNames().empty());
}

TEST_F(ArchiveSenderTest, TheBodyCarriesTheFieldsAndTheArchiveUnderItsName) {
    LoopbackServer server;
    server.answer(200);
    const StringMap fields = {{"error_type", "SCRIPT_ERROR"}, {"version", "1.2 beta"}};
    const wq::PostOutcome outcome = wq::postArchive(server.url("/upload"), "CrashDump/myscript3.zip", fields, 5000);
    EXPECT_EQ(outcome.result, kAnswered);
    EXPECT_EQ(outcome.status, 200);
    const std::vector<ReceivedRequest> requests = server.requests();
    // An ASSERT, because requests[0] below would be out of range if nothing had arrived.
    ASSERT_EQ(requests.size(), 1u);
    const ReceivedRequest& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_TRUE(request.parsed);
    // Parts are checked by position: the two fields first, then the archive as the last part.
    ASSERT_EQ(request.parts.size(), 3u);
    EXPECT_EQ(request.parts[0].name, "error_type");
    EXPECT_EQ(request.parts[0].content, "SCRIPT_ERROR");
    EXPECT_EQ(request.parts[1].name, "version");
    EXPECT_EQ(request.parts[1].content, "1.2 beta");
    EXPECT_EQ(request.parts[2].filename, "myscript3.zip");
    EXPECT_EQ(request.parts[2].content, archive);
    EXPECT_FALSE(request.userAgent.empty());
}

}  // namespace
