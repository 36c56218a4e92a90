// The library's send queue against the real collector: a low rate limit answered with 429 and
// Retry-After, a period when the collector is down, a restart in the middle; every report
// arrives, and exactly once.
#include "collector_fixture.h"
#include "support/run_tool.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/wcrash.h>

#include <chrono>

namespace wcrash_test {
namespace {

TEST_F(CollectorTest, TheSendQueueDeliversEveryReportOnceThroughLimitsOutagesAndARestart) {
    constexpr int kReports = 6;
    MyCrashHandler::getInstance()->setParam("version", "3.0");
    for (int i = 0; i < kReports; ++i) {
        const std::string text = "scripts/ui.lua:" + std::to_string(10 + i) + ": error number " + std::to_string(i);
        char archive[64];
        ASSERT_GT(wcrash_capture_script_error(text.data(), text.size(), nullptr, archive, sizeof archive), 0);
    }

    auto settings = testSettings();
    settings.requestsPerSecond = 1;  // two at once, then one a second: the rest get 429
    settings.requestBurst = 2;
    startCollector(settings);
    int sent = 0, left = 0;
    // Within a budget too short for the limit's waits, part of the backlog goes.
    const int first = wcrash_send_all(url("/upload").c_str(), nullptr, 0, 1500, &sent, &left);
    EXPECT_EQ(first, WCRASH_LATER);
    EXPECT_GE(sent, 2);
    EXPECT_EQ(sent + left, kReports);
    const int sentBefore = sent;

    // Down: nothing is answered, nothing is lost.
    const std::string downUrl = url("/upload");
    stopCollector();
    EXPECT_EQ(wcrash_send_all(downUrl.c_str(), nullptr, 0, 1000, &sent, &left), WCRASH_LATER);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(left, kReports - sentBefore);

    // Up again (a new port), without a rate limit: the backlog goes once its backoff has passed.
    startCollector();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int total = sentBefore;
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        wcrash_send_all(url("/upload").c_str(), nullptr, 0, 5000, &sent, &left);
        total += sent;
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(total, kReports);
    const json groups = getJson("/api/groups");
    EXPECT_EQ(groups["total_reports"], kReports) << groups.dump();
    ASSERT_EQ(groups["total_groups"], 1) << "one error from other lines";
    EXPECT_EQ(groups["groups"][0]["count"], kReports);
}

// Every upload the collector answers 200 carries X-WCrash-Receipt with the archive's MD5 as
// md5sum computes it: a first one, the same bytes again (a duplicate), and one beyond the
// group's cap (counted, not kept). A refused one carries none.
TEST_F(CollectorTest, EveryAnsweredUploadCarriesTheArchivesMd5AsItsReceipt) {
    auto settings = testSettings();
    settings.groupCap = 1;
    startCollector(settings);
    const std::map<std::string, std::string> fields = {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}};
    const std::string first = scriptReport(root(), 3, "error in a.lua:1\n");
    const std::string second = scriptReport(root(), 4, "error in a.lua:1\n", "other cpu");
    const auto md5Of = [&](const std::string& bytes) {
        writeFile(root() / "probe.zip", bytes);
        const ToolResult md5 = runTool("md5sum " + shellQuote((root() / "probe.zip").string()));
        EXPECT_EQ(md5.status, 0) << md5.output;
        return md5.output.substr(0, 32);
    };
    struct Row {
        const char* what;
        std::string bytes;
    };
    for (const Row& row : {Row{"stored", first}, Row{"duplicate", first}, Row{"over the cap", second}}) {
        const HttpAnswer answer = upload(fields, "myscript3.zip", row.bytes);
        ASSERT_EQ(answer.status, 200) << row.what << ": " << answer.body;
        EXPECT_EQ(answer.header("x-wcrash-receipt"), md5Of(row.bytes)) << row.what << ": " << answer.body;
    }
    const HttpAnswer refused = upload(fields, "../evil.zip", first);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.header("x-wcrash-receipt"), "");
}

// With the receipt required, the real collector's answers delete what it stored.
TEST_F(CollectorTest, WithTheReceiptRequiredTheQueueDeliversAndRemovesEachReport) {
    ASSERT_EQ(wcrash_set_require_receipt(1), WCRASH_OK);
    startCollector();
    for (int i = 0; i < 3; ++i) {
        const std::string text = "scripts/ui.lua:" + std::to_string(10 + i) + ": error";
        char archive[64];
        ASSERT_GT(wcrash_capture_script_error(text.data(), text.size(), nullptr, archive, sizeof archive), 0);
    }
    int sent = 0, left = 0;
    const int result = wcrash_send_all(url("/upload").c_str(), nullptr, 0, 0, &sent, &left);
    wcrash_set_require_receipt(0);
    EXPECT_EQ(result, WCRASH_OK);
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(getJson("/api/groups")["total_reports"], 3);
}

}  // namespace
}  // namespace wcrash_test
