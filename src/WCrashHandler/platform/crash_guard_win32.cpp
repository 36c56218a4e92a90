// The crashed process's half of the Windows crash path: an unhandled-exception filter, a
// SIGABRT handler in each C runtime the host has loaded (msvcrt and ucrtbase keep their own
// handlers) and a terminate handler in the library's runtime. Each copies the exception into
// the shared block, signals the watcher and waits for it with a bound; nothing here
// allocates or opens a file, so a crash that holds the heap lock still gets its report.
#include "platform/crash_guard.h"

#include "platform/crash_watch_win32.h"
#include "platform/wide_text_win32.h"

#include <windows.h>

#include <psapi.h>

#include <csignal>
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

namespace wcrash {
namespace platform {

namespace {

using SignalHandler = void(__cdecl*)(int);
using SignalFunction = SignalHandler(__cdecl*)(int, SignalHandler);
using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t);
using InvalidParameterSetter = InvalidParameterHandler(__cdecl*)(InvalidParameterHandler);
using PureCallHandler = void(__cdecl*)();
using PureCallSetter = PureCallHandler(__cdecl*)(PureCallHandler);
// How the runtimes end the process after an invalid parameter, when no handler takes it.
constexpr UINT kInvalidCrtParameterStatus = 0xC0000417;
// abort()'s exit status, which a pure call ends in.
constexpr UINT kAbortExitStatus = 3;
constexpr int kSigAbrt = 22;  // SIGABRT in both C runtimes
const char* const kRuntimes[] = {"msvcrt.dll", "ucrtbase.dll"};
constexpr size_t kRuntimeCount = sizeof kRuntimes / sizeof kRuntimes[0];
const wchar_t kWatcherProgram[] = L"wcrash_watcher.exe";
// The longest path the wide calls take.
constexpr DWORD kLongPathCapacity = 32768;

struct GuardState {
    bool                          active = false;
    HANDLE                        mapping = nullptr;
    WatchBlock*                   block = nullptr;
    HANDLE                        crashEvent = nullptr;
    HANDLE                        doneEvent = nullptr;
    HANDLE                        stopEvent = nullptr;
    HANDLE                        watcher = nullptr;        // the watcher process or thread
    HANDLE                        self = nullptr;           // this process, inheritable, for the watcher
    bool                          watcherIsProcess = false;
    DWORD                         watcherThreadId = 0;
    ReportFileWriter              reportFiles;              // for the watcher thread
    LPTOP_LEVEL_EXCEPTION_FILTER  previousFilter = nullptr;
    SignalFunction                signalOf[kRuntimeCount] = {};
    SignalHandler                 previousAbort[kRuntimeCount] = {};
    InvalidParameterSetter        invalidParameterOf[kRuntimeCount] = {};
    InvalidParameterHandler       previousInvalidParameter[kRuntimeCount] = {};
    PureCallSetter                pureCallOf[kRuntimeCount] = {};
    PureCallHandler               previousPureCall[kRuntimeCount] = {};
    std::terminate_handler        previousTerminate = nullptr;
};

GuardState g_state;
// The host's record (breadcrumbs), made on first use and handed to each watcher.
HANDLE g_recordMapping = nullptr;
void*  g_recordView = nullptr;
volatile LONG g_crashingThread = 0;
volatile LONG g_reported = 0;

void copyName(char* out, size_t capacity, const std::string& text) {
    const size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// Hands the crash to the watcher. Returns when the report is written, the wait ran out, or
// the report was made already (abort after terminate, say); a crash in the crash path itself
// ends the process.
// Waits for the watcher's answer to the crash event; true when the watcher said it is done,
// or its program ended (then nothing reads the block any more).
bool awaitWatcher() {
    if (g_state.watcherIsProcess) {
        HANDLE ends[2] = {g_state.doneEvent, g_state.watcher};
        const DWORD ended = WaitForMultipleObjects(2, ends, FALSE, kWatcherProcessWaitMilliseconds);
        return ended == WAIT_OBJECT_0 || ended == WAIT_OBJECT_0 + 1;
    }
    return WaitForSingleObject(g_state.doneEvent, kWatchWaitMilliseconds) == WAIT_OBJECT_0;
}

// Points the block's exception pointers at its own copies, as the watcher reads them.
void pointAtBlockCopies(WatchBlock& block) {
    block.record.ExceptionRecord = nullptr;
    block.pointers.ExceptionRecord = &block.record;
    block.pointers.ContextRecord = &block.context;
    block.pointersAddress = reinterpret_cast<ULONG_PTR>(&block.pointers);
}

void reportCrash(const EXCEPTION_RECORD& record, const CONTEXT& context) {
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    LONG prior = InterlockedCompareExchange(&g_crashingThread, self, 0);
    if (prior == self) {
        if (g_reported) return;
        TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
    }
    // Another thread holds the path: a requested report lets it go when written, and this
    // crash is reported next; a crash ends the process when it is done.
    for (DWORD waited = 0; prior != 0 && waited < kWatcherProcessWaitMilliseconds; waited += 10) {
        Sleep(10);
        prior = InterlockedCompareExchange(&g_crashingThread, self, 0);
    }
    if (prior != 0) TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
    WatchBlock& block = *g_state.block;
    block.threadId = static_cast<DWORD>(self);
    block.record = record;
    block.context = context;
    pointAtBlockCopies(block);
    block.requested = 0;
    SetEvent(g_state.crashEvent);
    awaitWatcher();
    InterlockedExchange(&g_reported, 1);
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers) {
    if (pointers && pointers->ExceptionRecord && pointers->ContextRecord) {
        reportCrash(*pointers->ExceptionRecord, *pointers->ContextRecord);
    }
    if (g_state.previousFilter) return g_state.previousFilter(pointers);
    TerminateProcess(GetCurrentProcess(), pointers && pointers->ExceptionRecord
                                              ? pointers->ExceptionRecord->ExceptionCode
                                              : static_cast<DWORD>(EXIT_FAILURE));
    return EXCEPTION_EXECUTE_HANDLER;
}

// A crash that raises no exception: its record is made here, with the caller's context.
void reportOwnCrash(DWORD code) {
    static CONTEXT context;
    static EXCEPTION_RECORD record;
    std::memset(&context, 0, sizeof context);
    RtlCaptureContext(&context);
    std::memset(&record, 0, sizeof record);
    record.ExceptionCode = code;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(context.Eip));
    reportCrash(record, context);
}

void __cdecl onAbortSignal(int) {
    reportOwnCrash(kAbortExceptionCode);
    // The runtime reset the handler before calling it; abort() goes on and ends the process.
}

// The runtime's own failures: reported with the library's code, then the process ends as the
// runtime's default would end it.
void __cdecl onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {
    reportOwnCrash(kInvalidParameterExceptionCode);
    TerminateProcess(GetCurrentProcess(), kInvalidCrtParameterStatus);
}

void __cdecl onPureCall() {
    reportOwnCrash(kPureCallExceptionCode);
    TerminateProcess(GetCurrentProcess(), kAbortExitStatus);
}

template <typename Function>
Function runtimeFunction(HMODULE runtime, const char* name) {
    return runtime ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(runtime, name))) : nullptr;
}

void onTerminate() {
    reportOwnCrash(kTerminateExceptionCode);
    if (g_state.previousTerminate) g_state.previousTerminate();
    std::abort();
}

DWORD WINAPI watcherThread(LPVOID) {
    WatchSession session;
    session.block = g_state.block;
    session.process = GetCurrentProcess();
    session.watcherThreadId = GetCurrentThreadId();
    session.reportFiles = g_state.reportFiles;
    session.hostRecord = static_cast<guard::HostRecord*>(g_recordView);
    watchCrashes(session, g_state.crashEvent, g_state.doneEvent, g_state.stopEvent, nullptr);
    return 0;
}

// The watcher program beside this DLL, in any language the DLL's folder is named in; empty
// when the DLL's own path cannot be had.
std::wstring watcherPath() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&watcherThread), &self)) {
        return std::wstring();
    }
    std::wstring path(kLongPathCapacity, L'\0');
    const DWORD length = GetModuleFileNameW(self, &path[0], kLongPathCapacity);
    if (length == 0 || length >= kLongPathCapacity) return std::wstring();
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1) + kWatcherProgram;
}

// The modules loaded now, as text in the block: the watcher's report of a host that ended
// without a handler seeing it has no dump to take them from.
void noteModules(WatchBlock& block) {
    block.moduleLength = 0;
    std::vector<HMODULE> modules(1024);
    DWORD bytes = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                            &bytes)) {
        return;
    }
    modules.resize(std::min<size_t>(modules.size(), bytes / sizeof(HMODULE)));
    std::string text;
    std::wstring name(kLongPathCapacity, L'\0');
    for (HMODULE module : modules) {
        MODULEINFO information = {};
        const DWORD length = GetModuleFileNameW(module, &name[0], kLongPathCapacity);
        if (length == 0 || length >= kLongPathCapacity ||
            !GetModuleInformation(GetCurrentProcess(), module, &information, sizeof information)) {
            continue;
        }
        char numbers[32];
        wsprintfA(numbers, "%08lX\t%08lX\t",
                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(information.lpBaseOfDll)),
                  static_cast<unsigned long>(information.SizeOfImage));
        const std::string line = numbers + wide_text::toUtf8(name.data(), length) + "\r\n";
        if (text.size() + line.size() > kWatchModuleCapacity) break;
        text += line;
    }
    std::memcpy(block.moduleText, text.data(), text.size());
    block.moduleLength = static_cast<DWORD>(text.size());
}

std::wstring handleArgument(HANDLE handle) {
    return L" " + std::to_wstring(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handle)));
}

bool startWatcherProcess() {
    const std::wstring program = watcherPath();
    if (program.empty() || GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    // CreateProcessW may write to the command line, so it is a buffer of its own.
    std::wstring command = L"\"" + program + L"\" " + std::to_wstring(GetCurrentProcessId()) +
                           handleArgument(g_state.mapping) + handleArgument(g_state.crashEvent) +
                           handleArgument(g_state.doneEvent) + handleArgument(g_state.stopEvent) +
                           handleArgument(g_recordMapping) + handleArgument(g_state.self);
    // Only the block, the three events, this process and the host's record are handed down, not
    // every inheritable handle the host holds (a pipe kept open by the watcher would keep the
    // host's reader waiting). The process handle is the watcher's even when the host ends before
    // the watcher has started: it can still read the exit code.
    HANDLE inherited[6] = {g_state.mapping, g_state.crashEvent, g_state.doneEvent, g_state.stopEvent,
                           g_state.self, g_recordMapping};
    const size_t inheritedSize = (g_recordMapping ? 6 : 5) * sizeof(HANDLE);
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<unsigned char> listMemory(listSize);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMemory.data());
    const bool listed = listSize > 0 && InitializeProcThreadAttributeList(list, 1, 0, &listSize) &&
                        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  inheritedSize, nullptr, nullptr);
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = listed ? list : nullptr;
    PROCESS_INFORMATION started = {};
    const BOOL created = CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE,
                                        DETACHED_PROCESS | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                                        nullptr, &startup.StartupInfo, &started);
    if (listed) DeleteProcThreadAttributeList(list);
    if (!created) return false;
    CloseHandle(started.hThread);
    g_state.watcher = started.hProcess;
    g_state.watcherIsProcess = true;
    return true;
}

void closeHandle(HANDLE& handle) {
    if (handle) CloseHandle(handle);
    handle = nullptr;
}

}  // namespace

// The watcher program or thread reads the heartbeat from the host's record itself.
void startHangWatch(const HangSetup& setup) {
    (void)setup;
}

namespace {

void release() {
    if (g_state.block) UnmapViewOfFile(g_state.block);
    g_state.block = nullptr;
    closeHandle(g_state.mapping);
    closeHandle(g_state.crashEvent);
    closeHandle(g_state.doneEvent);
    closeHandle(g_state.stopEvent);
    closeHandle(g_state.watcher);
    closeHandle(g_state.self);
}

}  // namespace

GuardStart startCrashGuard(const GuardSetup& setup) {
    if (g_state.active) return GuardStart::Installed;
    if (setup.directory.size() >= sizeof(WatchBlock::directory) || setup.deviceText.size() > kWatchDeviceCapacity) {
        return GuardStart::NoDirectory;
    }
    // The block carries the directory as UTF-8; the watcher turns it into wide text.
    std::wstring directory;
    if (!wide_text::fromUtf8(setup.directory, directory) || directory.empty()) return GuardStart::NoDirectory;
    const DWORD attributes = GetFileAttributesW(directory.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return GuardStart::NoDirectory;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    g_state.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(WatchBlock), nullptr);
    if (!g_state.mapping) return GuardStart::NoMemory;
    g_state.block = static_cast<WatchBlock*>(MapViewOfFile(g_state.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    g_state.crashEvent = CreateEventW(&inherit, FALSE, FALSE, nullptr);
    g_state.doneEvent = CreateEventW(&inherit, FALSE, FALSE, nullptr);
    g_state.stopEvent = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    if (!g_state.block || !g_state.crashEvent || !g_state.doneEvent || !g_state.stopEvent) {
        release();
        return GuardStart::NoMemory;
    }
    WatchBlock& block = *g_state.block;
    block.hostProcessId = GetCurrentProcessId();
    block.mainThreadId = GetCurrentThreadId();
    copyName(block.directory, sizeof block.directory, setup.directory);
    for (char& c : block.directory) {
        if (c == '/') c = '\\';
    }
    copyName(block.directoryName, sizeof block.directoryName, setup.directoryName);
    copyName(block.stackFileName, sizeof block.stackFileName, setup.stackFileName);
    copyName(block.indexName, sizeof block.indexName, setup.indexName);
    block.firstNumber = setup.firstNumber;
    g_state.reportFiles = setup.reportFiles;
    std::memcpy(block.deviceText, setup.deviceText.data(), setup.deviceText.size());
    block.deviceLength = static_cast<DWORD>(setup.deviceText.size());

    noteModules(block);

    GuardStart result = GuardStart::Installed;
    g_state.watcherIsProcess = false;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &g_state.self,
                         PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, TRUE, 0)) {
        g_state.self = nullptr;
    }
    if (!g_state.self || !startWatcherProcess()) {
        g_state.watcher = CreateThread(nullptr, 64 * 1024, watcherThread, nullptr, 0, &g_state.watcherThreadId);
        if (!g_state.watcher) {
            release();
            return GuardStart::Failed;
        }
        result = GuardStart::WatcherThread;
    }

    g_crashingThread = 0;
    g_reported = 0;
    g_state.previousFilter = SetUnhandledExceptionFilter(onUnhandledException);
    for (size_t i = 0; i < kRuntimeCount; ++i) {
        const HMODULE runtime = GetModuleHandleA(kRuntimes[i]);
        g_state.signalOf[i] = runtime ? reinterpret_cast<SignalFunction>(
                                            reinterpret_cast<void*>(GetProcAddress(runtime, "signal")))
                                      : nullptr;
        if (g_state.signalOf[i]) g_state.previousAbort[i] = g_state.signalOf[i](kSigAbrt, onAbortSignal);
        g_state.invalidParameterOf[i] = runtimeFunction<InvalidParameterSetter>(runtime, "_set_invalid_parameter_handler");
        if (g_state.invalidParameterOf[i]) {
            g_state.previousInvalidParameter[i] = g_state.invalidParameterOf[i](onInvalidParameter);
        }
        g_state.pureCallOf[i] = runtimeFunction<PureCallSetter>(runtime, "_set_purecall_handler");
        if (g_state.pureCallOf[i]) g_state.previousPureCall[i] = g_state.pureCallOf[i](onPureCall);
    }
    g_state.previousTerminate = std::set_terminate(onTerminate);
    g_state.active = true;
    return result;
}

void stopCrashGuard() {
    if (!g_state.active) return;
    g_state.active = false;
    SetUnhandledExceptionFilter(g_state.previousFilter);
    for (size_t i = 0; i < kRuntimeCount; ++i) {
        if (g_state.signalOf[i]) g_state.signalOf[i](kSigAbrt, g_state.previousAbort[i]);
        g_state.signalOf[i] = nullptr;
        if (g_state.invalidParameterOf[i]) g_state.invalidParameterOf[i](g_state.previousInvalidParameter[i]);
        g_state.invalidParameterOf[i] = nullptr;
        if (g_state.pureCallOf[i]) g_state.pureCallOf[i](g_state.previousPureCall[i]);
        g_state.pureCallOf[i] = nullptr;
    }
    std::set_terminate(g_state.previousTerminate);
    SetEvent(g_state.stopEvent);
    if (g_state.watcher) WaitForSingleObject(g_state.watcher, 5000);
    release();
}

RequestOutcome writeRequestedReport(const ReportRequest& request) {
    if (!g_state.active) return RequestOutcome::NotActive;
    const auto* pointers = static_cast<const EXCEPTION_POINTERS*>(request.systemContext);
    if (request.parameterLength > kWatchParameterCapacity ||
        (pointers && (!pointers->ExceptionRecord || !pointers->ContextRecord))) {
        return RequestOutcome::Failed;
    }
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    // A crash holds the path until the process ends: nothing to wait for.
    if (InterlockedCompareExchange(&g_crashingThread, self, 0) != 0) return RequestOutcome::Crashing;

    WatchBlock& block = *g_state.block;
    block.threadId = static_cast<DWORD>(self);
    if (pointers) {
        block.record = *pointers->ExceptionRecord;
        block.context = *pointers->ContextRecord;
    } else {
        std::memset(&block.context, 0, sizeof block.context);
        RtlCaptureContext(&block.context);
        std::memset(&block.record, 0, sizeof block.record);
        block.record.ExceptionCode = kRequestedReportCode;
        block.record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(block.context.Eip));
    }
    pointAtBlockCopies(block);
    std::memcpy(block.requestParameters, request.parameterText, request.parameterLength);
    block.requestLength = static_cast<DWORD>(request.parameterLength);
    block.requestCodeOffset = static_cast<DWORD>(request.codeOffset);
    block.outcome = 0;
    InterlockedExchange(&block.requested, 1);
    SetEvent(g_state.crashEvent);
    const bool answered = awaitWatcher();
    const bool written = answered && block.outcome == 1;
    // Without an answer the watcher may still read the block: the path stays taken.
    if (answered) {
        InterlockedExchange(&block.requested, 0);
        InterlockedExchange(&g_crashingThread, 0);
    }
    return written ? RequestOutcome::Written : RequestOutcome::Failed;
}

void handOverParameters(const std::string& text, size_t codeOffset) {
    if (!g_state.block || text.size() > kWatchParameterCapacity) return;
    WatchBlock& block = *g_state.block;
    const LONG next = (block.currentParameters + 1) & 1;
    InterlockedIncrement(&block.parameterVersion);
    std::memcpy(block.parameters[next], text.data(), text.size());
    block.parameterLength[next] = static_cast<DWORD>(text.size());
    block.codeOffset[next] = static_cast<DWORD>(codeOffset);
    InterlockedExchange(&block.currentParameters, next);
    InterlockedIncrement(&block.parameterVersion);
}

void handOverDeviceText(const std::string& text) {
    if (!g_state.block || text.size() > kWatchDeviceCapacity) return;
    WatchBlock& block = *g_state.block;
    // A crash while the text is rewritten finds no device lines rather than half of them.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&block.deviceLength), 0);
    std::memcpy(block.deviceText, text.data(), text.size());
    MemoryBarrier();
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&block.deviceLength), static_cast<LONG>(text.size()));
}

void* hostRecordMemory(size_t size) {
    static void* const view = [size]() -> void* {
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        const HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0,
                                                  static_cast<DWORD>(size), nullptr);
        if (!mapping) return nullptr;
        void* mapped = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
        if (!mapped) {
            CloseHandle(mapping);
            return nullptr;
        }
        // Kept for the life of the process: a breadcrumb may come at any time.
        g_recordMapping = mapping;
        g_recordView = mapped;
        return mapped;
    }();
    return view;
}

std::string currentDirectory() {
    std::wstring buffer(kLongPathCapacity, L'\0');
    const DWORD length = GetCurrentDirectoryW(kLongPathCapacity, &buffer[0]);
    return length > 0 && length < kLongPathCapacity ? wide_text::toUtf8(buffer.data(), length) : std::string();
}

const char* textLineEnd() {
    return "\r\n";
}

}  // namespace platform
}  // namespace wcrash
