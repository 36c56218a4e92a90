// The exports through the real HTTP server: /api/groups.csv under the list's filters and
// /api/groups/ID/reports.csv with a column per field and device entry, read back by Python's
// csv module; cells a spreadsheet would run come out inert.
#include "collector_fixture.h"
#include "support/run_program.h"

#include <fstream>

namespace wcrash_test {
namespace {

// The view token that SetUp gives the collector, as a whole header line. Requests sent without it
// are expected to end in 401.
const std::string kToken = "Authorization: Bearer look-token";

class CsvExportTest : public CollectorTest {
protected:
    void SetUp() override {
        CollectorTest::SetUp();
        auto settings = testSettings();
        settings.viewToken = "look-token";
        // Reading needs only the view token; the admin token is there for the group list's test,
        // which sets an owner and a link with it.
        settings.adminTokens = {{"alice", "alice-secret"}};
        startCollector(settings);
    }

    // Uploads one script error whose first line is `line`, which decides the group it joins. `cpu`
    // comes back as the report's device.cpu_vendor. The ASSERT leaves only this helper when it
    // fails, so the calling test goes on after a refused upload.
    void uploadError(const std::string& line, std::map<std::string, std::string> fields, const std::string& cpu = "GenuineIntel") {
        // emplace leaves an error_type that the caller has already put in `fields` as it is.
        fields.emplace("error_type", "SCRIPT_ERROR");
        const HttpAnswer answer =
            upload(fields, "a.zip", scriptReport(root(), uploads_++, line + "\nstack traceback:\n", cpu));
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    // The rows as Python's csv module reads them (strict: a stray quote is an error).
    json readCsv(const std::string& body) {
        const auto path = root() / "export.csv";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Python opens it. Binary mode keeps the CRLFs as they were received.
        std::ofstream(path, std::ios::binary) << body;
        // newline='' hands line ends to the csv module untouched; otherwise the CRLF inside a
        // quoted cell would be read as a bare LF. The rows come back as JSON, so commas, quotes
        // and line ends inside cells stay unambiguous.
        const ProgramRun run = runProgram("/usr/bin/python3",
                                          {"-c",
                                           "import csv, json, sys\n"
                                           "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                                           "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                           path.string()});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::filesystem::remove(path);
        // With exceptions off, output that is not JSON gives a discarded value instead of a throw.
        // It is not an array, so the callers' is_array() checks fail and column() returns nothing.
        return json::parse(run.out, nullptr, false);
    }

    // The export's answer, checked for what every export carries.
    json exported(const std::string& path, const std::string& fileName) {
        const HttpAnswer answer = get(url(path), {kToken});
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        EXPECT_EQ(answer.header("content-type"), "text/csv; charset=utf-8") << path;
        EXPECT_EQ(answer.header("content-disposition"), "attachment; filename=\"" + fileName + "\"") << path;
        EXPECT_EQ(answer.header("transfer-encoding"), "chunked") << path << ": streamed, not sized first";
        // The size is tested first because size() - 2 would wrap around on a shorter body and
        // compare would throw.
        EXPECT_TRUE(answer.body.size() >= 2 && answer.body.compare(answer.body.size() - 2, 2, "\r\n") == 0) << path;
        // The first LF must be the one in the first CRLF: after a header "id,time" the CRLF is
        // found at 7 and the LF at 8. A body without line ends fails too, as npos + 1 is 0 and not
        // npos.
        EXPECT_EQ(answer.body.find_first_of('\n'), answer.body.find("\r\n") + 1) << path << ": records end with CRLF";
        return readCsv(answer.body);
    }

    int uploads_ = 0;
};

// The cell of `column` in each row after the header.
std::vector<std::string> column(const json& rows, const std::string& name) {
    std::vector<std::string> cells;
    if (!rows.is_array() || rows.empty()) return cells;
    const json& header = rows[0];
    // The header's size stands for "not found", since no real index reaches it.
    size_t index = header.size();
    for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == name) index = i;
    }
    // An absent column yields one telling cell, so the failed comparison prints its name.
    if (index == header.size()) return {"(no column " + name + ")"};
    // Each row must be as long as the header, because operator[] on a const json array does not
    // check its index.
    for (size_t row = 1; row < rows.size(); ++row) cells.push_back(rows[row][index].get<std::string>());
    return cells;
}

TEST_F(CsvExportTest, AGroupsReportsComeOutWithEveryFieldAndDeviceEntryQuotedAndInert) {
    struct Case {
        const char* what;
        std::string value;     // the form field "note" as uploaded
        // The csv module has undone the quoting by then, so the only difference left from `value`
        // is a leading apostrophe on cells that would start a formula.
        std::string expected;  // the cell as a spreadsheet reader gets it
    };
    const std::vector<Case> cases = {
        {"a formula", "=HYPERLINK(\"http://x.example\",\"y\")", "'=HYPERLINK(\"http://x.example\",\"y\")"},
        {"a plus", "+1+2", "'+1+2"},
        {"a minus", "-2", "'-2"},
        {"an at", "@SUM(A1)", "'@SUM(A1)"},
        {"a comma", "a,b", "a,b"},
        {"quotes", "say \"hi\"", "say \"hi\""},
        {"a line end", "one\r\ntwo", "one\r\ntwo"},
        {"UTF-8", "Grüße, 日本", "Grüße, 日本"},
        {"a formula later on", "x=1+2", "x=1+2"},
    };
    // One error line for every case keeps them all in group 1, in the order of their report ids.
    for (const Case& c : cases) uploadError("ui.lua:12: attempt to index a nil value", {{"version", "1.4.0"}, {"note", c.value}});
    // The last report of the group has no note, has a field that no other has, and names a CPU
    // vendor that starts like a formula.
    uploadError("ui.lua:12: attempt to index a nil value", {{"version", "1.5.0"}, {"only_here", "x"}}, "=cmd|' /C calc'!A0");
    // A second group, whose report must stay out of the export: nine cases, the report above and
    // the header make 11 rows, and this one would be a twelfth.
    uploadError("save.lua:7: disk full", {{"version", "1.5.0"}});

    const json rows = exported("/api/groups/1/reports.csv", "group-1-reports.csv");
    ASSERT_TRUE(rows.is_array()) << rows;
    ASSERT_EQ(rows.size(), cases.size() + 2) << rows;
    const json& header = rows[0];
    ASSERT_GE(header.size(), 4u);
    EXPECT_EQ(header[0], "id");
    EXPECT_EQ(header[1], "time");
    EXPECT_EQ(header[2], "stored_name");
    EXPECT_EQ(header[3], "version");
    // The columns are the union over the group's reports: fields.only_here is in one report and
    // still gets a column.
    for (const char* key : {"fields.note", "fields.only_here", "fields.version", "device.cpu_vendor", "device.gpu_model"}) {
        EXPECT_NE(std::find(header.begin(), header.end(), key), header.end()) << key << " in " << header;
    }
    for (const json& row : rows) EXPECT_EQ(row.size(), header.size()) << row;

    const std::vector<std::string> notes = column(rows, "fields.note");
    // Rows come oldest first, so note i belongs to case i.
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(notes[i], cases[i].expected) << cases[i].what;
    EXPECT_EQ(notes.back(), "") << "a report without the field has an empty cell";
    EXPECT_EQ(column(rows, "fields.only_here").back(), "x");
    EXPECT_EQ(column(rows, "device.cpu_vendor").back(), "'=cmd|' /C calc'!A0") << "device entries are inert too";
    EXPECT_EQ(column(rows, "device.gpu_model").front(), "Test GPU");
    const std::vector<std::string> ids = column(rows, "id");
    EXPECT_EQ(ids.front(), "1") << "oldest first";
    EXPECT_EQ(ids.back(), std::to_string(cases.size() + 1));
    EXPECT_EQ(column(rows, "version").back(), "1.5.0");
    // The stored name and time are not known beforehand, so the report's own JSON answer is the
    // reference.
    const json report = getJson("/api/reports/1", {kToken});
    EXPECT_EQ(column(rows, "stored_name").front(), report["file_name"]);
    EXPECT_EQ(column(rows, "time").front(), report["received"]);

    EXPECT_EQ(get(url("/api/groups/99/reports.csv"), {kToken}).status, 404);
    EXPECT_EQ(get(url("/api/groups/1/reports.csv")).status, 401);
}

TEST_F(CsvExportTest, TheGroupListFollowsTheFilterAndCarriesOwnerAndLink) {
    uploadError("ui.lua:12: attempt to index a nil value", {{"version", "1.4.0"}});
    uploadError("ui.lua:12: attempt to index a nil value", {{"version", "1.10.0"}});
    // Seen last by a clear margin: the order by last_seen is not a tie.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uploadError("save.lua:7: disk full", {{"version", "1.10.0"}});
    const std::vector<std::string> admin = {"Authorization: Bearer alice-secret", "Content-Type: application/json"};
    // The owner starts like a formula and must come out inert; the link holds a comma and must
    // come out unchanged.
    const std::string owner = R"({"owner":"=bob"})", link = R"({"link":"https://tracker.example/issues/7?a=1,2"})";
    // Ids as the store gave them (PostgreSQL's sequence may skip some).
    const json listed = getJson("/api/groups", {kToken})["groups"];
    ASSERT_EQ(listed.size(), 2u);
    const std::string ui = std::to_string(listed[0]["id"].get<int64_t>());
    const std::string disk = std::to_string(listed[1]["id"].get<int64_t>());
    ASSERT_EQ(request(url("/api/groups/" + ui + "/owner"), &owner, admin).status, 200);
    ASSERT_EQ(request(url("/api/groups/" + ui + "/link"), &link, admin).status, 200);

    const json all = exported("/api/groups.csv", "groups.csv");
    ASSERT_TRUE(all.is_array()) << all;
    ASSERT_EQ(all.size(), 3u) << all;
    // Pins the names of the columns and their order.
    EXPECT_EQ(all[0], json::parse(R"(["id","title","error_type","state","count","first_seen","last_seen","versions","owner","issue_link"])"));
    EXPECT_EQ(column(all, "id"), (std::vector<std::string>{ui, disk})) << "by count";
    EXPECT_EQ(column(all, "count"), (std::vector<std::string>{"2", "1"}));
    // As plain text 1.10.0 would sort before 1.4.0, since '1' is less than '4'; version order
    // compares 10 with 4.
    EXPECT_EQ(column(all, "versions").front(), "1.4.0 (1); 1.10.0 (1)") << "in version order";
    EXPECT_EQ(column(all, "owner").front(), "'=bob");
    EXPECT_EQ(column(all, "issue_link").front(), "https://tracker.example/issues/7?a=1,2");
    EXPECT_EQ(column(all, "state").front(), "open");
    const json group = getJson("/api/groups/" + ui, {kToken})["group"];
    EXPECT_EQ(column(all, "first_seen").front(), group["first_seen"]);
    EXPECT_EQ(column(all, "title").front(), group["title"]);

    struct Case {
        const char* query;
        std::vector<std::string> ids;
    };
    // Two reports against one put ui first by default, so offset=1 leaves disk. For state=resolved
    // nothing matches, yet a header record must still come, as exported() wants a line end.
    const std::vector<Case> cases = {
        {"q=disk", {disk}},
        {"version=1.4.0", {ui}},
        {"sort=last_seen", {disk, ui}},
        {"state=resolved", {}},
        {"limit=1", {ui}},
        {"limit=1&offset=1", {disk}},
        {"error_type=SCRIPT_ERROR&q=ui.lua", {ui}},
    };
    for (const Case& c : cases) {
        // The same query goes to the export and to the JSON list, so a filter that only one of
        // them follows shows up.
        EXPECT_EQ(column(exported(std::string("/api/groups.csv?") + c.query, "groups.csv"), "id"), c.ids) << c.query;
        std::vector<std::string> fromJson;
        const json page = getJson(std::string("/api/groups?") + c.query, {kToken});
        for (const json& g : page["groups"]) {
            fromJson.push_back(std::to_string(g["id"].get<int64_t>()));
        }
        EXPECT_EQ(fromJson, c.ids) << c.query << ": the list's own answer";
    }
    for (const char* bad : {"/api/groups.csv?sort=name", "/api/groups.csv?state=closed"}) {
        EXPECT_EQ(get(url(bad), {kToken}).status, 400) << bad;
    }
    EXPECT_EQ(get(url("/api/groups.csv")).status, 401);
}

// More rows than the store hands over at once: the pieces join up, none lost or repeated.
TEST_F(CsvExportTest, ALongExportJoinsItsPages) {
    constexpr int kReports = 1100;
    for (int i = 0; i < kReports; ++i) {
        std::map<std::string, std::string> fields = {{"version", "1.0." + std::to_string(i % 3)}};
        // A key that only the last report has must still get its column.
        if (i == kReports - 1) fields["late_key"] = "last";
        uploadError("ui.lua:12: attempt to index a nil value", fields);
    }
    const json rows = exported("/api/groups/1/reports.csv", "group-1-reports.csv");
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), static_cast<size_t>(kReports) + 1);
    const std::vector<std::string> ids = column(rows, "id");
    // ASSERT stops at the first wrong id, since one lost or repeated row would shift all the rows
    // after it.
    for (int i = 0; i < kReports; ++i) ASSERT_EQ(ids[static_cast<size_t>(i)], std::to_string(i + 1));
    EXPECT_EQ(column(rows, "fields.late_key").back(), "last");
}

}  // namespace
}  // namespace wcrash_test
