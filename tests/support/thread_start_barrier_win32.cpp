// Keeps a Windows test program from exiting while one of its threads is still starting.
//
// GoogleTest on Windows starts a watcher thread for every thread that first uses one of its
// thread-local values, the main thread included, so each test program creates one just before
// its test runs. Our single-test processes then exit a few milliseconds later. 32-bit Wine
// (8.0 at least) cannot stop a thread that has not finished its start-up: process exit sends
// the thread a signal, Wine's handler runs before the thread's %gs has been set up and faults
// again inside itself, and the whole process dies with SIGSEGV after the test has passed. On a
// loaded machine the start-up takes long enough for that to happen now and then.
//
// A thread has finished that start-up once the loader calls its TLS callbacks, so this file
// registers one, records which threads have been through it, and at exit waits (bounded) until
// every other thread of the process has. It changes nothing on Windows itself, where the wait
// ends at once.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <set>

namespace {

// Longer than any thread start-up, short enough not to matter if a thread never reports.
constexpr ULONGLONG kMaxWaitMs = 10000;

// A plain SRW lock: the first callback comes before the C runtime and winpthreads are set up.
class StartedThreads {
public:
    void add(DWORD id) {
        AcquireSRWLockExclusive(&lock_);
        ids_.insert(id);
        ReleaseSRWLockExclusive(&lock_);
    }
    void remove(DWORD id) {
        AcquireSRWLockExclusive(&lock_);
        ids_.erase(id);
        ReleaseSRWLockExclusive(&lock_);
    }
    bool contains(DWORD id) {
        AcquireSRWLockShared(&lock_);
        const bool found = ids_.count(id) != 0;
        ReleaseSRWLockShared(&lock_);
        return found;
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::set<DWORD> ids_;
};

// Built on first use: the loader may call the TLS callback before static constructors run.
StartedThreads& startedThreads() {
    static StartedThreads* threads = new StartedThreads;  // never freed: threads report until exit
    return *threads;
}

// True when every thread of this process other than the caller has reached its TLS callbacks
// (or the snapshot cannot be taken, so that exit is never held up by a failing query).
bool allThreadsStarted() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return true;
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    bool started = true;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more && started;
         more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self &&
            !startedThreads().contains(entry.th32ThreadID)) {
            started = false;
        }
    }
    CloseHandle(snapshot);
    return started;
}

void waitForStartingThreads() {
    const ULONGLONG deadline = GetTickCount64() + kMaxWaitMs;
    while (!allThreadsStarted() && GetTickCount64() < deadline) Sleep(1);
}

void NTAPI onThreadEvent(PVOID, DWORD reason, PVOID) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:  // the main thread
    case DLL_THREAD_ATTACH:
        startedThreads().add(GetCurrentThreadId());
        break;
    case DLL_THREAD_DETACH:  // its id may be given to a new thread
        startedThreads().remove(GetCurrentThreadId());
        break;
    default:
        break;
    }
}

// Runs from exit(), before ExitProcess takes the loader lock that starting threads need.
[[maybe_unused]] const int kRegistered = std::atexit(waitForStartingThreads);

}  // namespace

// The loader calls every pointer placed between mingw-w64's __xl_a and __xl_z.
extern "C" __attribute__((section(".CRT$XLW"), used)) const PIMAGE_TLS_CALLBACK
    wcrash_thread_start_callback = onThreadEvent;
