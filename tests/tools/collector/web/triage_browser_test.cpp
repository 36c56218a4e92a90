// The web view as a developer triages with it, in headless Chromium driven through its
// DevTools pipe: a collector with over a thousand groups over several versions, error types
// and days is paged through to its end, searched, filtered, sorted, and a group resolved,
// regressed and ignored; a crash of the crash guard under Wine is shown with its stacks.
// Screenshots of the three pages stay in the build tree (scripts/update-screenshots.sh copies
// them to docs/).
#include "web/browser_page_test.h"
#include "support/run_program.h"

#include <zlib.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

constexpr int kChartDays = 30;  // the page's chart
constexpr int64_t kDayMs = 86400000;

const std::vector<std::string> kVersions = {"1.0", "1.1", "1.2", "2.0"};
const std::vector<std::string> kErrorTypes = {"SCRIPT_ERROR", "LUA_ERROR", "UI_ERROR"};
const std::vector<std::string> kAreas = {"ui", "net", "world", "audio", "quest", "combat", "chat", "shop"};
const std::vector<std::string> kNouns = {"panel", "button", "tooltip", "map", "slot", "timer", "cache",
                                         "queue", "dialog", "banner", "cursor", "layer", "list"};
const std::vector<std::string> kMessages = {
    "attempt to index a nil value (field 'frame')", "attempt to call a nil value (method 'Show')",
    "attempt to compare number with nil", "bad argument #1 to 'insert' (table expected, got nil)",
    "attempt to perform arithmetic on a nil value (local 'count')"};

std::string utcDay(int64_t ms) {
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// The numbers as the page writes them: 1,234.
std::string grouped(size_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

std::string gunzip(const fs::path& path) {
    std::string out;
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) return out;
    char chunk[65536];
    int got;
    while ((got = gzread(in, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(got));
    gzclose(in);
    return out;
}

struct GroupPlan {
    std::string file;       // the chunk name, which keeps groups apart
    std::string errorType;
    std::vector<std::string> versions;  // one report each, cycled
    int count = 1;
    int64_t newestAgeMs = 0;  // how long before now its newest report came
};

class TriageBrowserTest : public BrowserPageTest {
protected:
    // Over a thousand groups, stored through the store before the collector starts (uploads
    // could not date reports back). The first ones are the groups the test looks for.
    void plan() {
        groups_.push_back({"scripts/ui/inventory.lua", "SCRIPT_ERROR", {"1.0", "1.1", "1.1", "1.2", "2.0", "2.0", "2.0"}, 40,
                           3 * 3600000});
        groups_.push_back({"scripts/net/login.lua", "SCRIPT_ERROR", {"1.1", "1.2"}, 30, 5 * 3600000});
        groups_.push_back({"scripts/quest/journal.lua", "LUA_ERROR", {"1.0", "1.1"}, 20, 7 * 3600000});
        for (const std::string name : {"zeppelin_dock", "zeppelin_route", "zeppelin_fuel"})
            groups_.push_back({"scripts/world/" + name + ".lua", "LUA_ERROR", {"1.2"}, 2, 2 * kDayMs});
        groups_.push_back({"scripts/chat/emote.lua", "UI_ERROR", {"1.0"}, 1, 60000});  // the newest report
        for (size_t i = 0; groups_.size() < 1040; ++i) {
            GroupPlan g;
            g.file = "scripts/" + kAreas[i % kAreas.size()] + "/" + kNouns[(i / kAreas.size()) % kNouns.size()] + "_" +
                     std::string(1, static_cast<char>('a' + i / (kAreas.size() * kNouns.size()))) + ".lua";
            g.errorType = kErrorTypes[i % kErrorTypes.size()];
            g.versions = {kVersions[i % kVersions.size()], kVersions[(i / 3) % kVersions.size()]};
            g.count = 1 + static_cast<int>(i % 3);
            g.newestAgeMs = static_cast<int64_t>(i % 14) * kDayMs + 4 * 3600000 + static_cast<int64_t>(i % 50) * 60000;
            groups_.push_back(g);
        }
    }

    static std::string errorLine(const GroupPlan& g, size_t index, int report) {
        return g.file + ":" + std::to_string(10 + report) + ": " + kMessages[index % kMessages.size()] + " #" +
               std::to_string(report);
    }

    void fill() {
        plan();
        std::string error;
        auto store = wcrash::collector::Store::open(reportsDir().string(), false, "version", 0, error);
        ASSERT_TRUE(store) << error;
        const int64_t now = nowMs();
        for (size_t i = 0; i < groups_.size(); ++i) {
            const GroupPlan& g = groups_[i];
            for (int r = 0; r < g.count; ++r) {
                // The newest report last, the others the more often the nearer to now, over
                // half a day per report.
                const int64_t k = g.count - 1 - r, last = std::max(1, g.count - 1);
                const int64_t age = g.newestAgeMs + k * k * g.count * (kDayMs / 2) / (last * last);
                const std::string version = g.versions[static_cast<size_t>(r) % g.versions.size()];
                const std::string archive = scriptReport(root(), static_cast<int>(i % 10), errorLine(g, i, r) + "\n");
                ASSERT_EQ(storeDatedReport(*store, archive, "myscript" + std::to_string(i % 10) + ".zip",
                                           {{"error_type", g.errorType}, {"version", version}}, now - age),
                          "");
                ++reports_;
                if (age < kChartDays * kDayMs) ++reportsInChart_;
                versionsSeen_[version].insert(i);
            }
        }
    }

    // Row facts of the list as the page shows it.
    json rows() {
        return browser_->evaluate(
            "Array.from(document.querySelectorAll('#groups tbody tr')).map(r => ({"
            " id: +r.dataset.group, state: r.dataset.state, title: r.querySelector('td.title a').textContent,"
            " example: (r.querySelector('td.title .example') || {}).textContent || '',"
            " type: r.querySelector('td.title').nextElementSibling.textContent,"
            " versions: r.querySelector('td.versions .versions').dataset.versions,"
            " badge: r.querySelector('td.state').textContent }))");
    }
    // Sets a select box or input and tells the page, as a person choosing would.
    std::string choose(const std::string& selector, const std::string& value) {
        return browser_->act("const box = document.querySelector('" + selector + "'); box.value = " + json(value).dump() +
                             "; box.dispatchEvent(new Event('change'))");
    }
    size_t groupId(const std::string& file) {
        const json found = getJson("/api/groups?limit=1000&q=" + file);
        for (const auto& g : found["groups"])
            if (g["title"].get<std::string>().rfind(file, 0) == 0) return g["id"].get<size_t>();
        ADD_FAILURE() << "no group for " << file << ": " << found.dump();
        return 0;
    }

    std::vector<GroupPlan> groups_;
    size_t reports_ = 0;
    size_t reportsInChart_ = 0;
    std::map<std::string, std::set<size_t>> versionsSeen_;
};

TEST_F(TriageBrowserTest, PagesSearchesFiltersSortsAndTriagesOverAThousandGroups) {
    fill();
    startCollector();
    startBrowser();
    const size_t total = groups_.size();

    ASSERT_EQ(browser_->open(url("/")), "ready") << text("#view");
    EXPECT_EQ(text("#summary"), grouped(reports_) + " reports in " + grouped(total) + " groups");
    EXPECT_EQ(text("#page-info"), "1–50 of " + grouped(total));
    json list = rows();
    ASSERT_EQ(list.size(), 50u) << list;
    // By count: the three big groups first, each with its latest report's own line.
    EXPECT_EQ(list[0]["title"].get<std::string>().rfind("scripts/ui/inventory.lua:", 0), 0u) << list[0];
    EXPECT_EQ(list[0]["example"], errorLine(groups_[0], 0, 39)) << list[0];
    EXPECT_EQ(list[0]["versions"], "1.0 (6), 1.1 (12), 1.2 (6), 2.0 (16)");
    EXPECT_EQ(list[1]["title"].get<std::string>().rfind("scripts/net/login.lua:", 0), 0u) << list[1];
    EXPECT_EQ(list[2]["title"].get<std::string>().rfind("scripts/quest/journal.lua:", 0), 0u) << list[2];
    EXPECT_EQ(list[0]["badge"], "open");
    // One bar per day of the chart, the last one today, holding every report of those days.
    const json bars = browser_->evaluate(
        "Array.from(document.querySelectorAll('#chart-daily rect.bar')).map(b => [b.dataset.day, +b.dataset.count])");
    ASSERT_EQ(bars.size(), size_t(kChartDays)) << bars;
    const std::string lastDay = bars.back()[0].get<std::string>();
    EXPECT_TRUE(lastDay == utcDay(nowMs()) || lastDay == utcDay(nowMs() - 60000)) << lastDay << " is not today";
    size_t charted = 0;
    for (const auto& bar : bars) charted += bar[1].get<size_t>();
    EXPECT_EQ(charted, reportsInChart_);

    // Next until the link stops: every group once, the last page short.
    std::set<size_t> seen;
    std::string lastInfo;
    for (int page = 0; page < 100; ++page) {
        for (const auto& row : rows()) EXPECT_TRUE(seen.insert(row["id"].get<size_t>()).second) << row;
        lastInfo = text("#page-info");
        if (!browser_->evaluate("document.getElementById('next').hasAttribute('href')").get<bool>()) break;
        ASSERT_EQ(browser_->act("document.getElementById('next').click()"), "ready");
    }
    EXPECT_EQ(seen.size(), total);
    EXPECT_EQ(lastInfo, "1,001–" + grouped(total) + " of " + grouped(total));
    EXPECT_EQ(text(".pager .muted"), "page 21 of 21");
    // The list's place is in the address: back and reload land on it again.
    ASSERT_EQ(browser_->act("history.back()"), "ready");
    EXPECT_EQ(text("#page-info"), "951–1,000 of " + grouped(total));
    ASSERT_EQ(browser_->act("location.reload()"), "ready");
    EXPECT_EQ(text("#page-info"), "951–1,000 of " + grouped(total));

    // The search narrows the list to the groups that name it.
    ASSERT_EQ(browser_->open(url("/#/")), "ready");
    ASSERT_EQ(browser_->act("document.getElementById('search').value = 'zeppelin';"
                            " document.getElementById('filters').requestSubmit()"),
              "ready");
    EXPECT_EQ(text("#page-info"), "1–3 of 3");
    for (const auto& row : rows()) EXPECT_NE(row["title"].get<std::string>().find("zeppelin"), std::string::npos) << row;
    EXPECT_NE(browser_->evaluate("location.hash").get<std::string>().find("q=zeppelin"), std::string::npos);

    // Filters: a version, an error type.
    ASSERT_EQ(browser_->open(url("/#/")), "ready");
    ASSERT_EQ(choose("#filter-version", "2.0"), "ready");
    EXPECT_EQ(text("#page-info"), "1–50 of " + grouped(versionsSeen_["2.0"].size()));
    list = rows();
    EXPECT_EQ(list[0]["title"].get<std::string>().rfind("scripts/ui/inventory.lua:", 0), 0u) << list[0];
    EXPECT_EQ(list[1]["title"].get<std::string>().find("login"), std::string::npos) << "login has no 2.0 report";
    for (const auto& row : list) EXPECT_NE(row["versions"].get<std::string>().find("2.0 ("), std::string::npos) << row;
    ASSERT_EQ(choose("#filter-version", ""), "ready");
    ASSERT_EQ(choose("#filter-error-type", "LUA_ERROR"), "ready");
    list = rows();
    EXPECT_EQ(list[0]["title"].get<std::string>().rfind("scripts/quest/journal.lua:", 0), 0u) << list[0];
    for (const auto& row : list) EXPECT_EQ(row["type"], "LUA_ERROR") << row;
    size_t lua = 0;
    for (const GroupPlan& g : groups_) lua += g.errorType == "LUA_ERROR" ? 1 : 0;
    EXPECT_EQ(text("#page-info"), "1–50 of " + grouped(lua));
    ASSERT_EQ(choose("#filter-error-type", ""), "ready");
    // Sorted by last seen, the group of the newest report leads.
    ASSERT_EQ(choose("#sort", "last_seen"), "ready");
    EXPECT_EQ(rows()[0]["title"].get<std::string>().rfind("scripts/chat/emote.lua:", 0), 0u) << rows()[0];
    EXPECT_EQ(browser_->evaluate("location.hash").get<std::string>(), "#/?sort=last_seen");

    // A group's page: its chart by day and by version, and its state.
    const size_t journal = groupId("scripts/quest/journal.lua");
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(journal))), "ready") << text("#view");
    const json groupBars = browser_->evaluate(
        "Array.from(document.querySelectorAll('#chart-daily rect.bar')).map(b => +b.dataset.count)");
    ASSERT_EQ(groupBars.size(), size_t(kChartDays));
    size_t groupCharted = 0;
    for (const auto& bar : groupBars) groupCharted += bar.get<size_t>();
    EXPECT_EQ(groupCharted, 20u);
    EXPECT_EQ(browser_->evaluate("Array.from(document.querySelectorAll('#chart-versions rect.bar'))"
                                 ".map(b => b.dataset.version + '=' + b.dataset.count).join(' ')"),
              "1.1=10 1.0=10");
    // The version to resolve in starts as the newest one known; the fix came in 1.1.
    EXPECT_EQ(browser_->evaluate("document.getElementById('resolve-version').value"), "2.0");
    ASSERT_EQ(browser_->act("document.getElementById('resolve-version').value = '1.1';"
                            " document.getElementById('state-resolved').click()"),
              "ready")
        << text("#state-message");
    EXPECT_EQ(text("#state-form .badge"), "resolved in 1.1") << text("#state-message");
    EXPECT_EQ(getJson("/api/groups/" + std::to_string(journal))["group"]["state"], "resolved");
    ASSERT_EQ(browser_->open(url("/#/?state=resolved")), "ready");
    list = rows();
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["id"], journal);
    EXPECT_EQ(list[0]["badge"], "resolved in 1.1");
    ASSERT_EQ(browser_->open(url("/#/")), "ready");
    EXPECT_EQ(text("#page-info"), "1–50 of " + grouped(total - 1)) << "a resolved group leaves the open list";

    // A report of a newer version than the fix reopens it as a regression.
    const HttpAnswer again = upload({{"error_type", "LUA_ERROR"}, {"version", "1.2"}}, "myscript2.zip",
                                    scriptReport(root(), 2, errorLine(groups_[2], 2, 99) + "\n"));
    ASSERT_EQ(again.status, 200) << again.body;
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(journal))), "ready");
    EXPECT_EQ(text("#state-form .badge"), "regression after 1.1");
    EXPECT_EQ(browser_->evaluate("document.querySelector('#state-form .badge').className"), "badge state-regression");
    ASSERT_EQ(browser_->open(url("/#/?state=regression")), "ready");
    list = rows();
    ASSERT_EQ(list.size(), 1u) << list;
    EXPECT_EQ(list[0]["state"], "regression");
    ASSERT_EQ(browser_->open(url("/#/")), "ready");
    EXPECT_EQ(text("#page-info"), "1–50 of " + grouped(total)) << "a regression is open again";
    list = rows();
    EXPECT_EQ(list[2]["id"], journal);
    EXPECT_EQ(list[2]["state"], "regression");
    EXPECT_EQ(list[2]["badge"], "regression after 1.1");
    screenshot("collector-groups.png");

    // Ignored, then open again.
    const size_t login = groupId("scripts/net/login.lua");
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(login))), "ready");
    ASSERT_EQ(browser_->act("document.getElementById('state-ignored').click()"), "ready");
    EXPECT_EQ(text("#state-form .badge"), "ignored");
    ASSERT_EQ(browser_->act("document.getElementById('state-open').click()"), "ready");
    EXPECT_EQ(text("#state-form .badge"), "open");

    // The picture of a group: the biggest one, over four versions.
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(groupId("scripts/ui/inventory.lua")))), "ready");
    screenshot("collector-group.png");
    // Its reports come a page at a time, newest first, down to the first one.
    const std::string reportRows = "document.querySelectorAll('#reports tbody tr').length";
    EXPECT_EQ(browser_->evaluate(reportRows), 25);
    ASSERT_EQ(browser_->act("document.getElementById('older-reports').click()"), "ready");
    EXPECT_EQ(browser_->evaluate(reportRows), 40);
    EXPECT_EQ(text("#reports tbody tr:last-child td:first-child"), "#1");
    EXPECT_EQ(browser_->evaluate("document.getElementById('older-reports') === null"), true);
}

// Behind a view token the page asks for it once and sends it with its reads and its state
// changes alike.
TEST_F(TriageBrowserTest, SendsTheViewTokenWithAStateChange) {
    auto settings = testSettings();
    settings.viewToken = "view-secret";
    startCollector(settings);
    const HttpAnswer stored = upload({{"error_type", "LUA_ERROR"}, {"version", "1.0"}}, "myscript0.zip",
                                     scriptReport(root(), 0, "scripts/ui/map.lua:3: attempt to call a nil value\n"));
    ASSERT_EQ(stored.status, 200) << stored.body;
    startBrowser();
    ASSERT_EQ(browser_->open(url("/#/groups/1")), "token");
    ASSERT_EQ(browser_->act("document.getElementById('token-input').value = 'view-secret';"
                            " document.getElementById('token-form').requestSubmit()"),
              "ready")
        << text("#view");
    EXPECT_EQ(text("#state-form .badge"), "open");
    ASSERT_EQ(browser_->act("document.getElementById('state-ignored').click()"), "ready") << text("#state-message");
    EXPECT_EQ(text("#state-form .badge"), "ignored");
    EXPECT_EQ(getJson("/api/groups/1", {"Authorization: Bearer view-secret"})["group"]["state"], "ignored");
}

// A null write in a second thread of the crash guard's test host under Wine (see
// data/README.md), with the host's debug file uploaded: the report page shows the exception,
// the crashed thread's resolved stack, the other thread and the modules.
TEST_F(TriageBrowserTest, ShowsACrashOfTheGuardUnderWineWithItsStacks) {
    startCollector();
    const fs::path data = WCRASH_TEST_DATA_DIR;
    const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}, {"version", "1.2"}}, "mymaindump1.zip",
                                     readBytes(data / "guard-wine-second-thread.zip"));
    ASSERT_EQ(stored.status, 200) << stored.body;
    const std::string host = gunzip(data / "guard-wine-crash-host.exe.gz");
    ASSERT_GT(host.size(), 100000u);
    const HttpAnswer symbols = postLikeLibrary(url("/api/symbols"), {}, "wcrash_crash_host.exe", host);
    ASSERT_EQ(symbols.status, 200) << symbols.body;
    ASSERT_TRUE(analysisDone());

    startBrowser();
    ASSERT_EQ(browser_->open(url("/#/reports/1")), "ready") << text("#view");
    EXPECT_EQ(text("#view h2:nth-of-type(2)"), "Native crash");
    const std::string exception = text("#exception");
    EXPECT_NE(exception.find("EXCEPTION_ACCESS_VIOLATION (C0000005)"), std::string::npos) << exception;
    EXPECT_NE(exception.find("resolved"), std::string::npos) << exception;
    // Crashed thread: module, function, file:line and how each frame was found.
    const json stack = browser_->evaluate(
        "Array.from(document.querySelectorAll('#crash-stack tbody tr')).map(r =>"
        " Array.from(r.cells).map(c => c.textContent))");
    ASSERT_GE(stack.size(), 3u) << stack;
    EXPECT_EQ(stack[0][1], "wcrash_crash_host.exe");
    EXPECT_NE(stack[0][2].get<std::string>().find("nullWrite"), std::string::npos) << stack[0];
    EXPECT_NE(stack[0][3].get<std::string>().find("crash_host.cpp:"), std::string::npos) << stack[0];
    EXPECT_EQ(stack[0][5], "context");
    std::set<std::string> foundBy;
    for (const auto& frame : stack) foundBy.insert(frame[5].get<std::string>());
    EXPECT_TRUE(foundBy.count("call frame info")) << stack;
    // The main thread, spinning while the other crashed, and the modules.
    const json others = browser_->evaluate(
        "Array.from(document.querySelectorAll('#other-threads table tbody tr td:nth-child(3)')).map(c => c.textContent)");
    EXPECT_NE(others.dump().find("main"), std::string::npos) << others;
    const std::string modules = text("#modules");
    for (const std::string module : {"wcrash_crash_host.exe", "WCrashHandler.dll", "ntdll.dll", "kernel32.dll"})
        EXPECT_NE(modules.find(module), std::string::npos) << module;
    // The host's code id (time stamp and image size) as its debug file gives it.
    const std::string codeId = json::parse(symbols.body)["stored"][0]["code_id"].get<std::string>();
    ASSERT_FALSE(codeId.empty());
    EXPECT_NE(modules.find(codeId), std::string::npos) << codeId << " in " << modules;
    // The picture starts at the crash, the other threads open.
    browser_->evaluate("document.getElementById('other-threads').open = true;"
                       " document.querySelector('#view h2:nth-of-type(2)').scrollIntoView(); true");
    screenshot("collector-crash.png");
}

// The same crash before its program is uploaded: the program is owed, in the API, on the
// page and in `wcrash symbols missing`; system modules never are. Once uploaded, nothing is.
TEST_F(TriageBrowserTest, ListsTheSymbolsStillOwedUntilTheyAreUploaded) {
    startCollector();
    const fs::path data = WCRASH_TEST_DATA_DIR;
    ASSERT_EQ(upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip", readBytes(data / "guard-wine-second-thread.zip"))
                  .status,
              200);
    ASSERT_TRUE(analysisDone());
    const int64_t owedGroup = getJson("/api/groups")["groups"][0]["id"].get<int64_t>();
    const json missing = getJson("/api/symbols/missing");
    ASSERT_TRUE(missing["modules"].is_array() && !missing["modules"].empty()) << missing;
    const json& first = missing["modules"][0];
    EXPECT_EQ(first["name"], "wcrash_crash_host.exe") << missing;
    EXPECT_EQ(first["crashes"], 1);
    EXPECT_EQ(first["groups"], 1);
    EXPECT_FALSE(first["code_id"].get<std::string>().empty()) << "Wine's dumps give the time stamp and size";
    for (const json& module : missing["modules"])
        for (const char* system : {"ntdll.dll", "kernel32.dll", "kernelbase.dll"})
            EXPECT_NE(module["name"], system) << "a system module is never owed";

    const wcrash_test::ProgramRun listed = runProgram(WCRASH_TEST_TOOL, {"symbols", "missing", "--url", url("/upload")});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    const std::string line = "wcrash_crash_host.exe\t" + (first["debug_id"].get<std::string>().empty() ? "-" : first["debug_id"].get<std::string>()) +
                             "\t" + first["code_id"].get<std::string>() + "\t";
    EXPECT_EQ(listed.out.rfind(line, 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find("\t1\t1\n"), std::string::npos) << listed.out;

    startBrowser();
    ASSERT_EQ(browser_->open(url("/#/symbols")), "ready") << text("#view");
    EXPECT_NE(text("#missing-symbols").find("wcrash_crash_host.exe"), std::string::npos) << text("#view");

    const HttpAnswer symbols = postLikeLibrary(url("/api/symbols"), {}, "wcrash_crash_host.exe",
                                               gunzip(data / "guard-wine-crash-host.exe.gz"));
    ASSERT_EQ(symbols.status, 200) << symbols.body;
    ASSERT_TRUE(analysisDone());
    const json owed = getJson("/api/symbols/missing");
    for (const json& module : owed["modules"])
        EXPECT_NE(module["name"], "wcrash_crash_host.exe") << "its debug file is there now";
    // The crash moved to its function's group; the page of the old group follows it there.
    const json merged = getJson("/api/groups/" + std::to_string(owedGroup));
    ASSERT_TRUE(merged.contains("merged_into")) << merged;
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(owedGroup))), "ready") << text("#view");
    EXPECT_EQ(browser_->evaluate("location.hash"), "#/groups/" + std::to_string(merged["merged_into"].get<int64_t>()));
    EXPECT_NE(text("#view h2").find("nullWrite"), std::string::npos) << text("#view");
    const wcrash_test::ProgramRun after = runProgram(WCRASH_TEST_TOOL, {"symbols", "missing", "--url", url("/")});
    EXPECT_EQ(after.exitCode, 0) << after.err;
    EXPECT_EQ(after.out.find("wcrash_crash_host.exe"), std::string::npos) << after.out;
    const wcrash_test::ProgramRun refused = runProgram(WCRASH_TEST_TOOL, {"symbols", "missing", "--url", "http://127.0.0.1:1/"});
    EXPECT_NE(refused.exitCode, 0) << "no collector there";
}

}  // namespace
}  // namespace wcrash_test
