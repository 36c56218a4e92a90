// The system side of the crash guard: catching a crash, telling what the system knows of it
// and writing files on the crash path. One implementation per system: crash_guard_posix.cpp
// (signals on an alternate stack) and crash_guard_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_CRASH_GUARD_H
#define WCRASHHANDLER_PLATFORM_CRASH_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace wcrash {
namespace guard {
struct HostRecord;
}
namespace platform {

// Files in the report directory fixed at install, by bare name. Implementations may not
// allocate or lock: they run on the crash path.
class CrashFiles {
public:
    CrashFiles() = default;
    CrashFiles(const CrashFiles&) = delete;
    CrashFiles& operator=(const CrashFiles&) = delete;
    virtual ~CrashFiles() = default;

    // A new file that must not exist yet; -1 when it exists or cannot be made.
    virtual int createNew(const char* name) = 0;
    // A file created or truncated; -1 when it cannot be opened.
    virtual int create(const char* name) = 0;
    // All size bytes; false when not all could be written (unreadable source memory included).
    virtual bool write(int file, const void* data, size_t size) = 0;
    virtual void close(int file) = 0;
    // Puts from in the place of to in one step.
    virtual bool replace(const char* from, const char* to) = 0;
    // The last maxBytes of the file at sourcePath (absolute, UTF-8) as the new file name;
    // false, with nothing made, when the source cannot be opened.
    virtual bool copyTail(const char* sourcePath, uint64_t maxBytes, const char* name) {
        (void)sourcePath;
        (void)maxBytes;
        (void)name;
        return false;
    }
    // Deletes the file name; false when it could not be deleted.
    virtual bool remove(const char* name) {
        (void)name;
        return false;
    }
};

// The texts and names the report's files are written with, prepared in a normal context.
struct PreparedReport {
    const char* deviceText = "";     // the ten device lines, each with lineEnd
    size_t      deviceLength = 0;
    const char* lineEnd = "\n";      // the platform's text line end
    int         firstNumber = 1;     // the report number to try first
    const char* directoryName = "";  // as the index names the files
    const char* stackFileName = "";  // as setStackFileData names it
    const char* indexName = "";      // the pending index's bare name
};

// The crashed process's address space, for a 32-bit game whose commonest death is running out
// of it: bytes committed (Linux: mapped with some access), reserved (Linux: mapped without
// access), free, the largest free block and how many free blocks have 1 MiB or more.
struct AddressSpace {
    bool     known = false;
    uint64_t committed = 0;
    uint64_t reserved = 0;
    uint64_t free = 0;
    uint64_t largestFree = 0;
    uint32_t freeBlocksOf1MiB = 0;
    // One block of size bytes in the given state, in address order.
    void addFree(uint64_t size) {
        free += size;
        if (size > largestFree) largestFree = size;
        if (size >= (uint64_t{1} << 20)) ++freeBlocksOf1MiB;
    }
};

// What the crash tells, besides the minidump's own material.
struct CrashSummary {
    uint32_t    code = 0;            // the exception code (Linux: the signal number)
    uint64_t    address = 0;         // ExceptionAddress
    int32_t     timestampMs = 0;     // as dumpDeviceInfo's time stamp
    int32_t     usedMemoryMB = 0;
    int32_t     availableMemoryMB = 0;
    int32_t     appMemoryMB = 0;
    const void* stack = nullptr;     // the crashed thread's stack bytes, from its stack pointer up
    size_t      stackSize = 0;
    const guard::HostRecord* hostRecord = nullptr;  // the host's breadcrumbs, when it has a record
    AddressSpace addressSpace;         // written into the .di when known

    // A report of a process that did not crash by itself (it ended abnormally, or hangs).
    const char* errorType = nullptr;   // in place of the parameter text's error_type value
    const char* extraLines = nullptr;  // key=value lines for the .log, each with the line end
    size_t      extraLength = 0;
    const char* moduleText = nullptr;  // the module list as text, written as mymaindump<N>.modules
    size_t      moduleLength = 0;
    bool        withDump = true;       // false: the report has no minidump and the index names none
    // The stack file and the index under the report's number (mymaindump<N>.other,
    // mymaindump<N>.idx), as a report set aside is: the process goes on, and its next crash
    // writes the pending index afresh.
    bool        setAside = false;
};

// The report's files are the library's to name and write; where the system side writes a
// report itself (the Windows watcher) it is handed these two steps. Neither may allocate.
struct ReportFileWriter {
    // Creates the minidump's file under the first free report number from firstNumber on; the
    // number, or -1 with file -1.
    int (*reserveNumber)(CrashFiles& files, int firstNumber, int& file) = nullptr;
    // The files beside the minidump, the pending index last; false when the index could not be
    // put in place.
    bool (*writeCompanions)(CrashFiles& files, int number, const PreparedReport& prepared,
                            const char* parameterText, size_t parameterLength, size_t codeOffset,
                            const CrashSummary& crash) = nullptr;
};

// What the system tells of a crash, gathered on the crash path into memory prepared at
// install. Texts are not terminated; a text that could not be read has length 0.
struct CrashCapture {
    uint32_t code = 0;                 // the signal number (POSIX) or exception code
    uint32_t flags = 0;                // si_code (POSIX) or the exception flags
    uint64_t address = 0;              // the fault address, else the instruction
    uint64_t stackPointer = 0;
    uint32_t threadId = 0;

    const void* context = nullptr;     // the crashed thread's CONTEXT record
    uint32_t    contextSize = 0;
    uint16_t    architecture = 0xFFFF; // as minidump system information gives it

    const char* maps = nullptr;        // /proc/self/maps
    size_t      mapsLength = 0;
    const char* meminfo = nullptr;     // /proc/meminfo
    size_t      meminfoLength = 0;
    const char* statm = nullptr;       // /proc/self/statm
    size_t      statmLength = 0;
    uint64_t    pageSize = 4096;

    int64_t  counter = 0;              // the monotonic counter and its rate
    int64_t  frequency = 1;
    uint32_t wallSeconds = 0;          // seconds since 1970

    uint8_t  processorCount = 0;
    uint32_t majorVersion = 0;         // the kernel's release numbers
    uint32_t minorVersion = 0;
    uint32_t buildNumber = 0;

    // A report the host asked for (writeRequestedReport): the parameter file's text for it,
    // with the exception code's placeholder at codeOffset. Null for a crash.
    const char* requestedParameters = nullptr;
    size_t      requestedLength = 0;
    size_t      requestedCodeOffset = 0;

    // A report the guard makes of a live process by itself (a hang), with the current
    // parameters: its error type and the lines it adds to the .log. Null for a crash.
    const char* errorType = nullptr;
    const char* extraLines = nullptr;
    size_t      extraLength = 0;
};

// Runs on the crash path, once, before the crash goes on as it would have; also for a
// requested report. True when the pending index was put in place.
using CrashReporter = bool (*)(const CrashCapture& capture, CrashFiles& files);

enum class GuardStart {
    Installed,         // every crash the system lets through reaches the reporter
    WatcherThread,     // Windows: installed, with the dump written by a thread in the process
    NoDirectory,       // the report directory cannot be opened
    NoMemory,          // the crash path's memory cannot be reserved
    Failed,            // the system refused the handlers
};

// What install prepared. Where the report is written by another process (Windows) it takes
// these texts along; the POSIX handler hands the crash to reporter, which has them.
struct GuardSetup {
    std::string   directory;          // absolute
    CrashReporter reporter = nullptr;
    std::string   directoryName;      // as the index names the files ("CrashDump")
    std::string   deviceText;
    std::string   stackFileName;
    std::string   indexName;
    int           firstNumber = 1;
    ReportFileWriter reportFiles;     // for the watcher thread (Windows)
    // POSIX: the signal actions there before install see a crash signal first; a fault they
    // resume from (they changed the thread's context) is no crash. Windows: no effect.
    bool          previousFirst = false;
};

// Installs the handlers; the previous ones are kept and put back by stopCrashGuard, and
// after a crash.
GuardStart startCrashGuard(const GuardSetup& setup);
void stopCrashGuard();
// The parameter file's text as it now stands, with the exception code's eight placeholder
// digits at codeOffset (the POSIX reporter reads the guard's own copy).
void handOverParameters(const std::string& text, size_t codeOffset);
// The device lines as they now stand (where another process writes the report; the POSIX
// reporter reads the guard's own copy). Lines too long for the shared block are not taken.
void handOverDeviceText(const std::string& text);

// The exception code of a report the host asked for without an exception of its own.
constexpr uint32_t kRequestedReportCode = 0xE0574352;
// The exception code of a hang's report, its error type and the .log key of how long the
// heartbeat had been missing.
constexpr uint32_t kHangReportCode = 0xE0574348;
inline constexpr char kHangErrorType[] = "HANG";
inline constexpr char kHeartbeatMissingKey[] = "heartbeat_missing_ms";

// Hangs: the heartbeat and the timeout live in the host's record; a watcher checks them
// (Windows: the watcher program or thread; POSIX: a thread made when both the guard and a
// timeout are there, which has the main thread's signal handler write the report).
struct HangSetup {
    // Checks the heartbeat at nowMs (a steady clock): the milliseconds it has been missing when
    // a hang report is due, else 0.
    uint64_t (*checkHang)(uint64_t nowMs) = nullptr;
    // The hang's .log lines into out (at most capacity bytes); their length.
    size_t (*formatHangLines)(uint64_t missingMs, char* out, size_t capacity) = nullptr;
};
// Called with a timeout set (not 0) while the guard is installed.
void startHangWatch(const HangSetup& setup);

// A report from a healthy process, written by the crash path's own machinery with the caller
// as the crashed thread; it returns when the report is written and the process goes on.
struct ReportRequest {
    // EXCEPTION_POINTERS* (Windows) or ucontext_t* (POSIX); null: the caller's own context,
    // with kRequestedReportCode as the exception.
    const void* systemContext = nullptr;
    const char* parameterText = nullptr;  // the parameter file, placeholder at codeOffset
    size_t      parameterLength = 0;
    size_t      codeOffset = 0;
};

enum class RequestOutcome {
    Written,
    Failed,       // a file could not be written, or the watcher did not answer in time
    NotActive,    // no guard is installed
    Crashing,     // a crash is being reported; the process is about to end
};

// Serialised with crashes: one that comes meanwhile waits for the report, then is reported.
// Requested reports themselves are serialised by the caller.
RequestOutcome writeRequestedReport(const ReportRequest& request);

// Memory for what the host records for its reports while it runs (guard::HostRecord), made
// zero-filled on the first call and kept for the life of the process; on Windows a mapping
// that the watcher program is handed at install. Null when it cannot be made.
void* hostRecordMemory(size_t size);

// The process's current working directory, absolute; empty when it cannot be read.
std::string currentDirectory();
// The line end of the system's text files.
const char* textLineEnd();

}  // namespace platform
}  // namespace wcrash

#endif
