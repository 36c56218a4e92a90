// Release health under load: session records posted to /api/sessions in batches of 1,000
// (gzip, as the library sends them) against plain report uploads to /upload in the same run,
// taking turns, each the median over the runs; then the day filled to 1,000,000 sessions of
// 250,000 players, and the bytes the store keeps for that day, with the sketch's estimate of
// the users beside the exact count.
//   wcrash_collector_sessions_bench [RUNS] [SESSIONS] [DATABASE_URL]
// With DATABASE_URL (a PostgreSQL server's URL whose user may create databases, as
// scripts/postgres-test-server.sh starts one) the collector stores into a fresh database there.
// Works in a fresh folder below $WCRASH_BENCH_TMP (default /tmp) and removes it at the end.
#include "bench_reports.h"
#include "bench_postgres.h"
#include "bench_timing.h"
#include "collector_client.h"
#include "server.h"
#include "store/postgres/postgres_connection.h"
#include "store/store.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A session step sends 10 requests of 1,000 records each, an upload step 100 requests of one
// report each, so the two printed rates count different units.
constexpr int kBatch = 1000;
constexpr int kBatchesPerStep = 10;
constexpr int kUploadsPerStep = 100;
// Size of both bitmaps in Truth and the modulus of the player draw, so a player number is always a
// valid index. A million draws leave about 1.8 % of the players undrawn (e to the power -4), which
// is why the exact user count is tallied, not assumed.
constexpr int kPlayers = 250000;
const std::string kBoundary = "----wcrash-bench-sessions";

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "collector_sessions_bench: %s\n", what.c_str());
    std::exit(1);
}

// A linear congruential step modulo 2^64, by unsigned wraparound. The low bits of such a generator
// repeat quickly, so the top 31 are returned.
uint64_t nextRandom(uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
}

std::string gzip(const std::string& data) {
    // Zeroed allocator fields make zlib use its own default allocation.
    z_stream stream{};
    // Window bits 31 is 15, a 32 KiB window, plus 16, which asks zlib for a gzip header and
    // trailer instead of its own.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2");
    // With room for the worst case, the single deflate call below can finish the stream; too small
    // a buffer would end it with a status other than Z_STREAM_END.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) fail("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// What was sent, to hold the sketch's estimates against.
struct Truth {
    // Indexed by player number. Each player set in bad is also set in seen, so the bad count never
    // exceeds the user count.
    std::vector<bool> seen = std::vector<bool>(kPlayers);
    std::vector<bool> bad = std::vector<bool>(kPlayers);
    // Raised when a batch is built, not when it is posted: it matches the store only once every
    // built body has been sent.
    int64_t sessions = 0;
};

// The multipart body of one batch of new records, all started today: 97 % clean, 2 % crashed,
// 0.5 % abnormal, 0.5 % hung.
std::string batchBody(int64_t& nextId, uint64_t& random, int64_t started, Truth& truth) {
    nlohmann::json sessions = nlohmann::json::array();
    for (int i = 0; i < kBatch; ++i) {
        char id[40];
        // Sixteen hex digits of a fixed prefix and sixteen of the counter, 32 characters and the
        // terminator. The caller's counter runs on across batches, so no id repeats within a run.
        std::snprintf(id, sizeof id, "%016llx%016llx", 0x5e55107ULL, static_cast<unsigned long long>(nextId++));
        const auto player = static_cast<int>(nextRandom(random) % kPlayers);
        const uint64_t roll = nextRandom(random) % 1000;
        // Rolls 0 to 969 are clean, 970 to 989 crashed, 990 to 994 abnormal and 995 to 999 hung.
        const char* outcome = roll < 970 ? "clean" : roll < 990 ? "crashed" : roll < 995 ? "abnormal" : "hung";
        truth.seen[static_cast<size_t>(player)] = true;
        // One session that is not clean marks the player for good, whatever the others were. The
        // 970 must stay equal to the clean limit above.
        if (roll >= 970) truth.bad[static_cast<size_t>(player)] = true;
        ++truth.sessions;
        sessions.push_back({{"id", id},
                            {"started", started + i},
                            {"duration_ms", 1800000},
                            {"outcome", outcome},
                            {"fields", {{"version", "9.0"}, {"guid", "player-" + std::to_string(player)}}}});
    }
    const std::string content = gzip(nlohmann::json{{"sessions", sessions}}.dump());
    // The content is binary and may hold zero bytes, which string concatenation keeps. The line
    // break before the closing boundary belongs to the delimiter, not to the gzip data.
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"sessions\"; filename=\"sessions.json.gz\"\r\n\r\n" +
           content + "\r\n--" + kBoundary + "--\r\n";
}

void post(const std::string& url, const std::string& body) {
    const auto answer =
        wcrash_test::request(url, &body, {"Content-Type: multipart/form-data; boundary=" + kBoundary});
    // A refused batch ends the run, because Truth has already counted its records.
    if (answer.status != 200) fail(url + " answered " + std::to_string(answer.status) + ": " + answer.body);
}

std::string freshDatabase(const std::string& url, const std::string& name) {
    std::string error;
    const std::string database = wcrash_bench::freshPostgresDatabase(url, name, error);
    if (database.empty()) fail(error);
    return database;
}

// Bytes of the health tables: the counts and sketches, and the ids.
std::pair<int64_t, int64_t> sqliteBytes(const fs::path& dir) {
    sqlite3* db = nullptr;
    if (sqlite3_open((dir / wcrash::collector::kDatabaseName).string().c_str(), &db) != SQLITE_OK) fail("sqlite3_open");
    sqlite3_stmt* statement = nullptr;
    // dbstat has to be compiled into SQLite. It reports whole pages, unused space included, under
    // the name of each b-tree, so an index with a name of its own is not in these sums.
    if (sqlite3_prepare_v2(db, "SELECT name, sum(pgsize) FROM dbstat WHERE name IN ('session_days', 'session_ids') GROUP BY name",
                           -1, &statement, nullptr) != SQLITE_OK) {
        fail(std::string("dbstat: ") + sqlite3_errmsg(db));
    }
    // A table that yields no row stays at 0 bytes.
    std::pair<int64_t, int64_t> bytes{0, 0};
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        (name == "session_days" ? bytes.first : bytes.second) = sqlite3_column_int64(statement, 1);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return bytes;
}

std::pair<int64_t, int64_t> postgresBytes(const std::string& url) {
    std::string error;
    const auto connection = wcrash::collector::PgConnection::open(url, error);
    if (!connection) fail(error);
    // Each batch's update leaves the row's old version (its sketches) until a vacuum: the
    // day's data is what a vacuum that rewrites the table leaves.
    const auto churn = connection->run("SELECT pg_total_relation_size('session_days')");
    // Has to come after the size read above, which it would otherwise shrink. PostgreSQL refuses
    // VACUUM inside a transaction block, so each one is sent as its own statement.
    connection->run("VACUUM FULL session_days");
    connection->run("VACUUM ANALYZE session_ids");
    // The total size takes in the table's indexes and its TOAST data.
    const auto sizes = connection->run(
        "SELECT pg_total_relation_size('session_days'), pg_total_relation_size('session_ids')");
    if (!sizes.ok() || !churn.ok()) fail(sizes.error());
    std::printf("sessions: PostgreSQL counts and sketches before a vacuum %lld bytes\n",
                static_cast<long long>(churn.integer(0, 0)));
    return {sizes.integer(0, 0), sizes.integer(0, 1)};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int64_t daySessions = argc > 2 ? std::atoll(argv[2]) : 1000000;
    const std::string server = argc > 3 ? argv[3] : "";
    const char* tmp = std::getenv("WCRASH_BENCH_TMP");
    std::string pattern = (fs::path(tmp ? tmp : "/tmp") / "wcrash-sessions-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    if (!::mkdtemp(pattern.data())) fail("mkdtemp failed");
    const fs::path work = pattern, dir = work / "reports", scratch = work / "scratch";
    fs::create_directories(scratch);

    wcrash::collector::CollectorSettings settings;
    // Port 0 lets the system pick a free one; base below reads it back after start has succeeded.
    settings.port = 0;
    settings.directory = dir.string();
    settings.requestsPerSecond = 0;
    if (!server.empty()) settings.database = freshDatabase(server, "wcrash_sessions_" + std::to_string(::getpid()));
    wcrash::collector::Collector collector(settings, [](const std::string&) {});
    std::string error;
    if (!collector.start(error)) fail(error);
    // The thread uses the collector by reference, so it is joined before main returns.
    std::thread thread([&collector] { collector.run(); });
    const std::string base = "http://127.0.0.1:" + std::to_string(collector.port());

    // Noon today: every record of the run falls on one day.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Integer division drops the time of day in UTC, then 12 hours are added: 1,000,000,000,000
    // becomes 999,993,600,000 and then 1,000,036,800,000. The up to 999 ms added within a batch
    // cannot leave the day.
    const int64_t started = now / 86400000 * 86400000 + 43200000;
    Truth truth;
    int64_t nextId = 1;
    // A fixed seed, so runs with the same arguments draw the same players and outcomes.
    uint64_t random = 42;
    std::vector<std::string> bodies;
    // Built before the timing starts, to keep JSON and gzip work out of the ingest median.
    for (int i = 0; i < runs * kBatchesPerStep; ++i) bodies.push_back(batchBody(nextId, random, started, truth));
    const std::string report = wcrash_test::reportOfSize(scratch, 4096);
    size_t nextBody = 0;
    int nextUpload = 0;
    const std::vector<std::function<void()>> steps = {
        [&] {
            // bodies holds exactly enough for this step to run `runs` times; one more call would
            // read past its end, and one fewer would leave the health count short of Truth.
            for (int i = 0; i < kBatchesPerStep; ++i) post(base + "/api/sessions", bodies[nextBody++]);
        },
        [&] {
            for (int i = 0; i < kUploadsPerStep; ++i) {
                const auto answer = wcrash_test::postLikeLibrary(
                    base + "/upload", {{"version", "9.0"}, {"guid", "player-1"}}, "report.zip",
                    wcrash_test::withComment(report, "upload " + std::to_string(nextUpload++)));
                if (answer.status != 200) fail("/upload answered " + std::to_string(answer.status));
            }
        },
    };
    const std::vector<double> medians = wcrash_bench::medianMillisecondsEach(runs, steps);
    // Steps and medians share their order: 0 is sessions, 1 is uploads. A median of 500 ms for
    // 10,000 records gives 20,000 sessions a second.
    const double sessionsPerSecond = kBatchesPerStep * kBatch / (medians[0] / 1000);
    const double uploadsPerSecond = kUploadsPerStep / (medians[1] / 1000);

    // The rest of the day's sessions.
    const auto fillStart = std::chrono::steady_clock::now();
    while (truth.sessions < daySessions) post(base + "/api/sessions", batchBody(nextId, random, started, truth));
    const double fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count();
    const auto answer = wcrash_test::get(base + "/api/health?version=9.0");
    // Without exceptions, a malformed answer parses to a discarded value, which the is_object test
    // turns into a failure.
    const auto health = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || !health.is_object() || health["sessions"] != truth.sessions) fail("/api/health: " + answer.body);
    // The collector is stopped and its thread joined before the store is opened for measuring, so
    // nothing is still writing to it.
    collector.stop();
    thread.join();

    int64_t users = 0, badUsers = 0;
    for (size_t i = 0; i < truth.seen.size(); ++i) {
        users += truth.seen[i] ? 1 : 0;
        badUsers += truth.bad[i] ? 1 : 0;
    }
    // The fresh database is measured, not the server URL from the command line.
    const auto [dayBytes, idBytes] = server.empty() ? sqliteBytes(dir) : postgresBytes(settings.database);
    const char* store = server.empty() ? "SQLite" : "PostgreSQL";
    std::printf("sessions: %s ingest median %.0f sessions/s (%d batches of %d a run)\n", store, sessionsPerSecond,
                kBatchesPerStep, kBatch);
    std::printf("sessions: %s peer plain uploads median %.0f reports/s (%d of %zu bytes a run)\n", store, uploadsPerSecond,
                kUploadsPerStep, report.size());
    std::printf("sessions: %s day of %lld sessions in %.1f s: counts and sketches %lld bytes, ids %lld bytes (%.1f bytes a session)\n",
                store, static_cast<long long>(truth.sessions), fillSeconds, static_cast<long long>(dayBytes),
                static_cast<long long>(idBytes), static_cast<double>(idBytes) / static_cast<double>(truth.sessions));
    // The crash-free share is of players, not sessions: 80 marked among 1,000 seen gives 0.9200.
    std::printf("sessions: %s users exact %lld estimated %lld, crash-free users exact %.4f estimated %.4f\n", store,
                static_cast<long long>(users), health["users"].get<long long>(),
                1 - static_cast<double>(badUsers) / static_cast<double>(users), health["crash_free_users"].get<double>());
    // With an error code passed in, a failed removal neither throws nor changes the exit status.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
