// The send queue's decisions, driven through fakes: its order and fields, what each answer
// does to the archive and to the backoff, its waits (on a fake clock: nothing sleeps), its
// state across runs, its time budget, the rejected folder and the disk limit. The report
// folder is the real one, in a scratch directory, so what is left on disk is what counts.
#include "queue/send_queue.h"
#include "queue/system_queue.h"

#include "queue/queue_fakes.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <chrono>
#include <climits>

namespace {

using namespace wcrash_test;
namespace wq = wcrash::queue;

// The name is taken relative to CrashDump and may hold a subfolder, as in "rejected/r0.zip";
// parameter files and other companions are made with it too. The age counts back from the real
// file clock, not from FakeClock, so it settles the order among files but has no tie to
// kStartWallMs.
void makeArchive(const std::string& name, const std::string& bytes, int hoursAgo) {
    const stdfs::path path = stdfs::path("CrashDump") / name;
    writeFile(path, bytes);
    // This has to follow the write, because writing the file sets its time to the present and
    // would undo the chosen age.
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::hours(hoursAgo));
}

// Reads the file afresh on each call and goes through the queue's own parser, so a test sees what
// the next run would start from.
wq::BackoffState stateOnDisk() {
    return wq::parseBackoffState(readFile("CrashDump/mysendqueue.state"));
}

// The fakes live as long as one test, so several runs in a test share the clock's time, the random
// value and the record of finished pending reports.
class SendQueueTest : public ScratchDirTest {
protected:
    void SetUp() override {
        // The base class comes first: CrashDump is a relative path, and it has to be created in
        // the scratch directory.
        ScratchDirTest::SetUp();
        stdfs::create_directory("CrashDump");
    }

    // Each call builds a new SendQueue, so nothing carries over from one run to the next except
    // what is on disk and what the fakes hold. A budget of 0 means the call does not wait between
    // attempts. The disk limit keeps its default here; tests of the limit build their own request.
    wq::QueueResult run(FakeSender& sender, unsigned budgetMs = 0, bool consent = true) {
        wq::QueueRequest request;
        request.url = "http://127.0.0.1:9/upload";
        request.fields = given;
        request.budgetMs = budgetMs;
        request.consent = consent;
        return wq::SendQueue(clock, sender, folder, random, pending).run(request);
    }

    FakeClock              clock;
    FakeRandom             random;
    FakePending            pending;
    FakeReportFolder       folder;
    // The caller's fields, sent with every request. Where an archive's .log has a field of the
    // same name, the value given here wins.
    StringMap              given;
};

// The ages are chosen so that the expected order, 3, 12, 0, is neither the order of the numbers
// nor that of the names. The pending report is the youngest at one hour and still goes first.
TEST_F(SendQueueTest, SendsThePendingReportFirstThenSlotArchivesOldestFirstWithTheirOwnFields) {
    makeArchive("myscript3.zip", "three", 30);
    makeArchive("myscript12.zip", "twelve", 20);
    makeArchive("myscript0.zip", "zero", 10);
    writeFile("CrashDump/myscript3.log", "error_type=SCRIPT_ERROR\nversion=1.0\n");
    makeArchive("mymaindump7.zip", "pending", 1);
    writeFile("CrashDump/mymaindump7.log", "error_type=CRASH\nbuild=77\n");
    // From here on the fake's pack() offers number 7, because the matching zip exists.
    pending.number = 7;
    given = {{"version", "2.0"}, {"channel", "beta"}};
    writeFile("CrashDump/myscript.idx", "0");

    FakeSender sender(clock);
    const wq::QueueResult result = run(sender);

    EXPECT_EQ(sender.archives(), (std::vector<std::string>{"CrashDump/mymaindump7.zip", "CrashDump/myscript3.zip",
                                                           "CrashDump/myscript12.zip", "CrashDump/myscript0.zip"}));
    // The pending report's own error_type and build are joined with the caller's version and
    // channel.
    EXPECT_EQ(sender.requests[0].fields,
              (StringMap{{"build", "77"}, {"channel", "beta"}, {"error_type", "CRASH"}, {"version", "2.0"}}));
    // The slot's .log says version=1.0, but the caller's 2.0 replaces it; error_type has no rival
    // and stays.
    EXPECT_EQ(sender.requests[1].fields,
              (StringMap{{"channel", "beta"}, {"error_type", "SCRIPT_ERROR"}, {"version", "2.0"}}));
    // Slot 12 has no .log, so its request carries the caller's fields alone.
    EXPECT_EQ(sender.requests[2].fields, given);
    EXPECT_EQ(sender.requests[0].timeoutMs, 5000);
    EXPECT_EQ(result.sent, 4);
    EXPECT_EQ(result.left, 0);
    EXPECT_EQ(result.stop, wq::QueueStop::Done);
    // finish() is called exactly once, with the number that pack() gave out.
    EXPECT_EQ(pending.finished, std::vector<int>{7});
    for (const char* name : {"myscript3.zip", "myscript12.zip", "myscript0.zip", "mymaindump7.zip"}) {
        EXPECT_FALSE(stdfs::exists(stdfs::path("CrashDump") / name)) << name;
    }
    // A sent slot's files go with its archive; the slot counter stays for the next capture.
    EXPECT_FALSE(stdfs::exists("CrashDump/myscript3.log"));
    EXPECT_EQ(readFile("CrashDump/myscript.idx"), "0");
}

// The strangers are 50 hours old and the real archive is 5, so a stranger taken by mistake would
// be sent ahead of it and show up in the list of archives.
TEST_F(SendQueueTest, TakesOnlyArchiveNamesOfItsOwnFormFromTheListing) {
    makeArchive("myscript4.zip", "ours", 5);
    // Each name misses the form in one way: a leading zero, a further suffix, a letter or nothing
    // in place of the number, a sign, a capital letter, ten digits, or another stem.
    const std::vector<std::string> strangers = {"myscript03.zip", "myscript4.zip.bak", "myscriptx.zip", "myscript.zip",
                                                "myscript-1.zip", "Myscript5.zip",     "myscript1234567890.zip",
                                                "other.zip"};
    for (const std::string& name : strangers) makeArchive(name, "not ours", 50);
    // The name has the right form but belongs to a directory, so the name alone must not be
    // enough.
    stdfs::create_directory("CrashDump/myscript6.zip");
    stdfs::create_directory("CrashDump/outside");
    writeFile("CrashDump/outside/secret", "do not send");
#if !defined(_WIN32)
    // The link's target is resolved from the link's own folder, so it leads to
    // CrashDump/outside/secret. Following it would send a file that is not an archive of the
    // queue.
    stdfs::create_symlink("outside/secret", "CrashDump/myscript7.zip");
#endif
    // Taken after the last file is made, so that the comparison at the end covers every stranger,
    // the directory and the link.
    const auto before = treeSnapshot("CrashDump");

    FakeSender sender(clock);
    const wq::QueueResult result = run(sender);

    EXPECT_EQ(sender.archives(), std::vector<std::string>{"CrashDump/myscript4.zip"});
    EXPECT_EQ(result.sent, 1);
    auto after = treeSnapshot("CrashDump");
    auto expected = before;
    expected.erase("myscript4.zip");
    // The run may write its state file, which is no part of this test; the sent archive is the one
    // other difference allowed.
    after.erase("mysendqueue.state");
    EXPECT_EQ(after, expected);
}

// One row drives one run over one archive. The wall clock stands still during it, since the rows'
// answers take no time.
struct OutcomeCase {
    const char*             name;
    std::vector<FakeAnswer> answers;
    // FakeSender answers 200 once its script is used up, so one request too many would show here
    // and also as an archive that was sent.
    int                     requests;   // made in the one call
    const char*             archiveAt;  // "" gone, "kept", "rejected"
    int                     failures;   // in the state afterwards
    // For an archive that was sent or rejected this is 0, as no wait is left behind.
    int64_t                 waitMs;     // not_before - now afterwards (0: none)
};

// Named in test lists by the row's name, not its bytes.
void PrintTo(const OutcomeCase& row, std::ostream* out) {
    *out << row.name;
}

// Joins the fixture's fakes and folder with a row of the table, so each row runs in a fresh
// scratch directory.
class SendQueueOutcome : public SendQueueTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SendQueueOutcome, DecidesTheArchivesFateAndTheNextWait) {
    const OutcomeCase& c = GetParam();
    makeArchive("myscript3.zip", "report bytes", 2);
    writeFile("CrashDump/myscript3.log", "error_type=SCRIPT_ERROR\n");
    // Noted before the run, so the wait in the state file can be measured from the moment the
    // answer came.
    const int64_t start = clock.wall;

    FakeSender sender(clock, c.answers);
    const wq::QueueResult result = run(sender);  // no budget: the call never sleeps

    EXPECT_EQ(static_cast<int>(sender.requests.size()), c.requests);
    EXPECT_TRUE(clock.sleeps.empty());
    const std::string at = c.archiveAt;
    // The two checks cover all three fates: an empty string makes both false, which means the
    // archive is in neither place.
    EXPECT_EQ(stdfs::exists("CrashDump/myscript3.zip"), at == "kept");
    EXPECT_EQ(stdfs::exists("CrashDump/rejected/myscript3.zip"), at == "rejected");
    if (at == "rejected") {
        EXPECT_EQ(readFile("CrashDump/rejected/myscript3.zip"), "report bytes");
        EXPECT_EQ(readFile("CrashDump/rejected/myscript3.log"), "error_type=SCRIPT_ERROR\n");
    }
    EXPECT_EQ(result.sent, at.empty() ? 1 : 0);
    EXPECT_EQ(result.rejected, at == "rejected" ? 1 : 0);
    EXPECT_EQ(result.left, at == "kept" ? 1 : 0);
    // A kept archive makes the run end with Later, telling the caller to come back; the other two
    // fates leave nothing to do.
    EXPECT_EQ(result.stop, at == "kept" ? wq::QueueStop::Later : wq::QueueStop::Done);
    const wq::BackoffState state = stateOnDisk();
    EXPECT_EQ(state.failures, c.failures);
    // A stored time of 0 means no wait at all. Subtracting the start from it would give a large
    // negative number, so it is compared as 0.
    EXPECT_EQ(state.notBeforeMs == 0 ? 0 : state.notBeforeMs - start, c.waitMs);
}

// Dates in a Retry-After are whole seconds, while the clock counts milliseconds.
const int64_t kStartSeconds = kStartWallMs / 1000;

// The random value is 0, so a first failure waits 500 ms, the low end of its range. A usable
// Retry-After sets the wait without counting a failure: 90 seconds ahead gives 90000, and ten
// years is held to one day, 86400000. A 408 is tried again at once, and a second one counts as a
// failure. The last row scripts four answers asking for an immediate retry, but the run gives up
// after three requests, with no failure and no wait stored.
INSTANTIATE_TEST_SUITE_P(
    Answers, SendQueueOutcome,
    ::testing::Values(
        OutcomeCase{"ok", {status(200)}, 1, "", 0, 0},
        OutcomeCase{"created", {status(201)}, 1, "", 0, 0},
        OutcomeCase{"server_error", {status(500)}, 1, "kept", 1, 500},
        OutcomeCase{"bad_gateway", {status(502)}, 1, "kept", 1, 500},
        OutcomeCase{"no_answer", {noAnswer()}, 1, "kept", 1, 500},
        OutcomeCase{"redirect", {status(302)}, 1, "kept", 1, 500},
        OutcomeCase{"unavailable_after_2s", {status(503, afterSeconds(2))}, 1, "kept", 0, 2000},
        OutcomeCase{"too_many_after_2s", {status(429, afterSeconds(2))}, 1, "kept", 0, 2000},
        OutcomeCase{"too_many_until_date", {status(429, atDate(kStartSeconds + 90))}, 1, "kept", 0, 90000},
        OutcomeCase{"too_many_for_ten_years", {status(429, afterSeconds(315360000))}, 1, "kept", 0, 86400000},
        OutcomeCase{"too_many_without_retry_after", {status(429)}, 1, "kept", 1, 500},
        OutcomeCase{"unavailable_without_retry_after", {status(503)}, 1, "kept", 1, 500},
        OutcomeCase{"date_passed_then_ok", {status(429, atDate(kStartSeconds - 60)), status(200)}, 2, "", 0, 0},
        OutcomeCase{"zero_then_ok", {status(503, afterSeconds(0)), status(200)}, 2, "", 0, 0},
        OutcomeCase{"timeout_then_ok", {status(408), status(200)}, 2, "", 0, 0},
        OutcomeCase{"timeout_twice", {status(408), status(408)}, 2, "kept", 1, 500},
        OutcomeCase{"too_large", {status(413)}, 1, "rejected", 0, 0},
        OutcomeCase{"bad_request", {status(400)}, 1, "rejected", 0, 0},
        OutcomeCase{"unauthorized", {status(401)}, 1, "rejected", 0, 0},
        OutcomeCase{"not_found", {status(404)}, 1, "rejected", 0, 0},
        OutcomeCase{"again_now_forever",
                    {status(429, afterSeconds(0)), status(429, afterSeconds(0)), status(429, afterSeconds(0)),
                     status(429, afterSeconds(0))},
                    3, "kept", 0, 0}),
    [](const ::testing::TestParamInfo<OutcomeCase>& row) { return std::string(row.param.name); });

// A local failure says nothing about the collector, so unlike a 500 it neither ends the run nor
// starts a backoff.
TEST_F(SendQueueTest, AnUnreadableArchiveIsLeftAndTheOthersStillGo) {
    makeArchive("myscript1.zip", "first", 3);
    makeArchive("myscript2.zip", "second", 2);
    // The script is used in sending order, so the unreadable answer falls to myscript1.zip, the
    // older of the two.
    FakeSender sender(clock, {unreadable(), status(200)});
    const wq::QueueResult result = run(sender);
    EXPECT_EQ(sender.archives().size(), 2u);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(result.left, 1);
    EXPECT_TRUE(stdfs::exists("CrashDump/myscript1.zip"));
    // The count would also be 0 had the 200 that followed reset it; the second archive being sent
    // at all shows that the run went on.
    EXPECT_EQ(stateOnDisk().failures, 0);
}

// A capture may reuse a slot while its old archive is on its way. The answer then concerns bytes
// that are no longer on disk, and acting on it would lose the new report.
TEST_F(SendQueueTest, AnArchiveReplacedByANewCaptureDuringItsSendStays) {
    makeArchive("myscript1.zip", "old report", 3);
    makeArchive("myscript2.zip", "other", 2);
    // 200 would delete the file and 400 would move it to rejected/, so both ways of clearing a
    // slot are tried.
    for (const int answer : {200, 400}) {
        FakeSender sender(clock, {status(answer), status(200)});
        sender.during = [&] {
            // FakeSender records the request before it calls this, so the size is 1 during the
            // first request, the one for myscript1.zip. The new file differs from the old one in
            // both length and time.
            if (sender.requests.size() == 1) makeArchive("myscript1.zip", "new report, longer", 0);
        };
        const wq::QueueResult result = run(sender);
        EXPECT_EQ(readFile("CrashDump/myscript1.zip"), "new report, longer") << answer;
        EXPECT_FALSE(stdfs::exists("CrashDump/rejected/myscript1.zip")) << answer;
        // The one left is the new report. It waits for a later run and is not sent in this one.
        EXPECT_EQ(result.left, 1) << answer;
        makeArchive("myscript2.zip", "other", 2);
        // Puts the starting state back for the second answer: the first pass sent myscript2.zip
        // and left the longer text in slot 1, now as the newer file.
        makeArchive("myscript1.zip", "old report", 3);
    }
}

// The script holds a single 500, so going on to the second archive would meet a 200 and send it.
// Both count as left: the one that failed and the one not tried.
TEST_F(SendQueueTest, AFailureStopsTheRunSoTheCollectorIsNotHammered) {
    makeArchive("myscript1.zip", "first", 3);
    makeArchive("myscript2.zip", "second", 2);
    FakeSender sender(clock, {status(500)});
    const wq::QueueResult result = run(sender);
    EXPECT_EQ(sender.archives(), std::vector<std::string>{"CrashDump/myscript1.zip"});
    EXPECT_EQ(result.left, 2);
}

// The first archive is asked to wait 2000 ms and then goes. The second fails twice, waiting 500
// and then 1000 ms, and goes on its third request. That is 3500 ms in all, well within the 60000
// allowed.
TEST_F(SendQueueTest, WithABudgetItWaitsOnTheClockExactlyAsLongAsAsked) {
    makeArchive("myscript1.zip", "first", 3);
    makeArchive("myscript2.zip", "second", 2);
    random.value = 0;  // each backoff at the low end of its range
    FakeSender sender(clock, {status(429, afterSeconds(2)), status(200), status(500), status(500), status(200)});
    const wq::QueueResult result = run(sender, 60000);
    EXPECT_EQ(clock.sleeps, (std::vector<int64_t>{2000, 500, 1000}));
    EXPECT_EQ(result.sent, 2);
    EXPECT_EQ(result.left, 0);
    // The final 200 clears the two failures counted before it.
    EXPECT_EQ(stateOnDisk().failures, 0);
}

// The 2000 ms asked for do not fit in 1500. Sleeping for the part that fits would use up the
// caller's time without allowing another request.
TEST_F(SendQueueTest, AWaitBeyondTheBudgetEndsTheCallInsteadOfSleeping) {
    makeArchive("myscript1.zip", "first", 3);
    FakeSender sender(clock, {status(429, afterSeconds(2))});
    const wq::QueueResult result = run(sender, 1500);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(sender.requests.size(), 1u);
    EXPECT_EQ(result.left, 1);
    EXPECT_EQ(result.stop, wq::QueueStop::Later);
}

// The first request may take the usual 5000 ms and uses 4000 of the 7000. The second gets the 3000
// that remain and hangs through all of them, so the third archive is not tried, and two are left.
TEST_F(SendQueueTest, EachRequestGetsWhatIsLeftOfTheBudgetAndABudgetCutIsNoFailure) {
    makeArchive("myscript1.zip", "first", 3);
    makeArchive("myscript2.zip", "second", 2);
    makeArchive("myscript3.zip", "third", 1);
    FakeAnswer slow = status(200);
    slow.takesMs = 4000;
    FakeSender sender(clock, {slow, hangs()});
    const int64_t started = clock.steady;
    const wq::QueueResult result = run(sender, 7000);
    // An assertion that ends the test, because the lines below index both requests.
    ASSERT_EQ(sender.requests.size(), 2u);
    EXPECT_EQ(sender.requests[0].timeoutMs, 5000);
    EXPECT_EQ(sender.requests[1].timeoutMs, 3000);
    // The call ends exactly when its budget does: 4000 ms for the first exchange and 3000 for the
    // one cut short.
    EXPECT_EQ(clock.steady - started, 7000);
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(result.left, 2);
    EXPECT_EQ(stateOnDisk().failures, 0);  // the server was not at fault
}

// The counterpart of the budget cut above: here the request had its full 5000 ms, so the silence
// is held against the server.
TEST_F(SendQueueTest, AHangWithoutBudgetIsAFailureAfterTheRequestLimit) {
    makeArchive("myscript1.zip", "first", 3);
    FakeSender sender(clock, {hangs()});
    const wq::QueueResult result = run(sender);
    EXPECT_EQ(sender.requests.at(0).timeoutMs, 5000);
    EXPECT_EQ(result.left, 1);
    EXPECT_EQ(stateOnDisk().failures, 1);
}

TEST_F(SendQueueTest, TheBackoffOutlivesTheRunAndEndsWithTheFirstAnswer) {
    makeArchive("myscript1.zip", "first", 3);
    // With one failure the delay is 500 plus the random value modulo 501, which makes 506 for this
    // value. The test accepts the whole range from 500 to 1000.
    random.value = UINT32_MAX;
    {
        FakeSender sender(clock, {noAnswer()});
        EXPECT_EQ(run(sender).left, 1);
    }
    const wq::BackoffState first = stateOnDisk();
    EXPECT_EQ(first.failures, 1);
    // The failed exchange took no time on the fake clock, so the clock still shows the moment from
    // which the wait was counted.
    const int64_t wait = first.notBeforeMs - clock.wall;
    EXPECT_GE(wait, 500);
    EXPECT_LE(wait, 1000);

    clock.advance(wait - 1);  // a new run just before the time: nothing is tried
    {
        FakeSender sender(clock);
        const wq::QueueResult result = run(sender);
        EXPECT_TRUE(sender.requests.empty());
        EXPECT_EQ(result.left, 1);
        EXPECT_EQ(result.stop, wq::QueueStop::Later);
    }
    // Exactly at the stored time the queue tries again; the wait covers the milliseconds before
    // it, not that one.
    clock.advance(1);
    {
        FakeSender sender(clock, {status(500)});
        run(sender);
        EXPECT_EQ(sender.requests.size(), 1u);
    }
    // The count continues from the state file, since the second failure was met by a different
    // SendQueue than the first.
    EXPECT_EQ(stateOnDisk().failures, 2);
    // Moves to the end of the second wait, whatever its length, so that the next run is free to
    // send.
    clock.advance(stateOnDisk().notBeforeMs - clock.wall);
    {
        FakeSender sender(clock);
        EXPECT_EQ(run(sender).sent, 1);
    }
    EXPECT_EQ(stateOnDisk().failures, 0);
    EXPECT_EQ(stateOnDisk().notBeforeMs, 0);
}

TEST_F(SendQueueTest, ConsecutiveFailuresDoubleTheWaitUpToAnHour) {
    makeArchive("myscript1.zip", "first", 3);
    random.value = 0;
    std::vector<int64_t> waits;
    // Each pass fails once and then moves the clock exactly to the end of the wait. Had a run been
    // held back instead, the state would not change and a wait of 0 would be recorded. The
    // counter's underscore keeps it from hiding run(), which the loop calls.
    for (int run_ = 0; run_ < 16; ++run_) {
        FakeSender sender(clock, {noAnswer()});
        run(sender);
        const wq::BackoffState state = stateOnDisk();
        waits.push_back(state.notBeforeMs - clock.wall);
        clock.advance(state.notBeforeMs - clock.wall);
    }
    // The low end doubles from 500 to 1024000 at the twelfth failure. The next doubling would be
    // 2048000, but the range is held to one hour, whose low end is half of it, 1800000.
    const std::vector<int64_t> expected = {500,    1000,   2000,    4000,    8000,    16000,   32000,   64000,
                                           128000, 256000, 512000,  1024000, 1800000, 1800000, 1800000, 1800000};
    EXPECT_EQ(waits, expected);
}

// Each range runs from half a step to the full step, and both ends can come out.
TEST(Backoff, DelaysStayWithinTheirHalfOpenStepAndTheHour) {
    struct Row {
        int      failures;
        uint32_t random;
        int64_t  delay;
    };
    // For one failure the offset is the random value modulo 501: 500 gives 1000, while 501 wraps
    // round to 500. From thirteen failures on the range is 1800000 to 3600000, even for 64, where
    // plain doubling would overflow. Zero or fewer failures give no delay, whatever the random
    // value.
    const Row rows[] = {{0, 12345, 0},          {1, 0, 500},           {1, 500, 1000},
                        {1, 501, 500},          {2, 1000, 2000},       {12, 0, 1024000},
                        {13, 0, 1800000},       {13, 1800000, 3600000}, {64, UINT32_MAX, 1800000 + UINT32_MAX % 1800001},
                        {-5, UINT32_MAX, 0}};
    for (const Row& row : rows) {
        EXPECT_EQ(wq::backoffDelayMs(row.failures, row.random), row.delay) << row.failures << " " << row.random;
    }
}

TEST(Backoff, RetryAfterBecomesTheWaitItAsksForAtMostADay) {
    // A quarter of a second past a whole one, so that a mix-up of seconds and milliseconds in the
    // date sums would show.
    const int64_t now = kStartWallMs + 250;
    // No Retry-After gives -1, which has to stay distinct from 0, a request to try again at once.
    EXPECT_EQ(wq::retryAfterWaitMs(wq::RetryAfter(), now), -1);
    EXPECT_EQ(wq::retryAfterWaitMs(afterSeconds(2), now), 2000);
    EXPECT_EQ(wq::retryAfterWaitMs(afterSeconds(0), now), 0);
    EXPECT_EQ(wq::retryAfterWaitMs(afterSeconds(1000000000), now), 86400000);
    // Ten seconds from the whole second less the 250 ms already gone leaves 9750.
    EXPECT_EQ(wq::retryAfterWaitMs(atDate(kStartSeconds + 10), now), 9750);
    EXPECT_EQ(wq::retryAfterWaitMs(atDate(kStartSeconds - 10), now), 0);
    EXPECT_EQ(wq::retryAfterWaitMs(atDate(kStartSeconds + 3 * 86400), now), 86400000);
    // Dates past what milliseconds can count (a year of ten digits; the fuzz target found it).
    EXPECT_EQ(wq::retryAfterWaitMs(atDate(INT64_C(66620169855331200)), now), 86400000);
    // Multiplying the extreme dates by 1000 would overflow, so the limits have to be applied
    // without that product: the far future becomes one day and the far past becomes no wait.
    EXPECT_EQ(wq::retryAfterWaitMs(atDate(INT64_MAX), now), 86400000);
    EXPECT_EQ(wq::retryAfterWaitMs(atDate(INT64_MIN), now), 0);
}

TEST_F(SendQueueTest, ADamagedStateFileGivesTheDefaults) {
    // The second text holds a zero byte and therefore needs its length given. The line with the
    // plus sign would, if read as a number, name a time 100 seconds after the clock's start and
    // hold the run back.
    const std::string damaged[] = {
        "",
        std::string("\0\xff\xfe failures=\x01", 14),
        "failures=-3\nnot_before_ms=abc\n",
        "failures=99999999999999999999999999\nnot_before_ms=99999999999999999999999\n",
        "not_before_ms=1e12\n",
        "not_before_ms=+1798761700000\n",
        pseudoRandomBytes(4096),
    };
    for (const std::string& text : damaged) {
        // Made anew on each pass, because the pass before sent it.
        makeArchive("myscript1.zip", "first", 3);
        writeFile("CrashDump/mysendqueue.state", text);
        FakeSender sender(clock);
        const wq::QueueResult result = run(sender);
        // Sending at once shows that no wait was taken from the damaged text.
        EXPECT_EQ(result.sent, 1) << text.substr(0, 40);
        EXPECT_EQ(stateOnDisk().failures, 0);
    }
    const wq::BackoffState huge = wq::parseBackoffState("failures=123456789\nnot_before_ms=5\n");
    // A well-formed but huge count is not thrown away; it is held to 64, and the time beside it is
    // kept as it stands.
    EXPECT_EQ(huge.failures, 64);
    EXPECT_EQ(huge.notBeforeMs, 5);
}

// A stored time far ahead is what remains when the clock was wrong at the time of writing and was
// later put right. Taken at its word, it would silence the queue for ten years.
TEST_F(SendQueueTest, AWaitFromAClockSetBackIsHeldToADayAndThenEnds) {
    makeArchive("myscript1.zip", "first", 3);
    const int64_t tenYears = 10LL * 365 * 86400000;
    writeFile("CrashDump/mysendqueue.state",
              wq::formatBackoffState({0, clock.wall + tenYears}));
    {
        FakeSender sender(clock);
        EXPECT_EQ(run(sender).left, 1);
        EXPECT_TRUE(sender.requests.empty());
    }
    // One day later the archive goes, though the file first named a time ten years away. Each run
    // has its own SendQueue, so the shortened wait has to outlast the first run.
    clock.advance(86400000);
    FakeSender sender(clock);
    EXPECT_EQ(run(sender).sent, 1);
}

// The caller can still learn how many reports are waiting. The fake's pending number is unset, so
// the two are the slot archives.
TEST_F(SendQueueTest, WithoutConsentNothingIsSentAndEverythingIsCounted) {
    makeArchive("myscript1.zip", "first", 3);
    makeArchive("myscript2.zip", "second", 2);
    FakeSender sender(clock);
    const wq::QueueResult result = run(sender, 0, false);
    EXPECT_TRUE(sender.requests.empty());
    EXPECT_EQ(result.left, 2);
    EXPECT_EQ(result.stop, wq::QueueStop::NoConsent);
    EXPECT_TRUE(stdfs::exists("CrashDump/myscript1.zip"));
}

// A CrashDump that cannot be listed, or only in part, must not pass for one with nothing left:
// what was seen is sent, the rest waits on disk and the answer says so.
struct ListingFailureCase {
    const char*              name;
    // Passed to FakeReportFolder, which sorts by name before it cuts the listing; 0 stands for a
    // folder that cannot be opened.
    size_t                   shown;     // files the listing gives before it fails
    bool                     consent;
    std::vector<std::string> sent;
    // Includes one for the part of the folder that was not seen, since its real number is unknown.
    int                      left;
    wq::QueueStop            stop;
};

std::ostream& operator<<(std::ostream& out, const ListingFailureCase& row) {
    return out << row.name;
}

class SendQueueListingFailure : public SendQueueTest,
                                public ::testing::WithParamInterface<ListingFailureCase> {};

TEST_P(SendQueueListingFailure, IsNeverAnsweredAsDone) {
    const ListingFailureCase& row = GetParam();
    makeArchive("myscript1.zip", "first", 3);
    makeArchive("myscript2.zip", "second", 2);
    makeArchive("mymaindump4.zip", "pending", 1);
    // The pending report comes from pack() and not from the listing, so it can be sent even when
    // the folder cannot be opened.
    pending.number = 4;
    folder.failing["CrashDump"] = row.shown;
    FakeSender sender(clock);
    const wq::QueueResult result = run(sender, 0, row.consent);
    EXPECT_EQ(sender.archives(), row.sent);
    EXPECT_EQ(result.sent, static_cast<int>(row.sent.size()));
    EXPECT_EQ(result.left, row.left);
    EXPECT_EQ(result.stop, row.stop);
    for (const char* name : {"myscript1.zip", "myscript2.zip", "mymaindump4.zip"}) {
        const std::string path = std::string("CrashDump/") + name;
        const bool wasSent = std::find(row.sent.begin(), row.sent.end(), path) != row.sent.end();
        // Unseen archives stay on disk, so a later run with a working listing can still send them.
        EXPECT_EQ(stdfs::exists(path), !wasSent) << path;
    }
}

// In the first row the pending report goes and the unseen slots count as one, though there are
// two. In the second, two files are shown and both are sent, which leaves one for the rest.
// Without consent the pending report waits as well, and with one for the unseen slots that makes
// two.
INSTANTIATE_TEST_SUITE_P(
    Listings, SendQueueListingFailure,
    ::testing::Values(
        ListingFailureCase{"CannotBeOpened", 0, true, {"CrashDump/mymaindump4.zip"}, 1, wq::QueueStop::Later},
        // In name order the listing shows mymaindump4.zip (no slot archive) and myscript1.zip.
        ListingFailureCase{"BreaksOffPartWay", 2, true, {"CrashDump/mymaindump4.zip", "CrashDump/myscript1.zip"}, 1,
                           wq::QueueStop::Later},
        ListingFailureCase{"CannotBeOpenedWithoutConsent", 0, false, {}, 2, wq::QueueStop::NoConsent}),
    [](const ::testing::TestParamInfo<ListingFailureCase>& row) { return std::string(row.param.name); });

// No archive exists, but a failed listing cannot prove that. The one reported as left keeps the
// caller from taking the folder for empty.
TEST_F(SendQueueTest, AFailedListingOfAnEmptyLookingFolderStillAsksForAnotherCall) {
    folder.failing["CrashDump"] = 0;
    FakeSender sender(clock);
    for (const bool consent : {true, false}) {
        const wq::QueueResult result = run(sender, 0, consent);
        EXPECT_EQ(result.left, 1) << consent;
        EXPECT_NE(result.stop, wq::QueueStop::Done) << consent;
    }
    EXPECT_TRUE(sender.requests.empty());
}

// With the plain name and -1 both taken, the archive gets the next number, -2.
TEST_F(SendQueueTest, ARejectedArchiveNeverOverwritesAnEarlierOne) {
    stdfs::create_directory("CrashDump/rejected");
    writeFile("CrashDump/rejected/myscript3.zip", "earlier");
    writeFile("CrashDump/rejected/myscript3-1.zip", "earlier too");
    makeArchive("myscript3.zip", "later", 1);
    FakeSender sender(clock, {status(400)});
    EXPECT_EQ(run(sender).rejected, 1);
    EXPECT_EQ(readFile("CrashDump/rejected/myscript3.zip"), "earlier");
    EXPECT_EQ(readFile("CrashDump/rejected/myscript3-1.zip"), "earlier too");
    EXPECT_EQ(readFile("CrashDump/rejected/myscript3-2.zip"), "later");

    // Never sent again.
    FakeSender again(clock);
    EXPECT_EQ(run(again).left, 0);
    EXPECT_TRUE(again.requests.empty());
}

TEST_F(SendQueueTest, ARejectedPendingReportTakesItsParametersAlongAndIsDone) {
    makeArchive("mymaindump2.zip", "pending", 1);
    writeFile("CrashDump/mymaindump2.log", "build=2\n");
    pending.number = 2;
    FakeSender sender(clock, {status(404)});
    EXPECT_EQ(run(sender).rejected, 1);
    EXPECT_EQ(readFile("CrashDump/rejected/mymaindump2.zip"), "pending");
    EXPECT_EQ(readFile("CrashDump/rejected/mymaindump2.log"), "build=2\n");
    // A refusal also closes the pending report. Without finish() the source would go on offering a
    // number whose archive has been moved away.
    EXPECT_EQ(pending.finished, std::vector<int>{2});
}

// rejected/ keeps the newest 20 refused archives of the last 7 days, each with its .log;
// an archive that goes takes its .log along, and the one just moved there always stays.
TEST_F(SendQueueTest, RejectedKeepsTheNewestTwentyOfTheLastSevenDays) {
    struct Case {
        const char*      what;
        std::vector<int> hoursAgo;  // one archive each, named r<i>.zip with r<i>.log
        // The file name of the archive just moved there, or empty when there is none.
        std::string      spared;
        std::vector<int> gone;      // indexes into hoursAgo
    };
    std::vector<int> twentyFive;
    // Ages run from 1 to 25 hours, so a higher index means an older archive, and r24 is the
    // oldest.
    for (int i = 0; i < 25; ++i) twentyFive.push_back(i + 1);
    // Eighteen recent archives and three of 8, 9 and 30 days, 21 in all.
    std::vector<int> mixed(twentyFive.begin(), twentyFive.begin() + 18);
    for (const int days : {8, 9, 30}) mixed.push_back(days * 24);
    // In the mixed row the three old archives go by age, and the 18 that remain are within the
    // twenty, so the count removes nothing more. In the last row r24 is spared although it is the
    // oldest. It takes one of the twenty places, so r0 to r18 keep theirs and r19 to r23 go.
    const Case cases[] = {
        {"none", {}, "", {}},
        {"few and recent", {1, 24, 100, 160}, "", {}},
        {"older than seven days", {1, 24 * 6, 24 * 7 + 1, 24 * 30}, "", {2, 3}},
        {"beyond twenty", twentyFive, "", {20, 21, 22, 23, 24}},
        {"twenty but three too old", mixed, "", {18, 19, 20}},
        {"the one just moved stays, however old", {1, 24 * 40}, "r1.zip", {}},
        {"the one just moved counts among the twenty", twentyFive, "r24.zip", {19, 20, 21, 22, 23}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all("CrashDump/rejected");
        stdfs::create_directory("CrashDump/rejected");
        for (size_t i = 0; i < c.hoursAgo.size(); ++i) {
            for (const char* extension : {".zip", ".log"}) {
                makeArchive("rejected/r" + std::to_string(i) + extension, "x", c.hoursAgo[i]);
            }
        }
        writeFile("CrashDump/rejected/notes.txt", "the host's own");
        // The files' ages were set from the real clock, so the time passed in has to be real as
        // well. Against the fake clock's fixed start each age would be off by the distance between
        // the two.
        clock.wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
        // The result counts archives; the .log removed with each is not added.
        EXPECT_EQ(wq::pruneRejected(folder, "CrashDump", clock.wall, c.spared), static_cast<int>(c.gone.size()));
        for (size_t i = 0; i < c.hoursAgo.size(); ++i) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), static_cast<int>(i)) != c.gone.end();
            for (const char* extension : {".zip", ".log"}) {
                const std::string name = "CrashDump/rejected/r" + std::to_string(i) + extension;
                EXPECT_EQ(stdfs::exists(name), !gone) << name;
            }
        }
        // A file that is not an archive or its companion stays, whatever the limits do.
        EXPECT_TRUE(stdfs::exists("CrashDump/rejected/notes.txt"));
    }
}

// A refusal prunes rejected/ as the archive is moved there: twenty earlier ones of the week,
// one more refused (made ten days ago, kept all the same), the oldest earlier one goes.
TEST_F(SendQueueTest, ARefusalPrunesRejected) {
    stdfs::create_directory("CrashDump/rejected");
    for (int i = 0; i < 20; ++i) makeArchive("rejected/r" + std::to_string(i) + ".zip", "x", i + 1);
    // 240 hours is past the seven days, so without the exception for the archive just moved this
    // one would be deleted straight after its refusal.
    makeArchive("myscript3.zip", "refused", 240);
    writeFile("CrashDump/myscript3.log", "error_type=SCRIPT_ERROR\n");
    clock.wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    FakeSender sender(clock, {status(400)});
    EXPECT_EQ(run(sender).rejected, 1);
    EXPECT_EQ(readFile("CrashDump/rejected/myscript3.zip"), "refused");
    EXPECT_TRUE(stdfs::exists("CrashDump/rejected/myscript3.log"));
    // With the refused archive there would be 21. It keeps its place, so r19, 20 hours old, has to
    // make room, and r0 to r18 remain.
    EXPECT_FALSE(stdfs::exists("CrashDump/rejected/r19.zip"));
    for (int i = 0; i < 19; ++i) EXPECT_TRUE(stdfs::exists("CrashDump/rejected/r" + std::to_string(i) + ".zip")) << i;
}

// The budget's folder: four unsent slot reports and one unsent crash report set aside by the
// guard's install, leftovers of reports already sent (a slot's files without archive, a crash
// report's files no index names), a refused archive, and the files that always stay.
class DiskLimitTest : public SendQueueTest {
protected:
    void SetUp() override {
        SendQueueTest::SetUp();
        // The crash report is the oldest unsent one; the slots follow from old to new.
        for (const char* extension : {".dmp", ".di", ".log", ".other", ".idx"}) {
            makeArchive(std::string("mymaindump3") + extension, std::string(extension == std::string(".dmp") ? 1000 : 100, 'c'), 50);
        }
        // From old to new, and out of numerical order, so that removal by slot number would give a
        // different result. Each slot takes 1000 bytes and three times 100, which makes 1300.
        const int slots[] = {5, 9, 0, 2};
        int age = 40;
        for (const int slot : slots) {
            const std::string stem = "myscript" + std::to_string(slot);
            makeArchive(stem + ".zip", std::string(1000, 'z'), age);
            for (const char* extension : {".di", ".script", ".log"}) makeArchive(stem + extension, std::string(100, 'f'), age);
            age -= 10;
        }
        // Sent leftovers, newer than every unsent report: age does not make them worth keeping.
        for (const char* name : {"myscript7.di", "myscript7.script", "myscript7.log"}) {
            makeArchive(name, std::string(250, 's'), 3);
        }
        for (const char* name : {"mymaindump1.dmp", "mymaindump1.di", "mymaindump1.log", "mymaindump1.other"}) {
            makeArchive(name, std::string(250, 's'), 2);
        }
        // A crash archive with no dump or index beside it belongs to the leftovers, even though it
        // is a zip.
        makeArchive("mymaindump2.zip", std::string(250, 's'), 1);
        stdfs::create_directory("CrashDump/rejected");
        writeFile("CrashDump/rejected/myscript1.zip", std::string(500, 'r'));
        for (const char* name : {"mysendqueue.state", "myconsent.state", "mysalt.key", "myscript.idx", "mymaindump0.other",
                                 "host_notes.txt"}) {
            writeFile(std::string("CrashDump/") + name, std::string(10, 'k'));
        }
    }
    // 1400 (crash report) + 4 * 1300 (slots) + 8 * 250 (leftovers) + 500 (refused) + 6 * 10
    static constexpr uint64_t kTotal = 1400 + 5200 + 2000 + 500 + 60;
    // What remains once the leftovers and the refused archive are gone: 6660 bytes. A limit below
    // this has to cost an unsent report.
    static constexpr uint64_t kUnsentAndKept = 1400 + 5200 + 60;

    // The unsent reports still whole, by archive (or dump) name, oldest first.
    std::vector<std::string> unsentLeft() {
        // A report with even one of its checked files missing is not listed, so a removal that
        // stopped half way shows up as a loss.
        std::vector<std::string> names;
        if (stdfs::exists("CrashDump/mymaindump3.dmp") && stdfs::exists("CrashDump/mymaindump3.idx")) {
            names.push_back("mymaindump3");
        }
        for (const char* stem : {"myscript5", "myscript9", "myscript0", "myscript2"}) {
            bool whole = true;
            for (const char* extension : {".zip", ".di", ".script", ".log"}) {
                whole = whole && stdfs::exists(stdfs::path("CrashDump") / (std::string(stem) + extension));
            }
            if (whole) names.push_back(stem);
        }
        return names;
    }
    // Bytes left in the folder and rejected/, by an independent walk.
    static uint64_t bytesLeft() {
        // Walks the disk itself instead of asking the queue's folder class, so a mistake in that
        // class's listing cannot hide here.
        uint64_t total = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator("CrashDump")) {
            if (entry.is_regular_file()) total += entry.file_size();
        }
        return total;
    }
};

TEST_F(DiskLimitTest, SentLeftoversGoFirstThenTheOldestUnsentButNeverTheNewestNorOneBeingSent) {
    struct Case {
        const char*              what;
        uint64_t                 limit;
        // Named by archive path. The crash report has no zip on disk, but naming the zip protects
        // its dump and other files all the same.
        std::vector<std::string> busy;
        int                      removed;    // unsent reports removed
        std::vector<std::string> unsentLeft;
        bool                     leftoversGone;
        bool                     refusedGone;
    };
    const std::vector<std::string> all = {"mymaindump3", "myscript5", "myscript9", "myscript0", "myscript2"};
    // For three reports the limit is 3959. Removing the crash report brings 6660 down to 5260, and
    // myscript5 brings it to 3960, still one byte over, so myscript9 has to go too. In the last
    // row two of the five are being sent and myscript2 is the newest, which leaves myscript5 and
    // myscript0 to remove.
    const Case cases[] = {
        {"no limit", 0, {}, 0, all, false, false},
        {"within the limit", kTotal, {}, 0, all, false, false},
        {"leftovers only", kTotal - 2000, {}, 0, all, true, false},
        {"leftovers and the refused archive", kUnsentAndKept, {}, 0, all, true, true},
        {"then the oldest unsent report", kUnsentAndKept - 1, {}, 1,
         {"myscript5", "myscript9", "myscript0", "myscript2"}, true, true},
        {"three unsent reports", kUnsentAndKept - 1400 - 1301, {}, 3, {"myscript0", "myscript2"}, true, true},
        {"all but the newest", 1, {}, 4, {"myscript2"}, true, true},
        {"one being sent stays", 1, {"CrashDump/myscript9.zip", "CrashDump/mymaindump3.zip"}, 2,
         {"mymaindump3", "myscript9", "myscript2"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Builds the whole folder anew for each row. The framework's own SetUp and TearDown
        // enclose the test, so the calls still come in pairs.
        TearDown();
        SetUp();
        EXPECT_EQ(wq::enforceDiskLimit(folder, "CrashDump", c.limit, c.busy), c.removed);
        EXPECT_EQ(unsentLeft(), c.unsentLeft);
        for (const char* name : {"myscript7.di", "myscript7.log", "mymaindump1.dmp", "mymaindump1.other", "mymaindump2.zip"}) {
            EXPECT_EQ(stdfs::exists(stdfs::path("CrashDump") / name), !c.leftoversGone) << name;
        }
        EXPECT_EQ(stdfs::exists("CrashDump/rejected/myscript1.zip"), !c.refusedGone);
        for (const char* name : {"mysendqueue.state", "myconsent.state", "mysalt.key", "myscript.idx", "mymaindump0.other",
                                 "host_notes.txt"}) {
            EXPECT_TRUE(stdfs::exists(stdfs::path("CrashDump") / name)) << name;
        }
        // The limit can be missed on purpose when reports are being sent or when the newest is the
        // last one left, so the size is checked just where neither holds.
        if (c.limit > 0 && c.busy.empty() && c.unsentLeft.size() > 1) {
            EXPECT_LE(bytesLeft(), c.limit);
        }
    }
}

// Forty refused archives (with their parameters) never cost an unsent report: they all go
// before the first unsent one does.
TEST_F(DiskLimitTest, RefusedArchivesGoBeforeAnyUnsentReport) {
    for (int i = 0; i < 40; ++i) {
        makeArchive("rejected/r" + std::to_string(i) + ".zip", std::string(400, 'r'), 1);
        makeArchive("rejected/r" + std::to_string(i) + ".log", std::string(100, 'r'), 1);
    }
    // The forty archives and their .log files add 20000 bytes. The limit equals what the unsent
    // reports and the kept files need, so everything in rejected/ has to go, and nothing beyond
    // it.
    EXPECT_EQ(wq::enforceDiskLimit(folder, "CrashDump", kUnsentAndKept, {}), 0);
    EXPECT_EQ(unsentLeft(), (std::vector<std::string>{"mymaindump3", "myscript5", "myscript9", "myscript0", "myscript2"}));
    EXPECT_LE(bytesLeft(), kUnsentAndKept);
    EXPECT_TRUE(stdfs::is_empty("CrashDump/rejected"));
}

TEST_F(DiskLimitTest, CountsEveryUnsentReport) {
    // The crash report and the four slots. The files of mymaindump1 are not counted, because no
    // index names them.
    EXPECT_EQ(wq::countUnsentReports(folder, "CrashDump"), 5);
    // This index points to number 8 by its content, not by its own file name.
    writeFile("CrashDump/mymainupload.idx", "fileidx=8\n");
    EXPECT_EQ(wq::countUnsentReports(folder, "CrashDump"), 5);  // names no file yet
    writeFile("CrashDump/mymaindump8.log", "app=x\n");
    // A single file of number 8 is enough for the index to count as a report.
    EXPECT_EQ(wq::countUnsentReports(folder, "CrashDump"), 6);
}

// A report missing from a partial listing might be the newest or one half seen, so no choice of
// what to delete can be relied on.
TEST_F(DiskLimitTest, RemovesNothingWhenEitherFolderCannotBeListedWhole) {
    const auto before = treeSnapshot(".");
    const std::string directories[] = {"CrashDump", "CrashDump/rejected"};
    for (const std::string& directory : directories) {
        for (const size_t shown : {size_t{0}, size_t{3}}) {
            SCOPED_TRACE(directory + " shows " + std::to_string(shown));
            // Replaces the whole map, so exactly one of the two folders fails at a time. The limit
            // of 1 would otherwise remove nearly everything.
            folder.failing = {{directory, shown}};
            EXPECT_EQ(wq::enforceDiskLimit(folder, "CrashDump", 1, {}), 0);
            EXPECT_EQ(treeSnapshot("."), before);
        }
    }
    // Nor does a run with the limit.
    folder.failing = {{"CrashDump", 0}};
    wq::QueueRequest request;
    request.limitBytes = 1;
    request.consent = false;
    FakeSender sender(clock);
    const wq::QueueResult result = wq::SendQueue(clock, sender, folder, random, pending).run(request);
    EXPECT_EQ(treeSnapshot("."), before);
    EXPECT_EQ(result.stop, wq::QueueStop::NoConsent);
}

TEST_F(DiskLimitTest, AppliesBeforeARunEvenWithoutConsent) {
    wq::QueueRequest request;
    // Cleaning up is local work and needs no consent, so the limit is applied although nothing may
    // be sent.
    request.limitBytes = kTotal - 1;
    request.consent = false;
    FakeSender sender(clock);
    const wq::QueueResult result = wq::SendQueue(clock, sender, folder, random, pending).run(request);
    EXPECT_EQ(unsentLeft().size(), 5u);  // one byte over: the oldest leftover was enough
    EXPECT_FALSE(stdfs::exists("CrashDump/myscript7.di"));
    // The newest of the leftovers stays: removal stops as soon as the folder fits, and the 250
    // bytes of one file were enough.
    EXPECT_TRUE(stdfs::exists("CrashDump/mymaindump2.zip"));
    // The crash report's files are on disk, but the fake's number is unset, so pack() offers
    // nothing and the run does not count it. countUnsentReports, which looks at the files, would
    // say five.
    EXPECT_EQ(result.left, 4);  // the fake pending report has none; the four slots wait
    EXPECT_TRUE(sender.requests.empty());
}

}  // namespace
