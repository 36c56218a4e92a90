// Symbolication of one crash's stack: the collector's Symbolizer (one llvm-symbolizer
// process for all frames) over the given addresses of a debug file, the median of RUNS,
// started afresh for each crash; then the warm one, whose process for the file stays, over
// the crashes after the first.
//   wcrash_symbolize_bench RUNS SYMBOLIZER FILE ADDRESS...   (SYMBOLIZER: a program name or path)
#include "bench_timing.h"
#include "crash/symbolizer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: wcrash_symbolize_bench RUNS SYMBOLIZER FILE ADDRESS...\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    wcrash::collector::SymbolizerLimits freshLimits;
    freshLimits.warmFiles = 0;
    const wcrash::collector::Symbolizer symbolizer(argv[2], freshLimits);
    const wcrash::collector::Symbolizer warm(argv[2]);
    const std::string file = argv[3];
    std::vector<uint64_t> addresses;
    for (int i = 4; i < argc; ++i) addresses.push_back(std::strtoull(argv[i], nullptr, 0));
    if (!symbolizer.available()) {
        std::fprintf(stderr, "%s not found\n", argv[2]);
        return 1;
    }
    size_t resolved = 0;
    bool failed = false;
    const double ms = wcrash_bench::medianMilliseconds(runs, [&] {
        std::vector<wcrash::collector::SymbolizedAddress> results;
        std::string error;
        if (!symbolizer.symbolize(file, addresses, results, error)) {
            std::fprintf(stderr, "symbolize: %s\n", error.c_str());
            failed = true;
        }
        resolved = 0;
        for (const auto& frames : results) resolved += frames.empty() ? 0 : 1;
    });
    if (failed) return 1;
    std::printf("symbolize: %zu frames, %zu resolved, median %.2f ms with %s\n", addresses.size(), resolved, ms,
                symbolizer.program().c_str());
    std::vector<wcrash::collector::SymbolizedAddress> results;
    std::string error;
    if (!warm.symbolize(file, addresses, results, error)) {  // the first crash reads the file
        std::fprintf(stderr, "warm symbolize: %s\n", error.c_str());
        return 1;
    }
    size_t warmResolved = 0;
    const double warmMs = wcrash_bench::medianMilliseconds(runs * 4, [&] {
        if (!warm.symbolize(file, addresses, results, error)) failed = true;
        warmResolved = 0;
        for (const auto& frames : results) warmResolved += frames.empty() ? 0 : 1;
    });
    if (failed || warmResolved != resolved) {
        std::fprintf(stderr, "warm symbolize: %s, %zu resolved\n", error.c_str(), warmResolved);
        return 1;
    }
    std::printf("symbolize warm: median %.3f ms, %u process started\n", warmMs, warm.warmStarts());
    return 0;
}
