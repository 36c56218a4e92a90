/*
 * Keeps one process-wide on/off flag, which the setters change and traceError checks before it
 * prints.
 */
#include "utils/trace_lines.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <atomic>
#include <cstdio>

namespace wcrash {
namespace utils {

namespace {

// Being local to the function, the flag is ready even for a caller that runs during static
// initialization.
std::atomic<bool>& traceSwitch() {
    static std::atomic<bool> on{true};
    return on;
}

}  // namespace

bool traceOn() {
    return traceSwitch().load(std::memory_order_relaxed);
}

void setTraceOn(bool on) {
    traceSwitch().store(on, std::memory_order_relaxed);
}

void traceError(const char* text) {
    if (traceOn()) std::fputs(text, stderr);
}

}  // namespace utils
}  // namespace wcrash

void MyExceptUtils::setTrace(bool on) {
    wcrash::utils::setTraceOn(on);
}

bool MyExceptUtils::isTraceOn() {
    return wcrash::utils::traceOn();
}
