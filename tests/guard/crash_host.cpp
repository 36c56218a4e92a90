// A small host for the crash guard's tests: it installs the guard and crashes in the way it
// is told, or, at its next start, packs the pending report and posts it.
//
//   wcrash_crash_host crash KIND    install, set parameters, leave the working directory, crash
//   wcrash_crash_host report KIND   the same, but asks for a report without crashing and goes on
//   wcrash_crash_host pack          startMarrowfinch; prints the archive's path
//   wcrash_crash_host send URL      packs, then posts the archive with the report's parameters
//   wcrash_crash_host kinds         the crash kinds this build knows, one a line
//   wcrash_crash_host capture TEXT  a script error through the C interface; prints the archive
//   wcrash_crash_host sendall URL   installs the guard (an earlier crash's report is set aside),
//                                   then sends everything unsent; prints "sent=N left=M"
//   --dir DIR before any of them    wcrash_set_report_dir(DIR) first (exit 72 when refused)
//   --loop-limit N before them      wcrash_set_signature_limit(N) first
//
// Exit status 70: the guard could not be installed; 71: the crash did not happen; 72: a
// requested report was not written; on Windows 66: the host's own exception filter ended the
// process after the guard's report.
#if defined(_WIN32)
// Before windows.h, which the controller's header brings, as curl's header wants it.
#  include <winsock2.h>
#  include <windows.h>
#endif
#include <WCrashHandler/MyCrashGuard.h>
#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>
#include <WCrashHandler/wcrash.h>

#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(_WIN32)
#  include <direct.h>
#else
#  include <fcntl.h>
#  include <setjmp.h>
#  include <signal.h>
#  include <sys/mman.h>
#  include <ucontext.h>
#  include <unistd.h>
#endif

// Outside the anonymous namespace, so the compiler cannot know every class derived from Base
// and turn the call into a call of Derived::run.
volatile int g_sink = 0;
struct Base;
Base* volatile g_constructing = nullptr;
void callPure();
// The call goes through a pointer the compiler cannot follow, so it is made while only the
// base's table is in place, as a base constructor calling a virtual member indirectly does.
struct Base {
    Base() {
        g_constructing = this;
        callPure();
    }
    virtual ~Base() = default;
    virtual void run() = 0;
};
struct Derived : Base {
    void run() override { g_sink = 1; }
};
void callPure() {
    g_constructing->run();
}

namespace {

#if defined(_WIN32)
constexpr UINT kHostFilterExit = 66;

LONG WINAPI hostFilter(EXCEPTION_POINTERS*) {
    TerminateProcess(GetCurrentProcess(), kHostFilterExit);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif
volatile int g_zero = 0;

int* unmappedAddress() {
#if defined(_WIN32)
    // Reserved, never committed: any access faults.
    return static_cast<int*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
#else
    return static_cast<int*>(::mmap(nullptr, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
#endif
}

int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return depth == -1 ? frame[0] : recurse(depth + 1) + frame[depth % 512];
}

void throwOut() noexcept(false) {
    throw std::runtime_error("no one catches this");
}

void throwThroughNoexcept() noexcept {
    throwOut();
}

int* volatile g_null = nullptr;

void nullWrite() {
    *g_null = 1;
}

#if !defined(_WIN32) && defined(__x86_64__)
// A runtime's own fault handler set before the guard (as Mono's and .NET's are), installed with
// WCRASH_GUARD_PREVIOUS_FIRST. One resumes the thread elsewhere, as a runtime turns a fault
// into its own exception; the other declines (returns as it came), then leaves the fault to the
// system's default.
void resumedAfterFault() {
    const char text[] = "resumed=1\n";
    (void)!::write(1, text, sizeof text - 1);
    ::_exit(0);
}

void runtimeResumes(int, siginfo_t*, void* context) {
    static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP] =
        static_cast<greg_t>(reinterpret_cast<uintptr_t>(&resumedAfterFault));
}

void runtimeDeclines(int signal, siginfo_t*, void*) {
    static int calls = 0;
    if (++calls > 1) ::signal(signal, SIG_DFL);
}

void setRuntimeHandler(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action = {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
}
#endif

#if defined(_WIN32)
LONG WINAPI laterFilter(EXCEPTION_POINTERS*) {
    return EXCEPTION_EXECUTE_HANDLER;
}

// strcpy_s with no destination: the runtime's invalid-parameter handler, called in that runtime.
void invalidParameter(const char* runtime) {
    using Copy = int(__cdecl*)(char*, size_t, const char*);
    const auto copy = reinterpret_cast<Copy>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(runtime), "strcpy_s")));
    if (copy) g_sink = copy(nullptr, 0, "x");
}
#endif

// Breadcrumbs from four threads at once, then ten from this one through the C++ side, the last
// two with texts beyond the limits: the report must hold the last 100, in order.
constexpr int kCrumbThreads = 4;
constexpr int kCrumbsPerThread = 200;
void addBreadcrumbs() {
    std::thread threads[kCrumbThreads];
    for (int t = 0; t < kCrumbThreads; ++t) {
        threads[t] = std::thread([t] {
            const std::string category = "thread" + std::to_string(t);
            for (int i = 0; i < kCrumbsPerThread; ++i) {
                wcrash_add_breadcrumb(category.c_str(), ("frame " + std::to_string(i)).c_str());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) MyCrashGuard::addBreadcrumb("main", ("step " + std::to_string(i)).c_str());
    std::string longCategory(30, 'c');
    longCategory += "\xC3\xA9";  // the limit of 31 bytes splits it
    std::string longMessage;
    for (int i = 0; i < 150; ++i) longMessage += "\xC3\xA9";
    MyCrashGuard::addBreadcrumb(longCategory.c_str(), longMessage.c_str());
    MyCrashGuard::addBreadcrumb(nullptr, "line\nbreak\ttab");
}

// A game's log of a little more than 1 MiB, attached by its relative name with a limit of 1 MiB
// (the report holds its tail), and a log that is not there.
constexpr unsigned kLogLimit = 1u << 20;
bool attachLogs() {
    std::FILE* log = std::fopen("game.log", "wb");
    if (!log) return false;
    unsigned state = 12345;
    for (unsigned i = 0; i < kLogLimit + 4097; ++i) {
        state = state * 1103515245u + 12345u;
        std::fputc(static_cast<int>(state >> 24), log);
    }
    std::fclose(log);
    return wcrash_attach_file("game.log", kLogLimit) == WCRASH_OK && MyCrashGuard::attachFile("missing.log", 4096);
}

const std::map<std::string, void (*)()>& kinds() {
    static const std::map<std::string, void (*)()> table = {
        {"null_write", nullWrite},
        {"breadcrumbs", [] {
             addBreadcrumbs();
             nullWrite();
         }},
        {"null_read", [] { g_sink = *g_null; }},
        {"wild_write", [] { *unmappedAddress() = 1; }},
        {"wild_read", [] { g_sink = *unmappedAddress(); }},
        {"illegal_instruction", [] { __builtin_trap(); }},
        {"divide_by_zero", [] { g_sink = 7 / g_zero; }},
        {"stack_overflow", [] { g_sink = recurse(0); }},
        {"abort", [] { std::abort(); }},
        {"uncaught_exception", [] { throwOut(); }},
        {"throw_from_noexcept", [] { throwThroughNoexcept(); }},
        {"pure_virtual", [] { Derived derived; }},
        {"second_thread", [] {
             std::thread crasher(nullWrite);
             for (;;) g_sink = g_sink + 1;  // the main thread runs on
         }},
#if defined(_WIN32)
        {"ucrtbase_abort", [] {
             // abort() of the other C runtime, as a host built with Visual C++ calls it.
             using Abort = void(__cdecl*)();
             const auto abortOf = reinterpret_cast<Abort>(
                 reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ucrtbase.dll"), "abort")));
             if (abortOf) abortOf();
         }},
        {"fast_fail", [] {
             // __fastfail(FAST_FAIL_INVALID_ARG), as /GS failures end: no handler sees it. The
             // watcher's report of the exit has the breadcrumbs and the logs all the same.
             addBreadcrumbs();
             asm volatile("int $0x29" : : "c"(5));
         }},
        {"invalid_parameter_ucrtbase", [] { invalidParameter("ucrtbase.dll"); }},
        {"invalid_parameter_msvcrt", [] { invalidParameter("msvcrt.dll"); }},
        {"pure_call_ucrtbase", [] {
             // What a Visual C++ host's table of a class under construction holds for a pure
             // virtual function: ucrtbase's _purecall.
             using PureCall = void(__cdecl*)();
             const auto pureCall = reinterpret_cast<PureCall>(
                 reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ucrtbase.dll"), "_purecall")));
             if (pureCall) pureCall();
         }},
        {"filter_replaced", [] {
             // A filter set after the guard's replaces it; the process ends with the code.
             SetUnhandledExceptionFilter(laterFilter);
             nullWrite();
         }},
        {"heap_corruption", [] {
             // The system's own ending for a corrupted heap: no handler runs.
             TerminateProcess(GetCurrentProcess(), 0xC0000374);
         }},
        {"address_space", [] {
             // Reserves 64 MiB blocks until the 32-bit address space is full, then crashes.
             while (VirtualAlloc(nullptr, 64u << 20, MEM_RESERVE, PAGE_NOACCESS)) {
             }
             nullWrite();
         }},
        {"heap_lock", [] {
             // Another thread holds the process heap's lock when the crash comes.
             HANDLE locked = CreateEventA(nullptr, TRUE, FALSE, nullptr);
             std::thread holder([locked] {
                 HeapLock(GetProcessHeap());
                 SetEvent(locked);
                 Sleep(INFINITE);
             });
             WaitForSingleObject(locked, INFINITE);
             holder.detach();
             nullWrite();
         }},
#else
#  if defined(__x86_64__)
        {"previous_resumed", nullWrite},
        {"previous_declined", nullWrite},
#  endif
        {"bus_error", [] {
             char name[] = "/tmp/wcrash-bus-XXXXXX";
             const int file = ::mkstemp(name);
             ::unlink(name);
             auto* page = static_cast<volatile int*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0));
             g_sink = *page;  // beyond the end of an empty file
         }},
#endif
    };
    return table;
}

void sleepMilliseconds(long long milliseconds) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    // The hang's signal interrupts the sleep; it goes on to its end.
    struct timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0) {
    }
#endif
}

// A game loop's heartbeat, once a frame of 10 ms, through the C and the C++ side.
void beatFor(long long milliseconds) {
    for (long long i = 0; i < milliseconds / 10; ++i) {
        if (i % 2) {
            wcrash_heartbeat();
        } else {
            MyCrashGuard::heartbeat();
        }
        sleepMilliseconds(10);
    }
}

// A hang of 3 s with a timeout of 1 s between frames, a second thread running throughout: one
// report, and the game goes on.
int hang() {
    volatile bool stop = false;
    std::thread worker([&stop] {
        while (!stop) sleepMilliseconds(5);
    });
    const bool set = wcrash_set_hang_timeout(1000) == WCRASH_OK;
    beatFor(500);
    sleepMilliseconds(3000);
    beatFor(500);
    const bool off = MyCrashGuard::setHangTimeout(0);
    stop = true;
    worker.join();
    return set && off ? 0 : 1;
}

// A reason with what the parameter file cannot hold as it is: a line break, an "=" and text
// beyond ASCII.
const char kReportReason[] = "assert hp == 0 failed\nin \xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0.cpp";
constexpr unsigned long kEngineExceptionCode = 0xE0001234;
int g_reportResult = 1;

#if defined(_WIN32)
// An engine's own handlers, which hold the exception and ask for its report, then go on.
LONG WINAPI engineVectoredHandler(EXCEPTION_POINTERS* pointers) {
    if (pointers->ExceptionRecord->ExceptionCode != kEngineExceptionCode) return EXCEPTION_CONTINUE_SEARCH;
    g_reportResult = wcrash_write_report("caught by the engine", pointers);
    return EXCEPTION_CONTINUE_EXECUTION;
}

LONG WINAPI engineFilter(EXCEPTION_POINTERS* pointers) {
    g_reportResult = wcrash_write_report("caught by the engine's filter", pointers);
    return EXCEPTION_CONTINUE_EXECUTION;
}
#else
sigjmp_buf g_resume;

void engineSignalHandler(int, siginfo_t*, void* context) {
    g_reportResult = wcrash_write_report("caught by the engine", context);
    siglongjmp(g_resume, 1);
}
#endif

const std::map<std::string, int (*)()>& reportKinds() {
    static const std::map<std::string, int (*)()> table = {
        {"null", [] { return MyCrashGuard::writeReport(nullptr) ? 0 : 1; }},
        {"breadcrumbs", [] {
             addBreadcrumbs();
             return MyCrashGuard::writeReport(nullptr) ? 0 : 1;
         }},
        {"reason", [] { return wcrash_write_report(kReportReason, nullptr); }},
        {"hang", hang},
#if defined(_WIN32)
        {"vectored", [] {
             PVOID handler = AddVectoredExceptionHandler(1, engineVectoredHandler);
             RaiseException(kEngineExceptionCode, 0, 0, nullptr);
             RemoveVectoredExceptionHandler(handler);
             return g_reportResult;
         }},
        {"filter", [] {
             SetUnhandledExceptionFilter(engineFilter);
             RaiseException(kEngineExceptionCode, 0, 0, nullptr);
             return g_reportResult;
         }},
#else
        {"context", [] {
             struct sigaction action = {};
             action.sa_sigaction = engineSignalHandler;
             action.sa_flags = SA_SIGINFO;
             sigemptyset(&action.sa_mask);
             sigaction(SIGSEGV, &action, nullptr);
             if (sigsetjmp(g_resume, 1) == 0) g_sink = *g_null;
             return g_reportResult;
         }},
#endif
    };
    return table;
}

// The clock of the device file's time stamp, in milliseconds: the checker tells from the two
// how long the crash path took.
long long clockMilliseconds() {
#if defined(_WIN32)
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return counter.QuadPart / frequency.QuadPart * 1000 + counter.QuadPart % frequency.QuadPart * 1000 / frequency.QuadPart;
#else
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
#endif
}

int pack(std::string& archive) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->startMarrowfinch();
    StringMap index;
    MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile("CrashDump/mymainupload.idx"), "\n", "=", index);
    if (!index.count("fileidx")) return 1;
    archive = "CrashDump/mymaindump" + index["fileidx"] + ".zip";
    return MyExceptUtils::isFileExist(archive) ? 0 : 1;
}

int send(const std::string& url) {
    std::string archive;
    if (pack(archive) != 0) return 1;
    StringMap index;
    MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile("CrashDump/mymainupload.idx"), "\n", "=", index);
    StringMap fields;
    MyExceptUtils::getStringPair(MyExceptUtils::getStringFromFile("CrashDump/mymaindump" + index["fileidx"] + ".log"),
                                 "\n", "=", fields);
    unsigned char* data = nullptr;
    int size = 0;
    if (!MyExceptUtils::getDataFromFile(archive, data, size, false)) return 1;
    static int status = 0;
    void (*done)(const char*, int) = [](const char*, int code) { status = code; };
    const int result = MyNetworkHttpMgr::getInstance()->postFileData(
        url, StringMap(), data, static_cast<unsigned int>(size), archive.c_str(), fields, done);
    std::free(data);
    std::printf("status=%d\n", status);
    return result == 0 && status >= 200 && status < 300 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    while (argc > 2 && (std::string(argv[1]) == "--dir" || std::string(argv[1]) == "--loop-limit")) {
        if (std::string(argv[1]) == "--loop-limit") {
            wcrash_set_signature_limit(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        } else {
            const int chosen = wcrash_set_report_dir(argv[2]);
            if (chosen != WCRASH_OK) {
                std::printf("set_report_dir=%d\n", chosen);
                return 72;
            }
        }
        argv += 2;
        argc -= 2;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "capture" && argc > 2) {
        char archive[1024];
        const std::string text = argv[2];
        const int captured = wcrash_capture_script_error(text.data(), text.size(), nullptr, archive, sizeof archive);
        std::printf("%s\n", captured >= 0 ? archive : "capture failed");
        return captured >= 0 ? 0 : 1;
    }
    if (command == "sendall" && argc > 2) {
        const int installed = wcrash_guard_install();
        int sent = 0, left = 0;
        const int result = wcrash_send_all(argv[2], nullptr, 0, 0, &sent, &left);
        wcrash_guard_uninstall();
        std::printf("installed=%d result=%d sent=%d left=%d\n", installed, result, sent, left);
        return installed >= 0 && result == WCRASH_OK ? 0 : 1;
    }
    if (command == "kinds") {
        for (const auto& kind : kinds()) std::printf("%s\n", kind.first.c_str());
        return 0;
    }
    if (command == "pack") {
        std::string archive;
        const int result = pack(archive);
        std::printf("%s\n", archive.c_str());
        return result;
    }
    if (command == "send" && argc > 2) return send(argv[2]);
    const bool crash = command == "crash" && argc > 2 && kinds().count(argv[2]);
    const bool report = command == "report" && argc > 2 && reportKinds().count(argv[2]);
    if (!crash && !report) {
        std::fprintf(stderr, "usage: wcrash_crash_host crash KIND | report KIND | pack | send URL | kinds\n");
        return 2;
    }
#if defined(_WIN32)
    // The host's own last word on a crash, as games have: the guard calls it after its
    // report. It ends the process at once (Wine's default would start its debugger, which
    // waits forever for a heap lock another thread holds).
    SetUnhandledExceptionFilter(hostFilter);
#endif
#if defined(_WIN32)
    // Both C runtimes loaded before install, as in a host that links one and loads a library
    // built against the other.
    LoadLibraryA("ucrtbase.dll");
#endif
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("app", "crash_host");
    int installed = 0;
    const std::string kind = argv[2];
#if !defined(_WIN32) && defined(__x86_64__)
    if (kind == "previous_resumed" || kind == "previous_declined") {
        setRuntimeHandler(kind == "previous_resumed" ? runtimeResumes : runtimeDeclines);
        installed = MyCrashGuard::install(WCRASH_GUARD_PREVIOUS_FIRST) ? 0 : -1;
    } else
#endif
    {
        installed = wcrash_guard_install();
    }
    // Set after install: the guard must see parameters as they were last set.
    handler->setParam("version", "1.2");
    handler->setParam("kind", argv[2]);
    std::printf("installed=%d guarded=%d watcher_thread=%d\n", installed, MyCrashGuard::isInstalled() ? 1 : 0,
                MyCrashGuard::usesWatcherThread() ? 1 : 0);
    std::fflush(stdout);
    if (installed < 0) return 70;
    // Relative names are taken from the working directory of the call, before it changes.
    if ((std::string(argv[2]) == "breadcrumbs" || std::string(argv[2]) == "fast_fail") && !attachLogs()) return 70;
    // The report directory was fixed at install; the crash happens elsewhere.
#if defined(_WIN32)
    (void)_chdir("..");
#else
    (void)::chdir("/");
#endif
    std::printf("fault_at_ms=%lld\n", clockMilliseconds());
    std::fflush(stdout);
    if (report) {
        const int result = reportKinds().at(argv[2])();
        // The process goes on: its heap, its files and its output still work.
        const std::string after = MyCrashHandler::getInstance()->getParam("kind");
        std::printf("report=%d continued=%d\n", result, after == argv[2] ? 1 : 0);
        return result == 0 ? 0 : 72;
    }
    kinds().at(argv[2])();
    return 71;  // not reached
}
