// Long-lived llvm-symbolizer processes, one per debug file, so that a burst of crashes in one
// build reads the file once instead of once per crash. Bounded: at most `files` run at once
// (each holds its file open and may take the symbolizer's memory limit), the least recently
// used stopped first; a file replaced on disk gets a fresh process. Each process runs with
// the same limits as a one-off run.
#ifndef WCRASH_COLLECTOR_SYMBOLIZER_POOL_H
#define WCRASH_COLLECTOR_SYMBOLIZER_POOL_H

#include "crash/subprocess.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wcrash::collector {

class SymbolizerPool {
public:
    SymbolizerPool(std::string program, size_t files);

    // Writes `input` to the file's process (started when there is none) and reads `lines`
    // answer lines into `out`; false with `error` when none came in time or within limits.
    SubprocessResult request(const std::string& debugFile, const std::vector<std::string>& arguments,
                             const SubprocessLimits& limits, const std::string& input, size_t lines,
                             std::chrono::milliseconds deadline, size_t maxOutput);

    // Processes started over the pool's life.
    unsigned starts() const;
    size_t running() const;

private:
    struct Process {
        std::string file, identity;  // the path, and what its status said when it started
        std::mutex mutex;            // one request at a time
        std::unique_ptr<SubprocessSession> session;
    };

    std::string program_;
    size_t files_;
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Process>> processes_;  // most recently used first
    unsigned retiredStarts_ = 0;
};

}  // namespace wcrash::collector

#endif
