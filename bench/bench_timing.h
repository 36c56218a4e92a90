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

// Runs the steps in turn, the given number of rounds, so that a machine that gets busier midway
// slows them alike; the median of each step's times in milliseconds, in the steps' order.
inline std::vector<double> medianMillisecondsEach(int runs, const std::vector<std::function<void()>>& steps) {
    std::vector<std::vector<double>> times(steps.size());
    for (int round = 0; round < runs; ++round) {
        for (size_t i = 0; i < steps.size(); ++i) {
            const auto start = std::chrono::steady_clock::now();
            steps[i]();
            times[i].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    std::vector<double> medians;
    for (std::vector<double>& stepTimes : times) {
        std::sort(stepTimes.begin(), stepTimes.end());
        medians.push_back(stepTimes[stepTimes.size() / 2]);
    }
    return medians;
}

}  // namespace wcrash_bench

#endif
