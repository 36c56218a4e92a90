// Release day in the web view, in headless Chromium driven through its DevTools pipe: a
// collector whose newest version came out two days ago opens on what is new in it; the
// search language with every kind of term; a group's machines as bars, its notes, owner and
// tracker link; the dark theme; the keys; a read limited by the collector and asked again.
// The pictures of docs/triage.md stay in the build tree (scripts/update-screenshots.sh copies
// them to docs/images/).
#include "web/browser_page_test.h"

#include <algorithm>
#include <set>

namespace wcrash_test {
namespace {


constexpr int64_t kHourMs = 3600000;
constexpr int64_t kDayMs = 24 * kHourMs;
const std::string kNewest = "1.3.0";

// Each piece would leave a mark if the page ran it as markup.
const std::string kHostile = "<img src=x onerror=\"document.body.setAttribute('data-pwned','img')\">";
const std::string kHostileGpu = "<b>GPU</b><script>document.body.setAttribute('data-pwned','gpu')</script>";

// One batch of a group's reports: of one version, `ageHours` before now (an hour apart),
// from `users` machines, the first `gpuSplit` on the first GPU and OS, the rest on the second.
struct Batch {
    std::string version;
    int count;
    int64_t ageHours;
    int users;
    int gpuSplit;
    std::string gpu = "Intel UHD 620";
    std::string otherGpu = "Intel UHD 620";
    std::string os = "WV_WIN10";
    std::string otherOs = "WV_WIN10";
};

struct GroupPlan {
    std::string file;  // the title starts with it
    std::string errorType;
    std::string line;  // the error line after "file:N: "
    std::vector<Batch> batches;
    std::string userPrefix;

    bool newInNewest() const { return batches.front().version == kNewest; }
    int countIn(const std::string& version) const {
        int n = 0;
        for (const Batch& b : batches) n += b.version == version ? b.count : 0;
        return n;
    }
};

class ReleaseDayBrowserTest : public BrowserPageTest {
protected:
    // The groups the cases look for, then filler that none of the searches names (no
    // "attempt", no 1.1, no LUA_ERROR), old and new, so that the pages look like a real day.
    void plan() {
        groups_.push_back({"scripts/ui/inventory.lua", "SCRIPT_ERROR", "attempt to index a nil value (field 'frame')",
                           {{"1.0", 10, 35 * 24, 5, 10}, {"1.1", 8, 25 * 24, 4, 8}, {"1.2", 7, 10 * 24, 3, 7},
                            {kNewest, 5, 20, 2, 5}},
                           "inv"});
        groups_.push_back({"scripts/quest/journal.lua", "LUA_ERROR", "attempt to call a nil value (method 'Show')",
                           {{"1.1", 6, 24 * 24, 3, 6}, {"1.2", 4, 9 * 24, 2, 4}},
                           "jou"});
        groups_.push_back({"scripts/net/lobby.lua", "SCRIPT_ERROR", "bad argument #1 to 'insert' (table expected, got nil)",
                           {{kNewest, 20, 40, 2, 20, "Radeon RX 580"}},
                           "lob"});
        groups_.push_back({"scripts/world/zeppelin.lua", "LUA_ERROR", "attempt to compare number with nil",
                           {{kNewest, 12, 30, 4, 8, "GeForce GTX 1060", "Radeon RX 580", "WV_WIN10", "WV_WIN7"}},
                           "zep"});
        groups_.push_back({"scripts/chat/emote.lua", "UI_ERROR", kHostile + " bad emote",
                           {{kNewest, 3, 5, 1, 3, kHostileGpu}},
                           "emo"});
        // Eighteen versions in one group: its row must stay as high as the others.
        GroupPlan atlas{"scripts/map/atlas.lua", "UI_ERROR", "table index is NaN", {}, "atl"};
        for (int v = 1; v <= 18; ++v) atlas.batches.push_back({"0." + std::to_string(v), 1, (80 - v) * 24, 1, 1});
        groups_.push_back(atlas);
        const std::vector<std::string> areas = {"audio", "shop", "combat", "map", "guild", "mail"};
        const std::vector<std::string> lines = {"table index is NaN", "stack overflow", "invalid key to 'next'",
                                                "string length overflow"};
        for (int i = 0; i < 48; ++i) {
            GroupPlan g{"scripts/" + areas[size_t(i) % areas.size()] + "/part" + std::to_string(i) + ".lua",
                        i % 2 ? "UI_ERROR" : "SCRIPT_ERROR", lines[size_t(i) % lines.size()], {}, "f" + std::to_string(i)};
            if (i < 9) {
                g.batches.push_back({kNewest, 1 + i % 8, 2 + i, 1 + i % 3, 1 + i % 8});
            } else {
                g.batches.push_back({"1.0", 1 + i % 6, (38 - i % 5) * 24, 2, 1});
                if (i % 3) g.batches.push_back({"1.2", 1 + i % 9, (11 - i % 4) * 24 + i, 2, 1});
            }
            groups_.push_back(g);
        }
    }

    // Stored through the store before the collector starts: uploads could not date reports back.
    void fill() {
        plan();
        std::string error;
        auto store = wcrash::collector::Store::open(reportsDir().string(), false, "version", 0, error);
        ASSERT_TRUE(store) << error;
        const int64_t now = nowMs();
        for (const GroupPlan& g : groups_) {
            int serial = 0;
            for (const Batch& b : g.batches) {
                for (int r = 0; r < b.count; ++r, ++serial) {
                    const bool first = r < b.gpuSplit;
                    const std::string device = "cpu_model=Test CPU\ngpu_model=" + (first ? b.gpu : b.otherGpu) +
                                               "\nos_version=" + (first ? b.os : b.otherOs) + "\ntotal_mem=16384MB\n";
                    const std::string script = g.file + ":" + std::to_string(10 + serial) + ": " + g.line + "\n";
                    const std::string archive = makeZip(root(), {{"myscript0.di", device}, {"myscript0.script", script}});
                    ASSERT_EQ(storeDatedReport(*store, archive, "myscript0.zip",
                                               {{"error_type", g.errorType}, {"version", b.version},
                                                {"guid", g.userPrefix + std::to_string(r % b.users)}},
                                               now - (b.ageHours + b.count - r) * kHourMs),
                              "");
                }
            }
        }
    }

    HttpAnswer postJson(const std::string& path, const json& body) {
        const std::string text = body.dump();
        return request(url(path), &text, {"Content-Type: application/json"});
    }

    const GroupPlan& planned(const std::string& file) const {
        for (const GroupPlan& g : groups_)
            if (g.file == file) return g;
        throw std::logic_error("no plan for " + file);
    }

    // The file a row's title starts with.
    std::string fileOf(const std::string& title) const { return title.substr(0, title.find(':')); }

    size_t groupId(const std::string& file) {
        const json all = getJson("/api/groups?limit=1000");  // open ones: asked before any state changes
        for (const auto& g : all["groups"])
            if (fileOf(g["title"].get<std::string>()) == file) return g["id"].get<size_t>();
        ADD_FAILURE() << "no group for " << file << ": " << all.dump();
        return 0;
    }

    // The list's rows: the file, the numbers of the cells named by their column heads.
    json rows() {
        return browser_->evaluate(
            "(() => { const heads = Array.from(document.querySelectorAll('#groups thead th')).map(h => h.textContent);"
            " return Array.from(document.querySelectorAll('#groups tbody tr')).map(r => { const row = {"
            "  id: +r.dataset.group, title: r.querySelector('td.title a').textContent,"
            "  selected: r.classList.contains('selected') };"
            "  heads.forEach((h, i) => { row[h] = r.cells[i].textContent; }); return row; }); })()");
    }
    std::vector<std::string> rowFiles() {
        std::vector<std::string> files;
        const json list = rows();
        if (!list.is_array()) return files;
        for (const auto& row : list) files.push_back(fileOf(row["title"].get<std::string>()));
        return files;
    }
    std::string hash() { return browser_->evaluate("location.hash").get<std::string>(); }

    // A key as a person presses it (the browser's own key events, not a script's).
    void press(const std::string& key) {
        static const std::map<std::string, std::tuple<std::string, int, std::string, int>> keys = {
            {"j", {"KeyJ", 74, "j", 0}}, {"k", {"KeyK", 75, "k", 0}}, {"/", {"Slash", 191, "/", 0}},
            {"?", {"Slash", 191, "?", 8}}, {"Enter", {"Enter", 13, "\r", 0}}, {"Escape", {"Escape", 27, "", 0}}};
        const auto& [code, virtualKey, typed, modifiers] = keys.at(key);
        json down = {{"type", typed.empty() ? "rawKeyDown" : "keyDown"}, {"key", key}, {"code", code},
                     {"windowsVirtualKeyCode", virtualKey}, {"modifiers", modifiers}};
        if (!typed.empty()) down["text"] = typed;
        EXPECT_FALSE(browser_->call("Input.dispatchKeyEvent", down).is_null()) << browser_->error();
        json up = {{"type", "keyUp"}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", virtualKey}, {"modifiers", modifiers}};
        EXPECT_FALSE(browser_->call("Input.dispatchKeyEvent", up).is_null()) << browser_->error();
    }
    // A key that opens another page, waited for.
    std::string pressAndSettle(const std::string& key) {
        browser_->evaluate("document.body.dataset.state = 'stale'");
        press(key);
        return browser_->settle();
    }

    // Types `query` into the search box and sends it.
    std::string search(const std::string& query) {
        return browser_->act("document.getElementById('search').value = " + json(query).dump() +
                             "; document.getElementById('filters').requestSubmit()");
    }

    std::string colorScheme(const std::string& scheme) {
        const json done = browser_->call("Emulation.setEmulatedMedia",
                                         {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}});
        return done.is_null() ? browser_->error() : "";
    }
    std::string computed(const std::string& selector, const std::string& property) {
        const json value = browser_->evaluate("getComputedStyle(document.querySelector(" + json(selector).dump() + "))." + property);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    void expectNothingRan() {
        EXPECT_EQ(browser_->evaluate("document.body.hasAttribute('data-pwned')"), false);
        EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#view img, #view script, #view b').length"), 0);
    }

    std::vector<GroupPlan> groups_;
};

TEST_F(ReleaseDayBrowserTest, OpensOnWhatIsNewInTheNewestVersion) {
    fill();
    startCollector();
    startBrowser();

    ASSERT_EQ(browser_->open(url("/")), "ready") << text("#view");
    EXPECT_EQ(hash(), "#/?new_in=" + kNewest) << "the address names the view, for reload and back";
    EXPECT_EQ(text("#new-in h2"), "New in " + kNewest);
    std::set<std::string> expected;
    for (const GroupPlan& g : groups_)
        if (g.newInNewest()) expected.insert(g.file);
    EXPECT_NE(text("#new-in p").find(std::to_string(expected.size()) + " new groups"), std::string::npos) << text("#new-in");
    // Most reports in the version first; no group seen before it.
    const json list = rows();
    ASSERT_EQ(list.size(), expected.size()) << list;
    EXPECT_EQ(fileOf(list[0]["title"]), "scripts/net/lobby.lua") << list;
    EXPECT_EQ(fileOf(list[1]["title"]), "scripts/world/zeppelin.lua") << list;
    std::set<std::string> shown;
    for (const auto& row : list) {
        const std::string file = fileOf(row["title"]);
        shown.insert(file);
        EXPECT_EQ(row["In " + kNewest], std::to_string(planned(file).countIn(kNewest))) << row;
        // "2027-01-01 13:05" and under it the version.
        EXPECT_EQ(row["First seen"].get<std::string>().find("in " + kNewest), 16u) << row;
    }
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(list[0]["Users in " + kNewest], "2");
    EXPECT_EQ(list[1]["Users in " + kNewest], "4");
    // The versions cell stays one line: a bar and the newest versions named.
    EXPECT_EQ(list[0]["Versions"], kNewest + " (20)");
    expectNothingRan();
    screenshot("triage-new-in.png");

    // The chart counts the view's groups only.
    const json bars = browser_->evaluate("Array.from(document.querySelectorAll('#chart-daily rect.bar')).reduce((s, b) => s + +b.dataset.count, 0)");
    int inView = 0;
    for (const GroupPlan& g : groups_)
        if (g.newInNewest()) inView += g.countIn(kNewest);
    EXPECT_EQ(bars, inView);

    // The way to the full list; its rows carry every version in one line.
    ASSERT_EQ(browser_->act("document.getElementById('all-groups').click()"), "ready");
    EXPECT_EQ(hash(), "#/?all");
    EXPECT_EQ(text("#page-info"), "1–50 of " + std::to_string(groups_.size()));
    EXPECT_EQ(text("#new-in"), "");
    const json full = rows();
    ASSERT_FALSE(full.empty());
    EXPECT_EQ(fileOf(full[0]["title"]), "scripts/ui/inventory.lua") << full;
    EXPECT_EQ(full[0]["Versions"], kNewest + " (5), 1.2 (7), 1.1 (8) +1");
    EXPECT_EQ(browser_->evaluate("document.querySelector('#groups tbody tr div.versions').title"),
              "1.3.0 (5), 1.2 (7), 1.1 (8), 1.0 (10)");
    EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#groups tbody tr:first-child .version-bar .part').length"), 4);
    const auto atlas = std::find_if(full.begin(), full.end(), [this](const json& row) { return fileOf(row["title"]) == "scripts/map/atlas.lua"; });
    ASSERT_NE(atlas, full.end()) << full;
    EXPECT_EQ((*atlas)["Versions"], "0.18 (1), 0.17 (1), 0.16 (1) +15");
    // The versions never grow a row: one bar and one line whether a group has one version or eighteen.
    const json heights = browser_->evaluate(
        "Array.from(document.querySelectorAll('#groups tbody tr div.versions')).map(v => Math.round(v.getBoundingClientRect().height))");
    std::set<int> distinct;
    for (const auto& h : heights) distinct.insert(h.get<int>());
    EXPECT_EQ(distinct.size(), 1u) << heights;
    // Sorted by first seen: the newest groups lead.
    ASSERT_EQ(browser_->act("const box = document.getElementById('sort'); box.value = 'first_seen';"
                            " box.dispatchEvent(new Event('change'))"),
              "ready");
    EXPECT_EQ(hash(), "#/?sort=first_seen");
    EXPECT_EQ(fileOf(rows()[0]["title"]), "scripts/audio/part0.lua") << rows();
    // A version chosen: its own counts lead the row; the chart follows.
    ASSERT_EQ(browser_->open(url("/#/?version=1.1")), "ready");
    EXPECT_EQ(rowFiles(), (std::vector<std::string>{"scripts/ui/inventory.lua", "scripts/quest/journal.lua"}));
    EXPECT_EQ(rows()[0]["In 1.1"], "8");
    // The chart: every report of the last 30 days of those two groups (inventory's 1.0 ones are older).
    EXPECT_EQ(browser_->evaluate("Array.from(document.querySelectorAll('#chart-daily rect.bar')).reduce((s, b) => s + +b.dataset.count, 0)"),
              30);
}

TEST_F(ReleaseDayBrowserTest, SearchesWithEveryKindOfTerm) {
    fill();
    startCollector();
    startBrowser();
    const std::string zeppelin = std::to_string(groupId("scripts/world/zeppelin.lua"));
    const std::string journal = std::to_string(groupId("scripts/quest/journal.lua"));
    const std::string emote = std::to_string(groupId("scripts/chat/emote.lua"));
    // The team's facts the searches look for, and states besides open.
    for (const auto& [path, body] : std::vector<std::pair<std::string, json>>{
             {"/api/groups/" + zeppelin + "/owner", {{"owner", "ann"}}},
             {"/api/groups/" + zeppelin + "/link", {{"link", "https://tracker.example/issues/7"}}},
             {"/api/groups/" + journal + "/state", {{"state", "resolved"}, {"version", "1.2"}}},
             {"/api/groups/" + emote + "/state", {{"state", "ignored"}}}}) {
        const HttpAnswer answer = postJson(path, body);
        ASSERT_EQ(answer.status, 200) << path << ": " << answer.body;
    }
    std::vector<std::string> newGroups;
    for (const GroupPlan& g : groups_)
        if (g.newInNewest() && g.file != "scripts/chat/emote.lua") newGroups.push_back(g.file);
    std::sort(newGroups.begin(), newGroups.end());

    struct Case {
        std::string query;
        std::vector<std::string> files;  // sorted
    };
    const std::vector<Case> cases = {
        {"zeppelin", {"scripts/world/zeppelin.lua"}},
        {"attempt nil", {"scripts/quest/journal.lua", "scripts/ui/inventory.lua", "scripts/world/zeppelin.lua"}},
        {"\"attempt to call\"", {"scripts/quest/journal.lua"}},
        {"attempt -inventory", {"scripts/quest/journal.lua", "scripts/world/zeppelin.lua"}},
        {"version:1.1", {"scripts/quest/journal.lua", "scripts/ui/inventory.lua"}},
        {"type:LUA_ERROR", {"scripts/quest/journal.lua", "scripts/world/zeppelin.lua"}},
        {"os_version:WV_WIN7", {"scripts/world/zeppelin.lua"}},
        {"is:new is:open", newGroups},
        {"is:resolved", {"scripts/quest/journal.lua"}},
        {"is:ignored", {"scripts/chat/emote.lua"}},
        {"owner:ann", {"scripts/world/zeppelin.lua"}},
        {"has:link", {"scripts/world/zeppelin.lua"}},
        {"nil version:1.3.0 -inventory type:LUA_ERROR", {"scripts/world/zeppelin.lua"}},
    };
    ASSERT_EQ(browser_->open(url("/#/?state=all")), "ready") << text("#view");
    for (const Case& c : cases) {
        ASSERT_EQ(search(c.query), "ready") << c.query << ": " << text("#view");
        std::vector<std::string> files = rowFiles();
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files) << c.query << ": " << text("#search-error");
        EXPECT_EQ(browser_->evaluate("document.getElementById('search').value"), c.query);
        EXPECT_EQ(browser_->evaluate("new URLSearchParams(location.hash.slice(3)).get('q')"), c.query);
    }
    // A term the collector cannot read: its words stay in the box, its text under it.
    for (const std::string bad : {"is:bogus", "zeppelin \"unclosed"}) {
        ASSERT_EQ(search(bad), "ready") << bad;
        const std::string why = text("#search-error");
        EXPECT_FALSE(why.empty()) << bad << ": " << text("#view");
        EXPECT_EQ(browser_->evaluate("document.getElementById('search').value"), bad);
        EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#groups').length"), 0);
        if (bad == "is:bogus") {
            EXPECT_NE(why.find("bogus"), std::string::npos) << why;
        }
    }
    // The export follows the filter.
    ASSERT_EQ(search("type:LUA_ERROR"), "ready");
    const std::string csvUrl = browser_->evaluate("document.getElementById('export-groups').getAttribute('href')").get<std::string>();
    EXPECT_NE(csvUrl.find("/api/groups.csv?"), std::string::npos) << csvUrl;
    const HttpAnswer csv = get(url(csvUrl));
    EXPECT_EQ(csv.status, 200) << csvUrl << ": " << csv.body;
    EXPECT_NE(csv.body.find("zeppelin"), std::string::npos) << csv.body;
    EXPECT_EQ(csv.body.find("lobby"), std::string::npos) << csv.body;
}

TEST_F(ReleaseDayBrowserTest, ShowsAGroupsMachinesNotesOwnerAndLink) {
    fill();
    startCollector();
    startBrowser();
    const std::string zeppelin = std::to_string(groupId("scripts/world/zeppelin.lua"));
    ASSERT_EQ(browser_->open(url("/#/groups/" + zeppelin)), "ready") << text("#view");
    // A note, as hostile as a report, stays text; the author and time come with it.
    const std::string note = "seen on <b>1060</b> only " + kHostile;
    ASSERT_EQ(browser_->act("document.getElementById('note-text').value = " + json(note).dump() +
                            "; document.getElementById('note-form').requestSubmit()"),
              "ready")
        << text("#note-message");
    EXPECT_EQ(text("#notes h2"), "Notes (1)") << text("#note-message");
    EXPECT_EQ(text("#notes .note-text"), note);
    EXPECT_EQ(text("#notes .note-author"), "anonymous") << "no token asked for, none named";
    expectNothingRan();
    // Owner and link: a web address is an anchor that gives the tracker no hold on the page.
    ASSERT_EQ(browser_->act("document.getElementById('owner-form-input').value = 'ann';"
                            " document.getElementById('owner-form').requestSubmit()"),
              "ready")
        << text("#owner-form-message");
    EXPECT_EQ(text("#owner"), "ann");
    const std::string tracker = "https://tracker.example/issues/7?from=<wcrash>";
    ASSERT_EQ(browser_->act("document.getElementById('link-form-input').value = " + json(tracker).dump() +
                            "; document.getElementById('link-form').requestSubmit()"),
              "ready")
        << text("#link-form-message");
    EXPECT_EQ(browser_->evaluate("document.getElementById('issue-link').tagName"), "A");
    EXPECT_EQ(browser_->evaluate("document.getElementById('issue-link').rel"), "noopener noreferrer");
    EXPECT_EQ(text("#issue-link"), tracker);
    // The collector keeps web addresses only; what it refuses is said beside the form.
    ASSERT_EQ(browser_->act("document.getElementById('link-form-input').value = 'JIRA-42';"
                            " document.getElementById('link-form').requestSubmit()"),
              "ready");
    EXPECT_NE(text("#link-form-message").find("http"), std::string::npos) << text("#link-form-message");
    EXPECT_EQ(browser_->evaluate("document.getElementById('link-form-message').className"), "error");
    EXPECT_EQ(getJson("/api/groups/" + zeppelin)["group"]["issue_link"], tracker);
    EXPECT_EQ(getJson("/api/groups/" + zeppelin)["group"]["owner"], "ann");
    // And the page makes an anchor of a web address only, whatever a store holds.
    for (const auto& [stored, tag] : std::vector<std::pair<std::string, std::string>>{
             {"javascript:document.body.setAttribute('data-pwned','link')", "SPAN"},
             {"data:text/html,<script>alert(1)</script>", "SPAN"},
             {"JIRA-42", "SPAN"},
             {"//tracker.example/7", "SPAN"},
             {"HTTPS://tracker.example/7", "A"},
             {"http://tracker.example/7", "A"}}) {
        EXPECT_EQ(browser_->evaluate("issueLinkNode(" + json(stored).dump() + ").tagName"), tag) << stored;
        EXPECT_EQ(browser_->evaluate("issueLinkNode(" + json(stored).dump() + ").textContent"), stored);
    }

    // The GPUs as bars, most first, each bar as long as its share of the largest.
    const std::string gpus = "#breakdowns .breakdown[data-key=gpu_model] li";
    const json values = browser_->evaluate(
        "Array.from(document.querySelectorAll('" + gpus + "')).map(li => [li.dataset.value, +li.dataset.count,"
        " li.querySelector('.breakdown-fill').getBoundingClientRect().width /"
        " li.querySelector('.breakdown-track').getBoundingClientRect().width])");
    ASSERT_EQ(values.size(), 2u) << values << text("#view");
    EXPECT_EQ(values[0][0], "GeForce GTX 1060");
    EXPECT_EQ(values[0][1], 8);
    EXPECT_NEAR(values[0][2].get<double>(), 1.0, 0.01);
    EXPECT_EQ(values[1][0], "Radeon RX 580");
    EXPECT_NEAR(values[1][2].get<double>(), 0.5, 0.01);
    for (const std::string key : {"version", "os_version", "cpu_model"})
        EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#breakdowns .breakdown[data-key=" + key + "] li').length > 0"), true)
            << key;
    EXPECT_EQ(text("#breakdowns .breakdown[data-key=os_version] h3"), "OS");
    // Every value, from the breakdown's own request.
    ASSERT_EQ(browser_->act("document.querySelector('#breakdowns .breakdown[data-key=os_version] button').click()"), "ready");
    EXPECT_EQ(browser_->evaluate("Array.from(document.querySelectorAll('#breakdowns .breakdown[data-key=os_version] li'))"
                                 ".map(li => li.dataset.value + '=' + li.dataset.count).join(' ')"),
              "WV_WIN10=8 WV_WIN7=4");

    // The picture: the machines and the notes under them.
    browser_->evaluate("document.getElementById('breakdowns').previousElementSibling.scrollIntoView(); true");
    screenshot("triage-group.png");

    // The hostile group: its GPU and line as text.
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(groupId("scripts/chat/emote.lua")))), "ready");
    EXPECT_EQ(browser_->evaluate("document.querySelector('#breakdowns .breakdown[data-key=gpu_model] li').dataset.value"),
              kHostileGpu);
    EXPECT_NE(text("#example").find(kHostile), std::string::npos);
    expectNothingRan();
}

TEST_F(ReleaseDayBrowserTest, DarkThemeKeysAndTheTopOfEachPage) {
    fill();
    startCollector();
    startBrowser();
    ASSERT_EQ(browser_->open(url("/#/?all")), "ready");
    EXPECT_EQ(computed("body", "backgroundColor"), "rgb(250, 250, 250)");
    EXPECT_EQ(computed("#groups", "backgroundColor"), "rgb(255, 255, 255)");
    ASSERT_EQ(colorScheme("dark"), "");
    EXPECT_EQ(browser_->evaluate("matchMedia('(prefers-color-scheme: dark)').matches"), true);
    EXPECT_EQ(computed("body", "backgroundColor"), "rgb(22, 23, 26)");
    EXPECT_EQ(computed("body", "color"), "rgb(230, 230, 234)");
    EXPECT_EQ(computed("#groups", "backgroundColor"), "rgb(31, 33, 37)");
    EXPECT_EQ(computed("#chart-daily .bar", "fill"), "rgb(111, 156, 240)");
    ASSERT_EQ(browser_->open(url("/#/?new_in=" + kNewest)), "ready");
    screenshot("triage-dark.png");
    ASSERT_EQ(colorScheme("light"), "");
    EXPECT_EQ(computed("body", "backgroundColor"), "rgb(250, 250, 250)");

    // j and k move the selection, Enter opens it.
    ASSERT_EQ(browser_->open(url("/#/?all")), "ready");
    const auto selected = [this] {
        const json list = rows();
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]["selected"] == true) return static_cast<int>(i);
        return -1;
    };
    EXPECT_EQ(selected(), -1);
    press("j");
    EXPECT_EQ(selected(), 0);
    press("j");
    press("j");
    press("k");
    EXPECT_EQ(selected(), 1);
    for (int i = 0; i < 60; ++i) press("j");
    EXPECT_EQ(selected(), 49) << "the last row holds";
    const int scrolled = browser_->evaluate("Math.round(scrollY)").get<int>();
    EXPECT_GT(scrolled, 0) << "the selection is kept in view";
    const size_t id = rows()[49]["id"].get<size_t>();
    ASSERT_EQ(pressAndSettle("Enter"), "ready");
    EXPECT_EQ(hash(), "#/groups/" + std::to_string(id));
    // The new page starts at its top.
    EXPECT_EQ(browser_->evaluate("scrollY"), 0);
    // And so does the list again, with nothing selected.
    browser_->evaluate("scrollTo(0, 100000); true");
    ASSERT_EQ(browser_->act("history.back()"), "ready");
    EXPECT_EQ(browser_->evaluate("scrollY"), 0);
    EXPECT_EQ(selected(), -1);
    // A page further: the top again.
    browser_->evaluate("scrollTo(0, 100000); true");
    ASSERT_EQ(browser_->act("document.getElementById('next').click()"), "ready");
    EXPECT_EQ(browser_->evaluate("scrollY"), 0);
    EXPECT_EQ(text("#page-info"), "51–" + std::to_string(groups_.size()) + " of " + std::to_string(groups_.size()));

    // "/" goes to the search box without typing itself; typed keys there are text, not moves.
    press("/");
    EXPECT_EQ(browser_->evaluate("document.activeElement.id"), "search");
    EXPECT_EQ(browser_->evaluate("document.getElementById('search').value"), "");
    press("j");
    EXPECT_EQ(browser_->evaluate("document.getElementById('search').value"), "j");
    EXPECT_EQ(selected(), -1);
    press("Escape");
    EXPECT_NE(browser_->evaluate("document.activeElement.id"), "search");
    // "?" shows the keys, Escape hides them.
    EXPECT_EQ(browser_->evaluate("document.getElementById('help').hidden"), true);
    press("?");
    EXPECT_EQ(browser_->evaluate("document.getElementById('help').hidden"), false);
    EXPECT_NE(text("#help").find("next / previous row"), std::string::npos);
    EXPECT_EQ(browser_->evaluate("getComputedStyle(document.getElementById('help')).position"), "fixed");
    press("Escape");
    EXPECT_EQ(browser_->evaluate("document.getElementById('help').hidden"), true);
}

// With admin tokens the team's changes need one: the page asks for it once, and the note is
// signed with the token's name.
TEST_F(ReleaseDayBrowserTest, AsksForAChangeTokenAndSignsTheNoteWithItsName) {
    fill();
    auto settings = testSettings();
    settings.adminTokens = {{"ann", "admin-secret"}};
    startCollector(settings);
    startBrowser();
    ASSERT_EQ(browser_->open(url("/#/groups/" + std::to_string(groupId("scripts/net/lobby.lua")))), "ready") << text("#view");
    EXPECT_EQ(browser_->evaluate("document.getElementById('change-token-form').hidden"), true);
    const std::string addNote = "document.getElementById('note-text').value = 'fixed by the 1.3.1 hotfix';"
                                " document.getElementById('note-form').requestSubmit()";
    ASSERT_EQ(browser_->act(addNote), "ready");
    EXPECT_EQ(text("#note-message"), "this change needs the upload token or an admin token");
    EXPECT_EQ(browser_->evaluate("document.getElementById('change-token-form').hidden"), false);
    EXPECT_EQ(browser_->evaluate("getComputedStyle(document.getElementById('change-token-form')).display"), "flex");
    browser_->evaluate("document.getElementById('change-token').value = 'admin-secret';"
                       " document.getElementById('change-token-form').requestSubmit(); true");
    EXPECT_EQ(browser_->evaluate("document.getElementById('change-token-form').hidden"), true);
    ASSERT_EQ(browser_->act(addNote), "ready") << text("#note-message");
    EXPECT_EQ(text("#notes h2"), "Notes (1)") << text("#note-message");
    EXPECT_EQ(text("#notes .note-author"), "ann");
    EXPECT_EQ(text("#notes .note-text"), "fixed by the 1.3.1 hotfix");
    // A state change still goes with the view token (none here), not refused for the other.
    ASSERT_EQ(browser_->act("document.getElementById('state-ignored').click()"), "ready");
    EXPECT_EQ(text("#state-form .badge"), "ignored") << text("#state-message");
}

// Reads limited by the collector: the page waits as Retry-After says and shows what it asked
// for, never "429 too many requests".
TEST_F(ReleaseDayBrowserTest, WaitsOutALimitedReadInsteadOfGoingBlank) {
    fill();
    auto settings = testSettings();
    settings.apiRequestsPerSecond = 2;
    settings.apiRequestBurst = 8;
    startCollector(settings);
    startBrowser();
    ASSERT_EQ(browser_->open(url("/#/?all")), "ready") << text("#view");
    browser_->evaluate(
        "window.limited = 0; const plain = window.fetch;"
        " window.fetch = (...a) => plain(...a).then(r => { if (r.status === 429) ++window.limited; return r; }); true");
    for (int i = 0; i < 6; ++i) {
        const std::string step = i % 2 ? "document.getElementById('prev').click()" : "document.getElementById('next').click()";
        ASSERT_EQ(browser_->act(step), "ready") << i << ": " << text("#view");
        EXPECT_EQ(browser_->evaluate("document.querySelectorAll('#groups tbody tr').length").get<int>(), i % 2 ? 50 : static_cast<int>(groups_.size()) - 50) << i;
        EXPECT_EQ(text("#view .error"), "");
    }
    EXPECT_GT(browser_->evaluate("window.limited").get<int>(), 0) << "the limit was never reached: the case proves nothing";
}

}  // namespace
}  // namespace wcrash_test
