// Figures for the collector: how many 20 KiB reports a second it stores with several
// senders at once, and how long /api/groups takes with 100,000 reports in the store.
//   wcrash_collector_bench [PARENT_DIR] [SENDERS] [UPLOADS]
// Works in a fresh folder below PARENT_DIR (default /tmp) and removes it at the end. With
// WCRASH_BENCH_DATABASE=postgresql://... the uploads go to the PostgreSQL store on that (empty)
// database, archives in it.
#include "bench_reports.h"
#include "server.h"
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using wcrash::collector::Collector;
using wcrash::collector::CollectorSettings;
using wcrash_test::reportOfSize;
using wcrash_test::withComment;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The server thread holds a raw pointer to the collector owned here, so stop() has to run before a
// Running goes away: destroying a thread that is still joinable ends the process.
struct Running {
    std::unique_ptr<Collector> collector;
    std::thread thread;
    std::string base;
    // The collector is told to stop first because join() waits until run() has returned on the
    // server thread.
    void stop() {
        collector->stop();
        thread.join();
    }
};

// Calls start() on the caller's thread, so a failure ends the program before any request is timed.
// Only run() moves to the background thread, and the caller gets a base URL that is ready to use.
Running serve(const fs::path& dir) {
    CollectorSettings settings;
    // Port 0 lets the system pick a free port, which is why the base URL is built from port()
    // after start() has succeeded.
    settings.port = 0;
    settings.directory = dir.string();
    settings.requestsPerSecond = 0;
    settings.apiRequestsPerSecond = 0;
    if (const char* database = std::getenv("WCRASH_BENCH_DATABASE")) settings.database = database;
    // Far above the number of reports either measurement stores, so the cap does not cut a group
    // short.
    settings.groupCap = 100000000;
    settings.threads = 16;
    Running running;
    running.collector = std::make_unique<Collector>(settings);
    std::string error;
    if (!running.collector->start(error)) {
        std::fprintf(stderr, "cannot start the collector: %s\n", error.c_str());
        std::exit(1);
    }
    running.base = "http://127.0.0.1:" + std::to_string(running.collector->port());
    // Captures the plain pointer by value, not the local Running, which is handed to the caller.
    // The collector itself sits on the heap and keeps its address.
    running.thread = std::thread([c = running.collector.get()] { c->run(); });
    return running;
}

void uploadsPerSecond(const fs::path& work, int senders, int uploads) {
    const std::string archive = reportOfSize(work, 20 * 1024);
    Running running = serve(work / "uploads");
    // The senders share both counters, hence the atomics: next hands out upload numbers, ok counts
    // the answers with status 200.
    std::atomic<int> next{0}, ok{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([&] {
            int n = 0;
            // Each number is taken once, so a fast sender simply does more of the work. Every
            // sender overshoots once before it leaves: with 8 senders and 4000 uploads, next ends
            // at 4008.
            while ((n = next++) < uploads) {
                // One connection per report, as the library's upload makes.
                const auto answer = wcrash_test::postLikeLibrary(running.base + "/upload",
                                                                 {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}},
                                                                 "myscript0.zip", withComment(archive, std::to_string(n)));
                if (answer.status == 200) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Read after the last sender has finished but before the collector stops, so shutdown does not
    // lower the rate.
    const double took = seconds(Clock::now() - start);
    running.stop();
    std::printf("uploads: %d of %d stored (%zu-byte archive, %d senders) in %.2f s: %.0f uploads/s\n", ok.load(), uploads,
                archive.size(), senders, took, ok / took);
}

// Fills the store directly, without HTTP, then starts a collector on the same folder and times its
// answers one request at a time.
void groupsLatency(const fs::path& work, int reports, int groups) {
    const fs::path dir = work / "many";
    std::string error;
    auto fillStart = Clock::now();
    {
        // The block around the fill destroys this store before serve() opens the same directory.
        auto store = wcrash::collector::Store::open(dir.string(), false, "version", 0, error);
        if (!store) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        const std::string archive = wcrash_test::scriptReport(work, 0, "x");
        for (int i = 0; i < reports; ++i) {
            auto file = store->createIncoming(error);
            const std::string unique = withComment(archive, std::to_string(i));
            file->write(unique.data(), unique.size());
            file->finish(false);
            wcrash::collector::ReportRecord record;
            // Each report arrives one millisecond after the one before, so the arrival times are
            // distinct and follow i.
            record.receivedMs = 1767225600000 + i;
            record.remoteAddress = "127.0.0.1";
            record.uploadedName = "myscript0.zip";
            record.fields = {{"error_type", "SCRIPT_ERROR"}, {"version", "1." + std::to_string(i % 7)}};
            record.size = unique.size();
            // The checksum is read once write() and finish() are done, so it belongs to the
            // complete archive.
            record.md5 = file->md5();
            record.errorType = "SCRIPT_ERROR";
            record.version = record.fields["version"];
            // A skewed spread: a few groups hold most reports, as in the field.
            const int group = static_cast<int>((static_cast<long long>(i) * i) % groups);
            record.title = "module" + std::to_string(group) + ".lua:<num>: attempt to call a nil value";
            // The signature depends on the group number alone, so reports that share a number
            // share a signature, whatever their version.
            record.signature = "SCRIPT_ERROR|" + record.title;
            const auto result = store->accept(*file, "r" + std::to_string(i) + ".zip", record, 100000000);
            if (!result.ok) {
                std::fprintf(stderr, "fill: %s\n", result.error.c_str());
                std::exit(1);
            }
        }
    }
    const double fillTook = seconds(Clock::now() - fillStart);

    const auto openStart = Clock::now();
    Running running = serve(dir);
    // serve() returns once start() has succeeded, so this covers opening the filled store but no
    // request.
    const double openTook = seconds(Clock::now() - openStart);

    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < 60; ++i) {
        const auto start = Clock::now();
        const auto answer = wcrash_test::get(running.base + "/api/groups");
        times.push_back(seconds(Clock::now() - start) * 1000);
        bytes = answer.body.size();
        // A failed request is reported but its time stays in the samples, so figures printed after
        // such a message are not purely those of good answers.
        if (answer.status != 200) std::fprintf(stderr, "/api/groups answered %ld\n", answer.status);
    }
    std::vector<double> groupTimes;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        wcrash_test::get(running.base + "/api/groups/1");
        groupTimes.push_back(seconds(Clock::now() - start) * 1000);
    }
    running.stop();
    // Sorting lets the figures be picked by index: of 60 samples, index 30 is the median, index 57
    // the p95 and the last one the maximum.
    std::sort(times.begin(), times.end());
    std::sort(groupTimes.begin(), groupTimes.end());
    std::printf("store: %d reports in %d groups filled in %.1f s; start-up with reconcile %.2f s\n", reports, groups,
                fillTook, openTook);
    std::printf("/api/groups (first 200 groups, %zu bytes): median %.2f ms, p95 %.2f ms, max %.2f ms over %zu requests\n",
                bytes, times[times.size() / 2], times[times.size() * 95 / 100], times.back(), times.size());
    std::printf("/api/groups/1 (200 newest reports): median %.2f ms\n", groupTimes[groupTimes.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path parent = argc > 1 ? argv[1] : "/tmp";
    const int senders = argc > 2 ? std::atoi(argv[2]) : 8;
    const int uploads = argc > 3 ? std::atoi(argv[3]) : 4000;
    // mkdtemp replaces the X characters in place, so the string must be writable, and the folder's
    // name can be read from it only after the call.
    std::string pattern = (parent / "wcrash-collector-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = pattern;
    uploadsPerSecond(work, senders, uploads);
    groupsLatency(work, 100000, 2000);
    // With an error code remove_all reports failure without throwing, so a leftover folder does
    // not turn a finished run into a failed one.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
