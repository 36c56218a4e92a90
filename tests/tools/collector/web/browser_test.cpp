// The web view in a real browser: headless Chromium loads the page from a collector with a
// few reports, and the test reads the DOM it ends with.
#include "child_process.h"
#include "collector_fixture.h"
#include "crash_context_archive.h"
#include "devtools_browser.h"
#include "support/run_program.h"

#include <unistd.h>

#include <cstdlib>


namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

// Uploads reports to a running collector, lets headless Chromium render its pages and searches the
// resulting DOM as text. Each dumpDom() call starts a browser of its own and returns what it
// printed once the page had settled. Some reports carry markup that would set an attribute on the
// body if it ran, so the tests look for its escaped form in the page and for no trace of it in the
// body's start tag. Report and group ids in the addresses follow from the order of the uploads.
// The tests are skipped where Chromium is not installed.
const std::string kChromium = "/usr/bin/chromium";
// Each piece would leave a mark if the page ran it as markup.
const std::string kHostileScript =
    "<script>document.body.setAttribute('data-pwned','script')</script>"
    "<img src=x onerror=\"document.body.setAttribute('data-pwned','img')\"> at line 7";

// The <body ...> start tag, where a script that ran would have left its attribute.
std::string bodyTag(const std::string& dom) {
    // Only the start tag is of use here: the hostile text, shown harmlessly escaped, contains
    // "data-pwned" itself, so a search of the whole page would find it either way.
    const size_t start = dom.find("<body");
    // The 1 keeps the closing bracket: with the tag at 10 and its end at 15 the length is 6, which
    // is "<body>". A page without a body gives an empty string.
    return start == std::string::npos ? std::string() : dom.substr(start, dom.find('>', start) - start + 1);
}

class BrowserTest : public CollectorTest {
protected:
    // The DOM after the page's scripts settled; the page marks itself data-state="ready".
    std::string dumpDom(const std::string& page, const fs::path& screenshot = {}) {
        // A new profile for each start, so nothing a page stored in the browser reaches the next
        // one.
        const fs::path profile = root() / ("chromium-profile-" + std::to_string(profiles_++));
        std::vector<std::string> argv = headlessChromium(kChromium, profile, 1280, 900);
        // Virtual time lets the page's timers and requests run ahead, up to 10000 ms, before the
        // DOM is written out.
        argv.emplace_back("--virtual-time-budget=10000");
        // A call gives either the DOM or a picture. With a screenshot path the returned text is
        // not a DOM.
        if (screenshot.empty()) argv.push_back("--dump-dom");
        else argv.push_back("--screenshot=" + screenshot.string());
        argv.push_back(url(page));
        ChildProcess chromium(argv, {"HOME=" + root().string()});
        // The output is complete only after the browser has ended, so the wait comes before out().
        const int status = chromium.wait(90);
        EXPECT_EQ(status, 0) << chromium.err();
        return chromium.out();
    }

    void fill() {
        // The first three lines differ just in a number and a quoted name. Grouping replaces both,
        // 12 and 40 by a number mark, 'frame' and 'button' by a string mark, so they form one
        // group of 3 and the hostile line a group of 1.
        const std::vector<std::pair<std::string, std::string>> reports = {
            {"1.0", "ui.lua:12: attempt to index a nil value (field 'frame')"},
            {"1.1", "ui.lua:40: attempt to index a nil value (field 'button')"},
            {"2.0", "ui.lua:12: attempt to index a nil value (field 'frame')"},
            {"2.0", kHostileScript},
        };
        for (size_t i = 0; i < reports.size(); ++i) {
            sent_.push_back(scriptReport(root(), static_cast<int>(i), reports[i].second));
            // The note carries markup too, so a form field is tested as well as the script text.
            const HttpAnswer answer = upload({{"error_type", "SCRIPT_ERROR"}, {"version", reports[i].first},
                                              {"note", "<b>bold?</b>"}},
                                             "myscript" + std::to_string(i) + ".zip", sent_.back());
            ASSERT_EQ(answer.status, 200) << answer.body;
        }
    }

    int profiles_ = 0;
    std::vector<std::string> sent_;  // the archives fill() uploaded, in order
};

TEST_F(BrowserTest, ShowsGroupsByCountAndReportTextsAsText) {
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    startCollector();
    fill();

    // The whole list ("/" opens on the newest version while it is less than a week old).
    const std::string groups = dumpDom("/#/?all");
    // Without this mark the scripts had not finished, and the searches below would tell nothing
    // about the page.
    ASSERT_NE(groups.find("data-state=\"ready\""), std::string::npos) << groups;
    EXPECT_NE(groups.find("data-view=\"groups\""), std::string::npos);
    EXPECT_NE(groups.find("4 reports in 2 groups"), std::string::npos) << groups;
    // The big group first, with its count, normalised line, its latest report's own line and
    // its versions.
    const size_t row = groups.find("<tbody><tr data-group=\"1\" data-state=\"open\"><td class=\"count\">3</td>");
    ASSERT_NE(row, std::string::npos) << groups;
    // The example is the line of the group's latest report, the third upload, hence ui.lua:12
    // again. Version 2.0 counts 1 although two reports came from it, because the fourth belongs to
    // the other group.
    const std::string firstRow =
        "<td class=\"title\"><div>"
        "<a href=\"#/groups/1\">ui.lua:&lt;num&gt;: attempt to index a nil value (field &lt;str&gt;)</a>"
        "<div class=\"example\">ui.lua:12: attempt to index a nil value (field 'frame')</div></div></td>"
        "<td>SCRIPT_ERROR</td><td class=\"versions\"><div class=\"versions\" title=\"2.0 (1), 1.1 (1), 1.0 (1)\"";
    // Finding the cell somewhere is not enough. It must begin at the first title cell after the
    // row's start, which ties it to group 1.
    EXPECT_EQ(groups.find(firstRow, row), groups.find("<td class=\"title\">", row)) << groups;
    EXPECT_NE(groups.find("</tr><tr data-group=\"2\" data-state=\"open\"><td class=\"count\">1</td>", row),
              std::string::npos)
        << groups;
    // The hostile line is in the page as text only.
    EXPECT_NE(groups.find("&lt;script&gt;document.body.setAttribute"), std::string::npos) << groups;
    EXPECT_EQ(groups.find("<script>document"), std::string::npos);
    // The escaped text has "&lt;img" instead, so this string would mean that a real element was
    // made.
    EXPECT_EQ(groups.find("<img"), std::string::npos);

    // The hostile report was uploaded fourth, which makes it report 4.
    const std::string report = dumpDom("/#/reports/4");
    ASSERT_NE(report.find("data-view=\"report\""), std::string::npos) << report;
    // Angle brackets are escaped when text is written out as HTML, but quotes are not, so the
    // onerror quotes stand here as they were sent.
    EXPECT_NE(report.find("<pre id=\"script\">&lt;script&gt;document.body.setAttribute('data-pwned','script')&lt;/script&gt;"
                          "&lt;img src=x onerror=\"document.body.setAttribute('data-pwned','img')\"&gt; at line 7</pre>"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("&lt;b&gt;bold?&lt;/b&gt;"), std::string::npos);
    EXPECT_NE(report.find("id=\"download\""), std::string::npos);
    EXPECT_EQ(report.find("<b>bold"), std::string::npos);
    EXPECT_EQ(report.find("<img"), std::string::npos);
    EXPECT_EQ(bodyTag(report).find("pwned"), std::string::npos) << bodyTag(report);
    EXPECT_EQ(bodyTag(groups).find("pwned"), std::string::npos) << bodyTag(groups);

    const std::string group = dumpDom("/#/groups/1");
    EXPECT_NE(group.find("data-view=\"group\""), std::string::npos) << group;
    // The stored name is derived from the archive's bytes, which is why fill() keeps them; index 2
    // is the third upload, a member of group 1.
    EXPECT_NE(group.find(contentName("myscript2.zip", sent_[2])), std::string::npos);
    EXPECT_NE(group.find("<dt>archives stored</dt><dd>3</dd>"), std::string::npos) << group;
    // The hostile group's page: its latest line is there as text.
    const std::string hostile = dumpDom("/#/groups/2");
    ASSERT_NE(hostile.find("data-view=\"group\""), std::string::npos) << hostile;
    EXPECT_NE(hostile.find("<pre id=\"example\">&lt;script&gt;document.body.setAttribute"), std::string::npos) << hostile;
    EXPECT_EQ(hostile.find("<img"), std::string::npos);
    EXPECT_EQ(bodyTag(hostile).find("pwned"), std::string::npos) << bodyTag(hostile);

    // One picture of the page for people; it stays in the build tree.
    const fs::path shot = fs::path(WCRASH_TEST_ARTIFACT_DIR) / "collector-web-view.png";
    // An old picture is removed first, so the file found below must come from this run.
    fs::remove(shot);
    dumpDom("/", shot);
    // The size check rules out an empty or broken file; what the picture shows is left to the eye.
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
}

TEST_F(BrowserTest, AsksForTheViewTokenWhenOneIsSet) {
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    auto settings = testSettings();
    settings.viewToken = "view-secret";
    startCollector(settings);
    // No token is given, so the page has to settle in the state "token" and ask for one.
    const std::string page = dumpDom("/");
    EXPECT_NE(page.find("data-state=\"token\""), std::string::npos) << page;
    EXPECT_NE(page.find("This collector needs a view token."), std::string::npos);
}

// A crash's page shows what led to it as text: the address space, the breadcrumbs in order
// and the attached log's tail, with markup from the game left inert.
TEST_F(BrowserTest, ShowsACrashsBreadcrumbsAttachmentAndAddressSpace) {
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    startCollector();
    const std::string log = crashContextLog(2000);
    // Checked before the upload: if the log's length changed, the "2,064 bytes" expected on the
    // page would be wrong, not the page.
    ASSERT_EQ(log.size(), 2064u) << "the size the page names below";
    // Attachment 1 is in the archive, while the field reports attachment 2 as missing, so the page
    // has to show both kinds. The shifted 8 is the largest free block: 8 times 1,048,576 is
    // 8,388,608 bytes.
    const HttpAnswer answer = upload({{"error_type", "NATIVE_CRASH"}, {"missing_attachment2", "/game/chat.log"}},
                                     "mymaindump1.zip", crashContextArchive(root(), uint64_t{8} << 20, log));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The verdict about the address space comes from the analysis, so the page is loaded after it.
    ASSERT_TRUE(analysisDone());

    const std::string page = dumpDom("/#/reports/1");
    ASSERT_NE(page.find("data-view=\"report\""), std::string::npos) << page;
    EXPECT_EQ(bodyTag(page).find("data-pwned"), std::string::npos) << "a report's text ran as markup: " << bodyTag(page);
    EXPECT_NE(page.find("out of address space: the largest free block was too small"), std::string::npos) << page;

    const size_t space = page.find("id=\"address-space\"");
    ASSERT_NE(space, std::string::npos) << page;
    // Each figure is shown in bytes and in MiB: 1,610,612,736 divided by 1,048,576 is 1536.0.
    for (const char* figure : {"<dt>committed</dt><dd>1,610,612,736 bytes (1536.0 MiB)</dd>",
                               "<dt>largest free block</dt><dd>8,388,608 bytes (8.0 MiB)</dd>",
                               "<dt>free blocks of 1 MiB and more</dt><dd>12</dd>"}) {
        // The search starts at the section's id, so the same words further up the page do not
        // count.
        EXPECT_NE(page.find(figure, space), std::string::npos) << figure;
    }

    const size_t crumbs = page.find("id=\"breadcrumbs\"");
    ASSERT_NE(crumbs, std::string::npos) << page;
    size_t at = crumbs;
    for (const char* crumb : {"loaded world 'Dune'", "joined shard 7",
                              "&lt;img src=x onerror=\"document.body.setAttribute('data-pwned','crumb')\"&gt;",
                              "frame 4711 begun"}) {
        // Each search starts where the last crumb was found, so a crumb that comes too early is
        // missed. That is what checks the order.
        at = page.find(crumb, at);
        EXPECT_NE(at, std::string::npos) << "in order: " << crumb;
        // Without a position to go on from, the remaining crumbs would fail too and hide which one
        // was missing.
        if (at == std::string::npos) break;
    }

    const size_t attachments = page.find("id=\"attachments\"");
    ASSERT_NE(attachments, std::string::npos) << page;
    EXPECT_NE(page.find("mymaindump1.attach1 — 2,064 bytes", attachments), std::string::npos) << page;
    // The log's line break has to survive and the markup after it has to be escaped, both in one
    // match.
    EXPECT_NE(page.find("log line 3: all is well\n&lt;script&gt;document.body", attachments), std::string::npos);
    EXPECT_NE(page.find("attachment 2 missing at the crash: /game/chat.log", attachments), std::string::npos);
    EXPECT_NE(page.find(">download</a>", attachments), std::string::npos);
}

#if defined(WCRASH_TEST_CRASH_HOST)
// A native crash of the crash guard's test host, as its report page shows it.
TEST_F(BrowserTest, ShowsANativeCrashWithItsStackAndModules) {
    if (::access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh installs it)";
    ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0", 1);
    // The host is run twice: this run dies and leaves the crash behind, and the next one packs it
    // into an archive.
    const ProgramRun crashed = runProgram(WCRASH_TEST_CRASH_HOST, {"crash", "null_write"});
    ASSERT_NE(crashed.exitCode, 0) << crashed.err;
    const ProgramRun packed = runProgram(WCRASH_TEST_CRASH_HOST, {"pack"});
    ASSERT_EQ(packed.exitCode, 0) << packed.err;
    // The last path printed names the archive; the loop below strips the line end that would
    // otherwise be part of the file name.
    std::string archive = packed.out.substr(packed.out.rfind("CrashDump/"));
    while (!archive.empty() && (archive.back() == '\n' || archive.back() == '\r')) archive.pop_back();
    startCollector();
    const HttpAnswer answer = upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip", readFile(archive));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The signal, stack and modules are read from the dump by the analysis, so the page is
    // complete only after it.
    ASSERT_TRUE(analysisDone());

    const std::string page = dumpDom("/#/reports/1");
    ASSERT_NE(page.find("data-view=\"report\""), std::string::npos) << page;
    EXPECT_NE(page.find("<h2>Native crash</h2>"), std::string::npos) << page;
    EXPECT_NE(page.find("SIGSEGV (0000000B)"), std::string::npos);
    const size_t stack = page.find("id=\"crash-stack\"");
    ASSERT_NE(stack, std::string::npos) << page;
    // The faulting frame is taken from the registers saved at the crash rather than found by
    // unwinding, and the page marks it as such.
    EXPECT_NE(page.find("<td>context</td>", stack), std::string::npos) << "the first frame comes from the context";
    EXPECT_NE(page.find("id=\"modules\""), std::string::npos);
    EXPECT_EQ(page.find("id=\"script\""), std::string::npos) << "a crash has no script text to show";
}
#endif

}  // namespace
}  // namespace wcrash_test
