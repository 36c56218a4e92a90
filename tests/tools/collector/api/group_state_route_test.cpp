// The triage routes through the real HTTP server: the group list's parameters, the facets
// and daily counts, and POST /api/groups/ID/state with what it refuses.
#include "collector_fixture.h"

#include <chrono>
#include <thread>

namespace wcrash_test {
namespace {

const std::string kToken = "Authorization: Bearer look-token";
const std::string kJson = "Content-Type: application/json";

class GroupStateRouteTest : public CollectorTest {
protected:
    // Adds a view token and no admin token. That is enough here to change a group's state, and the
    // log then names "view" as the one who did it.
    void SetUp() override {
        CollectorTest::SetUp();
        auto settings = testSettings();
        settings.viewToken = "look-token";
        startCollector(settings);
    }

    // Every report carries the user alice, which the list's search cases rely on. A failed ASSERT
    // leaves only this helper, not the test.
    void uploadError(const std::string& line, const std::string& version) {
        const HttpAnswer answer = upload({{"error_type", "SCRIPT_ERROR"}, {"version", version}, {"user", "alice"}}, "a.zip",
                                         scriptReport(root(), uploads_++, line + "\nstack traceback:\n"));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    HttpAnswer post(const std::string& path, const std::string& body, std::vector<std::string> headers) {
        return request(url(path), &body, std::move(headers));
    }

    // Gives each generated report its own number within a test.
    int uploads_ = 0;
};

// The order of the cases matters: all the refused ones come first, while group 1 is still open,
// and only the last one changes it.
TEST_F(GroupStateRouteTest, ChangesAStateAndRefusesWhatIsNotAPlainJsonRequestOfItsOwnPage) {
    uploadError("ui.lua:12: attempt to index a nil value (field 'slot')", "1.4.0");
    const std::string port = std::to_string(collectorPort());
    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::vector<std::string> headers;
        long status;
    };
    const std::string resolved = R"({"state":"resolved","version":"1.4.2"})";
    // Each refused case is wrong in one respect, so its status shows which check answered. The
    // oversized body, for one, is valid JSON with a valid state and fails by its length alone. The
    // accepted case spells the media type in another case, adds a charset and sends the
    // collector's own origin with its port.
    const Case cases[] = {
        {"no token", "/api/groups/1/state", resolved, {kJson}, 401},
        {"a wrong token", "/api/groups/1/state", resolved, {kJson, "Authorization: Bearer wrong"}, 401},
        {"a form's content type", "/api/groups/1/state", resolved, {kToken, "Content-Type: application/x-www-form-urlencoded"}, 415},
        {"plain text", "/api/groups/1/state", resolved, {kToken, "Content-Type: text/plain"}, 415},
        {"no content type", "/api/groups/1/state", resolved, {kToken, "Content-Type:"}, 415},
        {"another site's page", "/api/groups/1/state", resolved, {kToken, kJson, "Origin: http://attacker.example"}, 403},
        {"an opaque origin", "/api/groups/1/state", resolved, {kToken, kJson, "Origin: null"}, 403},
        {"bad JSON", "/api/groups/1/state", R"({"state":)", {kToken, kJson}, 400},
        {"not an object", "/api/groups/1/state", R"(["resolved"])", {kToken, kJson}, 400},
        {"no state", "/api/groups/1/state", R"({"version":"1.4.2"})", {kToken, kJson}, 400},
        {"an unknown state", "/api/groups/1/state", R"({"state":"closed"})", {kToken, kJson}, 400},
        {"regression is not set by hand", "/api/groups/1/state", R"({"state":"regression"})", {kToken, kJson}, 400},
        {"resolved without a version", "/api/groups/1/state", R"({"state":"resolved"})", {kToken, kJson}, 400},
        {"a version that is not text", "/api/groups/1/state", R"({"state":"resolved","version":142})", {kToken, kJson}, 400},
        {"a version with a line end", "/api/groups/1/state", R"({"state":"resolved","version":"1\n2"})", {kToken, kJson}, 400},
        {"a body over the limit", "/api/groups/1/state", R"({"state":"open","pad":")" + std::string(5000, 'x') + "\"}",
         {kToken, kJson}, 413},
        {"no such group", "/api/groups/99/state", resolved, {kToken, kJson}, 404},
        {"resolved from its own page", "/api/groups/1/state", resolved,
         {kToken, "Content-Type: Application/JSON; charset=utf-8", "Origin: http://127.0.0.1:" + port}, 200},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = post(c.path, c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        const json group = getJson("/api/groups/1", {kToken})["group"];
        // Read back after each request, so that a change made in spite of an error status is
        // caught. The case for group 99 also checks that group 1 was left alone.
        EXPECT_EQ(group["state"], c.status == 200 ? "resolved" : "open") << c.name;
        if (c.status == 200) {
            const json answered = json::parse(answer.body, nullptr, false);
            EXPECT_EQ(answered["state"], "resolved");
            EXPECT_EQ(answered["resolved_in"], "1.4.2");
            EXPECT_EQ(answered["id"], 1);
        }
    }
    EXPECT_NE(log().find("group 1 set to resolved in 1.4.2 by view from 127.0.0.1"), std::string::npos) << log();

    // The same version again stays resolved; a newer one reopens it, logged.
    uploadError("ui.lua:30: attempt to index a nil value (field 'slot')", "1.4.2");
    EXPECT_EQ(getJson("/api/groups/1", {kToken})["group"]["state"], "resolved");
    // Another line number and another quoted field name still lead to group 1, as its count of 3
    // below shows. The group's example is then the text of this newest report.
    uploadError("ui.lua:31: attempt to index a nil value (field 'bag')", "1.5.0");
    const json group = getJson("/api/groups/1", {kToken})["group"];
    EXPECT_EQ(group["state"], "regression");
    EXPECT_EQ(group["count"], 3);
    EXPECT_EQ(group["example"], "ui.lua:31: attempt to index a nil value (field 'bag')");
    EXPECT_NE(log().find("group 1 reopened as a regression: report 3 is of version 1.5.0, newer than 1.4.2"),
              std::string::npos)
        << log();

    const HttpAnswer ignored = post("/api/groups/1/state", R"({"state":"ignored"})", {kToken, kJson});
    EXPECT_EQ(ignored.status, 200) << ignored.body;
    // Leaving the resolved state clears the version: the answer holds null, not the earlier 1.4.2.
    EXPECT_EQ(json::parse(ignored.body)["resolved_in"], nullptr);
    EXPECT_NE(log().find("group 1 set to ignored by view from 127.0.0.1"), std::string::npos) << log();
}

TEST_F(GroupStateRouteTest, TheListTakesItsParametersAndTheChartsTheirCounts) {
    uploadError("ui.lua:12: attempt to index a nil value", "1.9.0");
    uploadError("ui.lua:13: attempt to index a nil value", "1.10.0");
    // Seen last by a clear millisecond: two uploads of one millisecond tie on last_seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uploadError("save.lua:7: disk full", "1.10.0");

    // save.lua was seen last and takes offset 0, so this page holds only the ui.lua group. Paging
    // does not reduce the totals: two groups and three reports are counted although one group is
    // returned.
    const json all = getJson("/api/groups?sort=last_seen&limit=1&offset=1", {kToken});
    EXPECT_EQ(all["total_groups"], 2);
    EXPECT_EQ(all["matching_groups"], 2);
    EXPECT_EQ(all["total_reports"], 3);
    EXPECT_EQ(all["offset"], 1);
    EXPECT_EQ(all["limit"], 1);
    ASSERT_EQ(all["groups"].size(), 1u);
    // Text order would put 1.10.0 before 1.9.0, as '1' is less than '9'.
    EXPECT_EQ(getJson("/api/groups/1", {kToken})["group"]["versions"],
              json::parse(R"([{"version":"1.9.0","count":1},{"version":"1.10.0","count":1}])"))
        << "in version order";
    EXPECT_EQ(all["groups"][0]["example"], "ui.lua:13: attempt to index a nil value");

    struct Case {
        const char* query;
        int matching;
    };
    // The search ignores case and matches alice as a word but not its beginning, ali. The query
    // %25 decodes to a percent sign, which is taken literally; as a wildcard it would match both
    // groups. An empty state filters nothing.
    const Case cases[] = {
        {"q=SAVE.LUA", 1},       {"q=alice", 2},         {"q=ali", 0},          {"version=1.9.0", 1},
        {"version=1.10.0", 2},   {"error_type=SCRIPT_ERROR", 2}, {"error_type=OTHER", 0}, {"state=open", 2},
        {"state=resolved", 0},   {"q=disk+full&version=1.10.0", 1}, {"q=%25", 0}, {"state=", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getJson(std::string("/api/groups?") + c.query, {kToken})["matching_groups"], c.matching) << c.query;
    }
    // A value that cannot be understood is a 400; a well-formed id of a group that does not exist
    // is a 404.
    for (const char* bad : {"/api/groups?sort=name", "/api/groups?state=closed", "/api/daily?group=x"}) {
        EXPECT_EQ(get(url(bad), {kToken}).status, 400) << bad;
    }
    EXPECT_EQ(get(url("/api/daily?group=99"), {kToken}).status, 404);
    for (const char* path : {"/api/facets", "/api/daily"}) EXPECT_EQ(get(url(path)).status, 401) << path;

    const json facets = getJson("/api/facets", {kToken});
    json versions = facets["versions"];
    // The times and the users are taken out so that the rest can be compared exactly. The counts
    // are of reports, not groups: 1.10.0 has one in each group, hence 2.
    for (json& version : versions) {
        EXPECT_TRUE(version["first_seen"].is_string()) << version;
        version.erase("first_seen");
        version.erase("users");
    }
    EXPECT_EQ(versions, json::parse(R"([{"version":"1.9.0","count":1},{"version":"1.10.0","count":2}])"));
    EXPECT_EQ(facets["error_types"], json::parse(R"([{"error_type":"SCRIPT_ERROR","count":3}])"));

    // Today's uploads are today's last day, whatever the hour.
    const auto now = std::chrono::system_clock::now();
    const json days = getJson("/api/daily", {kToken})["days"];
    // Without a `days` parameter the answer spans 30 days, oldest first, so index 29 is today.
    // Days without reports are listed with a count of 0.
    ASSERT_EQ(days.size(), 30u);
    const json last = getJson("/api/daily?days=1&group=1", {kToken})["days"];
    // Whole hours since the epoch divided by 24 number the UTC day: hour 47 gives 1 and hour 48
    // gives 2. Different numbers mean that midnight passed while the answers were fetched, and the
    // counts by day are then not compared.
    const bool midnight = std::chrono::duration_cast<std::chrono::hours>(std::chrono::system_clock::now().time_since_epoch()).count() / 24 !=
                          std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() / 24;
    if (!midnight) {
        EXPECT_EQ(days[29]["count"], 3);
        EXPECT_EQ(days[28]["count"], 0);
        // The group filter leaves the two ui.lua reports of today's three. The date is taken from
        // the longer answer, so both must name the day alike.
        EXPECT_EQ(last, json::parse(R"([{"day":")" + days[29]["day"].get<std::string>() + R"(","count":2}])"));
    }
    // A span that is too long is cut to 366 days and not refused.
    EXPECT_EQ(getJson("/api/daily?days=400", {kToken})["days"].size(), 366u);
}

}  // namespace
}  // namespace wcrash_test
