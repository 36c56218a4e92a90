// Release health on the group list, in headless Chromium driven through its DevTools pipe:
// a row per version with its rates against the version before, and a line per version of its
// crash-free sessions per day, drawn under the page's Content-Security-Policy.
#include "collector_fixture.h"
#include "devtools_browser.h"
#include "session_batches.h"

#include <unistd.h>

#include <fstream>

namespace wcrash_test {
namespace {

const std::string kChromium = "/usr/bin/chromium";

class HealthBrowserTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    }

    void startBrowser() {
        browser_ = std::make_unique<DevToolsBrowser>(kChromium, root() / "chromium-profile", 1280, 900);
        ASSERT_TRUE(browser_->ready()) << browser_->error() << "\n" << browser_->log();
    }

    // `clean` and then `bad` sessions of `version` on the day `daysAgo`, each of its own user.
    void post(const std::string& version, int daysAgo, int clean, int bad, const std::string& badOutcome = "crashed") {
        json sessions = json::array();
        for (int i = 0; i < clean + bad; ++i) {
            sessions.push_back(session(sessionId(next_++), noonOf(daysAgo), i < clean ? "clean" : badOutcome, version,
                                       version + "-user-" + std::to_string(i)));
        }
        const HttpAnswer answer = postSessionBatch(url("/api/sessions"), compressed(batchOf(sessions)));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    json evaluate(const std::string& expression) { return browser_->evaluate(expression); }

    void TearDown() override {
        browser_.reset();
        CollectorTest::TearDown();
    }

    std::unique_ptr<DevToolsBrowser> browser_;
    int next_ = 1;
};

TEST_F(HealthBrowserTest, ShowsARowPerVersionAgainstTheOneBeforeAndALinePerVersion) {
    startCollector();
    post("9.0", 1, 10, 0);
    post("9.0", 0, 9, 1);
    post("9.1", 0, 3, 1, "hung");
    post("9.10", 2, 0, 0);  // nothing: a version without sessions is not listed
    startBrowser();
    ASSERT_EQ(browser_->open(url("/")), "ready") << evaluate("document.getElementById('view').textContent");

    // Newest first; 9.1's crash-free sessions (75 %) are 20 points under 9.0's (95 %), its
    // users (3 of 4) 15 points under 9.0's (9 of 10: the users of day 1 and day 0 are the same).
    const json rows = evaluate(
        "Array.from(document.querySelectorAll('#health tbody tr')).map(r => [r.dataset.version]"
        ".concat(Array.from(r.cells).map(c => c.textContent)))");
    const json expected = json::array({
        {"9.1", "9.1", "4", "75.00 %", "-20.00 pts", "4", "75.00 %", "-15.00 pts"},
        {"9.0", "9.0", "20", "95.00 %", "", "10", "90.00 %", ""},
    });
    EXPECT_EQ(rows, expected);
    EXPECT_EQ(evaluate("document.querySelector('#health tbody tr .health-change').className"), "health-change worse");
    // The release health comes first in the list, above the reports' chart.
    EXPECT_EQ(evaluate("document.getElementById('view').firstElementChild.id"), "release-health");

    // One line per version with a point per day that had sessions, at its rate.
    const json series = evaluate(
        "Array.from(document.querySelectorAll('#chart-health g.series')).map(g => ({ version: g.dataset.version,"
        " lines: g.querySelectorAll('polyline').length,"
        " points: Array.from(g.querySelectorAll('circle')).map(c => [c.dataset.day, +c.dataset.rate]) }))");
    const json expectedSeries = json::array({
        {{"version", "9.1"}, {"lines", 0}, {"points", json::array({json::array({dayOf(0), 0.75})})}},
        {{"version", "9.0"}, {"lines", 1}, {"points", json::array({json::array({dayOf(1), 1.0}), json::array({dayOf(0), 0.9})})}},
    });
    EXPECT_EQ(series, expectedSeries);
    // The newer version's point sits lower (a lower rate), drawn by the stylesheet alone.
    EXPECT_GT(evaluate("+document.querySelector('#chart-health g.series-0 circle').getAttribute('cy')").get<double>(),
              evaluate("+document.querySelector('#chart-health g.series-1 circle:last-of-type').getAttribute('cy')").get<double>());
    EXPECT_EQ(evaluate("document.querySelectorAll('[style]').length"), 0);
    EXPECT_EQ(evaluate("getComputedStyle(document.querySelector('#chart-health .series-1 polyline')).stroke"),
              "rgb(227, 116, 0)");
    // A look at it stays in the build tree.
    const std::string png = browser_->screenshot();
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << browser_->error();
    std::ofstream(std::filesystem::path(WCRASH_TEST_ARTIFACT_DIR) / "release-health.png", std::ios::binary) << png;
}

TEST_F(HealthBrowserTest, ShowsNoReleaseHealthWithoutSessions) {
    startCollector();
    startBrowser();
    ASSERT_EQ(browser_->open(url("/")), "ready");
    EXPECT_EQ(evaluate("document.getElementById('release-health') === null"), true);
}

}  // namespace
}  // namespace wcrash_test
