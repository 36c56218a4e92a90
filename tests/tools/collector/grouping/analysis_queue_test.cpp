// Native crashes analysed off the connection threads: a crafted dump that costs a long walk
// leaves the collector answering, stops at the work budget (and the crash page says so),
// ends with the collector, and what a stop left is analysed at the next start; a pass over
// every crash after symbols arrive holds the store for one report at a time.
#include "collector_fixture.h"
#include "collector_program.h"
#include "minidump_builder.h"

#include <sqlite3.h>

#include <filesystem>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;
using wcrash::collector::test::sharedStackDump;

class AnalysisQueueTest : public CollectorTest {
protected:
    // The dump of the attack: 65,536 threads on one 96 KiB stack of words outside every one of
    // 16,384 modules, zipped (a few hundred KiB).
    std::string slowArchive(uint32_t threads = 65536, uint32_t word = 0x01010101) {
        return makeZip(root(), {{"crash.dmp", sharedStackDump(threads, 16384, 96 * 1024, word)}});
    }

    json reportCrash(int64_t id) { return getJson("/api/reports/" + std::to_string(id))["crash"]; }

    static bool pending(const json& crash) { return crash.is_object() && crash.value("pending", false); }

    // A budget no honest dump nears and this one does not reach for long.
    static void unbounded(wcrash::collector::CollectorSettings& settings) {
        settings.analysisFrames = size_t{1} << 30;
        settings.analysisStackWords = size_t{1} << 40;
        settings.analysisBytes = size_t{1} << 40;
    }

    // Reports move between groups one at a time, each move adjusting what it touches: the
    // embedded store's figures then are what its reports say, counted here from scratch.
    void expectFiguresMatchTheReports() {
        if (onPostgres()) return;
        stopCollector();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((reportsDir() / ".wcrash-collect.db").string().c_str(), &db), SQLITE_OK);
        const char* const checks[] = {
            R"sql(SELECT count(*) FROM groups AS g WHERE
                count != (SELECT count(*) FROM reports WHERE group_id = g.id)
                OR stored != (SELECT count(*) FROM reports WHERE group_id = g.id AND pruned = 0 AND missing = 0)
                OR first_seen != (SELECT min(received) FROM reports WHERE group_id = g.id)
                OR last_seen != (SELECT max(received) FROM reports WHERE group_id = g.id)
                OR latest_report != (SELECT max(id) FROM reports WHERE group_id = g.id)
                OR example != (SELECT example FROM reports WHERE id = g.latest_report))sql",
            R"sql(SELECT count(*) FROM (SELECT group_id, version, count(*) AS n FROM reports WHERE version != ''
                GROUP BY group_id, version) AS r LEFT JOIN group_versions AS v USING (group_id, version)
                WHERE v.count IS NOT r.n)sql",
            R"sql(SELECT (SELECT count(*) FROM group_versions) -
                (SELECT count(*) FROM (SELECT DISTINCT group_id, version FROM reports WHERE version != '')))sql",
            R"sql(SELECT count(*) FROM (SELECT group_id, received / 86400000 AS day, count(*) AS n FROM reports
                GROUP BY group_id, day) AS r LEFT JOIN group_days AS d USING (group_id, day) WHERE d.count IS NOT r.n)sql",
            R"sql(SELECT (SELECT count(*) FROM group_days) -
                (SELECT count(*) FROM (SELECT DISTINCT group_id, received / 86400000 FROM reports)))sql",
            R"sql(SELECT count(*) FROM reports AS r WHERE first_of_version != (r.id = (SELECT min(id) FROM reports AS e
                WHERE e.group_id = r.group_id AND e.version = r.version)))sql",
            "SELECT count(*) FROM groups WHERE NOT EXISTS(SELECT 1 FROM reports WHERE group_id = groups.id)",
            "SELECT (SELECT count(*) FROM group_search) - (SELECT count(*) FROM groups)",
        };
        for (const char* check : checks) {
            sqlite3_stmt* statement = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, check, -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int64(statement, 0), 0) << check;
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
    }

    HttpAnswer scriptUpload(const std::string& text) {
        return upload({{"error_type", "SCRIPT_ERROR"}}, "myscript0.zip", makeZip(root(), {{"myscript0.txt", text}}));
    }
};

// While the slow dump is analysed, the API answers and a normal upload is stored and grouped;
// a stop ends the analysis midway, and the next start analyses the report to its budget.
TEST_F(AnalysisQueueTest, ASlowDumpLeavesTheCollectorAnsweringAndAStopLeavesItForTheNextStart) {
    auto settings = testSettings();
    unbounded(settings);
    startCollector(settings);
    const std::string archive = slowArchive();
    ASSERT_LT(archive.size(), size_t{1} << 20);
    const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip", archive);
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_NE(stored.body.find("stored report 1 as " + contentName("mymaindump1.zip", archive)), std::string::npos)
        << stored.body;
    EXPECT_FALSE(stored.header("x-wcrash-receipt").empty());

    // Answered while the analysis is under way: the report is still pending after both.
    const json groups = getJson("/api/groups");
    ASSERT_TRUE(groups.is_object());
    ASSERT_EQ(scriptUpload("attempt to index a nil value\n").status, 200);
    const json listed = getJson("/api/groups")["groups"];
    bool scriptGrouped = false;
    for (const json& group : listed) scriptGrouped = scriptGrouped || group["error_type"] == "SCRIPT_ERROR";
    EXPECT_TRUE(scriptGrouped) << listed;
    EXPECT_TRUE(pending(reportCrash(1))) << "the analysis ended before the other requests were answered";
    EXPECT_NE(getJson("/api/groups")["groups"].dump().find("(native crash: analysis pending)"), std::string::npos);

    // Stopped midway: nothing half-analysed is kept.
    stopCollector();
    settings = testSettings();
    settings.analysisStackWords = 100000;
    startCollector(settings);
    ASSERT_TRUE(analysisDone());
    const json crash = reportCrash(1);
    ASSERT_FALSE(pending(crash)) << crash.dump().substr(0, 300);
    EXPECT_TRUE(crash["budget_reached"].get<bool>());
}

// Past its budget the walk stops, and the crash says so: in the report's analysis and on the
// crash page. Within it, a small dump of the same kind is walked whole.
TEST_F(AnalysisQueueTest, TheBudgetStopsTheWalkAndTheCrashSaysSo) {
    auto settings = testSettings();
    settings.analysisStackWords = 50000;
    startCollector(settings);
    ASSERT_EQ(upload({{"error_type", "NATIVE_CRASH"}, {"version", "1.1"}}, "mymaindump1.zip", slowArchive()).status, 200);
    ASSERT_EQ(upload({{"error_type", "NATIVE_CRASH"}, {"version", "1.0"}}, "mymaindump2.zip", slowArchive(8)).status, 200);
    ASSERT_EQ(scriptUpload("attempt to index a nil value\n").status, 200);
    ASSERT_EQ(upload({{"error_type", "NATIVE_CRASH"}, {"version", "1.1"}}, "mymaindump3.zip", slowArchive(9)).status, 200);
    ASSERT_TRUE(analysisDone());
    // One crash group of the three, the pending group gone.
    const json groups = getJson("/api/groups")["groups"];
    ASSERT_EQ(groups.size(), 2u) << groups;
    for (const json& group : groups) EXPECT_EQ(group["count"], group["error_type"] == "NATIVE_CRASH" ? 3 : 1) << group;
    struct Case {
        int64_t report;
        bool reached;
        size_t threads;
    };
    // 1,024 words scanned a thread: 48 threads fit within 50,000 words, the 49th is cut.
    for (const Case& c : {Case{1, true, 49}, Case{2, false, 8}}) {
        const json crash = reportCrash(c.report);
        ASSERT_TRUE(crash.is_object()) << c.report;
        EXPECT_EQ(crash["budget_reached"], c.reached) << c.report;
        EXPECT_EQ(crash["threads"].size(), c.threads) << c.report;
        const std::string warnings = crash["warnings"].dump();
        EXPECT_EQ(warnings.find("the stack walk stopped at its work budget") != std::string::npos, c.reached) << warnings;
        if (c.reached) {
            EXPECT_NE(warnings.find(std::to_string(c.threads) + " of 65536 threads walked"), std::string::npos) << warnings;
        }
    }
    // The crash page shows the budget's note.
    const std::string script = readBytes(fs::path(WCRASH_TEST_SOURCE_DIR) / "tools/collector/web/app.js");
    EXPECT_NE(script.find("crash.budget_reached"), std::string::npos);
    expectFiguresMatchTheReports();
}

// A pending crash is kept whatever its group's cap; once analysed it joins its group, whose cap
// prunes then. With room for one report in memory, the others wait in the store and are
// analysed all the same.
TEST_F(AnalysisQueueTest, TheCapAppliesWhenACrashJoinsItsGroupAndAFullQueueLosesNothing) {
    auto settings = testSettings();
    settings.groupCap = 2;
    settings.analysisQueue = 1;
    settings.analysisThreads = 1;
    startCollector(settings);
    for (uint32_t threads = 8; threads < 13; ++threads) {
        const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump.zip", slowArchive(threads));
        ASSERT_EQ(stored.status, 200) << stored.body;
        EXPECT_NE(stored.body.find("stored report"), std::string::npos) << stored.body;
    }
    ASSERT_TRUE(analysisDone());
    const json groups = getJson("/api/groups")["groups"];
    ASSERT_EQ(groups.size(), 1u) << groups;
    EXPECT_EQ(groups[0]["count"], 5);
    EXPECT_EQ(groups[0]["stored"], 2);
    size_t pruned = 0;
    for (int64_t id = 1; id <= 5; ++id) {
        const json report = getJson("/api/reports/" + std::to_string(id));
        EXPECT_FALSE(pending(report["crash"])) << id;
        pruned += report["pruned"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(pruned, 3u);
    size_t archives = 0;
    for (const std::string& name : storedNames()) archives += name.size() > 4 && name.substr(name.size() - 4) == ".zip";
    EXPECT_EQ(archives, 2u);
    expectFiguresMatchTheReports();
}

#if defined(WCRASH_TEST_CRASH_HOST)
// After a symbols upload every crash is analysed again, one report at a time under the
// store's locks: another symbols upload and a report upload are answered and stored while
// the pass is under way.
TEST_F(AnalysisQueueTest, APassAfterSymbolsHoldsTheStoreForOneReportAtATime) {
    auto settings = testSettings();
    settings.analysisStackWords = size_t{1} << 40;
    startCollector(settings);
    for (uint32_t i = 0; i < 8; ++i) {
        const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump.zip",
                                         slowArchive(2048, 0x01010101 + i));
        ASSERT_EQ(stored.status, 200) << stored.body;
    }
    ASSERT_TRUE(analysisDone(300));
    const fs::path mark = (onPostgres() ? reportsDir() / ".work" : reportsDir()) / ".wcrash-reanalyse";
    const std::string host = readBytes(WCRASH_TEST_CRASH_HOST);
    const HttpAnswer symbols = postLikeLibrary(url("/api/symbols"), {}, "wcrash_crash_host", host);
    ASSERT_EQ(symbols.status, 200) << symbols.body;
    ASSERT_EQ(json::parse(symbols.body)["reanalysis"], "queued") << symbols.body;
    // The same file again, and a report, while the pass runs.
    EXPECT_EQ(postLikeLibrary(url("/api/symbols"), {}, "wcrash_crash_host", host).status, 200);
    EXPECT_EQ(scriptUpload("attempt to call a nil value\n").status, 200);
    EXPECT_TRUE(fs::exists(mark)) << "the pass ended before the uploads were answered";
    const json report = getJson("/api/reports/9");
    EXPECT_EQ(report["error_type"], "SCRIPT_ERROR");
    ASSERT_TRUE(analysisDone(300));
    EXPECT_FALSE(fs::exists(mark));
    expectFiguresMatchTheReports();
}
#endif

// SIGTERM ends the program within 5 s while it walks the slow dump with no budget to stop it.
class AnalysisQueueProgramTest : public ScratchDirTest {};

TEST_F(AnalysisQueueProgramTest, SigtermEndsTheCollectorWhileItAnalyses) {
    CollectorProgram collector(WCRASH_TEST_COLLECT_PROGRAM,
                               {"--dir", (root() / "reports").string(), "--analysis-frames", "1073741824",
                                "--analysis-words", "1099511627776", "--analysis-bytes", "1TiB"});
    ASSERT_TRUE(collector.started()) << collector.output();
    const std::string archive =
        makeZip(root(), {{"crash.dmp", sharedStackDump(65536, 16384)}});
    const HttpAnswer stored = postLikeLibrary(collector.url("/upload"), {{"error_type", "NATIVE_CRASH"}},
                                              "mymaindump1.zip", archive);
    ASSERT_EQ(stored.status, 200) << stored.body;
    const json crash = json::parse(get(collector.url("/api/reports/1")).body)["crash"];
    EXPECT_TRUE(crash.value("pending", false)) << "analysed before the stop";
    EXPECT_EQ(collector.stop(5), 0) << collector.output();
}

}  // namespace
}  // namespace wcrash_test
