// Crash signals on an alternate stack. Everything the handler touches is made at install:
// the directory's descriptor (so a later chdir changes nothing), the alternate stack and the
// buffers for what the system tells; the handler itself calls only async-signal-safe
// functions (open, read, write, close, renameat, unlinkat, sigaction, alarm, clock_gettime).
#include "platform/crash_guard.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace wcrash {
namespace platform {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
// The writer's time limit: a report that cannot be written in this time is given up, and the
// process ends by SIGALRM's default action rather than hanging.
constexpr unsigned kWriterSeconds = 5;
constexpr size_t kAltStackSize = size_t{128} * 1024;
constexpr size_t kContextSize = 0x4D0;

// Memory the crash path uses, mapped at install.
struct CrashMemory {
    char          maps[1 << 20];
    char          meminfo[16 * 1024];
    char          statm[256];
    unsigned char context[kContextSize];
    CrashCapture  capture;
};

struct GuardState {
    int                 directory = -1;
    CrashReporter       reporter = nullptr;
    struct sigaction    previous[kSignalCount] = {};
    stack_t             previousAltStack = {};
    bool                altStackSet = false;
    pid_t               installThread = 0;
    pthread_t           installPthread = {};
    void*               altStack = nullptr;
    CrashMemory*        memory = nullptr;
    uint8_t             processors = 0;
    uint32_t            release[3] = {};
    std::atomic<pid_t>  crashingThread{0};
    std::atomic<bool>   active{false};
    bool                previousFirst = false;
};

GuardState g_state;

pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void resend(int signal) {
    ::syscall(SYS_tgkill, ::getpid(), currentThread(), signal);
}

size_t readWhole(const char* path, char* buffer, size_t capacity) {
    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    size_t length = 0;
    while (length < capacity) {
        const ssize_t got = ::read(file, buffer + length, capacity - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
    }
    ::close(file);
    return length;
}

class DirectoryFiles final : public CrashFiles {
public:
    explicit DirectoryFiles(int directory) : directory_(directory) {}
    int createNew(const char* name) override { return open(name, O_CREAT | O_EXCL); }
    int create(const char* name) override { return open(name, O_CREAT | O_TRUNC); }
    bool write(int file, const void* data, size_t size) override {
        const char* cursor = static_cast<const char*>(data);
        while (size) {
            const ssize_t put = ::write(file, cursor, size);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;  // EFAULT for memory that cannot be read
            cursor += put;
            size -= static_cast<size_t>(put);
        }
        return true;
    }
    void close(int file) override { ::close(file); }
    bool replace(const char* from, const char* to) override {
        return ::renameat(directory_, from, directory_, to) == 0;
    }
    bool remove(const char* name) override { return ::unlinkat(directory_, name, 0) == 0; }
    bool copyTail(const char* sourcePath, uint64_t maxBytes, const char* name) override {
        // One report at a time takes the crash path, so one buffer serves them all.
        static char buffer[64 * 1024];
        int source;
        do {
            source = ::open(sourcePath, O_RDONLY | O_CLOEXEC);
        } while (source < 0 && errno == EINTR);
        if (source < 0) return false;
        struct stat status = {};
        if (::fstat(source, &status) == 0 && static_cast<uint64_t>(status.st_size) > maxBytes) {
            ::lseek(source, static_cast<off_t>(static_cast<uint64_t>(status.st_size) - maxBytes), SEEK_SET);
        }
        const int target = create(name);
        if (target < 0) {
            ::close(source);
            return false;
        }
        uint64_t left = maxBytes;
        while (left > 0) {
            const ssize_t got = ::read(source, buffer, left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || !write(target, buffer, static_cast<size_t>(got))) break;
            left -= static_cast<uint64_t>(got);
        }
        ::close(target);
        ::close(source);
        return true;
    }

private:
    int open(const char* name, int flags) {
        int file;
        do {
            file = ::openat(directory_, name, O_WRONLY | O_CLOEXEC | flags, 0644);
        } while (file < 0 && errno == EINTR);
        return file;
    }
    int directory_;
};

void putBack() {
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_state.previous[i], nullptr);
}

// The x86-64 CONTEXT layout: control, integer, segment and floating-point parts.
void fillContext(const ucontext_t* context, CrashCapture& capture, unsigned char* out) {
    std::memset(out, 0, kContextSize);
#if defined(__x86_64__)
    const greg_t* gregs = context->uc_mcontext.gregs;
    auto put64 = [out](size_t at, uint64_t value) { std::memcpy(out + at, &value, 8); };
    auto put32 = [out](size_t at, uint32_t value) { std::memcpy(out + at, &value, 4); };
    auto put16 = [out](size_t at, uint16_t value) { std::memcpy(out + at, &value, 2); };
    put32(0x30, 0x0010000F);  // CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
    const uint64_t segments = static_cast<uint64_t>(gregs[REG_CSGSFS]);
    put16(0x38, static_cast<uint16_t>(segments));
    put16(0x40, static_cast<uint16_t>(segments >> 16));
    put16(0x3E, static_cast<uint16_t>(segments >> 32));
    put32(0x44, static_cast<uint32_t>(gregs[REG_EFL]));
    const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (size_t i = 0; i < 16; ++i) put64(0x78 + 8 * i, static_cast<uint64_t>(gregs[order[i]]));
    put64(0xF8, static_cast<uint64_t>(gregs[REG_RIP]));
    if (context->uc_mcontext.fpregs) {
        std::memcpy(out + 0x100, context->uc_mcontext.fpregs, 512);
        put32(0x34, context->uc_mcontext.fpregs->mxcsr);
    }
    capture.stackPointer = static_cast<uint64_t>(gregs[REG_RSP]);
    capture.address = static_cast<uint64_t>(gregs[REG_RIP]);
    capture.context = out;
    capture.contextSize = static_cast<uint32_t>(kContextSize);
    capture.architecture = 9;  // AMD64
#else
    // Other processors: the dump carries no context, only the exception and the modules.
    (void)context;
    capture.context = nullptr;
    capture.contextSize = 0;
#endif
}

// Takes the crash path for this thread. A requested report that holds it is waited for, then
// taken over; a crash that holds it ends the process, and true means this thread goes on.
// False: the caller is the thread that holds it (a crash inside the crash path).
bool claimCrashPath(pid_t self, bool& crashElsewhere) {
    crashElsewhere = false;
    const struct timespec pause = {0, 50L * 1000 * 1000};
    for (unsigned waited = 0;; ++waited) {
        pid_t holder = 0;
        if (g_state.crashingThread.compare_exchange_strong(holder, self)) return true;
        if (holder == self) return false;
        if (waited >= kWriterSeconds * 20) {
            crashElsewhere = true;
            return true;
        }
        ::nanosleep(&pause, nullptr);
    }
}

// What the system tells of the process besides the thread's context.
void gatherProcess(CrashMemory& memory, CrashCapture& capture) {
    capture.mapsLength = readWhole("/proc/self/maps", memory.maps, sizeof memory.maps);
    capture.maps = memory.maps;
    capture.meminfoLength = readWhole("/proc/meminfo", memory.meminfo, sizeof memory.meminfo);
    capture.meminfo = memory.meminfo;
    capture.statmLength = readWhole("/proc/self/statm", memory.statm, sizeof memory.statm);
    capture.statm = memory.statm;
    const long page = ::sysconf(_SC_PAGESIZE);
    capture.pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    capture.counter = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    capture.frequency = 1000000000;
    ::clock_gettime(CLOCK_REALTIME, &now);
    capture.wallSeconds = static_cast<uint32_t>(now.tv_sec);
    capture.processorCount = g_state.processors;
    capture.majorVersion = g_state.release[0];
    capture.minorVersion = g_state.release[1];
    capture.buildNumber = g_state.release[2];
}

// Hands the signal to the action there before install, as a runtime with its own fault
// handling (Mono, .NET) expects; true when it resumed from it: it changed the thread's context
// and returned (one that jumps out does not come back here at all).
bool offerToPrevious(int signal, siginfo_t* info, void* rawContext) {
    size_t index = 0;
    while (index < kSignalCount && kSignals[index] != signal) ++index;
    if (index == kSignalCount || !rawContext) return false;
    const struct sigaction& previous = g_state.previous[index];
    const bool withInfo = (previous.sa_flags & SA_SIGINFO) != 0;
    if (!withInfo && (previous.sa_handler == SIG_DFL || previous.sa_handler == SIG_IGN)) return false;
    if (withInfo && !previous.sa_sigaction) return false;
    auto* context = static_cast<ucontext_t*>(rawContext);
    const mcontext_t before = context->uc_mcontext;
    sigset_t blocked;
    ::pthread_sigmask(SIG_BLOCK, &previous.sa_mask, &blocked);
    if (withInfo) {
        previous.sa_sigaction(signal, info, rawContext);
    } else {
        previous.sa_handler(signal);
    }
    ::pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    return std::memcmp(&before, &context->uc_mcontext, sizeof before) != 0;
}

void onCrashSignal(int signal, siginfo_t* info, void* rawContext) {
    if (g_state.previousFirst && offerToPrevious(signal, info, rawContext)) return;
    const pid_t self = currentThread();
    bool crashElsewhere = false;
    if (!claimCrashPath(self, crashElsewhere)) {
        // A crash inside the crash path: end with the default action.
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(signal, &fallback, nullptr);
        resend(signal);
        return;
    }
    // Another thread wrote its report and did not end the process in time.
    if (crashElsewhere) ::_exit(128 + signal);

    struct sigaction timeLimit = {};
    timeLimit.sa_handler = SIG_DFL;
    ::sigaction(SIGALRM, &timeLimit, nullptr);
    ::alarm(kWriterSeconds);

    CrashMemory& memory = *g_state.memory;
    CrashCapture& capture = memory.capture;
    capture = CrashCapture();
    capture.code = static_cast<uint32_t>(signal);
    capture.flags = static_cast<uint32_t>(info->si_code);
    capture.threadId = static_cast<uint32_t>(self);
    fillContext(static_cast<const ucontext_t*>(rawContext), capture, memory.context);
    const bool fault = info->si_code > 0 && signal != SIGABRT;
    if (fault && (signal == SIGSEGV || signal == SIGBUS)) {
        capture.address = reinterpret_cast<uintptr_t>(info->si_addr);
    }
    gatherProcess(memory, capture);

    DirectoryFiles files(g_state.directory);
    g_state.reporter(capture, files);

    ::alarm(0);
    putBack();
    // A fault happens again when the handler returns, now under the previous action; a sent
    // signal (abort() included) is sent again, and runs when the handler returns.
    if (!fault) resend(signal);
}

uint32_t leadingNumber(const char*& cursor) {
    uint32_t value = 0;
    while (*cursor >= '0' && *cursor <= '9') value = value * 10 + static_cast<uint32_t>(*cursor++ - '0');
    if (*cursor == '.') ++cursor;
    return value;
}

// Hangs: a thread made for it checks the heartbeat and, at a hang, has the installing thread's
// handler of kHangSignal write the report of it, as a crash's is written; the thread goes on.
struct HangState {
    std::atomic<bool> started{false};
    std::atomic<bool> actionSet{false};
    HangSetup         setup;
    struct sigaction  previous = {};
    char              lines[128] = {};
    size_t            linesLength = 0;
    std::atomic<bool> answered{false};
};
HangState g_hang;

int hangSignal() {
    return SIGRTMIN + 4;
}

void onHangSignal(int, siginfo_t*, void* rawContext) {
    const int savedErrno = errno;
    const pid_t self = currentThread();
    pid_t holder = 0;
    // A crash or a requested report holds the path: this hang goes unreported.
    if (g_state.active.load() && g_state.crashingThread.compare_exchange_strong(holder, self)) {
        CrashMemory& memory = *g_state.memory;
        CrashCapture& capture = memory.capture;
        capture = CrashCapture();
        capture.code = kHangReportCode;
        capture.threadId = static_cast<uint32_t>(self);
        fillContext(static_cast<const ucontext_t*>(rawContext), capture, memory.context);
        gatherProcess(memory, capture);
        capture.errorType = kHangErrorType;
        capture.extraLines = g_hang.lines;
        capture.extraLength = g_hang.linesLength;
        DirectoryFiles files(g_state.directory);
        g_state.reporter(capture, files);
        g_state.crashingThread.store(0);
    }
    g_hang.answered.store(true);
    errno = savedErrno;
}

uint64_t steadyMilliseconds() {
    struct timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void* watchHangs(void*) {
    const struct timespec pause = {0, 50L * 1000 * 1000};
    for (;;) {
        ::nanosleep(&pause, nullptr);
        if (!g_state.active.load() || !g_hang.actionSet.load()) continue;
        const uint64_t missing = g_hang.setup.checkHang(steadyMilliseconds());
        if (missing == 0) continue;
        g_hang.linesLength = g_hang.setup.formatHangLines(missing, g_hang.lines, sizeof g_hang.lines);
        g_hang.answered.store(false);
        if (::pthread_kill(g_state.installPthread, hangSignal()) != 0) continue;
        // The handler's bound is the crash path's own.
        for (unsigned waited = 0; waited < kWriterSeconds * 20 && !g_hang.answered.load(); ++waited) {
            ::nanosleep(&pause, nullptr);
        }
    }
    return nullptr;
}

void putBackHangAction() {
    if (g_hang.actionSet.exchange(false)) ::sigaction(hangSignal(), &g_hang.previous, nullptr);
}

void releaseMemory() {
    if (g_state.memory) ::munmap(g_state.memory, sizeof(CrashMemory));
    g_state.memory = nullptr;
    if (g_state.directory >= 0) ::close(g_state.directory);
    g_state.directory = -1;
}

}  // namespace

GuardStart startCrashGuard(const GuardSetup& setup) {
    if (g_state.active.load()) return GuardStart::Installed;
    g_state.directory = ::open(setup.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_state.directory < 0) return GuardStart::NoDirectory;
    void* memory = ::mmap(nullptr, sizeof(CrashMemory), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        releaseMemory();
        return GuardStart::NoMemory;
    }
    g_state.memory = static_cast<CrashMemory*>(memory);
    // The alternate stack is kept for the life of the process: a thread other than this one
    // cannot take it off again at uninstall, and it costs only address space.
    if (!g_state.altStack) {
        void* stack = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack == MAP_FAILED) {
            releaseMemory();
            return GuardStart::NoMemory;
        }
        g_state.altStack = stack;
    }
    g_state.reporter = setup.reporter;
    g_state.previousFirst = setup.previousFirst;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    g_state.processors = static_cast<uint8_t>(processors > 0 && processors < 256 ? processors : 0);
    struct utsname system = {};
    if (::uname(&system) == 0) {
        const char* cursor = system.release;
        for (uint32_t& part : g_state.release) part = leadingNumber(cursor);
    }

    stack_t alternate = {};
    alternate.ss_sp = g_state.altStack;
    alternate.ss_size = kAltStackSize;
    g_state.altStackSet = ::sigaltstack(&alternate, &g_state.previousAltStack) == 0;
    g_state.installThread = currentThread();
    g_state.installPthread = ::pthread_self();

    struct sigaction action = {};
    action.sa_sigaction = onCrashSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // The other crash signals wait while a report is written; one raised by the writer itself
    // then still ends the process, through its default action once they are put back.
    for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (::sigaction(kSignals[i], &action, &g_state.previous[i]) != 0) {
            for (size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &g_state.previous[k], nullptr);
            releaseMemory();
            return GuardStart::Failed;
        }
    }
    g_state.crashingThread.store(0);
    g_state.active.store(true);
    return GuardStart::Installed;
}

void startHangWatch(const HangSetup& setup) {
    if (!g_state.active.load() || !setup.checkHang || !setup.formatHangLines) return;
    if (!g_hang.actionSet.load()) {
        struct sigaction action = {};
        action.sa_sigaction = onHangSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
        sigemptyset(&action.sa_mask);
        for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
        if (::sigaction(hangSignal(), &action, &g_hang.previous) != 0) return;
        g_hang.actionSet.store(true);
    }
    if (g_hang.started.exchange(true)) return;
    g_hang.setup = setup;
    // Kept for the life of the process, idle while no guard or no timeout is there.
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, watchHangs, nullptr) == 0) {
        ::pthread_detach(thread);
    } else {
        g_hang.started.store(false);
    }
}

void stopCrashGuard() {
    if (!g_state.active.exchange(false)) return;
    putBack();
    putBackHangAction();
    if (g_state.altStackSet && currentThread() == g_state.installThread) {
        ::sigaltstack(&g_state.previousAltStack, nullptr);
        g_state.altStackSet = false;
    }
    releaseMemory();
}

RequestOutcome writeRequestedReport(const ReportRequest& request) {
    if (!g_state.active.load()) return RequestOutcome::NotActive;
    const pid_t self = currentThread();
    pid_t holder = 0;
    // A crash holds the path until the process ends: nothing to wait for.
    if (!g_state.crashingThread.compare_exchange_strong(holder, self)) return RequestOutcome::Crashing;

    // The caller's own context, when it brings none: this frame, inside the caller's call.
    ucontext_t own;
    const ucontext_t* context = static_cast<const ucontext_t*>(request.systemContext);
    if (!context) {
        std::memset(&own, 0, sizeof own);
        if (::getcontext(&own) != 0) {
            g_state.crashingThread.store(0);
            return RequestOutcome::Failed;
        }
        context = &own;
    }
    CrashMemory& memory = *g_state.memory;
    CrashCapture& capture = memory.capture;
    capture = CrashCapture();
    capture.code = kRequestedReportCode;
    capture.threadId = static_cast<uint32_t>(self);
    fillContext(context, capture, memory.context);
    gatherProcess(memory, capture);
    capture.requestedParameters = request.parameterText;
    capture.requestedLength = request.parameterLength;
    capture.requestedCodeOffset = request.codeOffset;

    DirectoryFiles files(g_state.directory);
    const bool written = g_state.reporter(capture, files);
    g_state.crashingThread.store(0);
    return written ? RequestOutcome::Written : RequestOutcome::Failed;
}

void handOverParameters(const std::string& text, size_t codeOffset) {
    (void)text;
    (void)codeOffset;
}

void handOverDeviceText(const std::string& text) {
    (void)text;
}

void* hostRecordMemory(size_t size) {
    // The handler reads it in place: private anonymous memory is enough.
    static void* const memory = [size] {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return mapped == MAP_FAILED ? nullptr : mapped;
    }();
    return memory;
}

std::string currentDirectory() {
    char buffer[4096];
    return ::getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

const char* textLineEnd() {
    return "\n";
}

}  // namespace platform
}  // namespace wcrash
