// The triage view's side of the store: the group list searched, filtered, sorted and paged
// through over a thousand groups, the facets, the per-day counts, group states with the
// regression rule, and a database of an earlier collector gaining the triage tables.
#include "store/store.h"

#include "counted_uploads.h"
#include "first_collector_schema.h"
#include "grouping/describe_report.h"
#include "store/group_summary.h"
#include "store/postgres/postgres_store.h"
#include "store/retention.h"
#include "support/postgres_server.h"
#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using wcrash::collector::AcceptResult;
using wcrash::collector::FieldMap;
using wcrash::collector::GroupQuery;
using wcrash::collector::ReportRecord;
using wcrash::collector::StateChange;
using wcrash::collector::Store;

// Milliseconds in one day. A day number times this gives that day's midnight in UTC, so kToday *
// kDayMs is 2026-12-31T00:00:00.000Z.
constexpr int64_t kDayMs = 86400000;
// A day number counted from 1970-01-01, the form in which the tests pass today to Store::daily().
constexpr int64_t kToday = 20818;  // 2026-12-31

// Fixture for the tests below. It holds one open store, and a test restarts the collector by
// resetting store_ and calling open() again: the directory and the Postgres database name outlive
// the store object, so the reopened store finds the earlier data.
class StoreTriageTest : public ScratchDirTest {
protected:
    // The scratch directory must exist before the store opens in it. A fatal failure here makes
    // googletest skip the test body, so tests use store_ without checking it first.
    void SetUp() override {
        ScratchDirTest::SetUp();
        store_ = open();
        ASSERT_TRUE(store_);
    }
    // The store is closed before the base class tears down, so its database is no longer in use by
    // then. Resetting a store_ that a test already left empty does nothing.
    void TearDown() override {
        store_.reset();
        ScratchDirTest::TearDown();
    }

    fs::path dir() const { return root() / "reports"; }

    // The embedded store, or with WCRASH_TEST_COLLECTOR_STORE=postgres the shared one on a
    // fresh database (ctest runs these tests both ways).
    static bool onPostgres() {
        const char* store = std::getenv("WCRASH_TEST_COLLECTOR_STORE");
        return store && std::string(store) == "postgres";
    }

    // Opens a store over this test's data and returns it, or records a failure carrying the
    // store's message and returns null. Tests that reopen in the middle assert on the result, or
    // use it straight away where a failure is already recorded here.
    std::unique_ptr<Store> open() {
        std::string error;
        std::unique_ptr<Store> store;
        if (onPostgres()) {
            // The database is made once per test and its name kept, so a second open() reaches the
            // same data. A fresh one at each call would make the restart checks meaningless.
            if (database_.empty()) database_ = freshPostgresDatabase(error);
            wcrash::collector::PostgresStoreSettings settings;
            settings.conninfo = database_;
            settings.workDirectory = (dir() / ".work").string();
            settings.archiveDirectory = dir().string();
            settings.durable = false;
            // An empty name means that making the database failed. Opening is skipped, and the
            // null store makes the expectation below report the reason already in error.
            if (!database_.empty()) store = wcrash::collector::PostgresStore::open(settings, error);
        } else {
            store = Store::open(dir().string(), false, "version", 0, error);
        }
        EXPECT_TRUE(store) << error;
        // Done for the stores reopened during a test as well as the first, since add() passes its
        // accept results through the same counted_ whichever store is open.
        if (store) counted_.listen(*store);
        return store;
    }
    CountedUploads counted_;
    std::string database_;

    // One upload in the terms a test cares about. The defaults make a script error received at
    // midnight of kToday, so a test sets only what it checks.
    struct Report {
        std::string signature;
        std::string errorType = "SCRIPT_ERROR";
        // Left empty, the report carries no version at all: add() then leaves the "version" field
        // out too.
        std::string version;
        int64_t receivedMs = kToday * kDayMs;
        // The line as written in the log; when empty, add() uses the signature in its place.
        std::string example;
        FieldMap fields;
        FieldMap device;
        bool pendingCrash = false;  // a native crash before its analysis
    };

    // One report as the upload handler gives it to the store, its signature chosen here.
    AcceptResult add(const Report& report) {
        std::string error;
        auto file = store_->createIncoming(error);
        EXPECT_TRUE(file) << error;
        if (!file) return {};
        // The running number makes the bytes of each upload differ ("report 1", "report 2"), and
        // so its MD5, while the same number names its archive below. Reports meant to share a
        // group are therefore still distinct uploads.
        const std::string data = "report " + std::to_string(++uploads_);
        file->write(data.data(), data.size());
        EXPECT_TRUE(file->finish(false));
        ReportRecord record;
        record.receivedMs = report.receivedMs;
        record.remoteAddress = "127.0.0.1";
        record.uploadedName = "r.zip";
        record.fields = report.fields;
        record.archive.device = report.device;
        // The version goes in twice, as the record's own column and as an uploaded field. The
        // second is why the paging test counts a version among a group's exact field values.
        if (!report.version.empty()) record.fields["version"] = report.version;
        record.size = file->size();
        record.md5 = file->md5();
        record.errorType = report.errorType;
        record.version = report.version;
        // The error type is part of the signature, so the same text under two error types makes
        // two groups: "SCRIPT_ERROR|e0" and "PYTHON_ERROR|e0" in the facets test.
        record.signature = report.errorType + "|" + report.signature;
        record.title = report.signature;
        record.example = report.example.empty() ? report.signature : report.example;
        // Marks the crash as waiting for its analysis, the state from which storeAnalysis() later
        // moves a report to another group.
        if (report.pendingCrash) record.crash = wcrash::collector::kPendingCrash;
        // Tests check what settle() returns, not accept()'s own result, so the group count and the
        // reopened flag they read are the settled ones.
        const AcceptResult result =
            counted_.settle(*store_, store_->accept(*file, "r" + std::to_string(uploads_) + ".zip", record, 1000));
        EXPECT_TRUE(result.ok) << result.error;
        return result;
    }

    // The store closed and its directory emptied: a new SQLite database there for an earlier
    // collector's tables (the caller closes it).
    sqlite3* emptyDatabase() {
        // Closed first, so that the database file is not in use when its directory is removed.
        store_.reset();
        fs::remove_all(dir());
        fs::create_directories(dir());
        sqlite3* db = nullptr;
        if (sqlite3_open((dir() / ".wcrash-collect.db").string().c_str(), &db) == SQLITE_OK) return db;
        // SQLite usually hands back a handle even when opening fails, and that handle must be
        // closed too. Closing a null one does nothing.
        sqlite3_close(db);
        return nullptr;
    }

    // The first value of a query, read straight from the store's database ("" for no row).
    std::string sqlValue(const std::string& sql) {
        std::string value;
        if (onPostgres()) {
            std::string error;
            // A connection of its own, apart from the store's, so the value read is what has
            // reached the database.
            const auto db = wcrash::collector::PgConnection::open(database_, error);
            EXPECT_TRUE(db) << error;
            if (!db) return "error";
            const wcrash::collector::PgResult result = db->run(sql.c_str());
            EXPECT_TRUE(result.ok()) << result.error();
            return result.ok() && result.rows() > 0 ? result.text(0, 0) : "";
        }
        sqlite3* db = nullptr;
        // Opened read-only beside the running store, so a check cannot alter what it checks.
        EXPECT_EQ(sqlite3_open_v2((dir() / ".wcrash-collect.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // No row leaves value empty, and a NULL in the first column is turned into an empty string
        // as well; a caller cannot tell the two apart.
        if (statement && sqlite3_step(statement) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(statement, 0);
            // Copied here because the text belongs to the statement and is gone once it is
            // finalized below.
            value = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }

    // Each value the groups are searched by with its count of reports: "group:value=count", in order.
    std::vector<std::string> fieldCounts() {
        // Both queries must give one order, as the tests compare whole lists. COLLATE "C" makes
        // Postgres sort by bytes, which is SQLite's default for text; a language's collation could
        // put "gtx 1060" and "rx 580" elsewhere.
        const std::string all = sqlValue(
            onPostgres() ? "SELECT string_agg(group_id || ':' || value || '=' || count, '|' ORDER BY group_id, value "
                           "COLLATE \"C\") FROM group_fields"
                         : "SELECT group_concat(entry, '|') FROM (SELECT group_id || ':' || value || '=' || count AS "
                           "entry FROM group_fields ORDER BY group_id, value)");
        std::vector<std::string> entries;
        // Splits at '|', which the values used here do not contain. For "1:alice=2|1:bob=1" the
        // first entry ends at 9 and the next starts at 10; with no further '|' the end is the
        // length 17, and at becomes 18 and stops the loop. An empty text gives no entries.
        for (size_t at = 0; at < all.size();) {
            const size_t end = std::min(all.find('|', at), all.size());
            entries.push_back(all.substr(at, end - at));
            at = end + 1;
        }
        return entries;
    }

    // How many groups a search text finds, with no other filter set. It counts groups, not
    // reports: two reports by "alice" in one group give 1.
    int64_t matching(const std::string& text) {
        GroupQuery query;
        query.text = text;
        return store_->groups(query)["matching_groups"].get<int64_t>();
    }

    std::unique_ptr<Store> store_;
    // Counts the uploads of the whole test and is not set back when the store is reopened, so
    // archive names and contents stay distinct across a restart.
    int uploads_ = 0;
};

// What the test knows of each group it made, to tell which a query must find.
struct ModelGroup {
    int64_t id = 0;
    std::string signature, errorType, example;
    int64_t count = 0, lastSeen = 0;
    // The versions are searched as substrings, the values only as a whole. Being sets, they hold a
    // value once however many reports brought it.
    std::set<std::string> versions, values;
};

// Lowers letters for comparing. The parameter is an unsigned char because std::tolower is
// undefined for negative values, which a plain char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The test's own statement of the filter rules, which the store's answers are compared with. An
// empty filter lets everything through, and the filters that are set must all hold.
bool matches(const ModelGroup& group, const GroupQuery& query) {
    if (!query.version.empty() && !group.versions.count(query.version)) return false;
    if (!query.errorType.empty() && group.errorType != query.errorType) return false;
    if (!query.text.empty()) {
        const std::string q = lower(query.text);
        // A field value must equal the text as a whole, so "player7" finds a group and "layer7"
        // does not. The comparison here keeps letter case, which is enough because the values and
        // the queries aimed at them are in lower case.
        bool found = group.values.count(query.text) != 0;
        // Any one of these texts holding the query is enough, as is a version below. The example
        // is the latest report's, so a line number that only an earlier report had is not found.
        for (const std::string& text : {group.signature, group.errorType, group.example}) {
            found = found || lower(text).find(q) != std::string::npos;
        }
        for (const std::string& version : group.versions) found = found || lower(version).find(q) != std::string::npos;
        if (!found) return false;
    }
    return true;
}

// Builds 1100 groups next to a model of them, then walks each query page by page and compares the
// ids with the model's filtered and sorted list. A group lost, repeated or out of place at a page
// boundary shows up as a difference.
TEST_F(StoreTriageTest, PagingReachesEveryMatchingGroupOnceInOrder) {
    constexpr int kGroups = 1100;
    std::vector<ModelGroup> model;
    int64_t clock = (kToday - 20) * kDayMs;
    for (int k = 0; k < kGroups; ++k) {
        ModelGroup group;
        group.signature = "scripts/mod" + std::to_string(k) + ".lua:<num>: attempt to call a nil value";
        group.errorType = k % 3 == 0 ? "PYTHON_ERROR" : "SCRIPT_ERROR";
        // Texts with the search's wildcard bytes, beside near misses.
        const char* tail[] = {" in on_click", " in onXclick", " at 100% load", " at 1000 load"};
        // Gives 1, 4, 3, 2 reports for k = 0, 1, 2, 3 and then repeats, 2750 in all. Hundreds of
        // groups therefore share a count, which puts the order among equals to the test.
        const int reports = 1 + (k * 7) % 4;
        for (int j = 0; j < reports; ++j) {
            Report report;
            report.signature = group.signature;
            report.errorType = group.errorType;
            // Twelve versions, 1.0.0 to 1.11.0, shifted by j, so the reports of one group carry
            // different versions and a version filter cuts across groups.
            report.version = "1." + std::to_string((k + j) % 12) + ".0";
            // The clock moves on by 1000 to 5999 ms with each report, so no two groups share a
            // last-seen time. Some 2750 steps stay within a single day, well before kToday.
            report.receivedMs = clock += 1000 + (k * 37) % 5000;
            // The line number grows with j while the signature keeps "<num>", so the example
            // changes with each report. Groups with k % 4 == 2 have three reports and end at
            // ":12:", which makes the ":12: attempt" query find them and not those that went on to
            // ":13:".
            report.example = "scripts/mod" + std::to_string(k) + ".lua:" + std::to_string(10 + j) +
                             ": attempt to call a nil value" + (k % 50 < 4 ? tail[k % 50] : "");
            report.fields = {{"user", "player" + std::to_string((k + j) % 40)}};
            const AcceptResult result = add(report);
            ASSERT_TRUE(result.ok);
            group.id = result.groupId;
            group.example = report.example;  // the latest report's
            group.lastSeen = report.receivedMs;
            group.versions.insert(report.version);
            group.values.insert(report.fields["user"]);
            // Counted as a value too, since add() also sends the version as a field.
            group.values.insert(report.version);
            ++group.count;
        }
        model.push_back(group);
    }
    int64_t reports = 0;
    for (const ModelGroup& group : model) reports += group.count;

    struct Case {
        const char* name;
        GroupQuery query;
    };
    // Shortens the case table to the four settings that vary; the rest of the query keeps its
    // defaults.
    auto query = [](std::string text, std::string version, std::string errorType, GroupQuery::Sort sort) {
        GroupQuery q;
        q.text = std::move(text);
        q.version = std::move(version);
        q.errorType = std::move(errorType);
        q.sort = sort;
        return q;
    };
    const auto byCount = GroupQuery::Sort::count, byLastSeen = GroupQuery::Sort::lastSeen;
    // Each case aims at one way to get the search wrong. Were "_" a wildcard, "on_click" would
    // also find the "onXclick" groups; were "%" one, "100%" would find " at 1000 load". The text
    // "d7" finds mod7, mod70 to mod79 and mod700 to mod799, 111 groups, so even this short one
    // needs a second page.
    const Case cases[] = {
        {"every group by count", query("", "", "", byCount)},
        {"every group by last seen", query("", "", "", byLastSeen)},
        {"a version", query("", "1.10.0", "", byCount)},
        {"an error type, by last seen", query("", "", "PYTHON_ERROR", byLastSeen)},
        {"a file name in any letter case", query("MOD12.LUA", "", "", byCount)},
        {"a text in the latest example only", query(":12: attempt", "", "", byCount)},
        {"a version's text", query("1.11", "", "", byCount)},
        {"an exact field value", query("player7", "", "", byCount)},
        {"a field value is not a substring match", query("layer7", "", "", byCount)},
        {"an underscore is itself", query("on_click", "", "", byCount)},
        {"a percent sign is itself", query("100%", "", "", byCount)},
        {"text and version and type", query("mod1", "1.3.0", "SCRIPT_ERROR", byLastSeen)},
        {"nothing", query("no such text", "", "", byCount)},
        {"a short text", query("d7", "", "", byCount)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const ModelGroup*> expected;
        for (const ModelGroup& group : model) {
            if (matches(group, c.query)) expected.push_back(&group);
        }
        // Latest or largest first, and equal ones by ascending id. Without that last rule groups
        // with equal counts would have no fixed order, and one could appear on two pages or on
        // none.
        std::sort(expected.begin(), expected.end(), [&c](const ModelGroup* a, const ModelGroup* b) {
            if (c.query.sort == GroupQuery::Sort::lastSeen && a->lastSeen != b->lastSeen) return a->lastSeen > b->lastSeen;
            if (c.query.sort == GroupQuery::Sort::count && a->count != b->count) return a->count > b->count;
            return a->id < b->id;
        });
        std::vector<int64_t> seen;
        GroupQuery page = c.query;
        // 97 does not divide the 1100 groups: eleven full pages are followed by one of 33, so the
        // end of the list falls inside a page.
        page.limit = 97;
        // The limit of 2000 is there to end the loop if the store never returned a short page;
        // with 1100 groups the break below comes first.
        for (page.offset = 0; page.offset < 2000; page.offset += page.limit) {
            const json answer = store_->groups(page);
            // The totals describe the whole store whatever the filter, while matching_groups
            // follows the query. They must be the same on each page, not just the first.
            EXPECT_EQ(answer["total_groups"], kGroups);
            EXPECT_EQ(answer["total_reports"], reports);
            EXPECT_EQ(answer["matching_groups"], expected.size());
            EXPECT_EQ(answer["offset"], page.offset);
            EXPECT_EQ(answer["limit"], page.limit);
            for (const json& group : answer["groups"]) seen.push_back(group["id"].get<int64_t>());
            if (answer["groups"].size() < page.limit) break;
        }
        // Fatal, because the loop below indexes expected by positions in seen.
        ASSERT_EQ(seen.size(), expected.size());
        EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size()) << "a group came twice";
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], expected[i]->id) << "at " << i;
        // A page past the last still counts what matches.
        page.offset = expected.size() + 500;
        const json past = store_->groups(page);
        EXPECT_TRUE(past["groups"].empty());
        EXPECT_EQ(past["matching_groups"], expected.size());
    }
    // Guards the "player7" case above: if the model and the store both found nothing, that
    // comparison would pass without testing exact values.
    EXPECT_FALSE(store_->groups(query("player7", "", "", byCount))["groups"].empty());

    // Each group shows its latest report's line as written, and that report.
    GroupQuery one = query("mod1099.lua", "", "", byCount);
    // The ".lua" in the text keeps this to one group. Group 1099 has two reports, so the example
    // expected is the second one's, with ":11:".
    const json group = store_->groups(one)["groups"].at(0);
    EXPECT_EQ(group["example"], model[1099].example);
    EXPECT_EQ(group["state"], "open");
    EXPECT_EQ(group["resolved_in"], nullptr);
    const json detail = *store_->group(group["id"], 1, INT64_MAX);
    // The first report the detail lists must be the one the list calls the latest, so both views
    // agree on which is newest.
    EXPECT_EQ(group["latest_report"], detail["reports"][0]["id"]);
    EXPECT_EQ(detail["group"]["example"], model[1099].example);
}

// The six reports fall into three groups: SCRIPT_ERROR|e0, SCRIPT_ERROR|e1 and PYTHON_ERROR|e0.
// The versions are chosen so that text order, with 1.10.0 before 1.2 and 1.9.0, differs from
// version order.
TEST_F(StoreTriageTest, FacetsCountReportsByVersionInVersionOrderAndByErrorType) {
    const std::pair<const char*, const char*> reports[] = {
        {"1.9.0", "SCRIPT_ERROR"}, {"1.10.0", "SCRIPT_ERROR"}, {"1.9.0", "PYTHON_ERROR"},
        {"1.2", "SCRIPT_ERROR"},   {"", "SCRIPT_ERROR"},      {"1.10.0", "SCRIPT_ERROR"},
    };
    int n = 0;
    for (const auto& [version, type] : reports) {
        Report report;
        // Alternates e0 and e1, so later reports join existing groups and bring versions those
        // groups did not have yet. SCRIPT_ERROR|e1, for one, collects 1.10.0, 1.2 and 1.10.0
        // again.
        report.signature = "e" + std::to_string(n++ % 2);
        report.version = version;
        report.errorType = type;
        ASSERT_TRUE(add(report).ok);
    }
    // Reports that repeat their group's line still add their version to its search text.
    for (const auto& [text, matching] : std::vector<std::pair<const char*, int>>{{"1.2", 1}, {"1.9", 2}, {"1.10", 1}, {"e1", 1}}) {
        GroupQuery query;
        query.text = text;
        EXPECT_EQ(store_->groups(query)["matching_groups"], matching) << text;
    }
    const json facets = store_->facets();
    // Each version's first report and users (none here: the reports carry no user field).
    const char* const first = "2026-12-31T00:00:00.000Z";
    // The report without a version has no entry here, so the counts add up to 5 of the 6 reports;
    // it is still counted under its error type below.
    EXPECT_EQ(facets["versions"], json::parse(std::string(R"([{"version":"1.2","count":1,"users":0,"first_seen":")") + first +
                                              R"("},{"version":"1.9.0","count":2,"users":0,"first_seen":")" + first +
                                              R"("},{"version":"1.10.0","count":2,"users":0,"first_seen":")" + first + R"("}])"));
    // The newest is decided by version order, not by time: the versions here were all first
    // received at the same moment.
    EXPECT_EQ(facets["newest_version"], json::parse(std::string(R"({"version":"1.10.0","first_seen":")") + first + "\"}"));
    EXPECT_EQ(facets["error_types"], json::parse(R"([{"error_type":"PYTHON_ERROR","count":1},
                                                     {"error_type":"SCRIPT_ERROR","count":5}])"));
}

TEST_F(StoreTriageTest, DailyCountsFillTheDaysWithZerosForAllGroupsAndOne) {
    // The days are chosen around a 30-day window ending today: 40 days ago is outside, 29 days ago
    // is its very first day, and today has two reports.
    const int64_t days[] = {kToday - 40, kToday - 29, kToday - 1, kToday, kToday};
    int64_t first = 0;
    for (const int64_t day : days) {
        Report report;
        report.signature = "first";
        report.receivedMs = day * kDayMs + 3600000;
        first = add(report).groupId;
    }
    Report other;
    other.signature = "second";
    other.receivedMs = kToday * kDayMs + 86399999;  // the day's last millisecond
    const int64_t second = add(other).groupId;

    // Thirty days including today, so the window starts at kToday - 29, which is 2026-12-02. Days
    // without reports still have an entry, which is why the fixed positions 0, 28 and 29 can be
    // read.
    const json all = *store_->daily(30, std::nullopt, kToday);
    ASSERT_EQ(all["days"].size(), 30u);
    EXPECT_EQ(all["days"][0], json::parse(R"({"day":"2026-12-02","count":1})"));
    EXPECT_EQ(all["days"][28], json::parse(R"({"day":"2026-12-30","count":1})"));
    EXPECT_EQ(all["days"][29], json::parse(R"({"day":"2026-12-31","count":3})"));
    int64_t sum = 0;
    for (const json& day : all["days"]) sum += day["count"].get<int64_t>();
    // Four reports of the first group are inside the window, and one of the second.
    EXPECT_EQ(sum, 5) << "the report 40 days ago is outside";

    EXPECT_EQ((*store_->daily(2, first, kToday))["days"], json::parse(R"([{"day":"2026-12-30","count":1},
                                                                          {"day":"2026-12-31","count":2}])"));
    EXPECT_EQ((*store_->daily(1, second, kToday))["days"], json::parse(R"([{"day":"2026-12-31","count":1}])"));
    // The report in the last millisecond of kToday belongs to that day and must not spill into the
    // next.
    EXPECT_EQ((*store_->daily(1, second, kToday + 1))["days"][0]["count"], 0);
    // The number of days is held to a range: 0 is raised to 1 here, and 100000 is lowered to 366
    // on the next line.
    EXPECT_EQ((*store_->daily(0, std::nullopt, kToday))["days"].size(), 1u);
    EXPECT_EQ((*store_->daily(100000, std::nullopt, kToday))["days"].size(), 366u);
    // With 50 days the window starts at kToday - 49, so position 9 is kToday - 40.
    EXPECT_EQ((*store_->daily(50, std::nullopt, kToday))["days"][9]["count"], 1) << "40 days ago";
    // A group that does not exist gives no answer at all, unlike an existing group without reports
    // in the window, which gives zeros.
    EXPECT_FALSE(store_->daily(30, second + 1000, kToday));
}

// For each pair, a group is resolved in one version and then gets a report of another. Only a
// newer version may reopen it; in either case the report is counted.
TEST_F(StoreTriageTest, AResolvedGroupReopensAsARegressionOnlyForANewerVersion) {
    struct Case {
        const char* resolvedIn;
        const char* version;
        const char* state;
    };
    // The pairs fix the version order: parts compare as numbers (1.9 before 1.10, 2.0 before
    // 10.0), a missing part equals zero (1.4 is 1.4.0), leading zeros do not matter (1.04 is 1.4),
    // and a letter after the number makes it newer (1.4.2b). A report with no version does not
    // reopen a group.
    const Case cases[] = {
        {"1.4.2", "1.4.3", "regression"}, {"1.4.2", "1.4.2", "resolved"},   {"1.4.2", "1.4.1", "resolved"},
        {"1.9", "1.10", "regression"},    {"1.10", "1.9", "resolved"},      {"1.4", "1.4.0", "resolved"},
        {"1.4.0", "1.4.0.1", "regression"}, {"2.0", "10.0", "regression"}, {"1.4.2", "", "resolved"},
        {"1.04", "1.4", "resolved"},      {"1.4.2", "1.4.2b", "regression"}, {"beta", "alpha", "resolved"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resolvedIn) + " then " + c.version);
        Report report;
        // A signature of its own for each case, so that no case meets the state left by another.
        report.signature = "case " + std::to_string(n++);
        // The group has to exist before it can be resolved; this first report creates it.
        report.version = "1.0";
        const int64_t id = add(report).groupId;
        json group;
        std::string error;
        ASSERT_EQ(store_->setGroupState(id, "resolved", c.resolvedIn, group, error), StateChange::changed) << error;
        EXPECT_EQ(group["state"], "resolved");
        EXPECT_EQ(group["resolved_in"], c.resolvedIn);
        report.version = c.version;
        const AcceptResult result = add(report);
        EXPECT_EQ(result.groupCount, 2);
        EXPECT_EQ(result.reopened, std::string(c.state) == "regression");
        const json after = (*store_->group(id, 1, INT64_MAX))["group"];
        EXPECT_EQ(after["state"], c.state);
        EXPECT_EQ(after["resolved_in"], c.resolvedIn) << "a regression still says what it was resolved in";
        EXPECT_EQ(after["count"], 2);
    }

    // Ignored stays ignored, and counted.
    Report ignored;
    ignored.signature = "noise";
    ignored.version = "1.0";
    const int64_t noise = add(ignored).groupId;
    json group;
    std::string error;
    ASSERT_EQ(store_->setGroupState(noise, "ignored", "", group, error), StateChange::changed);
    ignored.version = "9.0";
    // 9.0 is newer than 1.0, so it is the ignored state, not the version, that keeps the group
    // from reopening.
    EXPECT_FALSE(add(ignored).reopened);
    EXPECT_EQ((*store_->group(noise, 1, INT64_MAX))["group"]["state"], "ignored");
    EXPECT_EQ((*store_->group(noise, 1, INT64_MAX))["group"]["count"], 2);

    // The state filter: open takes regressions in.
    auto countIn = [this](const char* state) {
        GroupQuery query;
        query.state = state;
        return store_->groups(query)["matching_groups"].get<int64_t>();
    };
    // Taken from the table, so a new case needs no change below. At present 5 of the 12 cases are
    // regressions and 7 stay resolved.
    const auto regressions = std::count_if(std::begin(cases), std::end(cases),
                                           [](const Case& c) { return std::string(c.state) == "regression"; });
    EXPECT_EQ(countIn("regression"), regressions);
    // No group is plainly open at this point, as each was resolved or ignored above. The number
    // found under "open" therefore consists of the regressions.
    EXPECT_EQ(countIn("open"), regressions);
    EXPECT_EQ(countIn("resolved"), static_cast<int64_t>(std::size(cases)) - regressions);
    EXPECT_EQ(countIn("ignored"), 1);
    // An empty state filters nothing: the 12 cases and the ignored group.
    EXPECT_EQ(countIn(""), static_cast<int64_t>(std::size(cases)) + 1);

    // Opened again, a group forgets the version; refusals change nothing.
    ASSERT_EQ(store_->setGroupState(noise, "open", "", group, error), StateChange::changed);
    EXPECT_EQ(group["state"], "open");
    EXPECT_EQ(group["resolved_in"], nullptr);
    EXPECT_EQ(store_->setGroupState(noise, "closed", "", group, error), StateChange::badState);
    // "regression" can be searched for but not set by hand; a group gets there through an upload
    // of a newer version.
    EXPECT_EQ(store_->setGroupState(noise, "regression", "", group, error), StateChange::badState);
    // Resolving needs the version it was resolved in, as without one there is nothing to compare
    // later reports with.
    EXPECT_EQ(store_->setGroupState(noise, "resolved", "", group, error), StateChange::missingVersion);
    EXPECT_EQ(store_->setGroupState(noise + 1000, "ignored", "", group, error), StateChange::noSuchGroup);
    // None of the refused calls above may have changed the group on its way to the refusal.
    EXPECT_EQ((*store_->group(noise, 1, INT64_MAX))["group"]["state"], "open");

    // States stay across a restart.
    store_.reset();
    store_ = open();
    EXPECT_EQ(countIn("regression"), regressions);
}

// A database of the first collector: its groups gain a state, an example and a latest
// report, and the per-day and field-value tables are filled from its reports, once.
// The spike alert's counts, from the reports' received times: the hour up to now (its
// start excluded), and the seven days before it.
TEST_F(StoreTriageTest, RecentCountsSplitTheLastHourFromTheWeekBeforeIt) {
    constexpr int64_t kHour = wcrash::collector::kHourMs;
    // Noon of kToday, so the hour's edge does not coincide with midnight and a count made by whole
    // days would not pass.
    const int64_t now = kToday * kDayMs + 12 * kHour;
    struct Case {
        int64_t receivedMs;
        bool lastHour;
        bool previousWeek;
    };
    // The reports sit on both sides of each edge. The last hour runs from just after now - 1 h up
    // to and including now; the week from just after now - 7 days - 1 h up to and including now -
    // 1 h. A report exactly one hour old counts in the week, and one from the future in neither.
    const Case cases[] = {
        {now, true, false},
        {now - 60000, true, false},
        {now - kHour + 1, true, false},
        {now - kHour, false, true},
        {now - 2 * kHour, false, true},
        {now - 7 * kDayMs - kHour + 1, false, true},
        {now - 7 * kDayMs - kHour, false, false},
        {now - 30 * kDayMs, false, false},
        {now + 60000, false, false},
    };
    int64_t group = 0;
    // Summed from the table's flags, giving 3 and 3 for the cases above.
    wcrash::collector::RecentCounts expected;
    for (const Case& c : cases) {
        Report report;
        report.signature = "spiky.lua:1: boom";
        report.receivedMs = c.receivedMs;
        group = add(report).groupId;
        expected.lastHour += c.lastHour ? 1 : 0;
        expected.previousWeek += c.previousWeek ? 1 : 0;
    }
    // A second group with a report in the same hour shows that the counts are taken per group.
    Report other;
    other.signature = "calm.lua:1: boom";
    other.receivedMs = now - 60000;
    const int64_t otherGroup = add(other).groupId;
    ASSERT_NE(group, otherGroup);

    const auto counts = store_->recentCounts(group, now);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->lastHour, expected.lastHour);
    EXPECT_EQ(counts->previousWeek, expected.previousWeek);
    const auto calm = store_->recentCounts(otherGroup, now);
    ASSERT_TRUE(calm);
    EXPECT_EQ(calm->lastHour, 1);
    EXPECT_EQ(calm->previousWeek, 0);
    // An id larger than both groups' ids. For a group that does not exist the answer is zeros, not
    // an absent value as daily() gives.
    const auto none = store_->recentCounts(group + otherGroup + 100, now);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->lastHour + none->previousWeek, 0);
}

TEST_F(StoreTriageTest, ADatabaseOfAnEarlierCollectorGainsTheTriageTables) {
    // The tables are built with SQLite statements in the embedded store's own file, so there is
    // nothing to run on Postgres.
    if (onPostgres()) GTEST_SKIP() << "an earlier collector's SQLite database";
    sqlite3* db = emptyDatabase();
    ASSERT_TRUE(db);
    // The first collector's tables with one group and two reports. The received times are midnight
    // of 2026-12-30 and of 2026-12-31, and the two reports differ in user and line number, so the
    // checks can tell which of them a value came from.
    const std::string sql = std::string(kFirstCollectorSchema) + R"sql(
        INSERT INTO groups VALUES(1, 'SCRIPT_ERROR|ui.lua:<num>: attempt to index a nil value', 'SCRIPT_ERROR',
            'ui.lua:<num>: attempt to index a nil value', 2, 0, 1798588800000, 1798675200000);
        INSERT INTO group_versions VALUES(1, '1.0', 2);
        INSERT INTO reports VALUES(1, 1, 1798588800000, '127.0.0.1', 'a.zip', 'a.zip', 10, 'm1', 'ok', 'SCRIPT_ERROR',
            '1.0', 'version=1.0
user=alice
', '', '', 'LUA ERROR
ui.lua:12: attempt to index a nil value
', 1);
        INSERT INTO reports VALUES(2, 1, 1798675200000, '127.0.0.1', 'b.zip', 'b.zip', 10, 'm2', 'ok', 'SCRIPT_ERROR',
            '1.0', 'version=1.0
user=bob
', '', '', 'LUA ERROR
ui.lua:40: attempt to index a nil value
', 1);)sql";
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_close(db);

    // At the end of the first round the group is resolved, so the second round also shows that
    // reopening keeps a state set since the upgrade and does not put "open" back.
    for (int start = 0; start < 2; ++start) {  // the second start adds nothing
        SCOPED_TRACE(start);
        store_ = open();
        ASSERT_TRUE(store_);
        const json groups = store_->groups(10, 0)["groups"];
        ASSERT_EQ(groups.size(), 1u) << groups.dump();
        const json& group = groups[0];
        EXPECT_EQ(group["count"], 2);
        EXPECT_EQ(group["state"], start == 0 ? "open" : "resolved");
        EXPECT_EQ(group["resolved_in"], start == 0 ? json(nullptr) : json("1.0"));
        // Taken from the log of the latest report, with its real line number 40, rather than from
        // the group's title, which has "<num>".
        EXPECT_EQ(group["example"], "ui.lua:40: attempt to index a nil value");
        EXPECT_EQ(group["latest_report"], 2);
        // "alice" comes from the older report and "bob" from the newer, so the search values must
        // be filled from both.
        for (const char* text : {"alice", "bob", "UI.LUA:40", "1.0"}) {
            GroupQuery query;
            query.text = text;
            EXPECT_EQ(store_->groups(query)["matching_groups"], 1) << text;
        }
        const json days = (*store_->daily(3, group["id"].get<int64_t>(), kToday))["days"];
        // Filling the table a second time would turn the two ones into twos; the zero shows that a
        // day without reports is still listed.
        EXPECT_EQ(days, json::parse(R"([{"day":"2026-12-29","count":0},{"day":"2026-12-30","count":1},
                                        {"day":"2026-12-31","count":1}])"));
        json changed;
        std::string error;
        if (start == 0) {
            ASSERT_EQ(store_->setGroupState(group["id"].get<int64_t>(), "resolved", "1.0", changed, error), StateChange::changed);
        }
        // Closed inside the loop, so that the next open() is a real restart on the same file.
        store_.reset();
    }
}

// What an earlier database holds is enough for the summaries: on opening, each group gets its
// first version (by version order, not by text), its users and its breakdowns, each version
// its first report and users, from the reports' rows.
TEST_F(StoreTriageTest, ADatabaseOfAnEarlierCollectorGainsFirstVersionsUsersAndBreakdowns) {
    // Midnight of 2026-12-29 and of 2026-12-30. Version 1.9.0 belongs to the earlier day, although
    // its report is the second one stored.
    const int64_t day1 = (kToday - 2) * kDayMs, day2 = (kToday - 1) * kDayMs;
    if (onPostgres()) {
        // A database of the first shared schema: the reports are there, the summaries are not.
        for (const auto& [version, user, gpu, received] :
             std::vector<std::tuple<std::string, std::string, std::string, int64_t>>{
                 {"1.10.0", "u1", "GTX 1060", day2}, {"1.9.0", "u1", "GTX 1060", day1}, {"1.10.0", "u2", "RX 580", day2}}) {
            Report report;
            report.signature = "ui.lua:<num>: attempt to index a nil value";
            report.version = version;
            report.receivedMs = received;
            report.fields = {{"guid", user}};
            report.device = {{"gpu_model", gpu}, {"total_mem", "8192MB"}};
            ASSERT_TRUE(add(report).ok);
        }
        store_.reset();
        std::string error;
        const auto db = wcrash::collector::PgConnection::open(database_, error);
        ASSERT_TRUE(db) << error;
        // Takes the database back to the first schema: the summary tables and columns go, and the
        // recorded schema version is set to 1 so that the next open() runs the upgrade steps. The
        // reports' rows stay, being the source the summaries are rebuilt from.
        ASSERT_TRUE(db->runScript(R"sql(
            DROP TABLE group_values; DROP TABLE version_summary; DROP TABLE version_users;
            ALTER TABLE groups DROP COLUMN first_version, DROP COLUMN users, DROP COLUMN summary_rows,
                DROP COLUMN owner, DROP COLUMN issue_link;
            ALTER TABLE group_versions DROP COLUMN users;
            DELETE FROM meta WHERE key = 'user_field';
            DELETE FROM wcrash_schema; INSERT INTO wcrash_schema VALUES(1))sql",
                                  error))
            << error;
    } else {
        sqlite3* db = emptyDatabase();
        ASSERT_TRUE(db);
        // The same three reports as in the Postgres branch, so one set of checks serves both. ?1
        // stands for day1 and ?2 for day2. By text "1.10.0" sorts before "1.9.0", which a wrong
        // comparison would take for the first version.
        const std::string sql = std::string(kFirstCollectorSchema) + R"sql(
            INSERT INTO groups VALUES(1, 'SCRIPT_ERROR|ui.lua:<num>: attempt to index a nil value', 'SCRIPT_ERROR',
                'ui.lua:<num>: attempt to index a nil value', 3, 0, ?1, ?2);
            INSERT INTO group_versions VALUES(1, '1.10.0', 2);
            INSERT INTO group_versions VALUES(1, '1.9.0', 1);
            INSERT INTO reports VALUES(1, 1, ?2, '127.0.0.1', 'a.zip', 'a.zip', 10, 'm1', 'ok', 'SCRIPT_ERROR',
                '1.10.0', 'guid=u1' || char(10), 'gpu_model=GTX 1060' || char(10) || 'total_mem=8192MB' || char(10), '',
                'ui.lua:12: attempt to index a nil value', 1);
            INSERT INTO reports VALUES(2, 1, ?1, '127.0.0.1', 'b.zip', 'b.zip', 10, 'm2', 'ok', 'SCRIPT_ERROR',
                '1.9.0', 'guid=u1' || char(10), 'gpu_model=GTX 1060' || char(10) || 'total_mem=8192MB' || char(10), '',
                'ui.lua:12: attempt to index a nil value', 1);
            INSERT INTO reports VALUES(3, 1, ?2, '127.0.0.1', 'c.zip', 'c.zip', 10, 'm3', 'ok', 'SCRIPT_ERROR',
                '1.10.0', 'guid=u2' || char(10), 'gpu_model=RX 580' || char(10) || 'total_mem=8192MB' || char(10), '',
                'ui.lua:12: attempt to index a nil value', 1);)sql";
        const char* rest = sql.c_str();
        // Runs the script one statement at a time, because sqlite3_exec cannot bind values. Each
        // prepare moves rest past the statement it compiled. The step must come before the next
        // prepare, as an INSERT compiles only once its table exists.
        while (*rest) {
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, rest, -1, &statement, &rest), SQLITE_OK) << sqlite3_errmsg(db);
            // SQLite gives no statement when just blanks or comments are left, which here means
            // the end of the script.
            if (!statement) break;
            // A statement without these parameters refuses the bind with an error code, which is
            // ignored; the parameters that do exist are set.
            sqlite3_bind_int64(statement, 1, day1);
            sqlite3_bind_int64(statement, 2, day2);
            EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }

    for (int start = 0; start < 2; ++start) {  // the second start counts nothing twice
        SCOPED_TRACE(start);
        store_ = open();
        ASSERT_TRUE(store_);
        const json group = store_->groups(10, 0)["groups"].at(0);
        EXPECT_EQ(group["first_version"], "1.9.0");
        // u1 reported under both versions and counts once for the group: three reports, two users.
        EXPECT_EQ(group["users"], 2);
        EXPECT_EQ(group["first_seen"], "2026-12-29T00:00:00.000Z");
        const int64_t id = group["id"].get<int64_t>();
        const json breakdowns = (*store_->group(id, 1, INT64_MAX))["group"]["breakdowns"];
        EXPECT_EQ(breakdowns["gpu_model"], json::parse(R"([{"value":"GTX 1060","count":2},{"value":"RX 580","count":1}])"));
        EXPECT_EQ(breakdowns["version"], json::parse(R"([{"value":"1.10.0","count":2},{"value":"1.9.0","count":1}])"));
        // Narrowed to version 1.9.0, so one of the three reports is left. Memory is grouped into
        // ranges, and 8192MB, exactly 8 GiB, falls into the one that ends there.
        EXPECT_EQ((*store_->breakdown(id, "total_mem", "1.9.0", 10))["values"],
                  json::parse(R"([{"value":"4-8 GiB","count":1}])"));
        const json facets = store_->facets();
        // Users are counted per version, so u1 appears under both. The figures 1 and 2 add up to
        // more than the group's two users.
        EXPECT_EQ(facets["versions"], json::parse(R"([
            {"version":"1.9.0","count":1,"users":1,"first_seen":"2026-12-29T00:00:00.000Z"},
            {"version":"1.10.0","count":2,"users":2,"first_seen":"2026-12-30T00:00:00.000Z"}])"));
        GroupQuery fresh;
        // Asks for the groups whose first version is 1.9.0. The answer then also carries the
        // counts for that version alone: 1 report and 1 user out of the group's 3 and 2.
        fresh.newIn = "1.9.0";
        const json inFirst = store_->groups(fresh)["groups"];
        ASSERT_EQ(inFirst.size(), 1u);
        EXPECT_EQ(inFirst[0]["count_in_version"], 1);
        EXPECT_EQ(inFirst[0]["users_in_version"], 1);
        GroupQuery search;
        // Three terms that must all hold for the group, though not in one report: "RX 580" comes
        // from u2's report and "gtx 1060" from u1's. The plain text is matched whatever its letter
        // case.
        search.terms = wcrash::collector::parseSearch("gpu_model:\"RX 580\" \"gtx 1060\" version:1.10.0").terms;
        EXPECT_EQ(store_->groups(search)["matching_groups"], 1);
        store_.reset();
    }
}

// However many values uploads bring, a group keeps at most its bound of them per key and
// counts the rest as "(other)", and a value is cut at 200 bytes.
TEST_F(StoreTriageTest, TheSummaryStaysWithinItsBounds) {
    const size_t bound = wcrash::collector::kSummaryValuesPerKey;
    int64_t id = 0;
    // Three more distinct builds than the bound. The first ones fill the group's places, and the
    // last three are counted together as "(other)".
    for (size_t i = 0; i < bound + 3; ++i) {
        Report report;
        report.signature = "ui.lua:<num>: attempt to index a nil value";
        report.version = "1.0";
        report.fields = {{"build", "b" + std::to_string(i)}, {"note", std::string(300, 'n')}};
        const AcceptResult result = add(report);
        ASSERT_TRUE(result.ok);
        id = result.groupId;
    }
    // Asks for more values than can be there, so that the number returned shows the store's bound
    // and not the query's limit.
    const json builds = (*store_->breakdown(id, "build", "", bound + 10))["values"];
    ASSERT_EQ(builds.size(), bound + 1);
    // "(other)" is listed by its count like any value: its 3 reports put it ahead of the builds
    // with one each.
    EXPECT_EQ(builds[0], json::parse(R"j({"value":"(other)","count":3})j"));
    const json notes = (*store_->breakdown(id, "note", "1.0", 10))["values"];
    ASSERT_EQ(notes.size(), 1u);
    // The reports share one cut value of 200 bytes, so they add up on a single row although 300
    // bytes were sent.
    EXPECT_EQ(notes[0]["value"], std::string(200, 'n'));
    EXPECT_EQ(notes[0]["count"], bound + 3);
    EXPECT_FALSE(store_->breakdown(id + 1000, "build", "", 10));
}

// The values a group is searched by count the reports that hold them: an upload adds, a move
// to another group (a crash's analysis) takes its values along, and a value goes from a group
// with the last report of it that retention deletes.
TEST_F(StoreTriageTest, FieldValuesCountTheirReportsThroughUploadsMovesAndRetention) {
    // Ten days before the 30-day cutoff used below, and well after it.
    const int64_t old = (kToday - 40) * kDayMs, recent = kToday * kDayMs;
    Report report;
    report.signature = "crash at game.dll+0x10";
    report.errorType = "NATIVE_CRASH";
    report.pendingCrash = true;
    struct Upload {
        int64_t received;
        FieldMap fields;
        FieldMap device;
    };
    // Letter case aside, "Alice" and "alice" are one value; the memory in use is not searched by.
    const Upload uploads[] = {
        {old, {{"player", "Alice"}, {"map", "Dust"}}, {{"gpu_model", "RX 580"}, {"used_mem", "1200MB"}}},
        {recent, {{"player", "alice"}, {"map", "Dust"}}, {{"gpu_model", "GTX 1060"}}},
        {old, {{"player", "Bob"}, {"map", "dust"}}, {{"gpu_model", "RX 580"}}},
        {recent, {{"player", "Carol"}}, {}},
    };
    std::vector<AcceptResult> added;
    for (const Upload& upload : uploads) {
        report.receivedMs = upload.received;
        report.fields = upload.fields;
        report.device = upload.device;
        added.push_back(add(report));
        ASSERT_TRUE(added.back().ok);
    }
    const int64_t a = added[0].groupId;
    const std::string g = std::to_string(a) + ":";
    // Values are kept in lower case with a count of reports: "Alice" and "alice" make 2, "Dust",
    // "Dust" and "dust" make 3. The used_mem value "1200mb" has no entry.
    EXPECT_EQ(fieldCounts(), (std::vector<std::string>{g + "alice=2", g + "bob=1", g + "carol=1", g + "dust=3",
                                                       g + "gtx 1060=1", g + "rx 580=2"}));

    // The second report's analysis moves it to a group of its own.
    wcrash::collector::CrashRow row;
    // Names the report as it stands in the store, with its old signature and its pending crash, so
    // the analysis can be matched to it.
    row.id = added[1].reportId;
    row.signature = "NATIVE_CRASH|crash at game.dll+0x10";
    row.crash = wcrash::collector::kPendingCrash;
    ReportRecord analysed;
    analysed.signature = "NATIVE_CRASH|crash in Render::draw";
    analysed.errorType = "NATIVE_CRASH";
    analysed.title = "crash in Render::draw";
    analysed.example = "crash in Render::draw";
    analysed.crash = R"({"frames":[]})";
    // The device is not set here, yet "gtx 1060" is expected in the new group below: the values
    // that move are those the report was stored with.
    analysed.fields = uploads[1].fields;
    bool moved = false;
    std::string error;
    ASSERT_TRUE(store_->storeAnalysis(row, analysed, 1000, moved, error)) << error;
    ASSERT_TRUE(moved);
    const json listed = store_->groups(10, 0);
    int64_t b = 0;
    for (const json& group : listed["groups"]) {
        // There are two groups by now, so the one that is not a is where the report went.
        if (group["id"] != a) b = group["id"].get<int64_t>();
    }
    ASSERT_NE(b, 0) << listed.dump();
    const std::string h = std::to_string(b) + ":";
    // Nothing is lost or doubled by the move. The first group drops to alice=1 and dust=2 and
    // loses "gtx 1060", whose count would be zero, and the new group gains one of each.
    EXPECT_EQ(fieldCounts(), (std::vector<std::string>{g + "alice=1", g + "bob=1", g + "carol=1", g + "dust=2",
                                                       g + "rx 580=2", h + "alice=1", h + "dust=1", h + "gtx 1060=1"}));
    EXPECT_EQ(matching("alice"), 2);
    EXPECT_EQ(matching("GTX 1060"), 1);

    // Retention: the two old reports go. Carol's report keeps its value in the first group;
    // Alice is found only where her recent report went, Bob nowhere.
    size_t deleted = 0;
    ASSERT_TRUE(store_->deleteReportsBefore((kToday - 30) * kDayMs, 500, deleted, error)) << error;
    EXPECT_EQ(deleted, 2u);
    // In the first group "alice", "bob", "dust" and "rx 580" had their last reports deleted, so
    // their entries are gone altogether, not left with a count of zero.
    EXPECT_EQ(fieldCounts(),
              (std::vector<std::string>{g + "carol=1", h + "alice=1", h + "dust=1", h + "gtx 1060=1"}));
    const std::pair<const char*, int64_t> searches[] = {
        {"alice", 1}, {"ALICE", 1}, {"bob", 0}, {"rx 580", 0}, {"carol", 1}, {"dust", 1}};
    for (const auto& [text, groups] : searches) EXPECT_EQ(matching(text), groups) << text;

    // A new upload of Bob's finds him again, counted once.
    report.receivedMs = recent;
    report.fields = uploads[2].fields;
    // The device is emptied so that this upload does not bring "rx 580" back along with Bob.
    report.device = {};
    ASSERT_TRUE(add(report).ok);
    EXPECT_EQ(matching("bob"), 1);
    // One, not two: the earlier count of Bob's deleted report must not come back with the new one.
    EXPECT_EQ(sqlValue("SELECT count FROM group_fields WHERE value = 'bob'"), "1");
}

// Retention deletes the reports received before its time, oldest first, as many as the batch
// holds, with their archives; each group keeps what it counted (reports, days, versions,
// users, first and last seen), while its kept archives and the disk used go down.
TEST_F(StoreTriageTest, RetentionDeletesOnlyTheOldReportsInBatchesAndKeepsEachGroupsTotals) {
    const int64_t cutoff = (kToday - 30) * kDayMs;
    struct Made {
        const char* signature;
        const char* version;
        int64_t received;
        const char* user;
    };
    // Oldest first the order is 0, 2, 1, 3, which is not the order of upload, so deleting by id
    // would pick the wrong reports. Rows 3 and 4 lie one millisecond apart around the cutoff.
    const Made made[] = {
        {"a.lua:<num>: boom", "1.0", cutoff - 5 * kDayMs, "u1"},
        {"a.lua:<num>: boom", "1.1", cutoff - 3 * kDayMs, "u2"},
        {"b.lua:<num>: boom", "1.0", cutoff - 4 * kDayMs, "u3"},  // the group's only report
        {"a.lua:<num>: boom", "1.1", cutoff - 1, "u2"},           // a millisecond before the cutoff
        {"a.lua:<num>: boom", "1.1", cutoff, "u4"},               // received at the cutoff: kept
        {"a.lua:<num>: boom", "1.2", kToday * kDayMs, "u1"},
    };
    std::vector<AcceptResult> added;
    for (const Made& m : made) {
        Report report;
        report.signature = m.signature;
        report.version = m.version;
        report.receivedMs = m.received;
        report.fields = {{"guid", m.user}};
        added.push_back(add(report));
        ASSERT_TRUE(added.back().ok);
    }
    const int64_t a = added[0].groupId, b = added[2].groupId;
    // Read while the reports still exist, because once a report is deleted the store no longer
    // tells its file name.
    auto fileOf = [this](const AcceptResult& result) { return dir() / (*store_->report(result.reportId))["file_name"].get<std::string>(); };
    std::vector<fs::path> files;
    for (const AcceptResult& result : added) {
        files.push_back(fileOf(result));
        ASSERT_TRUE(fs::exists(files.back())) << files.back();
    }
    // What must not change, with the figures that must.
    auto totals = [this](int64_t group) {
        json head = (*store_->group(group, 100, INT64_MAX))["group"];
        // These four are taken out of the comparison: retention lowers the number stored and can
        // clear or move the latest report, and the breakdowns and notes are not part of the totals
        // checked here.
        for (const char* figure : {"stored", "latest_report", "breakdowns", "notes"}) head.erase(figure);
        return head;
    };
    const json before[] = {totals(a), totals(b)};
    const json facets = store_->facets();
    const json daily = (*store_->daily(60, std::nullopt, kToday))["days"];
    const json dailyA = (*store_->daily(60, a, kToday))["days"];
    const uint64_t diskBefore = store_->diskUsed();

    // Batches of two, oldest first, until none is left before the cutoff.
    std::string error;
    // Positions in made, by received time: five and four days before the cutoff, then three days
    // and one millisecond before it. The empty batch is the call that finds nothing left and still
    // succeeds.
    const std::vector<std::vector<size_t>> batches = {{0, 2}, {1, 3}, {}};
    std::set<size_t> gone;
    for (const std::vector<size_t>& batch : batches) {
        // A number no batch can give, so a call that left the count unset would be noticed.
        size_t deleted = 99;
        ASSERT_TRUE(store_->deleteReportsBefore(cutoff, 2, deleted, error)) << error;
        EXPECT_EQ(deleted, batch.size());
        gone.insert(batch.begin(), batch.end());
        for (size_t i = 0; i < added.size(); ++i) {
            SCOPED_TRACE(i);
            // Every report is checked after each batch, the kept ones too, so deleting too much
            // shows as clearly as deleting too little. Row, archive and the ".fields" file beside
            // it must go together.
            const bool kept = gone.count(i) == 0;
            EXPECT_EQ(store_->report(added[i].reportId).has_value(), kept);
            EXPECT_EQ(store_->archive(added[i].reportId).has_value(), kept);
            EXPECT_EQ(fs::exists(files[i]), kept);
            EXPECT_EQ(fs::exists(files[i].string() + ".fields"), kept);
        }
    }
    for (const auto& [group, head] : {std::pair{a, before[0]}, std::pair{b, before[1]}}) {
        EXPECT_EQ(totals(group), head) << group;
    }
    const json groupA = (*store_->group(a, 100, INT64_MAX));
    // count is what was ever received, stored is what is still kept: 5 and 2. The users stay at 3
    // (u1, u2, u4), although u2's reports are gone.
    EXPECT_EQ(groupA["group"]["count"], 5);
    EXPECT_EQ(groupA["group"]["stored"], 2);
    EXPECT_EQ(groupA["group"]["latest_report"], added[5].reportId);
    EXPECT_EQ(groupA["reports"].size(), 2u);
    EXPECT_EQ(groupA["group"]["users"], 3);
    const json groupB = (*store_->group(b, 100, INT64_MAX));
    EXPECT_EQ(groupB["group"]["count"], 1);
    EXPECT_EQ(groupB["group"]["stored"], 0);
    // With its only report deleted, the group remains with its count but has no report to point
    // to.
    EXPECT_EQ(groupB["group"]["latest_report"], nullptr);
    EXPECT_TRUE(groupB["reports"].empty());
    EXPECT_EQ(store_->facets(), facets);
    EXPECT_EQ((*store_->daily(60, std::nullopt, kToday))["days"], daily);
    EXPECT_EQ((*store_->daily(60, a, kToday))["days"], dailyA);
    EXPECT_EQ(store_->groups(10, 0)["total_reports"], 6);
    EXPECT_LT(store_->diskUsed(), diskBefore);
    // The figure must equal the files left on disk exactly, the ".fields" files included; a total
    // that merely fell could still be wrong.
    EXPECT_EQ(store_->diskUsed(), fs::file_size(files[4]) + fs::file_size(files[5]) +
                                      fs::file_size(files[4].string() + ".fields") +
                                      fs::file_size(files[5].string() + ".fields"));

    // The next upload counts on from the kept totals; a restart indexes nothing again.
    Report next;
    next.signature = "b.lua:<num>: boom";
    next.version = "1.0";
    // The group's one report was deleted, yet it counts as its first, so this one is the second.
    EXPECT_EQ(add(next).groupCount, 2);
    store_.reset();
    store_ = open();
    ASSERT_TRUE(store_);
    // Six before retention and the one just added. Had the restart counted the remaining files
    // again, the number would be higher.
    EXPECT_EQ(store_->groups(10, 0)["total_reports"], 7);
    EXPECT_EQ((*store_->group(b, 100, INT64_MAX))["group"]["stored"], 1);
    size_t deleted = 99;
    ASSERT_TRUE(store_->deleteReportsBefore(cutoff, 2, deleted, error)) << error;
    EXPECT_EQ(deleted, 0u);
}

// A database whose field values were a row per group and value (no counts) gets them counted
// from its reports when it opens.
TEST_F(StoreTriageTest, AnEarlierDatabaseCountsItsFieldValuesFromItsReports) {
    // "Alice" and "alice" are one value with two reports, which a row per group and value cannot
    // show; the count has to come from the reports themselves.
    for (const char* player : {"Alice", "alice", "Bob"}) {
        Report report;
        report.signature = "a.lua:<num>: boom";
        report.fields = {{"player", player}};
        ASSERT_TRUE(add(report).ok);
    }
    store_.reset();
    if (onPostgres()) {
        std::string error;
        const auto db = wcrash::collector::PgConnection::open(database_, error);
        ASSERT_TRUE(db) << error;
        // Takes the count column away and records schema version 2, so that the next open() sees a
        // database from before the counts.
        ASSERT_TRUE(db->runScript(R"sql(
            ALTER TABLE group_fields DROP COLUMN count;
            DELETE FROM wcrash_schema; INSERT INTO wcrash_schema VALUES(2))sql",
                                  error))
            << error;
    } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir() / ".wcrash-collect.db").string().c_str(), &db), SQLITE_OK);
        char* message = nullptr;
        // Rebuilds the table in its earlier form, with the same values and group ids but no count
        // column, and gives it the old name.
        EXPECT_EQ(sqlite3_exec(db, R"sql(
            CREATE TABLE earlier(value TEXT NOT NULL, group_id INTEGER NOT NULL, PRIMARY KEY(value, group_id));
            INSERT INTO earlier SELECT value, group_id FROM group_fields;
            DROP TABLE group_fields;
            ALTER TABLE earlier RENAME TO group_fields;)sql",
                               nullptr, nullptr, &message),
                  SQLITE_OK)
            << (message ? message : "");
        sqlite3_free(message);
        sqlite3_close(db);
    }
    // Round 0 counts the values, and round 1 must not add to them. Round 2 has the store regroup
    // its reports on SQLite, while on Postgres it is one more plain restart.
    for (int start = 0; start < 3; ++start) {  // the second start changes nothing, nor a regrouping
        SCOPED_TRACE(start);
        if (start == 2 && !onPostgres()) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((dir() / ".wcrash-collect.db").string().c_str(), &db), SQLITE_OK);
            // Makes the database look as if its groups came from another signature rule, so that
            // the store regroups the reports when it opens. The counts must be built anew, not
            // added to the old ones.
            EXPECT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 0 WHERE key = 'signature_rule'", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        }
        store_ = open();
        ASSERT_TRUE(store_);
        const std::vector<std::string> counts = fieldCounts();
        ASSERT_EQ(counts.size(), 2u);
        // Compared from the colon on, so the check does not depend on which id the group has after
        // a regrouping.
        EXPECT_EQ(counts[0].substr(counts[0].find(':')), ":alice=2");
        EXPECT_EQ(counts[1].substr(counts[1].find(':')), ":bob=1");
        EXPECT_EQ(matching("ALICE"), 1);
        store_.reset();
    }
    store_ = open();
}

// The running collector's pass: batches until no report older than the kept days is left,
// one line for a pass that deleted something, none for one that found nothing.
TEST_F(StoreTriageTest, ARetentionPassDeletesBatchesUntilNoOldReportIsLeft) {
    for (int n = 0; n < 130; ++n) {
        Report report;
        report.signature = "g" + std::to_string(n % 3) + ".lua:<num>: boom";
        // The first 120 are from 2026-11-30, a millisecond apart, which gives them a definite
        // order; the other 10 are from today and must stay.
        report.receivedMs = n < 120 ? (kToday - 31) * kDayMs + n : kToday * kDayMs;
        ASSERT_TRUE(add(report).ok);
    }
    std::vector<std::string> lines;
    wcrash::collector::RetentionSettings settings;
    settings.keepDays = 30;
    settings.batch = 100;
    settings.batchSeconds = 60;  // no batch is slow here: 50, then 100, 100 at the most
    // A fixed clock, one millisecond into kToday. Less 30 days that gives the cutoff
    // 2026-12-01T00:00:00.001Z, which the logged line must show.
    settings.nowMs = [] { return kToday * kDayMs + 1; };
    wcrash::collector::Retention retention(*store_, settings, [&lines](const std::string& line) { lines.push_back(line); });
    const wcrash::collector::RetentionPass pass = retention.runPass();
    EXPECT_EQ(pass.error, "");
    EXPECT_TRUE(pass.completed);
    EXPECT_EQ(pass.deleted, 120u);
    // The second batch deletes fewer than it may, which tells the pass that no old report is left,
    // so no third, empty batch follows.
    EXPECT_EQ(pass.batches, 2u);  // 50, then 70 of 100
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests that the line starts with this text. What follows is the time
    // taken, which varies from run to run.
    EXPECT_EQ(lines[0].rfind("retention: 120 reports received before 2026-12-01T00:00:00.001Z deleted in ", 0), 0u)
        << lines[0];
    // The total still counts the deleted reports, as a pass removes what is kept and not what was
    // counted.
    EXPECT_EQ(store_->groups(10, 0)["total_reports"], 130);
    const wcrash::collector::RetentionPass again = retention.runPass();
    EXPECT_EQ(again.deleted, 0u);
    // A pass has to try one batch to learn that there is nothing to delete; it then adds no line.
    EXPECT_EQ(again.batches, 1u);
    EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace wcrash_test
