// Runs a helper program (no shell: the arguments go to it as they are) with bytes on its
// standard input, and collects its standard output, within a deadline after which it is
// killed. Used for the symbolizer, whose input the collector writes itself.
#ifndef WCRASH_COLLECTOR_SUBPROCESS_H
#define WCRASH_COLLECTOR_SUBPROCESS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace wcrash::collector {

struct SubprocessResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
};

// `program` is a path or a name looked up in PATH; output beyond `maxOutput` bytes is dropped.
SubprocessResult runSubprocess(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& input, std::chrono::milliseconds deadline,
                               size_t maxOutput = size_t{16} * 1024 * 1024);

// The first of the names that PATH (or an absolute path) gives as an executable file.
std::string findProgram(const std::vector<std::string>& names);

}  // namespace wcrash::collector

#endif
