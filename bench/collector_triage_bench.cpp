// The collector's group list under load: GET /api/groups over 1,000,000 reports in 10,000
// groups, first pages by count and by last seen, a version filter, a text search, a
// field-value search, new in a version, breakdowns, a group's page and a four-term search (on
// the list and its chart), each the median of repeated calls over loopback HTTP. The peer is one
// scan of the reports table, what every request would cost without the group tables.
//   wcrash_collector_triage_bench [RUNS] [REPORTS] [GROUPS] [DATABASE_URL]
// With DATABASE_URL (a PostgreSQL server's URL whose user may create databases, as
// scripts/postgres-test-server.sh starts one) the same spread of reports goes into a fresh
// database there, filled by bulk SQL in the store's own schema, and the collector serves from it.
// Works in a fresh folder below $WCRASH_BENCH_TMP (default /tmp) and removes it at the end.
#include "bench_postgres.h"
#include "bench_timing.h"
#include "collector_client.h"
#include "report/fields_codec.h"
#include "store/postgres/postgres_connection.h"
#include "server.h"
#include "store/group_summary.h"
#include "store/store.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// One day in milliseconds, 24 * 60 * 60 * 1000. fillPostgres writes the same number as a literal
// when it turns a receive time into a day, so the two have to stay equal.
constexpr int64_t kDayMs = 86400000;
// Versions run from "1.0" to "1.19". The queries in main name 1.7 outright, so this has to stay
// above 7 for them to match reports.
constexpr int kVersions = 20;
// Users are player0 to player4999; the field-value search in main asks for player4242, which
// exists only while this is above 4242.
constexpr int kUsers = 5000;
// The machines reports come from: report i has GPU i % 4, OS i % 3 and memory i % 5.
const char* const kGpus[] = {"GeForce GTX 1060", "Radeon RX 580", "Intel UHD Graphics 630", "GeForce RTX 3070"};
// fillPostgres spells these lists out again as SQL arrays in the same order, picking with i % 3 +
// 1 because SQL arrays start at 1. A change to a list or its length has to be made in both fills.
const char* const kSystems[] = {"WV_WIN10", "WV_WIN7", "WV_WIN11"};
// Five sizes but four summary buckets: in fillPostgres 16320MB and 12288MB both count as "8-16
// GiB". A new size needs its own case there, or it falls into that last bucket too.
const char* const kMemory[] = {"16320MB", "8192MB", "32768MB", "4096MB", "12288MB"};

// Ends the process with status 1, so callers need no error path after a failed check. std::exit
// does not unwind the stack, so destructors of local objects do not run.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "collector_triage_bench: %s\n", what.c_str());
    std::exit(1);
}

// Takes several statements separated by semicolons and stops at the first that fails. Rows a
// SELECT yields are dropped, which is enough for timing a scan.
void run(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) fail(std::string(sql) + ": " + (message ? message : "?"));
}

// Owns one SQLite statement for the length of a block. The fills bind, step and bind again, so the
// SQL is parsed once for all rows.
struct Prepared {
    Prepared(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    }
    ~Prepared() { sqlite3_finalize(statement); }
    // A copy would finalize the same statement a second time, so copying is ruled out.
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call. The fills pass temporary
    // strings that are gone by the time step runs, so a pointer kept without a copy would dangle.
    void text(int index, const std::string& value) const {
        sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    void integer(int index, int64_t value) const { sqlite3_bind_int64(statement, index, value); }
    // For statements that return no rows: a SELECT with a result would give SQLITE_ROW here and
    // end the program.
    void step(sqlite3* db) const {
        if (sqlite3_step(statement) != SQLITE_DONE) fail(sqlite3_errmsg(db));
        // The reset lets the statement be bound and run again. It does not clear the bindings, so
        // a parameter left unbound for the next row would silently repeat the last row's value.
        sqlite3_reset(statement);
    }
    sqlite3_stmt* statement = nullptr;
};

// A linear congruential generator whose arithmetic wraps at 64 bits. The low bits of such a
// generator repeat after short periods, so only the top 31 are returned, giving 0 to 2^31 - 1. The
// caller's state moves on with each call.
uint64_t nextRandom(uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
}

std::string version(int i) { return "1." + std::to_string(i); }

// The reports and groups written straight into the store's own tables, in one transaction;
// the store fills its per-day, field and search tables from them when it opens next, as it
// does for a database of an earlier collector.
void fill(const fs::path& dir, int reports, int groups) {
    std::string error;
    // Opening the store once creates the folder's database and its tables; the result is not kept,
    // because the rows go in through a plain SQLite connection.
    if (!wcrash::collector::Store::open(dir.string(), false, "version", 0, error)) fail(error);
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / wcrash::collector::kDatabaseName).string().c_str(), &db) != SQLITE_OK) fail("cannot open the database");
    run(db, "PRAGMA synchronous=OFF; BEGIN");
    // The store makes its indexes again when it opens; built once at the end they cost less.
    run(db, "DROP INDEX reports_by_group; DROP INDEX reports_by_upload; DROP INDEX reports_by_version;"
            "DROP INDEX reports_stored_by_group; DROP INDEX reports_stored");

    // A skewed spread, as in the field: a few groups hold most reports.
    std::vector<int64_t> count(static_cast<size_t>(groups), 0);
    // Indexed by the group number from 0, while the database id is one higher. A group that draws
    // no report keeps 0 in all three vectors.
    std::vector<int64_t> first(static_cast<size_t>(groups), 0), last(static_cast<size_t>(groups), 0);
    // Receive times are calendar times, so they come from system_clock; the steady Clock used for
    // the timings has no relation to the date.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t start = now - 90 * kDayMs;
    {
        // In SQL order, device takes ?9 and example takes ?8, the reverse of their numbers. The
        // block finalizes the statement before the commit and before sqlite3_close, which refuses
        // to close while a statement is open.
        Prepared insert(db, R"sql(
            INSERT INTO reports(id, group_id, received, remote_address, file_name, uploaded_name, size, md5,
                archive_status, error_type, version, fields, device, entries, script_head, missing, example)
            VALUES(?1, ?2, ?3, '127.0.0.1', ?4, 'myscript0.zip', 1000, ?5, 'ok', 'SCRIPT_ERROR', ?6, ?7, ?9, '', '', 1, ?8))sql");
        // A fixed seed gives the same groups and users on each run with the same arguments; only
        // the receive times move with the clock.
        uint64_t state = 42;
        for (int i = 1; i <= reports; ++i) {
            // u lies in 0 to 0.999999 and never reaches 1, which keeps the group index below the
            // vector size.
            const double u = static_cast<double>(nextRandom(state) % 1000000) / 1e6;
            // Squaring pushes the draws toward low numbers. With 10,000 groups u = 0.5 gives group
            // 2500, and group 0 gets all u below 0.01, about 1% of the reports. That makes id 1
            // the largest group, which the breakdown queries in main rely on.
            const int group = static_cast<int>(u * u * groups);
            // Evenly spaced and rising with i: for 1,000,000 reports the step is 7,776,000,000 /
            // 1,000,000 = 7776 ms, so the last report lands on now. The integer division rounds
            // down, so no report lies in the future.
            const int64_t received = start + static_cast<int64_t>(i) * (90 * kDayMs / reports);
            // Versions follow time, each covering about 4.5 of the 90 days. Dividing by reports +
            // 1 keeps the last report at 19 instead of 20: 1,000,000 * 20 / 1,000,001 = 19. The
            // product is an int, so i * kVersions has to fit one.
            const std::string v = version(i * kVersions / (reports + 1));
            const std::string user = "player" + std::to_string(nextRandom(state) % kUsers);
            insert.integer(1, i);
            insert.integer(2, group + 1);
            insert.integer(3, received);
            insert.text(4, "r" + std::to_string(i) + ".zip");
            insert.text(5, std::to_string(i));
            insert.text(6, v);
            insert.text(7, wcrash::collector::encodeFields({{"error_type", "SCRIPT_ERROR"}, {"version", v}, {"user", user}}));
            insert.text(8, "scripts/module" + std::to_string(group) + ".lua:" + std::to_string(10 + i % 90) +
                               ": attempt to call a nil value (field 'on_" + std::to_string(i % 13) + "')");
            insert.text(9, wcrash::collector::encodeFields({{"cpu_model", "Test CPU"},
                                                            {"gpu_model", kGpus[i % 4]},
                                                            {"os_version", kSystems[i % 3]},
                                                            {"total_mem", kMemory[i % 5]}}));
            insert.step(db);
            auto& c = count[static_cast<size_t>(group)];
            // The test sees the count before the increment, so it holds for the group's first
            // report only. Because received rises with i, that report is the earliest, and the
            // plain overwrite below leaves the latest.
            if (c++ == 0) first[static_cast<size_t>(group)] = received;
            last[static_cast<size_t>(group)] = received;
        }
    }
    {
        Prepared insert(db, R"sql(
            INSERT INTO groups(id, signature, error_type, title, count, stored, first_seen, last_seen)
            VALUES(?1, ?2, 'SCRIPT_ERROR', ?3, ?4, 0, ?5, ?6))sql");
        // Writes a row for each group number, even one that drew no reports; fillPostgres builds
        // groups from the reports and so has no such rows. This matters when there are few reports
        // per group.
        for (int g = 0; g < groups; ++g) {
            const std::string title = "scripts/module" + std::to_string(g) + ".lua:<num>: attempt to call a nil value (field <str>)";
            insert.integer(1, g + 1);
            // Three parts joined by "|": error type, title and one stack frame. The module number
            // makes the signature differ from group to group.
            insert.text(2, "SCRIPT_ERROR|" + title + "|scripts/module" + std::to_string(g) + ".lua:<num>: in function <str>");
            insert.text(3, title);
            insert.integer(4, count[static_cast<size_t>(g)]);
            insert.integer(5, first[static_cast<size_t>(g)]);
            insert.integer(6, last[static_cast<size_t>(g)]);
            insert.step(db);
        }
    }
    // The counts per version are taken from the finished reports, so they agree with them. The
    // triage_tables mark goes back to 0 in the same transaction as the rows, because it is what
    // makes the next open build the triage tables from them.
    run(db, R"sql(
        INSERT INTO group_versions(group_id, version, count)
            SELECT group_id, version, count(*) FROM reports GROUP BY group_id, version;
        UPDATE meta SET value = 0 WHERE key = 'triage_tables';
        COMMIT)sql");
    sqlite3_close(db);
}

// The peer: what one request would cost if it counted from the reports.
double scanMilliseconds(const fs::path& dir, int runs) {
    sqlite3* db = nullptr;
    // Opened read-only, so the measured scan cannot alter the store. Opening and closing stay
    // outside the timed function.
    if (sqlite3_open_v2((dir / wcrash::collector::kDatabaseName).string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        fail("cannot open the database");
    }
    const double ms = wcrash_bench::medianMilliseconds(runs, [db] {
        // ORDER BY 2 sorts by the count, so all reports have to be grouped before LIMIT can cut
        // the list to 50.
        run(db, "SELECT group_id, count(*) FROM reports GROUP BY group_id ORDER BY 2 DESC LIMIT 50");
    });
    sqlite3_close(db);
    return ms;
}

std::string freshDatabase(const std::string& url, const std::string& name) {
    std::string error;
    const std::string database = wcrash_bench::freshPostgresDatabase(url, name, error);
    // An empty string means failure, with the reason in error. Otherwise the string is the URL of
    // the new database, used for the collector's settings and for the direct connections alike.
    if (database.empty()) fail(error);
    return database;
}

// A spread of reports like `fill`'s, made by the server itself in a few statements, in the
// schema a collector made on `url`: reports, groups, versions and the triage tables (days,
// field values, search text) as accepting the reports one by one leaves them.
void fillPostgres(const std::string& url, int reports, int groups) {
    std::string error;
    const auto db = wcrash::collector::PgConnection::open(url, error);
    if (!db) fail(error);
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const int64_t start = now - 90 * kDayMs;
    // As text, these are pasted into the script. Its temp table spread draws each report's random
    // group and player once and every later insert reads it; drawing again per statement would
    // make the groups, reports and counts disagree.
    const std::string n = std::to_string(reports), g = std::to_string(groups);
    // A skewed spread, as in the field: a few groups hold most reports (u squared).
    const std::string script = "SET synchronous_commit = off; BEGIN; SELECT setseed(0.42);"
        "CREATE TEMP TABLE spread AS SELECT i, floor(u * u * " + g + ")::bigint AS grp, " +
        std::to_string(start) + " + i * (" + std::to_string(90 * kDayMs) + " / " + n + ") AS received, "
        "(i * " + std::to_string(kVersions) + " / (" + n + " + 1)) AS vn, "
        "'1.' || (i * " + std::to_string(kVersions) + " / (" + n + " + 1)) AS version, "
        "(ARRAY['GeForce GTX 1060', 'Radeon RX 580', 'Intel UHD Graphics 630', 'GeForce RTX 3070'])[i % 4 + 1] AS gpu, "
        "(ARRAY['WV_WIN10', 'WV_WIN7', 'WV_WIN11'])[i % 3 + 1] AS os, "
        "(ARRAY['16320MB', '8192MB', '32768MB', '4096MB', '12288MB'])[i % 5 + 1] AS mem, "
        "'player' || floor(random() * " + std::to_string(kUsers) + ")::bigint AS player "
        "FROM (SELECT i, random() AS u FROM generate_series(1, " + n + ") i) s;" +
        R"sql(
        INSERT INTO groups(id, signature, error_type, title, count, stored, first_seen, last_seen, example, latest_report)
            SELECT grp + 1,
                   'SCRIPT_ERROR|scripts/module' || grp || '.lua:<num>: attempt to call a nil value (field <str>)|scripts/module'
                       || grp || '.lua:<num>: in function <str>',
                   'SCRIPT_ERROR', 'scripts/module' || grp || '.lua:<num>: attempt to call a nil value (field <str>)',
                   count(*), 0, min(received), max(received), '', max(i)
            FROM spread GROUP BY grp;
        SELECT setval('groups_id_seq', (SELECT max(id) FROM groups));
        INSERT INTO reports(id, group_id, received, remote_address, file_name, uploaded_name, size, md5, archive_status,
                            error_type, version, fields, device, entries, script_head, missing, example)
            SELECT i, grp + 1, received, '127.0.0.1', 'r' || i || '.zip', 'myscript0.zip', 1000, i::text, 'ok',
                   'SCRIPT_ERROR', version,
                   convert_to('error_type=SCRIPT_ERROR' || E'\n' || 'user=' || player || E'\n' || 'version=' || version
                              || E'\n', 'UTF8'),
                   convert_to('cpu_model=Test CPU' || E'\n' || 'gpu_model=' || gpu || E'\n' || 'os_version=' || os || E'\n'
                              || 'total_mem=' || mem || E'\n', 'UTF8'), '', '', 1,
                   'scripts/module' || grp || '.lua:' || (10 + i % 90) || ': attempt to call a nil value (field ''on_'
                       || (i % 13) || ''')'
            FROM spread;
        SELECT setval('reports_id_seq', (SELECT max(id) FROM reports));
        INSERT INTO group_versions(group_id, version, count) SELECT grp + 1, version, count(*) FROM spread GROUP BY 1, 2;
        UPDATE reports SET first_of_version = 1 WHERE id IN (SELECT min(id) FROM reports GROUP BY group_id, version);
        INSERT INTO group_days(group_id, day, count) SELECT grp + 1, received / 86400000, count(*) FROM spread GROUP BY 1, 2;
        INSERT INTO group_fields(value, group_id)
            SELECT DISTINCT lower(v), grp + 1 FROM spread,
                LATERAL (VALUES ('SCRIPT_ERROR'), (player), (version), ('Test CPU'), (gpu), (os), (mem)) f(v);
        -- The summaries as the uploads leave them (memory in its size buckets).
        INSERT INTO group_values(group_id, name, value, version, count)
            SELECT grp + 1, f.name, f.value, version, count(*) FROM spread,
                LATERAL (VALUES ('error_type', 'SCRIPT_ERROR'), ('user', player), ('version', version),
                                ('cpu_model', 'Test CPU'), ('gpu_model', gpu), ('os_version', os),
                                ('total_mem', CASE mem WHEN '16320MB' THEN '8-16 GiB' WHEN '8192MB' THEN '4-8 GiB'
                                              WHEN '32768MB' THEN '16-32 GiB' WHEN '4096MB' THEN '2-4 GiB'
                                              ELSE '8-16 GiB' END)) f(name, value)
            GROUP BY 1, 2, 3, 4;
        UPDATE groups SET summary_rows = s.n FROM (SELECT group_id, count(*) AS n FROM group_values GROUP BY 1) s
            WHERE s.group_id = groups.id;
        UPDATE groups SET users = s.n, first_version = s.first
            FROM (SELECT grp + 1 AS id, count(DISTINCT player) AS n, '1.' || min(vn) AS first FROM spread GROUP BY 1) s
            WHERE s.id = groups.id;
        UPDATE group_versions SET users = s.n
            FROM (SELECT grp + 1 AS id, version, count(DISTINCT player) AS n FROM spread GROUP BY 1, 2) s
            WHERE s.id = group_versions.group_id AND s.version = group_versions.version;
        INSERT INTO version_users(version, user_value) SELECT DISTINCT version, player FROM spread;
        INSERT INTO version_summary(version, first_seen, users)
            SELECT version, min(received), count(DISTINCT player) FROM spread GROUP BY version;
        INSERT INTO meta(key, value) VALUES('user_field', )sql" + std::to_string(wcrash::collector::userFieldMark("user")) + R"sql()
            ON CONFLICT(key) DO UPDATE SET value = excluded.value;
        UPDATE groups SET example = r.example FROM reports r WHERE r.id = groups.latest_report;
        UPDATE groups SET search_text = lower(signature || E'\n' || title || E'\n' || example || E'\n' || error_type ||
            coalesce((SELECT string_agg(E'\n' || version, '' ORDER BY version COLLATE "C") FROM group_versions
                      WHERE group_id = groups.id), ''));
        COMMIT;
        ANALYZE;)sql";
    // One connection has to run the whole script, since the temp table is visible to that session
    // only. The setval calls move the id sequences past the ids written by hand, so rows added
    // later get unused ones. ANALYZE follows the commit to give the planner statistics on the new
    // rows.
    if (!db->runScript(script.c_str(), error)) fail(error);
}

double scanPostgres(const std::string& url, int runs) {
    std::string error;
    const auto db = wcrash::collector::PgConnection::open(url, error);
    if (!db) fail(error);
    // The same query as for SQLite, so both peers measure the same work; the connection is already
    // open when timing starts.
    return wcrash_bench::medianMilliseconds(runs, [&db] {
        if (!db->run("SELECT group_id, count(*) FROM reports GROUP BY group_id ORDER BY 2 DESC LIMIT 50").ok()) {
            fail(db->error());
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    // Arguments are read by position, so a database URL needs the three numbers before it.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 31;
    // Has to be above zero, since both fills divide the 90 days by it.
    const int reports = argc > 2 ? std::atoi(argv[2]) : 1000000;
    const int groups = argc > 3 ? std::atoi(argv[3]) : 10000;
    // Empty means SQLite; this one test picks the fill, the peer scan and the labels further down.
    const std::string server = argc > 4 ? argv[4] : "";
    const char* tmp = std::getenv("WCRASH_BENCH_TMP");
    std::string pattern = (fs::path(tmp ? tmp : "/tmp") / "wcrash-triage-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why pattern is a non-const string and
    // is read only after this call.
    if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
    const fs::path work = pattern, dir = work / "reports";

    wcrash::collector::CollectorSettings settings;
    // Port 0 lets the system choose a free port; the real one is asked from the collector once it
    // has started.
    settings.port = 0;
    settings.directory = dir.string();
    settings.requestsPerSecond = 0;
    settings.apiRequestsPerSecond = 0;
    // Both fills write the user under this field name, and fillPostgres stores the mark computed
    // from "user". The three have to change together.
    settings.userField = "user";
    const auto fillStart = Clock::now();
    if (server.empty()) {
        fill(dir, reports, groups);
    } else {
        // The process id in the name keeps runs on the same server at the same time apart.
        settings.database = freshDatabase(server, "wcrash_triage_" + std::to_string(::getpid()));
        {
            // A first start makes the schema.
            wcrash::collector::Collector schema(settings, [](const std::string&) {});
            std::string error;
            // Starting is enough to create the tables, so run is not called. The block ends this
            // collector before the fill writes to the database directly.
            if (!schema.start(error)) fail(error);
            schema.stop();
        }
        fillPostgres(settings.database, reports, groups);
    }
    const double fillSeconds = std::chrono::duration<double>(Clock::now() - fillStart).count();

    // After the SQLite fill this start also rebuilds the dropped indexes and the triage tables;
    // after the PostgreSQL fill those rows are already there. The two times therefore cover
    // different work.
    const auto openStart = Clock::now();
    wcrash::collector::Collector collector(settings, [](const std::string&) {});
    std::string error;
    if (!collector.start(error)) fail(error);
    const double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
    // run keeps its thread busy until stop is called, so the requests can be sent from this one.
    // It begins after start has succeeded and after the opening time was taken.
    std::thread thread([&collector] { collector.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(collector.port());

    // Holds a request and what its last answer contained. The timed steps fill in bytes and
    // matching, and the printing at the end reads them.
    struct Query {
        const char* name;
        std::string target;
        size_t bytes = 0;
        long matching = 0;
    };
    // The steps below keep references to these elements, so the vector must not grow or be
    // reordered once they exist. The long targets are URL-encoded: + is a space, %3A a colon and
    // %22 a quote, so one term reads gpu_model:"Radeon RX 580".
    std::vector<Query> queries = {
        {"first page by count", "/api/groups?limit=50"},
        {"first page by last_seen", "/api/groups?limit=50&sort=last_seen"},
        {"filter by version", "/api/groups?limit=50&version=" + version(7)},
        {"search by text", "/api/groups?limit=50&q=module4242.lua"},
        {"search by field value", "/api/groups?limit=50&q=player4242"},
        {"new in the newest version", "/api/groups?limit=50&new_in=" + version(kVersions - 1)},
        {"new in the first version", "/api/groups?limit=50&new_in=" + version(0)},
        {"breakdown of the largest group by GPU", "/api/groups/1/breakdown?key=gpu_model"},
        {"breakdown of the largest group by user in a version", "/api/groups/1/breakdown?key=user&version=" + version(7)},
        {"group page with its breakdowns", "/api/groups/1?limit=50"},
        {"four-term search", "/api/groups?limit=50&q=module42+version%3A1.7+-is%3Aresolved+gpu_model%3A%22Radeon+RX+580%22"},
        {"daily chart of a four-term search",
         "/api/daily?days=90&q=module42+version%3A1.7+-is%3Aresolved+gpu_model%3A%22Radeon+RX+580%22"},
    };
    std::vector<std::function<void()>> steps;
    // By reference, so each step writes to the element in queries; a loop copy would be gone
    // before the steps run.
    for (Query& query : queries) {
        steps.emplace_back([&query, &base] {
            const auto answer = wcrash_test::get(base + query.target);
            // Any other status ends the benchmark, so the time of an error answer never enters a
            // median.
            if (answer.status != 200) fail(query.target + " answered " + std::to_string(answer.status));
            query.bytes = answer.body.size();
            // With exceptions turned off, a body that is not JSON yields a value that is not an
            // object, and matching becomes -1. The parse is part of the step and so of its time.
            const auto body = nlohmann::json::parse(answer.body, nullptr, false);
            query.matching = body.is_object() ? body.value("matching_groups", -1L) : -1L;
            // A breakdown answers with a list of values, so its length takes the place of the
            // group count.
            if (body.is_object() && body.contains("values")) query.matching = static_cast<long>(body["values"].size());
        });
    }
    const std::vector<double> medians = wcrash_bench::medianMillisecondsEach(runs, steps);
    // Stop has to come before join, which waits for run to return. Destroying a thread that was
    // never joined would end the program.
    collector.stop();
    thread.join();
    // Scanned after the collector has stopped, so the two do not compete. It takes five runs
    // whatever RUNS says.
    const double scan = server.empty() ? scanMilliseconds(dir, 5) : scanPostgres(settings.database, 5);

    std::printf("triage: %d reports in %d groups (%s), filled in %.1f s, first start (indexes, triage tables) %.1f s\n",
                reports, groups, server.empty() ? "SQLite" : "PostgreSQL", fillSeconds, openSeconds);
    for (size_t i = 0; i < queries.size(); ++i) {
        const bool values = queries[i].target.find("/breakdown") != std::string::npos;
        // These answers print their size only. The question mark in "/api/groups/1?" keeps the
        // breakdown targets, which go on with a slash, from matching.
        const bool page = queries[i].target.find("/api/groups/1?") != std::string::npos ||
                          queries[i].target.find("/api/daily") != std::string::npos;
        if (page) {
            std::printf("triage: %s median %.2f ms (%zu bytes)\n", queries[i].name, medians[i], queries[i].bytes);
        } else {
            std::printf("triage: %s median %.2f ms (%zu bytes, %ld %s)\n", queries[i].name, medians[i], queries[i].bytes,
                        queries[i].matching, values ? "values" : "matching groups");
        }
    }
    std::printf("triage: peer one scan of the reports median %.2f ms\n", scan);
    // WCRASH_BENCH_KEEP=1 leaves the store for a look at its queries.
    if (const char* keep = std::getenv("WCRASH_BENCH_KEEP"); keep && std::string(keep) == "1") {
        std::printf("triage: store kept in %s\n", dir.string().c_str());
        if (!server.empty()) std::printf("triage: database kept at %s\n", settings.database.c_str());
        // Returns before the removal below, so the folder stays.
        return 0;
    }
    std::error_code ignored;
    // The error_code form does not throw, so a folder that cannot be removed leaves the results
    // and the exit status as they are.
    fs::remove_all(work, ignored);
    return 0;
}
