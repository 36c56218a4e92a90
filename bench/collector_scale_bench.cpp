// Uploads a second through nginx to one, two and four collectors, with 32 senders, in one
// run: the collectors take turns round by round, the median of each is printed, with its
// ratio to one collector behind nginx and to one collector without nginx.
//
//   wcrash_collector_scale_bench COLLECT_PROGRAM ROUNDS [UPLOADS] [SENDERS] [GROUPS] [DATABASE_URL] [ARCHIVES]
//
// GROUPS (default 1) is how many errors the uploads spread over: 1 is a crash loop after a bad
// patch, every upload counted in the same group; more are taken in turn.
// Without DATABASE_URL each collector keeps its own folder (SQLite); with it (a PostgreSQL
// server's URL whose user may create databases, as scripts/postgres-test-server.sh starts one)
// each configuration of each round gets a fresh database that all its collectors share, with
// the archives in it, or with ARCHIVES "shared" in one folder they all share. Works in a fresh folder below $TMPDIR (default /tmp), removed at the end.
// The collectors keep their default group cap unless WCRASH_BENCH_GROUP_CAP names one.
// With DATABASE_URL the run ends with the ceiling: a minimal libpq client that only appends
// (per upload one prepared statement inserting the report row and its archive, one commit)
// into the collector's own schema, with one client and with SENDERS clients.
#include "bench_reports.h"
#include "collector_program.h"
#include "support/nginx_server.h"
#include "support/run_program.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
    std::string program;
    int rounds = 3;
    int uploads = 4000;
    int senders = 32;
    int groups = 1;
    std::string database;  // empty: SQLite folders
    bool sharedArchives = false;
    std::string groupCap;  // empty: the collector's default
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "collector_scale_bench: %s\n", message.c_str());
    std::exit(1);
}

// A fresh database on the server of `url` (its last path part replaced), made with psql.
std::string freshDatabase(const std::string& url, const std::string& name) {
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos || slash < url.find("://") + 3) fail("not a database URL: " + url);
    const wcrash_test::ProgramRun made =
        wcrash_test::runProgram("/usr/lib/postgresql/15/bin/psql", {url, "-q", "-v", "ON_ERROR_STOP=1", "-c", "CREATE DATABASE " + name}, "", 60);
    if (made.exitCode != 0) fail("cannot make database " + name + ": " + made.err);
    return url.substr(0, slash + 1) + name;
}

// Uploads a second of `settings.senders` senders posting `settings.uploads` different
// archives to `url`; every one must be answered 200.
double uploadsPerSecond(const Settings& settings, const std::string& url, const std::vector<std::string>& archives,
                        int round) {
    std::atomic<int> next{0}, ok{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int s = 0; s < settings.senders; ++s) {
        threads.emplace_back([&] {
            int n = 0;
            while ((n = next++) < settings.uploads) {
                const auto answer = wcrash_test::postLikeLibrary(
                    url, {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}}, "myscript0.zip",
                    wcrash_test::withComment(archives[static_cast<size_t>(n) % archives.size()],
                                             std::to_string(round) + "-" + std::to_string(n)));
                if (answer.status == 200) ++ok;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    if (ok != settings.uploads) {
        fail(std::to_string(settings.uploads - ok) + " of " + std::to_string(settings.uploads) + " uploads to " + url +
             " were not answered 200");
    }
    return ok / took;
}

// One libpq connection, closed on every path.
struct PgClient {
    PGconn* conn = nullptr;
    explicit PgClient(const std::string& url) : conn(PQconnectdb(url.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) fail(std::string("cannot connect: ") + PQerrorMessage(conn));
    }
    ~PgClient() { PQfinish(conn); }
    PgClient(const PgClient&) = delete;
    PgClient& operator=(const PgClient&) = delete;
    void run(const char* sql) const {
        PGresult* result = PQexec(conn, sql);
        const bool good = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        const std::string message = PQresultErrorMessage(result);
        PQclear(result);
        if (!good) fail("ceiling: " + message);
    }
};

// Seconds from the last answer until the database counts every upload of the figure (the
// shared store counts in batches after answering); fails past a minute or on a wrong count.
double countedAfter(const std::string& database, int uploads) {
    const PgClient client(database);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(60)) {
        PGresult* result = PQexec(client.conn, "SELECT coalesce(sum(count), 0) FROM groups");
        const long long counted = PQresultStatus(result) == PGRES_TUPLES_OK ? std::atoll(PQgetvalue(result, 0, 0)) : -1;
        PQclear(result);
        if (counted == uploads) return std::chrono::duration<double>(Clock::now() - start).count();
        if (counted > uploads) fail("counted " + std::to_string(counted) + " of " + std::to_string(uploads) + " uploads");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fail("the uploads were not all counted a minute after the last answer");
}

// One figure: `collectors` collectors, behind nginx or (with one) not.
double measure(const Settings& settings, const fs::path& work, const std::vector<std::string>& archives, int collectors,
               bool nginx, int round, double& lag, std::string* databaseUsed = nullptr) {
    const std::string name = std::to_string(collectors) + (nginx ? "-nginx-" : "-direct-") + std::to_string(round);
    std::vector<std::string> common = {"--trusted-proxy", "127.0.0.1"};
    std::string database;
    if (!settings.groupCap.empty()) common.insert(common.end(), {"--group-cap", settings.groupCap});
    if (!settings.database.empty()) {
        database =
            freshDatabase(settings.database, "wcrash_scale_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(settings.groups) + "_" + std::to_string(collectors) +
                                                 (nginx ? "_nginx_" : "_direct_") + std::to_string(round));
        std::string archiveWhere = "database";
        if (settings.sharedArchives) {
            archiveWhere = (work / (name + "-archives")).string();
            fs::create_directories(archiveWhere);
        }
        common.insert(common.end(), {"--database", database, "--archives", archiveWhere});
    }
    std::vector<std::unique_ptr<wcrash_test::CollectorProgram>> running;
    for (int i = 0; i < collectors; ++i) {
        std::vector<std::string> arguments = common;
        arguments.insert(arguments.end(), {"--dir", (work / (name + "-" + std::to_string(i))).string()});
        running.push_back(std::make_unique<wcrash_test::CollectorProgram>(settings.program, arguments));
        if (!running.back()->started()) fail("a collector did not start: " + running.back()->output());
    }
    wcrash_test::NginxServer server;
    std::string url = running.front()->url("/upload");
    if (nginx) {
        wcrash_test::NginxSite site;
        for (const auto& collector : running) site.collectors.push_back(collector->address());
        std::string error;
        if (!server.start(work / (name + "-nginx"), site, 4, error)) fail(error);
        url = server.url("/upload");
    }
    const double rate = uploadsPerSecond(settings, url, archives, round);
    lag = database.empty() ? 0 : countedAfter(database, settings.uploads);
    if (databaseUsed) *databaseUsed = database;
    server.stop();
    for (auto& collector : running) {
        if (collector->stop(30) != 0) fail("a collector did not stop cleanly: " + collector->output());
    }
    return rate;
}

// Uploads a second that PostgreSQL takes at most in the collector's schema: `clients`
// connections appending `settings.uploads` reports with their 20 KiB archives over the groups.
double ceilingPerSecond(const Settings& settings, const fs::path& work, const std::vector<std::string>& archives,
                        int clients, int round) {
    const std::string database = freshDatabase(settings.database, "wcrash_ceiling_" + std::to_string(::getpid()) + "_" +
                                                                      std::to_string(settings.groups) + "_" +
                                                                      std::to_string(clients) + "_" + std::to_string(round));
    {
        // The schema as the collector makes it.
        wcrash_test::CollectorProgram collector(
            settings.program, {"--database", database, "--dir", (work / ("ceiling-" + std::to_string(clients) + "-" +
                                                                          std::to_string(round))).string()});
        if (!collector.started() || collector.stop(30) != 0) fail("a collector did not make the schema");
    }
    {
        const PgClient setup(database);
        for (int g = 0; g < settings.groups; ++g) {
            const std::string sql = "INSERT INTO groups(signature, error_type, title, count, stored, first_seen, last_seen) "
                                    "VALUES('ceiling " + std::to_string(g) + "', 'SCRIPT_ERROR', 't', 0, 0, 0, 0)";
            setup.run(sql.c_str());
        }
    }
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            const PgClient client(database);
            PGresult* prepared = PQprepare(client.conn, "append", R"sql(
                WITH r AS (INSERT INTO reports(group_id, received, remote_address, file_name, uploaded_name, size, md5,
                                               archive_status, error_type, version, fields, device, entries, script_head)
                           VALUES((SELECT id FROM groups WHERE signature = $1), 0, '127.0.0.1', $2, 'myscript0.zip',
                                  $3, $2, 'ok', 'SCRIPT_ERROR', '1.0', '', '', '', '') RETURNING id)
                INSERT INTO archive_chunks(report_id, seq, data) SELECT id, 0, $4 FROM r)sql",
                                           4, nullptr);
            if (PQresultStatus(prepared) != PGRES_COMMAND_OK) fail(std::string("ceiling: ") + PQresultErrorMessage(prepared));
            PQclear(prepared);
            int n = 0;
            while ((n = next++) < settings.uploads) {
                const std::string& archive = archives[static_cast<size_t>(n) % archives.size()];
                const std::string signature = "ceiling " + std::to_string(n % settings.groups);
                const std::string name = std::to_string(round) + "-" + std::to_string(n);
                const std::string size = std::to_string(archive.size());
                const char* values[] = {signature.c_str(), name.c_str(), size.c_str(), archive.data()};
                const int lengths[] = {0, 0, 0, static_cast<int>(archive.size())};
                const int formats[] = {0, 0, 0, 1};
                PGresult* result = PQexecPrepared(client.conn, "append", 4, values, lengths, formats, 0);
                const bool good = PQresultStatus(result) == PGRES_COMMAND_OK;
                const std::string message = PQresultErrorMessage(result);
                PQclear(result);
                if (!good) fail("ceiling: " + message);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return settings.uploads / std::chrono::duration<double>(Clock::now() - start).count();
}

// The statements PostgreSQL ran for one collector's uploads (pg_stat_statements, which the
// server must preload), per upload, the most frequent first.
void printStatements(const Settings& settings, const fs::path& work, const std::vector<std::string>& archives) {
    {
        const PgClient admin(settings.database);
        admin.run("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    }
    double lag = 0;
    std::string database;
    const double rate = measure(settings, work, archives, 1, false, 0, lag, &database);
    const PgClient admin(settings.database);
    const std::string name = database.substr(database.rfind('/') + 1);
    PGresult* result = PQexec(admin.conn, ("SELECT calls, round(total_exec_time::numeric, 1), "
                                           "left(regexp_replace(query, '\\s+', ' ', 'g'), 90) FROM pg_stat_statements "
                                           "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = '" + name + "') "
                                           "ORDER BY calls DESC")
                                              .c_str());
    if (PQresultStatus(result) != PGRES_TUPLES_OK) fail(std::string("pg_stat_statements: ") + PQresultErrorMessage(result));
    long long calls = 0;
    long long sent = 0;  // by the collector: the server's own foreign-key checks left out
    double ms = 0;
    for (int i = 0; i < PQntuples(result); ++i) {
        const long long n = std::atoll(PQgetvalue(result, i, 0));
        calls += n;
        if (std::string(PQgetvalue(result, i, 2)).find("FROM ONLY") == std::string::npos) sent += n;
        ms += std::atof(PQgetvalue(result, i, 1));
    }
    std::printf("statements: %d groups, %d uploads at %.0f/s: %.2f statements (%.2f sent by the collector) and %.3f ms "
                "of execution per upload\n",
                settings.groups, settings.uploads, rate, static_cast<double>(calls) / settings.uploads,
                static_cast<double>(sent) / settings.uploads, ms / settings.uploads);
    for (int i = 0; i < PQntuples(result) && i < 12; ++i) {
        std::printf("statements:   %7.3f per upload  %s\n", std::atof(PQgetvalue(result, i, 0)) / settings.uploads,
                    PQgetvalue(result, i, 2));
    }
    PQclear(result);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s COLLECT_PROGRAM ROUNDS [UPLOADS] [SENDERS] [GROUPS] [DATABASE_URL] [ARCHIVES]\n", argv[0]);
        return 2;
    }
    Settings settings;
    settings.program = argv[1];
    settings.rounds = std::max(1, std::atoi(argv[2]));
    if (argc > 3) settings.uploads = std::max(1, std::atoi(argv[3]));
    if (argc > 4) settings.senders = std::max(1, std::atoi(argv[4]));
    if (argc > 5) settings.groups = std::max(1, std::atoi(argv[5]));
    if (argc > 6) settings.database = argv[6];
    if (argc > 7) settings.sharedArchives = std::string(argv[7]) == "shared";
    if (const char* cap = std::getenv("WCRASH_BENCH_GROUP_CAP")) settings.groupCap = cap;
    if (wcrash_test::NginxServer::program().empty()) fail("nginx is not installed (apt-get install nginx)");

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "wcrash-scale-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot make a scratch folder");
    const fs::path work = pattern;
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::vector<std::string> archives;
    for (int g = 0; g < settings.groups; ++g) {
        archives.push_back(wcrash_test::reportOfSize(work, 20 * 1024, "ui" + std::to_string(g) + ".lua:12: attempt to index a nil value"));
    }

    if (std::getenv("WCRASH_BENCH_STATEMENTS") && !settings.database.empty()) {
        printStatements(settings, work, archives);
        std::error_code ignored;
        fs::remove_all(work, ignored);
        return 0;
    }
    // Each round measures every configuration once, so that a machine that gets busier midway
    // slows them alike.
    struct Configuration {
        int collectors;
        bool nginx;
    };
    const std::vector<Configuration> configurations = {{1, false}, {1, true}, {2, true}, {4, true}};
    std::map<int, std::vector<double>> samples;
    std::map<int, double> longestLag;
    std::map<int, std::vector<double>> ceiling;  // by clients
    const std::vector<int> ceilingClients = {1, settings.senders};
    for (int round = 0; round < settings.rounds; ++round) {
        for (size_t c = 0; c < configurations.size(); ++c) {
            double lag = 0;
            samples[static_cast<int>(c)].push_back(
                measure(settings, work, archives, configurations[c].collectors, configurations[c].nginx, round, lag));
            longestLag[static_cast<int>(c)] = std::max(longestLag[static_cast<int>(c)], lag);
        }
        if (settings.database.empty()) continue;
        for (const int clients : ceilingClients) {
            ceiling[clients].push_back(ceilingPerSecond(settings, work, archives, clients, round));
        }
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);

    const std::string store = settings.database.empty() ? "SQLite, a folder each"
                              : settings.sharedArchives ? "PostgreSQL, one database, archives in one shared folder"
                                                        : "PostgreSQL, one database, archives in it";
    std::printf("scale: %d senders, %d uploads of a %zu-byte report in %d group(s) per figure, store %s, group cap %s, "
                "median of %d rounds\n",
                settings.senders, settings.uploads, archives.front().size(), settings.groups, store.c_str(),
                settings.groupCap.empty() ? "default" : settings.groupCap.c_str(), settings.rounds);
    const double direct = median(samples[0]);
    const double one = median(samples[1]);
    // The counts' lag shows only for a store that counts after answering.
    auto lagText = [&](size_t c) {
        return settings.database.empty() ? std::string()
                                         : ", all counted " + std::to_string(static_cast<int>(longestLag[static_cast<int>(c)] * 1000)) +
                                               " ms after the last answer at most";
    };
    std::printf("scale: direct 1 %.0f uploads/s%s\n", direct, lagText(0).c_str());
    for (size_t c = 1; c < configurations.size(); ++c) {
        const double rate = median(samples[static_cast<int>(c)]);
        std::printf("scale: nginx %d %.0f uploads/s, %.2fx one behind nginx, %.2fx one without%s\n",
                    configurations[c].collectors, rate, rate / one, rate / direct, lagText(c).c_str());
    }
    for (const int clients : ceilingClients) {
        if (ceiling[clients].empty()) continue;
        const double rate = median(ceiling[clients]);
        std::printf("scale: ceiling %d %.0f uploads/s, %.2fx one collector without nginx\n", clients, rate, rate / direct);
    }
    return 0;
}
