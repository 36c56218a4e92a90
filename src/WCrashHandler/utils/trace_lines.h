// The library's trace: the lines zipTo and postFileData print, and libcurl's own trace of an
// upload. One process-wide switch, on by default, read by every one of them.
#ifndef WCRASHHANDLER_UTILS_TRACE_LINES_H
#define WCRASHHANDLER_UTILS_TRACE_LINES_H

#include <cstdio>

namespace wcrash {
namespace utils {

bool traceOn();
void setTraceOn(bool on);

// A fixed line to standard output, when the trace is on.
inline void traceLine(const char* line) {
    if (traceOn()) std::fputs(line, stdout);
}

// printf to standard output, when the trace is on. The format is always one of the library's
// literals.
template <typename... Arguments>
void traceLine(const char* format, Arguments... arguments) {
    if (traceOn()) std::printf(format, arguments...);
}

// The text as it stands to standard error, when the trace is on.
void traceError(const char* text);

}  // namespace utils
}  // namespace wcrash

#endif
