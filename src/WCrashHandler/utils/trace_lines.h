// The library's trace: the lines zipTo and postFileData print, and libcurl's own trace of an
// upload. One process-wide switch, on by default, read by every one of them.
#ifndef WCRASHHANDLER_UTILS_TRACE_LINES_H
#define WCRASHHANDLER_UTILS_TRACE_LINES_H

namespace wcrash {
namespace utils {

bool traceOn();
void setTraceOn(bool on);

// printf to standard output, when the trace is on.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void traceLine(const char* format, ...);

// The text as it stands to standard error, when the trace is on.
void traceError(const char* text);

}  // namespace utils
}  // namespace wcrash

#endif
