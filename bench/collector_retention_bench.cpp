// Retention's cost: a pass over REPORTS old reports (in 1,000 groups, a few field values each)
// deleted in batches of 500, its time and its longest transaction, and what an upload made
// meanwhile waits: the slowest and the median of uploads during the pass against the same
// uploads with no pass, in the same run.
//   wcrash_collector_retention_bench [REPORTS] [DATABASE_URL]
// Without DATABASE_URL the embedded store; with it (a server's URL whose user may create
// databases, as scripts/postgres-test-server.sh starts one) the shared store on a fresh
// database, archives in it. Works in a fresh folder below $WCRASH_BENCH_TMP (default /tmp).
#include "bench_postgres.h"
#include "bench_scratch.h"
#include "store/postgres/postgres_store.h"
#include "store/retention.h"
#include "store/store.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kDayMs = 86400000;
constexpr int64_t kNow = 20818 * kDayMs;  // 2026-12-31
constexpr int kGroups = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "collector_retention_bench: %s\n", what.c_str());
    std::exit(1);
}

// One upload as the server hands it to the store; false when it was not stored.
bool upload(wcrash::collector::Store& store, int n, int64_t receivedMs) {
    std::string error;
    auto file = store.createIncoming(error);
    if (!file) return false;
    const std::string data = "report " + std::to_string(n) + std::string(2000, 'x');
    file->write(data.data(), data.size());
    if (!file->finish(false)) return false;
    wcrash::collector::ReportRecord record;
    record.receivedMs = receivedMs;
    record.remoteAddress = "127.0.0.1";
    record.uploadedName = "r.zip";
    const int group = n % kGroups;
    record.fields = {{"version", "1." + std::to_string(n % 7)}, {"guid", "player" + std::to_string(n % 5000)},
                     {"map", "map" + std::to_string(n % 12)}};
    record.archive.device = {{"gpu_model", "gpu " + std::to_string(n % 9)}};
    record.version = record.fields["version"];
    record.size = file->size();
    record.md5 = file->md5();
    record.errorType = "SCRIPT_ERROR";
    record.signature = "SCRIPT_ERROR|g" + std::to_string(group);
    record.title = "g" + std::to_string(group);
    record.example = record.title;
    return store.accept(*file, "r" + std::to_string(n) + ".zip", record, 100000).ok;
}

struct Latencies {
    double median = 0;
    double slowest = 0;
    size_t count = 0;
};

// Uploads one after another while `running` holds.
Latencies uploadWhile(wcrash::collector::Store& store, std::atomic<bool>& running, int& next) {
    std::vector<double> times;
    while (running) {
        const auto began = Clock::now();
        if (!upload(store, next++, kNow)) fail("an upload failed");
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    }
    Latencies result;
    if (times.empty()) return result;
    std::sort(times.begin(), times.end());
    result.median = times[times.size() / 2];
    result.slowest = times.back();
    result.count = times.size();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 100000;
    const std::string server = argc > 2 ? argv[2] : "";
    wcrash_bench::ScratchFolder scratch("wcrash-retention-bench-");
    if (!scratch.made()) fail("no scratch folder");
    std::string error;
    std::unique_ptr<wcrash::collector::Store> store;
    std::string database;  // made here, dropped at the end
    if (server.empty()) {
        store = wcrash::collector::Store::open(scratch.path() + "/reports", false, "version", 0, error);
    } else {
        wcrash::collector::PostgresStoreSettings settings;
        database = "wcrash_retention_bench_" + std::to_string(::getpid());
        settings.conninfo = wcrash_bench::freshPostgresDatabase(server, database, error);
        if (settings.conninfo.empty()) fail(error);
        settings.workDirectory = scratch.path() + "/work";
        settings.durable = false;
        settings.connections = 4;
        store = wcrash::collector::PostgresStore::open(settings, error);
    }
    if (!store) fail(error);
    const char* kind = server.empty() ? "sqlite" : "postgres";

    const auto filling = Clock::now();
    for (int n = 0; n < reports; ++n) {
        // Spread over the 30 days before the kept 30.
        if (!upload(*store, n, kNow - 60 * kDayMs + int64_t{n} * (30 * kDayMs / std::max(reports, 1)))) {
            fail("filling failed");
        }
    }
    std::printf("retention %s: %d old reports stored in %.1f s\n", kind, reports,
                std::chrono::duration<double>(Clock::now() - filling).count());

    // Uploads with no pass, for as long as the pass will take (measured below, so first a
    // fixed second), then uploads during the pass.
    int next = reports;
    std::atomic<bool> running{true};
    Latencies idle;
    std::thread quiet([&] { idle = uploadWhile(*store, running, next); });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    running = false;
    quiet.join();

    wcrash::collector::RetentionSettings settings;
    settings.keepDays = 30;
    settings.nowMs = [] { return kNow; };
    wcrash::collector::Retention retention(*store, settings, {});
    running = true;
    Latencies during;
    std::thread uploads([&] { during = uploadWhile(*store, running, next); });
    const wcrash::collector::RetentionPass pass = retention.runPass();
    running = false;
    uploads.join();
    if (!pass.error.empty()) fail(pass.error);
    if (pass.deleted != static_cast<size_t>(reports)) fail("deleted " + std::to_string(pass.deleted));
    std::printf("retention %s: %zu reports deleted in %.2f s (%.0f a second), %zu batches of %zu to %zu, the "
                "longest transaction %.1f ms\n",
                kind, pass.deleted, pass.seconds, static_cast<double>(pass.deleted) / pass.seconds, pass.batches,
                pass.smallestBatch, settings.batch, pass.longestBatchSeconds * 1000);
    std::printf("retention %s: uploads during the pass median %.2f ms, slowest %.1f ms (%zu); with no pass median "
                "%.2f ms, slowest %.1f ms (%zu); slowest ratio %.1f\n",
                kind, during.median, during.slowest, during.count, idle.median, idle.slowest, idle.count,
                idle.slowest > 0 ? during.slowest / idle.slowest : 0.0);
    const nlohmann::json groups = store->groups(1, 0);
    std::printf("retention %s: groups %lld, reports counted %lld\n", kind,
                static_cast<long long>(groups.value("total_groups", 0)),
                static_cast<long long>(groups.value("total_reports", 0)));
    store.reset();
    if (!database.empty()) {
        const auto connection = wcrash::collector::PgConnection::open(server, error);
        if (!connection || !connection->runScript(("DROP DATABASE " + database + " WITH (FORCE)").c_str(), error)) {
            fail(error);
        }
    }
    return 0;
}
