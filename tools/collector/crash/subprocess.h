// Runs a helper program (no shell: the arguments go to it as they are) with bytes on its
// standard input, and collects its standard output, within a deadline after which it is
// killed. Used for the symbolizer, whose input the collector writes itself.
#ifndef WCRASH_COLLECTOR_SUBPROCESS_H
#define WCRASH_COLLECTOR_SUBPROCESS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wcrash::collector {

struct SubprocessResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    long peakMemoryKib = 0;  // the child's largest resident size
};

// Set in the child before it runs the program; 0 leaves a limit as it is.
struct SubprocessLimits {
    uint64_t addressSpaceBytes = 0;
    unsigned cpuSeconds = 0;
    unsigned openFiles = 0;
    std::string workingDirectory;  // empty: the collector's own
    // Once set, the child is killed at once (looked at every 100 ms), as at the deadline.
    const std::atomic<bool>* stop = nullptr;
};

// `program` is a path or a name looked up in PATH; output beyond `maxOutput` bytes is dropped.
SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& input, std::chrono::milliseconds deadline,
                               size_t maxOutput = size_t{16} * 1024 * 1024, const SubprocessLimits& limits = {});

// The first of the names that PATH (or an absolute path) gives as an executable file.
std::string findProgram(const std::vector<std::string>& names);

}  // namespace wcrash::collector

#endif
