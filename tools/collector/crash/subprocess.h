// Runs a helper program (no shell: the arguments go to it as they are) with bytes on its
// standard input, and collects its standard output, within a deadline after which it is
// killed. Used for the symbolizer, whose input the collector writes itself.
#ifndef WCRASH_COLLECTOR_SUBPROCESS_H
#define WCRASH_COLLECTOR_SUBPROCESS_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// A helper program kept running between requests, the limits set at its start as for
// runSubprocess: each request writes lines to its standard input and reads its answer until
// as many lines came, within a deadline. A helper that goes past its deadline or limits (its
// CPU seconds count over its whole life), or whose output breaks off, is killed, and the
// next request starts another. One request at a time.
class SubprocessSession {
public:
    SubprocessSession(std::string program, std::vector<std::string> arguments, SubprocessLimits limits);
    ~SubprocessSession();
    SubprocessSession(const SubprocessSession&) = delete;
    SubprocessSession& operator=(const SubprocessSession&) = delete;

    // The answer of `lines` lines in `out`, told as a one-off run's result would be: not
    // started, out of time (or the collector stopping), or ended with part of it (exitCode -1).
    SubprocessResult request(const std::string& input, size_t lines, std::chrono::milliseconds deadline,
                             size_t maxOutput);
    // How many times the program was started: once, while it keeps answering.
    unsigned starts() const { return starts_.load(); }

private:
    struct Running;
    bool start();
    void stop();

    std::string program_;
    std::vector<std::string> arguments_;
    SubprocessLimits limits_;
    std::unique_ptr<Running> running_;
    std::atomic<unsigned> starts_{0};
};

// The first of the names that PATH (or an absolute path) gives as an executable file.
std::string findProgram(const std::vector<std::string>& names);

}  // namespace wcrash::collector

#endif
