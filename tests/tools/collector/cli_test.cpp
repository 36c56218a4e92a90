// The wcrash-collect program: its command line, and a run as a child process.
#include "child_process.h"
#include "collector_client.h"
#include "content_name.h"
#include "crash_context_archive.h"
#include "support/postgres_server.h"
#include "support/scratch_dir.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>


namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = WCRASH_TEST_COLLECT_PROGRAM;

// The port in the start line "collecting reports on http://127.0.0.1:PORT/upload ...".
std::string portIn(const std::string& out) {
    const std::string marker = "http://127.0.0.1:";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    const size_t start = at + marker.size();
    const size_t end = out.find("/upload", start);
    return end == std::string::npos ? std::string() : out.substr(start, end - start);
}

struct Outcome {
    int status;
    std::string out, err;
};

Outcome runCollect(const std::vector<std::string>& args, double seconds = 10) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    const int status = child.wait(seconds);
    return {status, child.out(), child.err()};
}

using CollectCommandTest = ScratchDirTest;

TEST_F(CollectCommandTest, HelpExplainsEverySetting) {
    const Outcome help = runCollect({"collect", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    for (const char* option : {"--host", "--port", "--dir", "--max-body", "--token-file", "--view-token-file",
                               "--token-field", "--version-field", "--group-cap", "--rate", "--burst", "--threads",
                               "--quiet", "--max-disk", "--max-fields", "--max-field-bytes",
                               "--max-connections-per-address", "--max-connections", "--head-timeout",
                               "--min-body-rate", "--body-window", "--max-connection-time", "--max-held-fields",
                               "--allowed-host", "--allow-any-host", "--tls-cert", "--tls-key", "--trusted-proxy",
                               "--max-symbols-body", "--webhook", "--webhook-secret", "--spike-factor", "--spike-min",
                               "--alert-queue", "--public-url",
                               "--admin-token-file", "--token-name", "--view-token-name",
                               "--api-rate", "--api-burst", "--user-field", "--breakdown-field", "--keep-days"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(help.out.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(help.out.find("64MiB"), std::string::npos);
    EXPECT_EQ(runCollect({"--help"}).status, 0);
}

TEST_F(CollectCommandTest, UsageErrorsExit2WithOneLine) {
    writeFile(root() / "cert.pem", "not checked before the key is missing");
    const std::string cert = (root() / "cert.pem").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"collect", "--port", "70000"},
             {"collect", "--bogus"},
             {"collect", "--token-file", "no-such-file"},
             {"collect", "--group-cap", "many"},
             // Sizes: no sign, no zero, no fraction, no overflow, no unknown suffix.
             {"collect", "--max-body", "-5"},
             {"collect", "--max-body", "0"},
             {"collect", "--max-body", "0KiB"},
             {"collect", "--max-body", "lots"},
             {"collect", "--max-body", "1.5MiB"},
             {"collect", "--max-body", "99999999999999999999"},
             {"collect", "--max-body", "16777216TiB"},
             {"collect", "--max-body", "5 parsecs"},
             {"collect", "--max-disk", "0"},
             {"collect", "--max-disk", "-1GiB"},
             {"collect", "--max-field-bytes", "-1"},
             {"collect", "--min-body-rate", "0"},
             {"collect", "--body-window", "0"},
             {"collect", "--max-connection-time", "0"},
             {"collect", "--max-held-fields", "0"},
             {"collect", "--max-fields", "0"},
             {"collect", "--max-connections-per-address", "0"},
             {"collect", "--max-connections", "-3"},
             {"collect", "--head-timeout", "0"},
             {"collect", "--tls-cert", cert},
             {"collect", "--trusted-proxy", "proxy.example"},
             {"collect", "--webhook", "ftp://127.0.0.1/hook"},
             {"collect", "--webhook", "127.0.0.1:9000"},
             {"collect", "--webhook-secret", "no-such-file"},
             {"collect", "--spike-factor", "0.5"},
             {"collect", "--spike-min", "0"},
             {"collect", "--alert-queue", "0"},
             {"collect", "--public-url", "crashes.example.com"},
             {"collect", "--token-name", "two words"},
             {"collect", "--view-token-name", ""},
             {"collect", "--api-rate", "-1"},
             {"collect", "--api-burst", "0"},
             {"collect", "--admin-token-file", "no-such-file"},
             {}}) {
        const Outcome run = runCollect(args);
        EXPECT_EQ(run.status, 2) << (args.size() > 2 ? args[1] + " " + args[2] : "") << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(CollectCommandTest, FailuresExit1WithAClearMessage) {
    writeFile(root() / "empty-token", "\n  \n");
    const Outcome empty = runCollect({"collect", "--port", "0", "--token-file", (root() / "empty-token").string()});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "wcrash collect: the token file " + (root() / "empty-token").string() + " holds no token\n");

    writeFile(root() / "file", "not a directory");
    const Outcome notDir = runCollect({"collect", "--port", "0", "--dir", (root() / "file").string()});
    EXPECT_EQ(notDir.status, 1);
    EXPECT_NE(notDir.err.find("cannot open the directory"), std::string::npos) << notDir.err;
}

// The admin token file: named tokens a line each, or a lone secret. A file that reads well is
// shown by the failure that follows it (a --dir that is a file); a bad one by a message that
// names its line and never the secrets in it.
TEST_F(CollectCommandTest, AnAdminTokenFileNamesItsTokensOrSaysWhichLineIsWrong) {
    writeFile(root() / "file", "not a directory");
    struct Case {
        const char* what;
        std::string content;
        std::string error;  // empty: read well
    };
    const std::vector<Case> cases = {
        {"a lone secret", "s3cret-one\n", ""},
        {"named tokens with a blank line", "alice:s3cret-a\n\n  bob.k-2:s3cret-b  \r\n", ""},
        {"a name with a space", "alice:s3cret-a\nbad name:s3cret-b\n", "line 2: the name before"},
        {"no secret", "alice:\n", "line 1: no secret after the name"},
        {"no name", ":s3cret-a\n", "line 1: the name before"},
        {"the same secret twice", "alice:s3cret-a\nbob:s3cret-a\n", "line 2: the same secret as an earlier line"},
        {"nothing", "\n \n", "holds no token"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (root() / "admin-tokens").string();
        writeFile(root() / "admin-tokens", c.content);
        const Outcome run =
            runCollect({"collect", "--port", "0", "--admin-token-file", path, "--dir", (root() / "file").string()});
        EXPECT_EQ(run.status, 1) << run.err;
        if (c.error.empty()) {
            EXPECT_NE(run.err.find("cannot open the directory"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find("the token file " + path), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        }
        EXPECT_EQ(run.err.find("s3cret"), std::string::npos) << run.err;
    }
}

// Beyond loopback the names to answer are given or any is asked for; the refusal comes before
// the store is opened or anything listens. A start that passes the check is shown by the
// failure that follows it (a --dir that is a file), so that no test listens beyond loopback.
TEST_F(CollectCommandTest, ListeningBeyondLoopbackNeedsAllowedHostsOrAllowAnyHost) {
    writeFile(root() / "file", "not a directory");
    const std::string notDir = (root() / "file").string();
    struct Case {
        std::vector<std::string> args;
        bool refused;
    };
    const std::vector<Case> cases = {
        {{"--host", "0.0.0.0"}, true},
        {{"--host", "::"}, true},
        {{"--host", "192.0.2.1"}, true},
        {{"--host", "127.evil.example"}, true},
        {{"--host", "0.0.0.0", "--allow-any-host"}, false},
        {{"--host", "0.0.0.0", "--allowed-host", "crash.example.org"}, false},
        {{"--host", "127.0.0.2"}, false},
        {{"--host", "::1"}, false},
        {{"--host", "localhost"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"collect", "--port", "0", "--dir", notDir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome run = runCollect(args);
        const std::string what = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
        EXPECT_TRUE(run.out.empty()) << what << ": " << run.out;
        if (c.refused) {
            EXPECT_EQ(run.status, 2) << what << ": " << run.err;
            EXPECT_EQ(run.err, "wcrash collect: --host " + c.args[1] +
                                   " listens beyond this machine: give --allowed-host NAME for each name clients reach "
                                   "it by, or --allow-any-host to answer requests naming any host\n")
                << what;
        } else {
            EXPECT_EQ(run.status, 1) << what << ": " << run.err;
            EXPECT_NE(run.err.find("cannot open the directory"), std::string::npos) << what << ": " << run.err;
        }
    }
}

// The reader of its output goes away, as `wcrash-collect collect | head -1` does: the collector
// goes on answering and storing, and still stops cleanly.
TEST_F(CollectCommandTest, KeepsServingWhenItsOutputGoesAway) {
    ChildProcess child({kProgram, "collect", "--port", "0", "--rate", "0", "--dir", (root() / "reports").string()});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    const std::string port = portIn(child.out());
    ASSERT_FALSE(port.empty()) << child.out();
    child.closeOutput();
    const std::string url = "http://127.0.0.1:" + port + "/upload";
    for (int i = 0; i < 4; ++i) {
        // Each stored report is a line for the output that is no longer read.
        const std::string name = "myscript" + std::to_string(i) + ".zip";
        const std::string archive = scriptReport(root(), i, "boom " + std::to_string(i));
        const HttpAnswer answer = postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}}, name, archive);
        EXPECT_EQ(answer.status, 200) << i << ": " << answer.body << child.err();
        EXPECT_EQ(readBytes(root() / "reports" / contentName(name, archive)), archive) << name;
    }
    EXPECT_EQ(get("http://127.0.0.1:" + port + "/api/groups").status, 200);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
}

TEST_F(CollectCommandTest, ServesUntilSigtermPrintingALinePerReportAndNeverTheToken) {
    writeFile(root() / "token", "tok-XYZ\n");
    ChildProcess child({kProgram, "collect", "--port", "0", "--dir", (root() / "reports").string(), "--token-file",
                        (root() / "token").string()});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    const std::string port = portIn(child.out());
    ASSERT_FALSE(port.empty()) << child.out();
    const std::string url = "http://127.0.0.1:" + port + "/upload";

    const std::string archive = scriptReport(root(), 2, "boom");
    EXPECT_EQ(postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}}, "myscript2.zip", archive).status, 401);
    EXPECT_EQ(postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}, {"token", "tok-XYZ"}}, "myscript2.zip", archive).status,
              200);
    ASSERT_TRUE(child.waitForOutput("report 1: " + contentName("myscript2.zip", archive), 10)) << child.out();

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
    EXPECT_NE(child.out().find("collector stopped"), std::string::npos);
    EXPECT_EQ(child.out().find("tok-XYZ"), std::string::npos);
    EXPECT_EQ(child.err().find("tok-XYZ"), std::string::npos);
    EXPECT_EQ(readBytes(root() / "reports" / contentName("myscript2.zip", archive)), archive);
}

// The first value of a query on the embedded store's database in `dir` ("" for no row).
std::string sqliteValue(const fs::path& dir, const std::string& sql) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open((dir / ".wcrash-collect.db").string().c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW &&
            sqlite3_column_text(statement, 0)) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
    }
    if (value.empty() && db) value = "error: " + std::string(sqlite3_errmsg(db));
    sqlite3_close(db);
    return value;
}

// --keep-days: the running collector deletes the reports received before its days at start,
// with their files, and says so; their group keeps its count. A stop comes at once.
TEST_F(CollectCommandTest, KeepDaysDeletesOlderReportsWithTheirFilesAtStart) {
    EXPECT_EQ(runCollect({"collect", "--port", "0", "--keep-days", "-1"}).status, 2);
    const fs::path dir = root() / "reports";
    {
        ChildProcess child({kProgram, "collect", "--port", "0", "--rate", "0", "--dir", dir.string()});
        ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
        const std::string url = "http://127.0.0.1:" + portIn(child.out()) + "/upload";
        for (int n = 1; n <= 3; ++n) {
            const std::string name = "myscript" + std::to_string(n) + ".zip";
            EXPECT_EQ(postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}}, name, scriptReport(root(), n, "boom")).status,
                      200);
        }
        child.signal(SIGTERM);
        ASSERT_EQ(child.wait(10), 0) << child.err();
    }
    // The first two were received 40 days ago.
    ASSERT_EQ(sqliteValue(dir, "UPDATE reports SET received = received - 40 * 86400000 WHERE id <= 2 RETURNING 'ok'"),
              "ok");
    std::vector<fs::path> files;
    for (int id = 1; id <= 3; ++id) {
        files.push_back(dir / sqliteValue(dir, "SELECT file_name FROM reports WHERE id = " + std::to_string(id)));
        ASSERT_TRUE(fs::exists(files.back())) << files.back();
    }

    ChildProcess child({kProgram, "collect", "--port", "0", "--rate", "0", "--dir", dir.string(), "--keep-days", "30"});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    ASSERT_TRUE(child.waitForOutput(" deleted in ", 20)) << child.out() << child.err();
    EXPECT_NE(child.out().find("retention: 2 reports received before "), std::string::npos) << child.out();
    const std::string base = "http://127.0.0.1:" + portIn(child.out());
    const nlohmann::json groups = nlohmann::json::parse(get(base + "/api/groups").body, nullptr, false);
    EXPECT_EQ(groups["total_reports"], 3) << groups.dump();
    EXPECT_EQ(groups["groups"][0]["stored"], 1) << groups.dump();
    EXPECT_EQ(get(base + "/api/reports/1").status, 404);
    EXPECT_EQ(get(base + "/api/reports/3").status, 200);
    EXPECT_FALSE(fs::exists(files[0]));
    EXPECT_FALSE(fs::exists(fs::path(files[1].string() + ".fields")));
    EXPECT_TRUE(fs::exists(files[2]));
    const auto stopping = std::chrono::steady_clock::now();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    EXPECT_EQ(sqliteValue(dir, "SELECT count(*) FROM reports"), "1");
}

// Alerts from the program: the start says where they go, a webhook that cannot be reached is
// logged by its scheme, host and port alone, and the secret is never printed.
TEST_F(CollectCommandTest, LogsAnUnreachableWebhookWithoutItsPathOrTheSecret) {
    writeFile(root() / "hook-secret", "hook-secret-XYZ\n");
    ChildProcess child({kProgram, "collect", "--port", "0", "--dir", (root() / "reports").string(), "--webhook",
                        "http://127.0.0.1:1/hooks/private-path?key=abc", "--webhook-secret",
                        (root() / "hook-secret").string()});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    EXPECT_TRUE(child.waitForOutput("alerts to 1 webhook(s), signed", 10)) << child.out();
    const std::string url = "http://127.0.0.1:" + portIn(child.out()) + "/upload";
    EXPECT_EQ(postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}}, "myscript2.zip", scriptReport(root(), 2, "boom")).status,
              200);
    ASSERT_TRUE(child.waitForOutput("alert: new_group to webhook 1 (http://127.0.0.1:1): ", 10)) << child.out();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
    for (const char* hidden : {"hook-secret-XYZ", "private-path", "key=abc"}) {
        EXPECT_EQ(child.out().find(hidden), std::string::npos) << hidden << " in " << child.out();
        EXPECT_EQ(child.err().find(hidden), std::string::npos) << hidden << " in " << child.err();
    }
}

// The shared store from the command line: the password never shown, the archives served
// back from the database, a database that is down at start an exit 1 with a clear line,
// and one that goes away while serving a 503 (the sender keeps its report), never a 200.
TEST_F(CollectCommandTest, ServesFromAPostgresDatabaseAndSays503WhenItIsGone) {
    if (skipWithoutPostgres()) GTEST_SKIP() << "no PostgreSQL test server: ctest starts one";
    std::string error;
    const std::string database = freshPostgresDatabase(error);
    ASSERT_FALSE(database.empty()) << error;
    // The test server trusts local connections, so any password is taken.
    const std::string withPassword = "postgresql://wcrash:pw-SECRET@" + database.substr(database.find("127.0.0.1"));

    const Outcome usage = runCollect({"collect", "--port", "0", "--archives", "database"});
    EXPECT_EQ(usage.status, 2) << usage.err;
    const Outcome down = runCollect({"collect", "--port", "0", "--dir", (root() / "down").string(), "--database",
                                     "postgresql://wcrash:pw-SECRET@127.0.0.1:1/none"});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("wcrash collect: cannot connect to the database postgresql://wcrash:****@127.0.0.1:1/none"),
              std::string::npos)
        << down.err;
    EXPECT_EQ(down.err.find("pw-SECRET"), std::string::npos);

    ChildProcess child({kProgram, "collect", "--port", "0", "--rate", "0", "--dir", (root() / "work").string(),
                        "--database", withPassword, "--archives", "database"});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    EXPECT_NE(child.out().find("into postgresql://wcrash:****@127.0.0.1:"), std::string::npos) << child.out();
    const std::string base = "http://127.0.0.1:" + portIn(child.out());
    const std::string archive = scriptReport(root(), 2, "boom");
    const HttpAnswer stored = postLikeLibrary(base + "/upload", {{"error_type", "SCRIPT_ERROR"}}, "myscript2.zip", archive);
    EXPECT_EQ(stored.status, 200) << stored.body;
    const HttpAnswer served = get(base + "/api/reports/1/archive");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, archive);
    writeFile(root() / "served.zip", served.body);
    EXPECT_EQ(std::system(("unzip -tq " + (root() / "served.zip").string() + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(fs::is_empty(root() / "work" / ".incoming"));

    // The database dropped under the running collector.
    PGconn* admin = PQconnectdb(postgresServerUrl().c_str());
    const std::string name = database.substr(database.rfind('/') + 1);
    PGresult* dropped = PQexec(admin, ("DROP DATABASE " + name + " WITH (FORCE)").c_str());
    EXPECT_EQ(PQresultStatus(dropped), PGRES_COMMAND_OK) << PQerrorMessage(admin);
    PQclear(dropped);
    PQfinish(admin);
    const HttpAnswer refused = postLikeLibrary(base + "/upload", {{"error_type", "SCRIPT_ERROR"}}, "myscript3.zip",
                                               scriptReport(root(), 3, "boom again"));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(get(base + "/api/groups").status, 503);

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
    EXPECT_EQ(child.out().find("pw-SECRET"), std::string::npos);
    EXPECT_EQ(child.err().find("pw-SECRET"), std::string::npos);
}

TEST_F(CollectCommandTest, SizeSettingsTakeSuffixes) {
    ChildProcess child({kProgram, "collect", "--port", "0", "--dir", (root() / "reports").string(), "--max-body",
                        "2KiB", "--max-field-bytes", "16", "--max-disk", "1 GiB"});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    const std::string url = "http://127.0.0.1:" + portIn(child.out()) + "/upload";
    EXPECT_EQ(postLikeLibrary(url, {}, "a.zip", std::string(1500, 'a')).status, 200);
    EXPECT_EQ(postLikeLibrary(url, {}, "b.zip", std::string(2100, 'b')).status, 413);
    EXPECT_EQ(postLikeLibrary(url, {{"version", std::string(17, 'v')}}, "c.zip", "c").status, 413);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
}

// A crash whose archive is on disk without a row (a stop before its commit) is analysed when
// the program starts, under its --oom-block as an upload would be: 20 MiB free is out of
// address space below the default 32 MiB, an ordinary crash below 16 MiB.
TEST_F(CollectCommandTest, TheOomBlockHoldsForACrashIndexedAtStart) {
    const std::string archive = crashContextArchive(root(), 20u << 20, crashContextLog(100));
    const struct {
        std::vector<std::string> options;
        const char* signature;
    } cases[] = {
        {{}, "OUT_OF_ADDRESS_SPACE|game+0x1234"},
        {{"--oom-block", "16MiB"}, "NATIVE_CRASH|0000000B|game+0x1234"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dir = root() / ("reports" + std::to_string(n++));
        fs::create_directories(dir);
        writeFile(dir / "mymaindump7.zip", archive);
        writeFile(dir / "mymaindump7.zip.fields", "error_type=NATIVE_CRASH\n");
        std::vector<std::string> argv = {kProgram, "collect", "--port", "0", "--dir", dir.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        ChildProcess child(argv);
        ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
        const HttpAnswer groups = get("http://127.0.0.1:" + portIn(child.out()) + "/api/groups");
        EXPECT_EQ(groups.status, 200);
        EXPECT_NE(groups.body.find(std::string("\"signature\":\"") + c.signature + "\""), std::string::npos)
            << groups.body;
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(10), 0) << child.err();
    }
}

// Senders that resend until they get a 200, while the collector is killed with SIGKILL and
// later stopped with SIGTERM under their load and started again on the same port: every
// report is stored exactly once. Needs a store that recognises a resent archive (same MD5
// and size); a store that counts it again is reported as a skip, not a pass.
TEST_F(CollectCommandTest, KilledOrStoppedUnderLoadEveryResentReportIsStoredOnce) {
    const std::string reports = (root() / "reports").string();
    auto start = [&](const std::string& port) {
        auto child = std::make_unique<ChildProcess>(std::vector<std::string>{
            kProgram, "collect", "--port", port, "--dir", reports, "--rate", "0", "--group-cap", "1000", "--quiet"});
        EXPECT_TRUE(child->waitForOutput("/upload into", 10)) << child->out() << child->err();
        return child;
    };
    std::unique_ptr<ChildProcess> collector = start("0");
    const std::string port = portIn(collector->out());
    ASSERT_FALSE(port.empty()) << collector->out();
    const std::string url = "http://127.0.0.1:" + port + "/upload";

    const std::string probe = scriptReport(root(), 0, "sent twice");
    ASSERT_EQ(postLikeLibrary(url, {}, "probe.zip", probe).status, 200);
    const HttpAnswer again = postLikeLibrary(url, {}, "probe.zip", probe);
    ASSERT_EQ(again.status, 200) << again.body;
    if (again.body.find("duplicate") == std::string::npos) {
        GTEST_SKIP() << "this store counts a resent archive again: " << again.body;
    }

    constexpr int kSenders = 4;
    constexpr int kEach = 30;
    std::vector<std::vector<std::string>> archives(kSenders);
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kEach; ++i) {
            archives[s].push_back(scriptReport(root(), i % 16, "report " + std::to_string(s) + "/" + std::to_string(i)));
        }
    }
    std::atomic<int> answered{0};
    std::atomic<int> gaveUp{0};
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                // As the library's senders do: the archive stays until a 2xx answer.
                while (postLikeLibrary(url, {{"sender", std::to_string(s)}}, "myscript.zip", archives[s][i]).status != 200) {
                    if (std::chrono::steady_clock::now() > giveUpAt) {
                        ++gaveUp;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ++answered;
            }
        });
    }
    auto waitFor = [&](int count) {
        while (answered < count && std::chrono::steady_clock::now() < giveUpAt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    waitFor(kSenders * kEach / 3);
    collector->signal(SIGKILL);
    EXPECT_EQ(collector->wait(10), 128 + SIGKILL);
    collector = start(port);
    waitFor(2 * kSenders * kEach / 3);
    collector->signal(SIGTERM);
    EXPECT_EQ(collector->wait(10), 0) << collector->err();
    collector = start(port);
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(gaveUp, 0);
    EXPECT_EQ(answered, kSenders * kEach);

    const HttpAnswer groups = get("http://127.0.0.1:" + port + "/api/groups");
    EXPECT_NE(groups.body.find("\"total_reports\":" + std::to_string(kSenders * kEach + 1)), std::string::npos)
        << groups.body;
    // Each archive lies in the directory once, byte for byte.
    std::multiset<std::string> stored;
    for (const auto& entry : std::filesystem::directory_iterator(reports)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) stored.insert(readBytes(entry.path()));
    }
    std::multiset<std::string> sent = {probe};
    for (const auto& list : archives) sent.insert(list.begin(), list.end());
    EXPECT_TRUE(stored == sent) << stored.size() << " stored, " << sent.size() << " sent";
    collector->signal(SIGTERM);
    EXPECT_EQ(collector->wait(10), 0);
}

TEST_F(CollectCommandTest, ABusyPortIsAFailure) {
    ChildProcess first({kProgram, "collect", "--port", "0", "--dir", (root() / "one").string()});
    ASSERT_TRUE(first.waitForOutput("/upload into", 10)) << first.err();
    const std::string port = portIn(first.out());
    ASSERT_FALSE(port.empty()) << first.out();
    const Outcome second = runCollect({"collect", "--port", port, "--dir", (root() / "two").string()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << second.err;
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(10), 0);
}

}  // namespace
}  // namespace wcrash_test
