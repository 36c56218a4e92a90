/*
 * Groups refusals by cause: note prints at once if the cause is new or its last line is at least a
 * second old, otherwise the count waits for a later note or flush. With refusals at 0, 0.2 and 0.5
 * seconds, the first gets its own line and a flush at 1 second reports 2 requests.
 */
#include "http/refusal_log.h"

namespace wcrash::collector {

void RefusalLog::note(const std::string& cause, const std::string& detail, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [found, fresh] = causes_.try_emplace(cause);
    Cause& entry = found->second;
    entry.lastDetail = detail;
    ++entry.heldBack;
    if (fresh || now - entry.lastLine >= std::chrono::seconds(1)) print(cause, entry, now);
}

void RefusalLog::flush(bool all, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [cause, entry] : causes_) {
        if (entry.heldBack > 0 && (all || now - entry.lastLine >= std::chrono::seconds(1))) print(cause, entry, now);
    }
}

// Callers hold mutex_, and say_ runs under it, so say_ must not call note or flush on this log.
void RefusalLog::print(const std::string& cause, Cause& entry, Clock::time_point now) {
    std::string line = "refused ";
    line += entry.heldBack == 1 ? "a request" : std::to_string(entry.heldBack) + " requests";
    line += ": " + cause + " (last: " + entry.lastDetail + ")";
    entry.heldBack = 0;
    entry.lastLine = now;
    if (say_) say_(line);
}

}  // namespace wcrash::collector
