// Release health through the real server: session batches posted to /api/sessions, counted
// once per record, and read back from /api/health and /api/health/daily (on both stores: ctest
// runs these again on PostgreSQL).
#include "collector_fixture.h"
#include "session_batches.h"
#include "sessions/user_sketch.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <thread>


namespace wcrash_test {
namespace {

using wcrash::collector::CollectorSettings;
// Runs every test against a real collector over HTTP and judges it by the JSON it answers, so
// parsing, refusal, duplicate detection and the health sums are checked together. Each test starts
// the collector first, since the url and the routes need it running, then posts batches and reads
// the counts back. Tests that need other limits or field names change the settings before the
// start. Ids from sessionId() tie the steps together: the same number gives the same id, and so a
// duplicate, within a test.
class SessionsTest : public CollectorTest {
protected:
    // Builds the form through postSessionBatch(), which puts the fields ahead of the sessions
    // part, and aims it at this fixture's collector. The content goes out as it is given, so the
    // caller compresses it, or leaves it malformed on purpose.
    HttpAnswer postSessions(const std::string& content, const std::map<std::string, std::string>& fields = {},
                            std::vector<std::string> headers = {}) {
        return postSessionBatch(url("/api/sessions"), content, fields, std::move(headers));
    }

    // The version goes into the query unescaped, so it must hold only characters that are valid
    // there, as "9.0" does.
    json health(const std::string& version) { return getJson("/api/health?version=" + version); }
};

// Each outcome once, users counted: a resend (even in another encoding) counts nothing.
TEST_F(SessionsTest, CountsEachOutcomeOnceAndAResendChangesNothing) {
    startCollector();
    // Noon today may lie up to twelve hours ahead of the clock when the test runs in the morning
    // (UTC), so these tests also rely on the collector taking such a start.
    const int64_t started = noonOf(0);
    const json sessions = json::array({session(sessionId(1), started, "clean", "9.0", "player-a"),
                                       session(sessionId(2), started + 1, "crashed", "9.0", "player-b"),
                                       session(sessionId(3), started + 2, "abnormal", "9.0", "player-c"),
                                       session(sessionId(4), started + 3, "hung", "9.0", "player-c"),
                                       session(sessionId(5), started + 4, "clean", "9.0", "player-a")});
    const HttpAnswer first = postSessions(compressed(batchOf(sessions)));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body), (json{{"accepted", 5}, {"duplicates", 0}}));

    // Only "clean" is free of trouble here: 2 of 5 sessions give 0.4. Of the three users, player-b
    // crashed and player-c had an abnormal and a hung session, which leaves player-a, so 1/3. The
    // whole object is compared, so an added or missing key fails as well.
    const json expected = {{"version", "9.0"},     {"sessions", 5},           {"clean", 2},
                           {"crashed", 1},         {"abnormal", 1},           {"hung", 1},
                           {"crash_free_sessions", 0.4}, {"users", 3}, {"crash_free_users", 1.0 / 3}};
    EXPECT_EQ(health("9.0"), expected);

    struct Resend {
        const char* encoding;
        int windowBits;
    };
    // The zlib and raw deflate bodies differ in bytes from the first post while the records stay
    // the same, so a duplicate must be found by record and not by body.
    for (const Resend& resend : {Resend{"gzip", 31}, Resend{"zlib", 15}, Resend{"raw deflate", -15}}) {
        SCOPED_TRACE(resend.encoding);
        const HttpAnswer again = postSessions(compressed(batchOf(sessions), resend.windowBits));
        ASSERT_EQ(again.status, 200) << again.body;
        EXPECT_EQ(json::parse(again.body), (json{{"accepted", 0}, {"duplicates", 5}}));
        EXPECT_EQ(health("9.0"), expected);
    }
    // One new record among known ones: it alone counts, as does a record twice in one batch.
    json more = sessions;
    // The batch now holds five known records and one new one twice: 1 accepted, and 5 + 1 = 6
    // duplicates.
    more.push_back(session(sessionId(6), started + 5, "clean", "9.0", "player-d"));
    more.push_back(session(sessionId(6), started + 5, "clean", "9.0", "player-d"));
    const HttpAnswer mixed = postSessions(compressed(batchOf(more)));
    ASSERT_EQ(mixed.status, 200) << mixed.body;
    EXPECT_EQ(json::parse(mixed.body), (json{{"accepted", 1}, {"duplicates", 6}}));
    // Player-d adds one clean session and one user: 3 clean of 6 sessions, and player-a and
    // player-d of 4 users, so both rates are 0.5.
    const json after = health("9.0");
    EXPECT_EQ(after["sessions"], 6);
    EXPECT_EQ(after["clean"], 3);
    EXPECT_EQ(after["users"], 4);
    EXPECT_DOUBLE_EQ(after["crash_free_sessions"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(after["crash_free_users"].get<double>(), 0.5);
}

// Users are distinct user-field values per version and day; over days a user counts once,
// and is crash-free only without a bad session on any of them.
TEST_F(SessionsTest, CountsUsersPerDayAndVersion) {
    startCollector();
    const json sessions = json::array({
        session(sessionId(1), noonOf(0), "clean", "9.0", "ann"),
        session(sessionId(2), noonOf(0), "crashed", "9.0", "bob"),
        session(sessionId(3), noonOf(0), "clean", "9.0", "bob"),
        session(sessionId(4), noonOf(1), "clean", "9.0", "ann"),
        session(sessionId(5), noonOf(1), "clean", "9.0", "cid"),
        session(sessionId(6), noonOf(0), "hung", "9.1", "ann"),
        session(sessionId(7), noonOf(0), "clean", "9.1", ""),  // names no user
    });
    // The form's version is the default of records without one.
    json noVersion = session(sessionId(8), noonOf(1), "clean", "", "dee");
    // session() always writes a version, here an empty one. The key has to go altogether for the
    // record to count as having none.
    noVersion["fields"].erase("version");
    json withForm = json::array({noVersion});
    ASSERT_EQ(postSessions(compressed(batchOf(sessions))).status, 200);
    // The form also names a user, but the record carries its own guid, "dee". The form's version
    // applies because the record lacks one.
    ASSERT_EQ(postSessions(compressed(batchOf(withForm)), {{"version", "9.1"}, {"guid", "form-user"}}).status, 200);

    // Five sessions by ann, bob and cid. Only bob crashed, so 2 of 3 users are crash-free; ann's
    // hang belongs to 9.1 and does not touch her here.
    const json v90 = health("9.0");
    EXPECT_EQ(v90["sessions"], 5);
    EXPECT_EQ(v90["users"], 3);
    EXPECT_DOUBLE_EQ(v90["crash_free_users"].get<double>(), 2.0 / 3);
    // Three sessions: ann's hang, the one without a user, and dee's from the second batch. The
    // nameless one adds to the sessions but not to the users.
    const json v91 = health("9.1");
    EXPECT_EQ(v91["sessions"], 3);
    EXPECT_EQ(v91["users"], 2);  // ann and dee (a record's own user wins over the form's)
    EXPECT_DOUBLE_EQ(v91["crash_free_users"].get<double>(), 0.5);

    // Days come oldest first and end with today, so index 0 is two days ago. A day without
    // sessions still has its entry, with null rates because nothing can be divided by zero
    // sessions.
    const json daily = getJson("/api/health/daily?version=9.0&days=3");
    ASSERT_EQ(daily["version"], "9.0");
    ASSERT_EQ(daily["days"].size(), 3u);
    const json& before = daily["days"][0];
    EXPECT_EQ(before["day"], dayOf(2));
    EXPECT_EQ(before["sessions"], 0);
    EXPECT_TRUE(before["crash_free_sessions"].is_null());
    EXPECT_TRUE(before["crash_free_users"].is_null());
    const json& yesterday = daily["days"][1];
    EXPECT_EQ(yesterday["day"], dayOf(1));
    EXPECT_EQ(yesterday["sessions"], 2);
    EXPECT_EQ(yesterday["users"], 2);
    EXPECT_DOUBLE_EQ(yesterday["crash_free_users"].get<double>(), 1.0);
    // Bob has a crashed and a clean session today. The clean one does not redeem him, so 1 of 2
    // users is crash-free, while 2 of 3 sessions are.
    const json& today = daily["days"][2];
    EXPECT_EQ(today["day"], dayOf(0));
    EXPECT_EQ(today["sessions"], 3);
    EXPECT_EQ(today["crashed"], 1);
    EXPECT_EQ(today["users"], 2);
    EXPECT_DOUBLE_EQ(today["crash_free_sessions"].get<double>(), 2.0 / 3);
    EXPECT_DOUBLE_EQ(today["crash_free_users"].get<double>(), 0.5);

    // Every version at once, in version order; one of none has zeros and null rates.
    ASSERT_EQ(postSessions(compressed(batchOf(json::array({session(sessionId(9), noonOf(0), "clean", "10.0", "eve"),
                                                         session(sessionId(10), noonOf(0), "clean", "9.10", "eve")})))).status,
              200);
    // The order is by numeric parts: 9.10 follows 9.1 and comes before 10.0. Plain text order
    // would put "10.0" first.
    const json all = getJson("/api/health");
    std::vector<std::string> versions;
    for (const json& entry : all["versions"]) versions.push_back(entry["version"]);
    EXPECT_EQ(versions, (std::vector<std::string>{"9.0", "9.1", "9.10", "10.0"}));
    const json everyDaily = getJson("/api/health/daily?days=2");
    ASSERT_EQ(everyDaily["versions"].size(), 4u);
    EXPECT_EQ(everyDaily["versions"][0]["days"].size(), 2u);
    const json none = health("8.0");
    EXPECT_EQ(none["sessions"], 0);
    EXPECT_EQ(none["users"], 0);
    EXPECT_TRUE(none["crash_free_sessions"].is_null());
    EXPECT_TRUE(none["crash_free_users"].is_null());
}

// --version-field and --user-field name the fields read.
TEST_F(SessionsTest, TheVersionAndUserFieldsAreTheCollectorsSettings) {
    CollectorSettings settings = testSettings();
    settings.versionField = "build";
    settings.userField = "player";
    startCollector(settings);
    json sessions = json::array();
    for (int i = 0; i < 4; ++i) {
        // Each record also carries the usual "version" and a distinct "guid" as decoys. Reading
        // those instead would give version "ignored" and four users.
        json record = session(sessionId(i), noonOf(0), "clean", "ignored", "guid-" + std::to_string(i));
        record["fields"]["build"] = "7.2";
        // Records 0 and 1 share p1, record 2 is p2, and record 3 has no player at all: four
        // sessions but two users.
        if (i < 3) record["fields"]["player"] = i < 2 ? "p1" : "p2";
        sessions.push_back(record);
    }
    ASSERT_EQ(postSessions(compressed(batchOf(sessions))).status, 200);
    const json v72 = health("7.2");
    EXPECT_EQ(v72["sessions"], 4);
    EXPECT_EQ(v72["users"], 2);
    EXPECT_EQ(health("ignored")["sessions"], 0);
}

// A record older than the days whose ids are kept cannot be told from a resend: the sender
// is told it is known, and it is not counted.
TEST_F(SessionsTest, ARecordOutsideTheKeptDaysIsNotCounted) {
    startCollector();
    // Forty days back and three days ahead both fall outside the kept days, while 29 days back is
    // still inside.
    const json sessions = json::array({session(sessionId(1), noonOf(40), "crashed", "9.0", "ann"),
                                       session(sessionId(2), noonOf(-3), "crashed", "9.0", "ann"),
                                       session(sessionId(3), noonOf(29), "clean", "9.0", "ann")});
    const HttpAnswer answer = postSessions(compressed(batchOf(sessions)));
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The two records outside are reported as duplicates rather than as an error, so the batch
    // still succeeds. Both were crashes, so a crashed count of 0 confirms that only the clean one
    // was counted.
    EXPECT_EQ(json::parse(answer.body), (json{{"accepted", 1}, {"duplicates", 2}}));
    EXPECT_EQ(health("9.0")["sessions"], 1);
    EXPECT_EQ(health("9.0")["crashed"], 0);
}

// Each case differs from an acceptable request in one respect, and the message is checked along
// with the status, so a refusal for another reason does not pass. The counts are read only after
// all the cases, when a single record kept by any of them would show.
TEST_F(SessionsTest, RefusesABadBatchWholeAndCountsNothing) {
    CollectorSettings settings = testSettings();
    settings.uploadToken = "s3cret";
    startCollector(settings);
    const std::vector<std::string> bearer = {"Authorization: Bearer s3cret"};
    const json good = session(sessionId(1), noonOf(0), "clean", "9.0", "ann");
    // Two good records stand before the bad one. Messages number records from 0, so the bad one is
    // "session 2", and a collector that stored records as it went would leave the good one behind.
    auto withRecord = [&good](const json& bad) { return batchOf(json::array({good, good, bad})); };
    json badId = good;
    // The length is right and the digits are hex; only the upper case is wrong.
    badId["id"] = "ABCDEF0123456789ABCDEF0123456789";
    json shortId = good;
    shortId["id"] = "abc";
    json unknownOutcome = good;
    unknownOutcome["outcome"] = "exploded";
    json noOutcome = good;
    noOutcome.erase("outcome");
    json noFields = good;
    noFields.erase("fields");
    json negative = good;
    negative["started"] = -5;
    json numberField = good;
    numberField["fields"]["guid"] = 7;
    json tooMany = json::array();
    // One record over the limit of 1000. The salt of 1 keeps these ids apart from that of the good
    // record, and each record is valid, so only their number can be refused.
    for (int i = 0; i < 1001; ++i) tooMany.push_back(session(sessionId(i, 1), noonOf(0), "clean", "9.0", "ann"));
    // Values enough to fill memory many times over within the inflate bound.
    std::string manyFields = "{\"sessions\": [{\"id\": \"" + sessionId(1) + "\", \"started\": " + std::to_string(noonOf(0)) +
                             ", \"duration_ms\": 1, \"outcome\": \"clean\", \"fields\": {\"version\": \"9.0\"";
    // Some 400,000 entries of at most 13 characters come to about 5 MB, well under the 16 MiB
    // bound, so it is the number of values that gets refused and not the size.
    for (int i = 0; i < 400000; ++i) manyFields += ",\"f" + std::to_string(i) + "\":\"\"";
    manyFields += "}}]}";
    // Proves the text is well-formed, so its refusal cannot be for bad JSON.
    ASSERT_TRUE(json::accept(manyFields));
    // Past the inflate bound however small it is on the wire.
    const std::string bomb = compressed(std::string(size_t{17} << 20, ' '));
    // 17 MiB of spaces shrink to a small body. Without this check the 413 might come from the size
    // of the request instead of the inflated size.
    ASSERT_LT(bomb.size(), size_t{64} * 1024);

    // An empty message is found in any answer, so such a case checks the status alone.
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> headers;
        long status;
        std::string message;  // found in the answer
    };
    // Twenty bytes of a gzip stream are its 10-byte header and 10 bytes of data, so the truncated
    // case fails while inflating and not at the header. The last two cases carry a good batch,
    // which leaves the token as the only ground for refusal.
    const std::vector<Case> cases = {
        {"not gzip", "{\"sessions\": []}", bearer, 400, ""},
        {"truncated gzip", compressed(withRecord(good)).substr(0, 20), bearer, 400, "gzip or deflate"},
        {"empty part", "", bearer, 400, "empty"},
        {"a bomb", bomb, bearer, 413, "16 MiB"},
        {"bad JSON", compressed("{\"sessions\": [{]"), bearer, 400, "not JSON"},
        {"too many values", compressed(manyFields), bearer, 413, "JSON values"},
        {"no list", compressed("{\"records\": []}"), bearer, 400, "{\"sessions\": [...]}"},
        {"1,001 records", compressed(batchOf(tooMany)), bearer, 400, "at most 1000"},
        {"upper-case id", compressed(withRecord(badId)), bearer, 400, "session 2 has an \"id\""},
        {"short id", compressed(withRecord(shortId)), bearer, 400, "session 2 has an \"id\""},
        {"unknown outcome", compressed(withRecord(unknownOutcome)), bearer, 400, "session 2 has an unknown \"outcome\""},
        {"no outcome", compressed(withRecord(noOutcome)), bearer, 400, "session 2 has no \"outcome\""},
        {"no fields", compressed(withRecord(noFields)), bearer, 400, "session 2 has no \"fields\""},
        {"negative start", compressed(withRecord(negative)), bearer, 400, "session 2 has a \"started\""},
        {"a field not a text", compressed(withRecord(numberField)), bearer, 400, "session 2 has a field \"guid\""},
        {"no token", compressed(batchOf(json::array({good}))), {}, 401, "token"},
        {"wrong token", compressed(batchOf(json::array({good}))), {"Authorization: Bearer wrong"}, 401, "token"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        const HttpAnswer answer = postSessions(each.content, {}, each.headers);
        EXPECT_EQ(answer.status, each.status) << answer.body;
        EXPECT_NE(answer.body.find(each.message), std::string::npos) << answer.body;
    }
    EXPECT_EQ(health("9.0")["sessions"], 0);
    // A part of another name, or a second one, is not a batch.
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.gz\"\r\n\r\n" +
                             compressed(batchOf(json::array({good}))) + "\r\n--b--\r\n";
    // Written by hand because postSessionBatch() always names its part "sessions". The boundary in
    // the header must match the one in the body, and the token is sent so that the part's name is
    // what gets refused.
    const HttpAnswer otherName = request(url("/api/sessions"), &body,
                                         {"Content-Type: multipart/form-data; boundary=b", bearer[0]});
    EXPECT_EQ(otherName.status, 400) << otherName.body;
    EXPECT_EQ(health("9.0")["sessions"], 0);

    // The token as a field before the part, as uploads take it.
    const HttpAnswer field = postSessions(compressed(batchOf(json::array({good}))), {{"token", "s3cret"}});
    ASSERT_EQ(field.status, 200) << field.body;
    EXPECT_EQ(health("9.0")["sessions"], 1);
}

// A misspelt or misplaced parameter is an error rather than ignored, so a caller never takes the
// answer for all versions as that for one. The days 0 and 367 lie just outside the range, and 366
// is its upper end.
TEST_F(SessionsTest, TheHealthRoutesRefuseUnknownParameters) {
    startCollector();
    struct Case {
        const char* target;
        long status;
    };
    for (const Case& each : {Case{"/api/health?versoin=9.0", 400}, Case{"/api/health?version=9.0&days=3", 400},
                             Case{"/api/health/daily?version=9.0&limit=3", 400}, Case{"/api/health/daily?days=0", 400},
                             Case{"/api/health/daily?days=367", 400}, Case{"/api/health/daily?days=x", 400},
                             Case{"/api/health/daily?days=366", 200}, Case{"/api/health", 200}}) {
        SCOPED_TRACE(each.target);
        EXPECT_EQ(get(url(each.target)).status, each.status);
    }
    EXPECT_EQ(getJson("/api/health"), (json{{"versions", json::array()}}));
    // No session was ever posted, yet a named version still gets one entry for each day asked for.
    EXPECT_EQ(getJson("/api/health/daily?version=9.0&days=366")["days"].size(), 366u);
}

// A store made before release health gains its tables when the collector opens it.
TEST_F(SessionsTest, AStoreOfAnEarlierCollectorGainsTheTables) {
    CollectorSettings settings = testSettings();
    useStore(settings);
    startCollector(settings);
    // The first run is there only to create the store. It ends before the tables are taken away
    // beneath it.
    stopCollector();
    if (onPostgres()) {
        PGconn* connection = PQconnectdb(settings.database.c_str());
        ASSERT_EQ(PQstatus(connection), CONNECTION_OK) << PQerrorMessage(connection);
        // PQexec runs the statements as one transaction and returns the result of the last, or of
        // the one that failed, so a single check covers all three. The version set back to 1 marks
        // the schema as the earlier one.
        PGresult* result = PQexec(connection, "DROP TABLE session_days; DROP TABLE session_ids; "
                                              "UPDATE wcrash_schema SET version = 1");
        EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection);
        PQclear(result);
        PQfinish(connection);
    } else {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((reportsDir() / ".wcrash-collect.db").c_str(), &db), SQLITE_OK);
        // The row keyed 'session_tables' goes along with the tables, so that nothing in the store
        // still speaks of them. sqlite3_exec stops at the first error, so its one result covers
        // every statement.
        EXPECT_EQ(sqlite3_exec(db, "DROP TABLE session_days; DROP TABLE session_ids; "
                                   "DELETE FROM meta WHERE key = 'session_tables'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    startCollector(settings);
    // Posting and reading back proves that the new tables work, not merely that the collector
    // starts.
    const HttpAnswer answer = postSessions(compressed(batchOf(json::array({session(sessionId(1), noonOf(0), "clean", "9.0", "ann")}))));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(health("9.0")["sessions"], 1);
}

// The limits of uploads hold for batches: the body's size and the requests a client may make.
TEST_F(SessionsTest, TheUploadLimitsHold) {
    CollectorSettings settings = testSettings();
    settings.maxBodyBytes = 1024;
    // At 0.01 requests a second a spent request returns after 100 seconds, so the burst of 2 does
    // not refill while the test runs.
    settings.requestsPerSecond = 0.01;
    settings.requestBurst = 2;
    startCollector(settings);
    json many = json::array();
    // The scattered ids and distinct users keep the records from compressing too well; the batch
    // has to stay above 1024 bytes even as gzip.
    for (int i = 0; i < 200; ++i) many.push_back(session(sessionId(i * 7919, i), noonOf(0), "clean", "9.0", std::to_string(i)));
    const std::string big = compressed(batchOf(many));
    ASSERT_GT(big.size(), 1024u);
    const HttpAnswer tooLarge = postSessions(big);
    EXPECT_EQ(tooLarge.status, 413) << tooLarge.body;
    const HttpAnswer small = postSessions(compressed(batchOf(json::array({many[0]}))));
    EXPECT_EQ(small.status, 200) << small.body;
    // The batch refused for its size used up one of the two requests and the small one the other,
    // so this one is turned away. The order of the three posts matters.
    const HttpAnswer third = postSessions(compressed(batchOf(json::array({many[1]}))));
    EXPECT_EQ(third.status, 429) << third.body;
    EXPECT_FALSE(third.header("retry-after").empty());
}

// Two collectors on one database take the same batches at once: each record counts once.
TEST_F(SessionsTest, TwoCollectorsOnOneDatabaseCountEachRecordOnce) {
    if (!onPostgres()) GTEST_SKIP() << "the embedded store is one collector's";
    CollectorSettings settings = testSettings();
    useStore(settings);
    startCollector(settings);
    CollectorSettings otherSettings = settings;
    otherSettings.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so the url can be built only after start(), from
    // port().
    otherSettings.port = 0;
    otherSettings.directory = (root() / "second").string();
    wcrash::collector::Collector other(otherSettings, [](const std::string&) {});
    std::string error;
    ASSERT_TRUE(other.start(error)) << error;
    // run() occupies its thread while it serves, so it needs one of its own; stop() must come
    // before the join below.
    std::thread serving([&other] { other.run(); });
    const std::string otherUrl = "http://127.0.0.1:" + std::to_string(other.port()) + "/api/sessions";

    size_t accepted = 0, duplicates = 0;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        // Half of each batch new, half the last round's; on two days and two versions.
        json sessions = json::array();
        for (int i = 0; i < 1000; ++i) {
            // Round 0 sends 0 to 999, round 1 sends 500 to 1499, and round 3 ends at 2499. Day,
            // version and outcome all follow from n, so a record sent again is the same in every
            // field.
            const int n = round * 500 + i;
            sessions.push_back(session(sessionId(n), noonOf(n % 2), n % 10 == 0 ? "crashed" : "clean", n % 3 ? "9.0" : "9.1",
                                       "user-" + std::to_string(n % 50)));
        }
        const std::string body = compressed(batchOf(sessions));
        HttpAnswer first, second;
        // Both collectors get the same body at the same time. Each thread writes only its own
        // answer, and the answers are read after both joins.
        std::thread one([&] { first = postSessions(body); });
        std::thread two([&] { second = postSessionBatch(otherUrl, body); });
        one.join();
        two.join();
        ASSERT_EQ(first.status, 200) << first.body;
        ASSERT_EQ(second.status, 200) << second.body;
        // Which collector accepts a given record is up to the race; only the sum over both is
        // fixed.
        for (const HttpAnswer* answer : {&first, &second}) {
            const json counts = json::parse(answer->body);
            accepted += counts["accepted"].get<size_t>();
            duplicates += counts["duplicates"].get<size_t>();
        }
    }
    other.stop();
    serving.join();
    // The four rounds hold 500 * 5 = 2500 distinct records. 4 * 2 * 1000 = 8000 were sent, so 5500
    // must be duplicates.
    EXPECT_EQ(accepted, size_t{500} * (kRounds + 1));
    EXPECT_EQ(duplicates, size_t{2000} * kRounds - accepted);
    const json all = getJson("/api/health");
    int64_t sessions = 0;
    // Read through the first collector alone, the total still includes what the second one
    // counted, because they share the database.
    for (const json& version : all["versions"]) sessions += version["sessions"].get<int64_t>();
    EXPECT_EQ(sessions, 500 * (kRounds + 1));
}

// The sketch alone: within its error on many users, exact on few, merged as the union.
TEST(UserSketchTest, EstimatesDistinctUsersAndMergesAsTheUnion) {
    using wcrash::collector::UserSketch;
    struct Case {
        int users;
        double tolerance;  // of the count
    };
    // Up to 256 users exactly, whatever registers their hashes would share; then registers.
    for (const Case& each : {Case{1, 0}, Case{7, 0}, Case{256, 0}, Case{257, 0.03}, Case{20000, 0.05},
                             Case{1000000, 0.05}}) {
        SCOPED_TRACE(each.users);
        UserSketch sketch;
        for (int i = 0; i < each.users; ++i) {
            const uint64_t hash = UserSketch::hash("user-" + std::to_string(i));
            sketch.add(hash);
            sketch.add(hash);  // a user twice counts once
        }
        // The extra 0.5 means that a tolerance of 0 admits only the exact count. For 20,000 users
        // the estimate may be off by 1000.
        EXPECT_NEAR(static_cast<double>(sketch.estimate()), each.users, each.users * each.tolerance + 0.5);
        // Few users are stored as 8 bytes each, so 7 take 56 bytes and 256 take 2048. From 257 on
        // the size is fixed at one byte per register. The second add of each hash must not
        // lengthen it.
        const size_t stored = each.users <= 256 ? size_t(each.users) * 8 : UserSketch::kRegisters;
        EXPECT_EQ(sketch.bytes().size(), stored);
        EXPECT_EQ(UserSketch::fromBytes(sketch.bytes()).estimate(), sketch.estimate());
    }
    {
        // Seven users whose hashes share a register still count seven.
        UserSketch sketch;
        // All seven hashes have the same top twelve bits and differ only in the lowest three.
        for (uint64_t i = 0; i < 7; ++i) sketch.add((uint64_t{5} << 52) | i);
        EXPECT_EQ(sketch.estimate(), 7u);
    }
    {
        // Few and few merge exactly; few into many and many into few alike.
        UserSketch few1, few2, many1, many2, manyBoth;
        for (int i = 0; i < 150; ++i) (i < 100 ? few1 : few2).add(UserSketch::hash("f" + std::to_string(i)));
        // f50 to f99 are now in both sketches of 100 users, so the merge must give 150 and not
        // 200.
        for (int i = 50; i < 100; ++i) few2.add(UserSketch::hash("f" + std::to_string(i)));
        few1.merge(few2);
        EXPECT_EQ(few1.estimate(), 150u);
        for (int i = 0; i < 5000; ++i) many1.add(UserSketch::hash("m" + std::to_string(i)));
        // The copy has to be taken before many1 takes in few1, or the second merge would not start
        // from the many alone.
        many2 = many1;
        many1.merge(few1);
        few1.merge(many2);
        // Equal bytes, not just equal estimates: the stored form depends on the set of users and
        // not on the direction of the merge.
        EXPECT_EQ(many1.bytes(), few1.bytes());
        for (int i = 0; i < 5000; ++i) manyBoth.add(UserSketch::hash("m" + std::to_string(i)));
        for (int i = 0; i < 150; ++i) manyBoth.add(UserSketch::hash("f" + std::to_string(i)));
        EXPECT_EQ(many1.bytes(), manyBoth.bytes());
    }
    UserSketch first, second, both;
    for (int i = 0; i < 30000; ++i) {
        const uint64_t hash = UserSketch::hash("u" + std::to_string(i));
        (i < 20000 ? first : second).add(hash);
        // Users 10,000 to 19,999 go into both halves, so adding up the two counts would give
        // 40,000 for 30,000 users.
        if (i >= 10000 && i < 20000) second.add(hash);
        both.add(hash);
    }
    first.merge(second);
    EXPECT_EQ(first.bytes(), both.bytes());
    // Five bytes are no whole number of 8-byte hashes; such input reads as an empty sketch.
    EXPECT_EQ(UserSketch::fromBytes("short").estimate(), 0u);
    EXPECT_EQ(UserSketch().estimate(), 0u);
}

}  // namespace
}  // namespace wcrash_test
