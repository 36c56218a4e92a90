// The per-frame calls of the crash guard: wcrash_add_breadcrumb on one thread and on four at
// once, against a ring of the same size behind a mutex that also reads the clock (what a
// locking record would cost); wcrash_heartbeat, one store, against a heartbeat that stores a
// reading of the clock (what a time-stamped beat would cost).
//
//   wcrash_guard_calls_bench ROUNDS
//
// Prints "breadcrumb THREADS: ours X ns, mutex ring Y ns" and "heartbeat THREADS: ours X ns,
// clock stamp Y ns" per call, the median of ROUNDS.
#include <WCrashHandler/wcrash.h>

#include "bench_timing.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kCallsPerThread = 200000;

struct MutexRing {
    std::mutex lock;
    unsigned   next = 0;
    char       slots[100][288] = {};
    long long  stamps[100] = {};
    void add(const char* category, const char* message) {
        const long long now = std::chrono::steady_clock::now().time_since_epoch().count();
        const std::lock_guard<std::mutex> hold(lock);
        stamps[next % 100] = now;
        char* slot = slots[next++ % 100];
        std::strncpy(slot, category, 31);
        std::strncpy(slot + 32, message, 255);
    }
};

MutexRing g_peer;
std::atomic<long long> g_beatStamp{0};
const char kMessage[] = "frame 1234: loaded level 3, 17 actors";

void onThreads(int threads, void (*call)()) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([call] {
            for (int i = 0; i < kCallsPerThread; ++i) call();
        });
    }
    for (std::thread& thread : running) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1) return 2;
    for (int threads : {1, 4}) {
        const std::vector<double> ms = wcrash_bench::medianMillisecondsEach(
            rounds, {[threads] { onThreads(threads, [] { wcrash_add_breadcrumb("game", kMessage); }); },
                     [threads] { onThreads(threads, [] { g_peer.add("game", kMessage); }); }});
        // Per call as one thread sees it: the time of its own calls.
        const double calls = kCallsPerThread;
        std::printf("breadcrumb %d: ours %.1f ns, mutex ring %.1f ns\n", threads, ms[0] * 1e6 / calls,
                    ms[1] * 1e6 / calls);
    }
    for (int threads : {1, 4}) {
        const std::vector<double> ms = wcrash_bench::medianMillisecondsEach(
            rounds, {[threads] { onThreads(threads, [] { wcrash_heartbeat(); }); },
                     [threads] {
                         onThreads(threads, [] {
                             g_beatStamp.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                               std::memory_order_relaxed);
                         });
                     }});
        const double calls = kCallsPerThread;
        std::printf("heartbeat %d: ours %.1f ns, clock stamp %.1f ns\n", threads, ms[0] * 1e6 / calls,
                    ms[1] * 1e6 / calls);
    }
    return 0;
}
