// Refused requests in the log without flooding it: per cause, at most one line a second,
// the ones in between counted into the next line.
#ifndef WCRASH_COLLECTOR_REFUSAL_LOG_H
#define WCRASH_COLLECTOR_REFUSAL_LOG_H

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace wcrash::collector {

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLog(std::function<void(const std::string&)> say) : say_(std::move(say)) {}

    // `cause` is a fixed text ("401 upload token missing or wrong"); `detail` says of this one
    // request (its address, a file name), and is printed only when the line is.
    void note(const std::string& cause, const std::string& detail, Clock::time_point now = Clock::now());
    // Prints the counts still held back whose second has passed; all of them when `all`.
    void flush(bool all = false, Clock::time_point now = Clock::now());

private:
    struct Cause {
        Clock::time_point lastLine;
        size_t heldBack = 0;
        std::string lastDetail;
    };
    void print(const std::string& cause, Cause& entry, Clock::time_point now);

    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::map<std::string, Cause> causes_;
};

}  // namespace wcrash::collector

#endif
