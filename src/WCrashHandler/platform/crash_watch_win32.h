// The Windows crash path's two halves and what they share. The crashed process only copies
// the exception into a block of shared memory, signals and waits; a watcher (a program
// started at install, or a thread made at install when it cannot be started) writes the
// minidump with dbghelp and the other files from that block and the crashed process's
// memory. With the watcher in another process a crash that holds the process heap lock, or
// leaves almost no stack, still gets its report.
#ifndef WCRASHHANDLER_PLATFORM_CRASH_WATCH_WIN32_H
#define WCRASHHANDLER_PLATFORM_CRASH_WATCH_WIN32_H

#include "platform/crash_guard.h"

#include <windows.h>

#include <cstdint>

namespace wcrash {
namespace platform {

constexpr size_t kWatchDeviceCapacity = 16 * 1024;
constexpr size_t kWatchParameterCapacity = 64 * 1024;
constexpr size_t kWatchNameCapacity = 64;
constexpr size_t kWatchModuleCapacity = 64 * 1024;
// The bounds on the crashed thread's wait. A dump takes about a second under Wine, and many
// times that on a loaded machine; a watcher program that is gone ends the wait at once.
constexpr DWORD kWatchWaitMilliseconds = 20000;
constexpr DWORD kWatcherProcessWaitMilliseconds = 60000;
// Exception codes of the library's own for crashes that raise no exception: abort() through
// the C runtime's SIGABRT, and std::terminate in the library's runtime.
constexpr DWORD kAbortExceptionCode = 0xE0574341;
constexpr DWORD kTerminateExceptionCode = 0xE0574354;
// The C runtimes' own failures, reported from their handlers: an invalid parameter to a
// checked function, a call of a pure virtual function (Visual C++'s _purecall).
constexpr DWORD kInvalidParameterExceptionCode = 0xE0574349;
constexpr DWORD kPureCallExceptionCode = 0xE0574350;

// Lives in a page-file mapping that both processes see.
struct WatchBlock {
    DWORD hostProcessId;
    DWORD mainThreadId;              // the thread that installed: a hang's report is of its stack
    char  directory[MAX_PATH * 2];   // absolute, no separator at the end
    char  directoryName[MAX_PATH * 2];  // as the index names the files: relative or absolute
    char  stackFileName[kWatchNameCapacity];
    char  indexName[kWatchNameCapacity];
    LONG  firstNumber;
    DWORD deviceLength;
    char  deviceText[kWatchDeviceCapacity];
    // The host's modules at install, one "base<TAB>size<TAB>path" line each, for a report after
    // the host is gone.
    DWORD moduleLength;
    char  moduleText[kWatchModuleCapacity];

    // Two parameter texts: the host writes the one not in use, then makes it current.
    volatile LONG currentParameters;
    volatile LONG parameterVersion;
    DWORD         parameterLength[2];
    DWORD         codeOffset[2];
    char          parameters[2][kWatchParameterCapacity];

    // Filled by the crashed thread.
    DWORD              threadId;
    ULONG_PTR          pointersAddress;  // &pointers, in the crashed process
    EXCEPTION_RECORD   record;
    CONTEXT            context;
    EXCEPTION_POINTERS pointers;
    volatile LONG      outcome;          // the watcher's: 1 written, -1 failed

    // A report the host asked for: its own parameter text, used instead of the current one.
    volatile LONG requested;
    DWORD         requestLength;
    DWORD         requestCodeOffset;
    char          requestParameters[kWatchParameterCapacity];
};

struct WatchSession {
    WatchBlock* block = nullptr;
    HANDLE      process = nullptr;       // the crashed process, with query, read and synchronize
    DWORD       watcherThreadId = 0;     // left out of the dump (a watcher thread's own)
    ReportFileWriter reportFiles;        // the report's files beside the dump
    guard::HostRecord* hostRecord = nullptr;  // the host's breadcrumbs and heartbeat, shared with it
};

// Writes the report of the crash the block describes; true when the index was put in place.
bool writeWatchedCrash(const WatchSession& session);

// The watcher's loop, in the program and on the thread: a report for each signal of crash
// (a requested report, then perhaps a crash) and for each hang of the host's heartbeat, until
// stop is set or the host (when not null) ends; then, for a host that ended with an NTSTATUS
// error and no crash reported, a report of that exit.
void watchCrashes(const WatchSession& session, HANDLE crash, HANDLE done, HANDLE stop, HANDLE host);

}  // namespace platform
}  // namespace wcrash

#endif
