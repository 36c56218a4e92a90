// The queue's C calls end to end: real captures in a scratch CrashDump, the scripted collector
// on 127.0.0.1, the system's clock. No test sleeps: waits show as what is left and as the
// state file, and a second call within the wait sends nothing.
#include <WCrashHandler/wcrash.h>

#include "queue/scripted_collector.h"
#include "queue/send_queue.h"
#include "report_folder/report_directory.h"
#include "support/scratch_dir.h"

#include <WCrashHandler/MyCrashHandler.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <utility>
#include <thread>

namespace {

using namespace wcrash_test;
namespace wq = wcrash::queue;

// Milliseconds since the Unix epoch by the system's clock, the same scale as notBeforeMs in the
// state file, so the two can be compared directly.
int64_t wallNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Drives the C calls against real captures. The queue keeps its progress in CrashDump between
// calls, so the tests look at the folder and the state file as well as at the results.
class QueueCTest : public ScratchDirTest {
protected:
    void TearDown() override {
        // The limit belongs to the process, not to the folder. Left at a small value it would
        // delete archives that later tests still expect.
        wcrash_set_limit_bytes(0);
        ScratchDirTest::TearDown();
    }

    // A script error in the next slot; its archive is made a little older than the next one.
    std::string capture(const std::string& text, int hoursAgo) {
        MyCrashHandler* handler = MyCrashHandler::getInstance();
        handler->setParam("version", "1.0");
        EXPECT_TRUE(handler->dumpScriptError(text.data(), static_cast<int>(text.size())));
        int slot = -1;
        // The index holds the number of the slot just used, so it must be read after the dump and
        // before the next capture. A 3 in it names myscript3.zip.
        std::string index = readFile("CrashDump/myscript.idx");
        slot = std::stoi(index);
        const std::string name = "myscript" + std::to_string(slot) + ".zip";
        // Captures made one after another would have almost the same file time. Setting it back by
        // whole hours puts them clearly apart, so "oldest" and "newest" have a definite meaning.
        stdfs::last_write_time(stdfs::path("CrashDump") / name,
                               stdfs::file_time_type::clock::now() - std::chrono::hours(hoursAgo));
        return name;
    }

    static wq::BackoffState state() { return wq::parseBackoffState(readFile("CrashDump/mysendqueue.state")); }
};

// One call meets three outcomes. The 200 deletes the oldest archive, the 413 moves the middle one
// to rejected/ for good, and the 500 keeps the newest and starts a backoff. So sent is 1 and left
// is 1: a rejected archive counts in neither.
TEST_F(QueueCTest, SendsInOrderRejectsForGoodAndBacksOffAcrossCalls) {
    const std::string oldest = capture("error one", 30);
    const std::string middle = capture("error two", 20);
    const std::string newest = capture("error three", 10);
    // One step for each archive, used up in the order in which the requests arrive.
    ScriptedCollector collector({answerWith(200), answerWith(413), answerWith(500)});
    const wcrash_field fields[] = {{"channel", "beta"}};
    int sent = -1;
    int left = -1;
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), fields, 1, 0, &sent, &left), WCRASH_LATER);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(collector.fileNames(), (std::vector<std::string>{oldest, middle, newest}));
    const std::string first = collector.requests().at(0);
    // The exact bytes of a multipart field: the header line, a blank line, then the value.
    EXPECT_NE(first.find("name=\"channel\"\r\n\r\nbeta\r\n"), std::string::npos);
    // This field was not among those passed in; the queue adds it to the caller's own.
    EXPECT_NE(first.find("name=\"error_type\"\r\n\r\nSCRIPT_ERROR\r\n"), std::string::npos);
    EXPECT_FALSE(stdfs::exists(stdfs::path("CrashDump") / oldest));
    EXPECT_TRUE(stdfs::exists(stdfs::path("CrashDump/rejected") / middle));
    EXPECT_TRUE(stdfs::exists(stdfs::path("CrashDump") / newest));
    // The 413 is not counted as a failure of the collector; the 500 is.
    EXPECT_EQ(state().failures, 1);

    // Within the backoff nothing is tried, whatever the budget allows for it.
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, &sent, &left), WCRASH_LATER);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(left, 1);
    // Still the three requests of the first call: the second one returned before contacting the
    // collector.
    EXPECT_EQ(collector.fileNames().size(), 3u);
}

// A wait asked for by the collector is stored as a moment on the wall clock, so that a later call
// can honour it.
TEST_F(QueueCTest, RetryAfterIsKeptAndHonouredByTheNextCall) {
    capture("error one", 5);
    ScriptedCollector collector({answerWith(429, "Retry-After: 2\r\n")});
    // The answer arrives at some time between before and after, so the stored moment must lie in
    // the same span moved by 2000 ms. With before at 1000 and after at 1040, it has to fall within
    // 3000 to 3040.
    const int64_t before = wallNowMs();
    int left = 0;
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, nullptr, &left), WCRASH_LATER);
    const int64_t after = wallNowMs();
    EXPECT_EQ(left, 1);
    const wq::BackoffState kept = state();
    // A wait named by Retry-After is not counted as a failure, so it does not lengthen later
    // backoffs.
    EXPECT_EQ(kept.failures, 0);
    EXPECT_GE(kept.notBeforeMs, before + 2000);
    EXPECT_LE(kept.notBeforeMs, after + 2000);
    // Made at once, well within the two seconds, so it must find the stored wait and send nothing.
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, nullptr, &left), WCRASH_LATER);
    EXPECT_EQ(collector.fileNames().size(), 1u);
}

TEST_F(QueueCTest, ThePendingReportGoesFirstWithItsParametersAndIsNotPackedAgain) {
    const std::string slot = capture("error one", 5);
    // A pending crash report built by hand. The index names slot 5 and the dump file, and the
    // slot's log holds the parameters. The queue has to pack these into mymaindump5.zip itself.
    writeFile("crash.dmp", "minidump bytes");
    writeFile("CrashDump/mymainupload.idx", "fileidx=5\ndump=crash.dmp\n");
    writeFile("CrashDump/mymaindump5.log", "error_type=CRASH\nbuild=55\n");
    ScriptedCollector collector;
    int sent = 0;
    int left = 0;
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 10000, &sent, &left), WCRASH_OK);
    // The pending report and the script error together make two.
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(collector.fileNames(), (std::vector<std::string>{"mymaindump5.zip", slot}));
    // build appears nowhere but in the slot's log, so the parameters saved with the crash do
    // travel as form fields.
    EXPECT_NE(collector.requests().at(0).find("name=\"build\"\r\n\r\n55\r\n"), std::string::npos);
    EXPECT_FALSE(stdfs::exists("CrashDump/mymainupload.idx"));
    EXPECT_FALSE(stdfs::exists("CrashDump/mymaindump5.zip"));
    // With the index and the archive gone, a second call finds nothing to pack or send. If the
    // index had stayed, the same crash would be reported twice.
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, &sent, &left), WCRASH_OK);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(collector.fileNames().size(), 2u);
}

TEST_F(QueueCTest, AResetAndAHangAreNoAnswerAndTheBudgetBoundsTheCall) {
    capture("error one", 5);
    {
        // The first collector lives in its own block and is gone before the second one starts.
        ScriptedCollector collector({resetConnection()});
        int left = 0;
        EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, nullptr, &left), WCRASH_LATER);
        EXPECT_EQ(left, 1);
        EXPECT_EQ(state().failures, 1);
    }
    // Drops the backoff left by the reset. With it in place the next call would return without
    // connecting, and the hang would never be tried.
    std::remove("CrashDump/mysendqueue.state");
    ScriptedCollector collector({hang()});
    const auto started = std::chrono::steady_clock::now();
    int left = 0;
    // The budget of 800 ms must cut off the hanging request; the bound of 3000 ms below leaves
    // room for a slow machine.
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 800, nullptr, &left), WCRASH_LATER);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    EXPECT_EQ(left, 1);
    EXPECT_EQ(state().failures, 0);  // our budget ended it, not the collector
}

// Follows consent from unasked through no to yes. A refusal stops all three sending calls but
// neither capturing nor counting, so nothing is lost while the player has not agreed.
TEST_F(QueueCTest, WithoutConsentNothingIsSentUntilThePlayerAgrees) {
    const std::string first = "CrashDump/" + capture("error one", 5);
    ScriptedCollector collector;
    EXPECT_EQ(wcrash_get_consent(), WCRASH_CONSENT_UNASKED);
    EXPECT_EQ(wcrash_set_consent(WCRASH_CONSENT_NO), WCRASH_OK);
    EXPECT_EQ(wcrash_get_consent(), WCRASH_CONSENT_NO);
    // The answer is kept as a file in CrashDump, in the form that parseConsent reads.
    EXPECT_EQ(readFile("CrashDump/myconsent.state"), "consent=0\n");
    int sent = -1;
    int left = -1;
    // Both counts are still filled in: nothing was sent, and the one waiting archive is reported
    // as left.
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, &sent, &left), WCRASH_NO_CONSENT);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(left, 1);
    // The single sends ask too, and keep their archive.
    int status = -1;
    EXPECT_EQ(wcrash_send(collector.url().c_str(), first.c_str(), nullptr, 0, &status), WCRASH_NO_CONSENT);
    // Zero, since no request was made and so no HTTP status exists; the -1 set before is
    // overwritten.
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(stdfs::exists(first));
    // This test has no pending report, so the result shows that consent is checked before one is
    // looked for.
    EXPECT_EQ(wcrash_send_pending(collector.url().c_str(), nullptr, 0, &status), WCRASH_NO_CONSENT);
    // Captures still work.
    capture("error two", 1);
    EXPECT_TRUE(collector.fileNames().empty());

    EXPECT_EQ(wcrash_set_consent(WCRASH_CONSENT_YES), WCRASH_OK);
    EXPECT_EQ(wcrash_get_consent(), WCRASH_CONSENT_YES);
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, &sent, &left), WCRASH_OK);
    // The archive held back under the refusal and the one captured meanwhile both go out now.
    EXPECT_EQ(sent, 2);
}

TEST_F(QueueCTest, TheLimitRemovesTheOldestArchivesButNeverTheNewest) {
    const std::string oldest = capture("error one", 30);
    const std::string newest = capture("error two", 20);
    // One byte is less than any archive takes, so everything the limit may remove is removed at
    // once, by this call and not by a later capture. The newest stays although it alone exceeds
    // the limit.
    EXPECT_EQ(wcrash_set_limit_bytes(1), WCRASH_OK);
    EXPECT_FALSE(stdfs::exists(stdfs::path("CrashDump") / oldest));
    EXPECT_TRUE(stdfs::exists(stdfs::path("CrashDump") / newest));
    // The slot index is not an archive and must survive, because the next capture takes its slot
    // from it.
    EXPECT_TRUE(stdfs::exists("CrashDump/myscript.idx"));
    // A capture through the C interface applies the limit at once: the one before goes.
    char archive[64];
    const std::string text = "error three";
    // The result is the length of the archive's path on success, so anything above 0 means that a
    // report was written.
    ASSERT_GT(wcrash_capture_script_error(text.data(), text.size(), nullptr, archive, sizeof archive), 0);
    EXPECT_TRUE(stdfs::exists(archive));
    EXPECT_FALSE(stdfs::exists(stdfs::path("CrashDump") / newest));
}

TEST_F(QueueCTest, BadArgumentsAreRefused) {
    int sent = 7;
    int left = 7;
    // A count of 1 with no array behind it. The counts start at 7 to show that even a refused call
    // sets them to 0.
    EXPECT_EQ(wcrash_send_all("http://127.0.0.1:9/upload", nullptr, 1, 0, &sent, &left), WCRASH_E_ARGUMENT);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(left, 0);
    const wcrash_field noKey[] = {{nullptr, "v"}};
    const wcrash_field noValue[] = {{"k", nullptr}};
    EXPECT_EQ(wcrash_send_all(nullptr, noKey, 1, 0, nullptr, nullptr), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_send_all(nullptr, noValue, 1, 0, nullptr, nullptr), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_send_all("", nullptr, 0, 0, nullptr, nullptr), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_set_consent(2), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_set_consent(-1), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_set_hash_ids(2), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_set_require_receipt(2), WCRASH_E_ARGUMENT);
    EXPECT_EQ(wcrash_set_require_receipt(-1), WCRASH_E_ARGUMENT);
    // Nothing to send is no error.
    EXPECT_EQ(wcrash_send_all("http://127.0.0.1:9/upload", nullptr, 0, 0, &sent, &left), WCRASH_OK);
    // Neither the refused calls nor the queue with nothing to send may create the folder.
    EXPECT_FALSE(stdfs::exists("CrashDump"));
}

// With the receipt required a 2xx keeps the report unless its X-WCrash-Receipt names the
// archive's MD5 (any case, one of a list); without it, any 2xx is kept as today. Through
// wcrash_send and wcrash_send_all alike.
struct ReceiptCase {
    const char* name;
    int         require;
    int         status;
    const char* receipt;  // "<md5>" and "<MD5>" stand for the archive's digest
    // Also decides the expected result of wcrash_send: WCRASH_OK when true, WCRASH_E_HTTP when
    // false.
    bool        removed;
};

void PrintTo(const ReceiptCase& row, std::ostream* out) {
    *out << row.name;
}

// Adds the receipt setting to the queue's fixture. An answer cannot be part of the table, because
// the digest is known only once the archive exists; answerFor builds it from the row and the file.
class QueueReceipt : public QueueCTest, public ::testing::WithParamInterface<ReceiptCase> {
protected:
    void TearDown() override {
        // The requirement holds for the whole process; left on, it would make plain 200 answers
        // fail in later tests.
        wcrash_set_require_receipt(0);
        QueueCTest::TearDown();
    }

    // Turns a row into a scripted answer for a given archive, which must already be on disk. For
    // the row "0123, <md5>" the header becomes "X-WCrash-Receipt: 0123, " followed by the
    // archive's 32 hex digits.
    ScriptStep answerFor(const ReceiptCase& c, const std::string& archive) {
        char md5[33] = {};
        EXPECT_EQ(wcrash_md5_file(archive.c_str(), md5), WCRASH_OK);
        std::string receipt = c.receipt;
        std::string upper = md5;
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The two tokens differ in case and find is case-sensitive, so a row gets either the
        // lowercase or the uppercase digest. A receipt without a token passes through as it
        // stands.
        for (const auto& [token, value] : {std::pair<std::string, std::string>{"<md5>", md5}, {"<MD5>", upper}}) {
            const size_t at = receipt.find(token);
            if (at != std::string::npos) receipt.replace(at, token.size(), value);
        }
        // An empty receipt leaves the header out altogether instead of sending it without a value.
        return answerWith(c.status, c.receipt[0] ? "X-WCrash-Receipt: " + receipt + "\r\n" : std::string());
    }
};

// Sends the archive singly first and, if a 2xx left it in place, again through the queue, so that
// both ways are held to the same rule.
TEST_P(QueueReceipt, A2xxRemovesTheReportOnlyWithTheMatchingReceiptWhenOneIsRequired) {
    const ReceiptCase& c = GetParam();
    ASSERT_EQ(wcrash_set_require_receipt(c.require), WCRASH_OK);
    const std::string path = "CrashDump/" + capture("error one", 2);
    // The capture has to come before answerFor, which computes the digest from the archive's file.
    ScriptedCollector collector({answerFor(c, path)});
    int status = 0;
    const int one = wcrash_send(collector.url().c_str(), path.c_str(), nullptr, 0, &status);
    // A 2xx without the required receipt is reported as an HTTP error, yet status still carries
    // the collector's real code, such as 200.
    EXPECT_EQ(one, c.removed ? WCRASH_OK : WCRASH_E_HTTP);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(stdfs::exists(path), !c.removed);
    if (c.removed || c.status >= 300) return;  // a 4xx goes to rejected/ in the queue, as ever

    // The queue keeps it too, and backs off as after a 5xx.
    collector.append(answerFor(c, path));
    int sent = -1, left = -1;
    EXPECT_EQ(wcrash_send_all(collector.url().c_str(), nullptr, 0, 0, &sent, &left), WCRASH_LATER);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(left, 1);
    EXPECT_TRUE(stdfs::exists(path));
    // One failure, from the queue's own attempt. The single send before it left no backoff, or the
    // queue would have sent nothing and the count of two requests below would not be reached.
    EXPECT_EQ(state().failures, 1);
    EXPECT_EQ(collector.fileNames().size(), 2u);
}

// With the requirement off, even a wrong receipt is ignored. With it on, 299 shows that the rule
// reaches the end of the 2xx range, and a matching receipt does not rescue a 404. Case,
// surrounding spaces and other entries in a list do not spoil a match.
INSTANTIATE_TEST_SUITE_P(
    Answers, QueueReceipt,
    ::testing::Values(ReceiptCase{"off_empty_200", 0, 200, "", true},
                      ReceiptCase{"off_wrong_receipt", 0, 200, "0123", true},
                      ReceiptCase{"on_empty_200", 1, 200, "", false},
                      ReceiptCase{"on_299_without_receipt", 1, 299, "", false},
                      ReceiptCase{"on_wrong_receipt", 1, 200, "d41d8cd98f00b204e9800998ecf8427e", false},
                      ReceiptCase{"on_right_receipt_with_a_4xx", 1, 404, "<md5>", false},
                      ReceiptCase{"on_right_receipt", 1, 200, "<md5>", true},
                      ReceiptCase{"on_right_receipt_in_capitals", 1, 201, " <MD5> ", true},
                      ReceiptCase{"on_right_receipt_in_a_list", 1, 200, "0123, <md5>", true}),
    [](const ::testing::TestParamInfo<ReceiptCase>& row) { return std::string(row.param.name); });

TEST_F(QueueCTest, HashIdsOnMakesTheSaltAndOffLeavesFilesAsToday) {
    EXPECT_EQ(wcrash_set_hash_ids(1), WCRASH_OK);
    // 64 hex digits for the 32 salt bytes, plus the newline.
    EXPECT_EQ(readFile("CrashDump/mysalt.key").size(), 65u);
    // Also puts the process-wide setting back for the tests that follow.
    EXPECT_EQ(wcrash_set_hash_ids(0), WCRASH_OK);
}

}  // namespace

namespace {

// The report folder a host names, through the C call and the C++ setter alike: made with its
// parents, held once used, back to the default with null or "".
class ReportDirTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        // The chosen folder and the mark that it is in use belong to the process. An earlier test
        // that captured something would otherwise make every choice here fail.
        wcrash::report_folder::resetReportDirectory();
    }
    void TearDown() override {
        wcrash::report_folder::resetReportDirectory();
        ScratchDirTest::TearDown();
    }
};

// Each case starts from a reset choice, optionally uses the nested folder first, then makes one
// call and checks both its result and the folder then in force.
TEST_F(ReportDirTest, ANamedFolderIsMadeAndHoldsEverythingOnceUsed) {
    // With "/" throughout, as the library keeps a folder it is given.
    const std::string nested = (stdfs::current_path() / "home" / "Local" / "MyGame" / "CrashReports").generic_string();
    // A plain file in the path's way: no folder can be made below it, which gives the I/O error.
    writeFile("plain-file", "x");
    struct Case {
        const char* what;
        const char* path;  // "@" stands for the nested folder
        bool        useFirst;  // a capture before the call
        int         result;
    };
    const Case cases[] = {
        {"a nested folder is made with its parents", "@", false, WCRASH_OK},
        {"a trailing separator names the same folder", "@/", true, WCRASH_OK},
        {"another folder once one is in use", "elsewhere", true, WCRASH_E_ARGUMENT},
        {"back to the default once in use", nullptr, true, WCRASH_E_ARGUMENT},
        {"a folder below a plain file", "plain-file/reports", false, WCRASH_E_IO},
        {"null before any use: the default", nullptr, false, WCRASH_OK},
        {"empty before any use: the default", "", false, WCRASH_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wcrash::report_folder::resetReportDirectory();
        // Makes the nested folder and then forgets the choice. The folder thus exists in every
        // case, and the check for it below also shows that no call removes it.
        ASSERT_EQ(wcrash_set_report_dir(nested.c_str()), WCRASH_OK);
        wcrash::report_folder::resetReportDirectory();
        if (c.useFirst) {
            // Choosing a folder does not yet fix it; the capture does, and from then on a
            // different one is refused.
            ASSERT_EQ(wcrash_set_report_dir(nested.c_str()), WCRASH_OK);
            char archive[512];
            ASSERT_GT(wcrash_capture_script_error("e", 1, nullptr, archive, sizeof archive), 0);
            // rfind with position 0 tests a prefix: the archive must lie directly in the nested
            // folder.
            EXPECT_EQ(std::string(archive).rfind(nested + "/myscript", 0), 0u) << archive;
        }
        // Replaces a leading "@" and keeps what follows it, so "@/" becomes the nested path with a
        // slash at its end.
        const std::string path = c.path && std::string(c.path).rfind('@', 0) == 0 ? nested + (c.path + 1)
                                                                                 : std::string(c.path ? c.path : "");
        // Null is passed on as null and not as "", since the two are separate cases of the call.
        EXPECT_EQ(wcrash_set_report_dir(c.path ? path.c_str() : nullptr), c.result);
        EXPECT_TRUE(stdfs::is_directory(nested));
        // The default is in force after an accepted null or "" and after the I/O error, because
        // the choice had been reset and a failed call sets none. In the other cases it is the
        // nested folder: newly chosen, named again, or kept because the change was refused.
        const std::string expected = c.result == WCRASH_OK && !c.useFirst && (!c.path || !*c.path)
                                         ? std::string("CrashDump")
                                         : c.result == WCRASH_E_IO && !c.useFirst ? std::string("CrashDump") : nested;
        EXPECT_EQ(wcrash::report_folder::reportDirectory(), expected);
    }
    // A refused choice must not leave its folder behind.
    EXPECT_FALSE(stdfs::exists("elsewhere"));

    // The C++ setter is the same choice (the cases above made the default folder).
    stdfs::remove_all("CrashDump");
    wcrash::report_folder::resetReportDirectory();
    EXPECT_TRUE(MyCrashHandler::setReportDirectory(nested));
    EXPECT_TRUE(MyCrashHandler::getInstance()->dumpScriptError("e", 1));
    EXPECT_FALSE(MyCrashHandler::setReportDirectory("elsewhere"));
    // Naming the folder already in use is accepted, so a host may repeat its setup call without an
    // error.
    EXPECT_TRUE(MyCrashHandler::setReportDirectory(nested));
    // Removed just above, so its absence shows that the capture went to the nested folder and not
    // to the default one.
    EXPECT_FALSE(stdfs::exists("CrashDump"));
}

}  // namespace
