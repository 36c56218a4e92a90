// Timing for the bench programs: medians, which a busy machine disturbs less than means.
#ifndef WCRASH_BENCH_TIMING_H
#define WCRASH_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace wcrash_bench {

// Runs step the given number of times; the median of its times in milliseconds.
inline double medianMilliseconds(int runs, const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace wcrash_bench

#endif
