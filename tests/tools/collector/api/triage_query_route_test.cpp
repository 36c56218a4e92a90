// The release-day questions through the real HTTP server, on either store: what is new in a
// version, who and where it hits (users, breakdowns of fields and device entries), the
// search language on the list and the chart, and the parameters each route refuses.
#include "collector_fixture.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace wcrash_test {
namespace {

const std::string kJson = "Content-Type: application/json";

struct Machine {
    std::string gpu, os, memory;
};

class TriageQueryRouteTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        auto settings = testSettings();
        settings.breakdownFields = {"region"};
        startCollector(settings);
        // Four groups over two versions; the user field is the default "guid".
        const Machine nvidia{"GeForce GTX 1060", "WV_WIN10", "16320MB"}, amd{"Radeon RX 580", "WV_WIN7", "8192MB"};
        add("ui.lua:12: attempt to index a nil value", "1.9.0", "u1", nvidia);
        add("ui.lua:12: attempt to index a nil value", "1.10.0", "u1", nvidia);
        add("ui.lua:12: attempt to index a nil value", "1.10.0", "u2", amd);
        add("save.lua:7: disk full", "1.10.0", "u3", nvidia);
        add("save.lua:7: disk full", "1.10.0", "u3", nvidia);
        add("net.lua:3: timeout", "1.10.0", "u4", amd, {{"region", "eu west"}});
        add("old.lua:1: boom", "1.9.0", "u5", nvidia);
        const json listed = getJson("/api/groups?state=all");
        for (const json& group : listed["groups"]) {
            ids_[group["title"].get<std::string>().substr(0, 3)] = group["id"].get<int64_t>();
        }
        ASSERT_EQ(ids_.size(), 4u);
        const std::string body = R"({"state":"resolved","version":"1.9.0"})";
        const HttpAnswer resolved = request(url("/api/groups/" + std::to_string(ids_["old"]) + "/state"), &body, {kJson});
        ASSERT_EQ(resolved.status, 200) << resolved.body;
    }

    void add(const std::string& line, const std::string& version, const std::string& user, const Machine& machine,
             std::map<std::string, std::string> fields = {}) {
        fields["error_type"] = "SCRIPT_ERROR";
        fields["version"] = version;
        fields["guid"] = user;
        const std::string di = "cpu_model=Test CPU\ngpu_model=" + machine.gpu + "\nos_version=" + machine.os +
                               "\ntotal_mem=" + machine.memory + "\n";
        const std::string stem = "myscript" + std::to_string(uploads_++);
        const HttpAnswer answer = upload(fields, "a.zip",
                                         makeZip(root(), {{stem + ".di", di}, {stem + ".script", line + "\nstack traceback:\n"}}));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    // The groups a list answers, by the first three letters of their titles, in its order.
    std::vector<std::string> names(const std::string& query) {
        std::vector<std::string> found;
        const json answer = getJson("/api/groups?" + query);
        for (const json& group : answer["groups"]) found.push_back(group["title"].get<std::string>().substr(0, 3));
        EXPECT_EQ(answer["matching_groups"], found.size()) << query;
        return found;
    }

    std::map<std::string, int64_t> ids_;
    int uploads_ = 0;
};

// Every byte but the unreserved ones percent-encoded, for a query parameter's value.
std::string escapeQuery(const std::string& text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

json values(std::initializer_list<std::pair<const char*, int>> pairs) {
    json list = json::array();
    for (const auto& [value, count] : pairs) list.push_back({{"value", value}, {"count", count}});
    return list;
}

TEST_F(TriageQueryRouteTest, NewInAVersionWithItsCountsUsersAndFirstSeen) {
    const json facets = getJson("/api/facets");
    ASSERT_EQ(facets["versions"].size(), 2u);
    EXPECT_EQ(facets["versions"][0]["version"], "1.9.0");
    EXPECT_EQ(facets["versions"][0]["users"], 2) << "u1 and u5";
    EXPECT_EQ(facets["versions"][1]["users"], 4) << "u1 to u4";
    EXPECT_EQ(facets["newest_version"]["version"], "1.10.0");
    EXPECT_EQ(facets["newest_version"]["first_seen"], facets["versions"][1]["first_seen"]);
    EXPECT_LT(facets["versions"][0]["first_seen"].get<std::string>(), facets["versions"][1]["first_seen"].get<std::string>());

    // First seen in 1.10.0, the most reports of it first.
    const json fresh = getJson("/api/groups?new_in=1.10.0&state=all");
    ASSERT_EQ(fresh["groups"].size(), 2u) << fresh.dump();
    struct Expected {
        const char* title;
        int count, users;
    };
    const Expected expected[] = {{"sav", 2, 1}, {"net", 1, 1}};
    for (size_t i = 0; i < 2; ++i) {
        const json& group = fresh["groups"][i];
        EXPECT_EQ(group["title"].get<std::string>().substr(0, 3), expected[i].title);
        EXPECT_EQ(group["first_version"], "1.10.0");
        EXPECT_EQ(group["count_in_version"], expected[i].count);
        EXPECT_EQ(group["users_in_version"], expected[i].users);
        EXPECT_EQ(group["users"], expected[i].users);
        EXPECT_TRUE(group["first_seen"].is_string());
    }
    // A version's filter shows the counts within it, for groups older than it too.
    const json inVersion = getJson("/api/groups?version=1.10.0");
    ASSERT_EQ(inVersion["groups"].size(), 3u);
    const json& ui = inVersion["groups"][0];
    EXPECT_EQ(ui["title"].get<std::string>().substr(0, 3), "ui.");
    EXPECT_EQ(ui["first_version"], "1.9.0");
    EXPECT_EQ(ui["count"], 3);
    EXPECT_EQ(ui["count_in_version"], 2);
    EXPECT_EQ(ui["users_in_version"], 2);
    EXPECT_EQ(ui["users"], 2);
    EXPECT_FALSE(getJson("/api/groups")["groups"][0].contains("count_in_version"));

    // Sorted by first seen, newest first; "all" is every state.
    EXPECT_EQ(names("sort=first_seen&state=all"), (std::vector<std::string>{"old", "net", "sav", "ui."}));
    EXPECT_EQ(names("sort=count&state=all"), (std::vector<std::string>{"ui.", "sav", "net", "old"}));
    EXPECT_EQ(names("state=open"), (std::vector<std::string>{"ui.", "sav", "net"}));
}

// Another --user-field at the next start: the users are counted again by it.
TEST_F(TriageQueryRouteTest, UsersAreCountedAgainByAnotherUserField) {
    stopCollector();
    auto settings = testSettings();
    settings.userField = "gpu_model";  // a device entry: distinct machines
    startCollector(settings);
    struct Case {
        const char* group;
        int users;
    };
    for (const Case& c : {Case{"ui.", 2}, Case{"sav", 1}, Case{"net", 1}, Case{"old", 1}}) {
        EXPECT_EQ(getJson("/api/groups/" + std::to_string(ids_[c.group]))["group"]["users"], c.users) << c.group;
    }
    const json facets = getJson("/api/facets");
    EXPECT_EQ(facets["versions"][0]["users"], 1) << "1.9.0: one GPU";
    EXPECT_EQ(facets["versions"][1]["users"], 2) << "1.10.0: two";
    const json inVersion = getJson("/api/groups?version=1.10.0");
    EXPECT_EQ(inVersion["groups"][0]["users_in_version"], 2);
}

TEST_F(TriageQueryRouteTest, BreakdownsOfFieldsAndDeviceEntriesMostFirst) {
    const std::string ui = "/api/groups/" + std::to_string(ids_["ui."]);
    struct Case {
        std::string query;
        json values;
    };
    const Case cases[] = {
        {"key=gpu_model", values({{"GeForce GTX 1060", 2}, {"Radeon RX 580", 1}})},
        {"key=gpu_model&version=1.10.0", values({{"GeForce GTX 1060", 1}, {"Radeon RX 580", 1}})},
        {"key=total_mem", values({{"8-16 GiB", 2}, {"4-8 GiB", 1}})},
        {"key=total_mem&version=1.9.0", values({{"8-16 GiB", 1}})},
        {"key=guid", values({{"u1", 2}, {"u2", 1}})},
        {"key=guid&limit=1", values({{"u1", 2}})},
        {"key=version", values({{"1.10.0", 2}, {"1.9.0", 1}})},
        {"key=version&version=1.9.0", values({{"1.9.0", 1}})},
        {"key=no_such_field", json::array()},
    };
    for (const Case& c : cases) {
        const json answer = getJson(ui + "/breakdown?" + c.query);
        EXPECT_EQ(answer["key"], c.query.substr(4, c.query.find('&') - 4)) << c.query;
        EXPECT_EQ(answer["values"], c.values) << c.query;
    }
    const json group = getJson(ui)["group"];
    EXPECT_EQ(group["first_version"], "1.9.0");
    EXPECT_EQ(group["users"], 2);
    const json& breakdowns = group["breakdowns"];
    EXPECT_EQ(breakdowns["version"], values({{"1.10.0", 2}, {"1.9.0", 1}}));
    EXPECT_EQ(breakdowns["os_version"], values({{"WV_WIN10", 2}, {"WV_WIN7", 1}}));
    EXPECT_EQ(breakdowns["gpu_model"], values({{"GeForce GTX 1060", 2}, {"Radeon RX 580", 1}}));
    EXPECT_EQ(breakdowns["cpu_model"], values({{"Test CPU", 3}}));
    EXPECT_EQ(breakdowns["region"], json::array()) << "--breakdown-field";
    EXPECT_EQ(getJson("/api/groups/" + std::to_string(ids_["net"]))["group"]["breakdowns"]["region"],
              values({{"eu west", 1}}));

    for (const auto& [path, status] : std::vector<std::pair<std::string, long>>{
             {"/api/groups/999/breakdown?key=gpu_model", 404},
             {ui + "/breakdown", 400},
             {ui + "/breakdown?key=", 400},
             {ui + "/breakdown?key=gpu_model&top=3", 400}}) {
        EXPECT_EQ(get(url(path)).status, status) << path;
    }
}

TEST_F(TriageQueryRouteTest, TheSearchLanguageOnTheListAndTheChart) {
    struct Case {
        const char* q;
        std::set<std::string> groups;
    };
    const std::set<std::string> all = {"ui.", "sav", "net", "old"};
    const Case cases[] = {
        {"ui.lua", {"ui."}},
        {"ATTEMPT nil", {"ui."}},
        {"attempt disk", {}},
        {"\"disk full\"", {"sav"}},
        {"\"full disk\"", {}},
        {"\"radeon rx 580\"", {"ui.", "net"}},
        {"gpu_model:\"Radeon RX 580\"", {"ui.", "net"}},
        {"-gpu_model:\"Radeon RX 580\"", {"sav", "old"}},
        {"total_mem:\"4-8 GiB\"", {"ui.", "net"}},
        {"region:\"eu west\"", {"net"}},
        {"guid:u3", {"sav"}},
        {"version:1.9.0", {"ui.", "old"}},
        {"-version:1.9.0", {"sav", "net"}},
        {"type:SCRIPT_ERROR", all},
        {"type:PYTHON_ERROR", {}},
        {"is:new", {"sav", "net"}},
        {"is:resolved", {"old"}},
        {"is:open", {"ui.", "sav", "net"}},
        {"is:regression", {}},
        {"is:ignored", {}},
        {"-lua", {}},
        {"-ui.lua", {"sav", "net", "old"}},
        {"owner:alice", {}},
        {"-has:link", all},
        {"has:link", {}},
        {"version:1.10.0 is:new \"disk full\" -timeout", {"sav"}},
        {"std::vector", {}},
        {"", all},
    };
    for (const Case& c : cases) {
        const std::string q = escapeQuery(c.q);
        const std::vector<std::string> found = names("state=all&q=" + q);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.groups) << c.q;
        // The chart counts the same groups' reports.
        int64_t reports = 0;
        const json list = getJson("/api/groups?state=all&q=" + q), chart = getJson("/api/daily?days=2&state=all&q=" + q);
        for (const json& group : list["groups"]) reports += group["count"].get<int64_t>();
        int64_t charted = 0;
        for (const json& day : chart["days"]) charted += day["count"].get<int64_t>();
        EXPECT_EQ(charted, reports) << c.q;
    }

    struct Refused {
        std::string query;
        const char* named;  // the message names it
    };
    const Refused refused[] = {
        {"/api/groups?q=is:fresh", "is:fresh"},
        {"/api/groups?q=" + escapeQuery("\"disk full"), "\"disk full"},
        {"/api/groups?q=" + escapeQuery(":value"), ":value"},
        {"/api/groups?q=" + escapeQuery("gpu_model:"), "gpu_model:"},
        {"/api/groups?q=has:notes", "has:notes"},
        {"/api/daily?q=is:fresh", "is:fresh"},
        {"/api/groups?first_version=1.3.0", "first_version"},
        {"/api/groups?sort=users", "sort"},
        {"/api/daily?days=3&limit=5", "limit"},
        {"/api/facets?version=1", "version"},
        {"/api/groups/1?offset=3", "offset"},
        {"/api/reports/1?x=1", "x"},
        {"/api/symbols/missing?formats=text", "formats"},
    };
    for (const Refused& r : refused) {
        const HttpAnswer answer = get(url(r.query));
        EXPECT_EQ(answer.status, 400) << r.query;
        EXPECT_NE(answer.body.find(r.named), std::string::npos) << r.query << ": " << answer.body;
    }
}

}  // namespace
}  // namespace wcrash_test
