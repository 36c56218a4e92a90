// The watcher's work: the minidump through dbghelp, the module identities dbghelp leaves out
// under Wine, and the report's other files, all from the shared block and the crashed
// process's memory. It runs in the watcher program, or on the watcher thread; in the second
// case it must not need the crashed process's heap beyond what dbghelp itself takes, so its
// buffers are static.
#include "platform/crash_watch_win32.h"

#include "formats/minidump_private_stream.h"
#include "guard/host_record.h"
#include "platform/crash_guard.h"
#include "platform/wide_text_win32.h"

#include <windows.h>

#include <dbghelp.h>
#include <psapi.h>

#include <cstring>
#include <cwchar>

namespace wcrash {
namespace platform {

namespace {

constexpr size_t kStackLimit = 256 * 1024;
constexpr DWORD kModuleCapacity = 1024;
constexpr size_t kIdentityCapacity = 256 * 1024;

// Handles by small numbers, for the crash path's file interface.
class DirectoryFiles final : public CrashFiles {
public:
    explicit DirectoryFiles(const char* directory) : directory_(directory) {
        for (HANDLE& handle : handles_) handle = INVALID_HANDLE_VALUE;
    }
    ~DirectoryFiles() override {
        for (int i = 0; i < kHandles; ++i) close(i);
    }
    DirectoryFiles(const DirectoryFiles&) = delete;
    DirectoryFiles& operator=(const DirectoryFiles&) = delete;

    int createNew(const char* name) override { return open(name, CREATE_NEW); }
    int create(const char* name) override { return open(name, CREATE_ALWAYS); }
    bool write(int file, const void* data, size_t size) override {
        if (file < 0 || file >= kHandles) return false;
        const char* cursor = static_cast<const char*>(data);
        while (size) {
            const DWORD piece = size > 0x100000 ? 0x100000 : static_cast<DWORD>(size);
            DWORD put = 0;
            if (!WriteFile(handles_[file], cursor, piece, &put, nullptr) || put == 0) return false;
            cursor += put;
            size -= put;
        }
        return true;
    }
    void close(int file) override {
        if (file < 0 || file >= kHandles || handles_[file] == INVALID_HANDLE_VALUE) return;
        CloseHandle(handles_[file]);
        handles_[file] = INVALID_HANDLE_VALUE;
    }
    bool replace(const char* from, const char* to) override {
        wchar_t source[kPathCapacity];
        wchar_t target[kPathCapacity];
        return path(from, source) && path(to, target) &&
               MoveFileExW(source, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    bool copyTail(const char* sourcePath, uint64_t maxBytes, const char* name) override {
        // Static: the watcher thread may not take the crashed process's heap for it.
        static unsigned char buffer[64 * 1024];
        wchar_t source[kSourceCapacity];
        if (!wide_text::fromUtf8(sourcePath, std::strlen(sourcePath), source, kSourceCapacity)) return false;
        // The game may still write its log, or roll it over.
        const HANDLE input = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (input == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER size = {};
        if (GetFileSizeEx(input, &size) && static_cast<uint64_t>(size.QuadPart) > maxBytes) {
            LARGE_INTEGER start = {};
            start.QuadPart = static_cast<LONGLONG>(static_cast<uint64_t>(size.QuadPart) - maxBytes);
            SetFilePointerEx(input, start, nullptr, FILE_BEGIN);
        }
        const int target = create(name);
        if (target < 0) {
            CloseHandle(input);
            return false;
        }
        uint64_t left = maxBytes;
        while (left > 0) {
            DWORD got = 0;
            const DWORD want = left < sizeof buffer ? static_cast<DWORD>(left) : static_cast<DWORD>(sizeof buffer);
            if (!ReadFile(input, buffer, want, &got, nullptr) || got == 0 || !write(target, buffer, got)) break;
            left -= got;
        }
        close(target);
        CloseHandle(input);
        return true;
    }
    bool remove(const char* name) override {
        wchar_t full[kPathCapacity];
        return path(name, full) && DeleteFileW(full);
    }
    HANDLE handle(int file) const { return file >= 0 && file < kHandles ? handles_[file] : INVALID_HANDLE_VALUE; }

private:
    static constexpr int kHandles = 8;
    // The block's directory (UTF-8, at most MAX_PATH * 2 bytes, so as many UTF-16 units) and a
    // bare name of the block's capacity.
    static constexpr size_t kPathCapacity = MAX_PATH * 2 + kWatchNameCapacity + 2;
    // An attached file's path: at most 1023 bytes of UTF-8, so as many UTF-16 units.
    static constexpr size_t kSourceCapacity = 1024;

    // The directory and the name as one wide path, on the stack: nothing is allocated here.
    bool path(const char* name, wchar_t (&out)[kPathCapacity]) const {
        const size_t directory = std::strlen(directory_);
        if (!wide_text::fromUtf8(directory_, directory, out, kPathCapacity)) return false;
        const size_t used = std::wcslen(out);
        if (used + 1 >= kPathCapacity) return false;
        out[used] = L'\\';
        return wide_text::fromUtf8(name, std::strlen(name), out + used + 1, kPathCapacity - used - 1);
    }
    int open(const char* name, DWORD disposition) {
        wchar_t full[kPathCapacity];
        if (!path(name, full)) return -1;
        for (int i = 0; i < kHandles; ++i) {
            if (handles_[i] != INVALID_HANDLE_VALUE) continue;
            const HANDLE file = CreateFileW(full, GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                            FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file == INVALID_HANDLE_VALUE) return -1;
            handles_[i] = file;
            return i;
        }
        return -1;
    }

    const char* directory_;
    HANDLE      handles_[kHandles];
};

bool readRemote(HANDLE process, ULONG_PTR address, void* out, size_t size) {
    SIZE_T got = 0;
    return ReadProcessMemory(process, reinterpret_cast<LPCVOID>(address), out, size, &got) && got == size;
}

// The module identity stream, its layout in formats/minidump_private_stream.h.
class IdentityStream {
public:
    void add(ULONG64 base, DWORD size, const unsigned char* guid, DWORD age, const char* name, DWORD nameLength) {
        namespace layout = minidump_private_stream;
        const size_t need = static_cast<size_t>(layout::recordSize(nameLength));
        if (length_ + layout::kCountSize + need > kIdentityCapacity) return;
        if (length_ == 0) length_ = layout::kCountSize;
        unsigned char* at = data_ + length_;
        std::memset(at, 0, need);
        std::memcpy(at + layout::kBaseOffset, &base, 8);
        std::memcpy(at + layout::kImageSizeOffset, &size, 4);
        std::memcpy(at + layout::kGuidOffset, guid, layout::kGuidSize);
        std::memcpy(at + layout::kAgeOffset, &age, 4);
        std::memcpy(at + layout::kNameLengthOffset, &nameLength, 4);
        std::memcpy(at + layout::kRecordHeadSize, name, nameLength);
        length_ += need;
        ++count_;
        std::memcpy(data_, &count_, layout::kCountSize);
    }
    void clear() {
        length_ = 0;
        count_ = 0;
        std::memset(data_, 0, 4);
    }
    const unsigned char* data() const { return data_; }
    ULONG size() const { return static_cast<ULONG>(length_ == 0 ? minidump_private_stream::kCountSize : length_); }

private:
    unsigned char data_[kIdentityCapacity] = {};
    size_t        length_ = 0;
    DWORD         count_ = 0;
};

// The RSDS record of a module loaded in the process, read from its debug directory.
void addIdentity(HANDLE process, HMODULE module, IdentityStream& stream) {
    const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(module);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    if (!readRemote(process, base, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return;
    if (!readRemote(process, base + static_cast<ULONG_PTR>(dos.e_lfanew), &nt, sizeof nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        return;
    }
    const IMAGE_DATA_DIRECTORY& debug = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    const DWORD entries = debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY);
    for (DWORD i = 0; i < entries && i < 16; ++i) {
        IMAGE_DEBUG_DIRECTORY entry;
        if (!readRemote(process, base + debug.VirtualAddress + i * sizeof entry, &entry, sizeof entry)) return;
        if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 || entry.SizeOfData < 24) {
            continue;
        }
        unsigned char record[24 + MAX_PATH];
        const DWORD length = entry.SizeOfData < sizeof record ? entry.SizeOfData : static_cast<DWORD>(sizeof record);
        if (!readRemote(process, base + entry.AddressOfRawData, record, length)) continue;
        if (std::memcmp(record, "RSDS", 4) != 0) continue;
        DWORD age = 0;
        std::memcpy(&age, record + 20, 4);
        const char* name = reinterpret_cast<const char*>(record + 24);
        DWORD nameLength = 0;
        while (24 + nameLength < length && name[nameLength]) ++nameLength;
        stream.add(base, nt.OptionalHeader.SizeOfImage, record + 4, age, name, nameLength);
        return;
    }
}

struct DumpFilter {
    DWORD leftOut;
};

BOOL CALLBACK leaveOutWatcher(PVOID parameter, PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT output) {
    (void)output;
    const DumpFilter* filter = static_cast<const DumpFilter*>(parameter);
    if (!input) return TRUE;
    if ((input->CallbackType == IncludeThreadCallback && input->IncludeThread.ThreadId == filter->leftOut) ||
        (input->CallbackType == ThreadCallback && input->Thread.ThreadId == filter->leftOut)) {
        return FALSE;
    }
    return TRUE;
}

// Static: the watcher thread may not take the crashed process's heap for them.
IdentityStream g_identities;
HMODULE        g_modules[kModuleCapacity];
unsigned char  g_stack[kStackLimit];
constexpr char kAbnormalExitType[] = "ABNORMAL_EXIT";

// The figures dumpDeviceInfo measures, taken now from here.
void measure(HANDLE process, CrashSummary& summary) {
    LARGE_INTEGER frequency = {}, counter = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    if (frequency.QuadPart > 0) {
        const LONGLONG seconds = counter.QuadPart / frequency.QuadPart;
        const LONGLONG fraction = (counter.QuadPart % frequency.QuadPart) * 1000 / frequency.QuadPart;
        summary.timestampMs = static_cast<int32_t>(static_cast<uint32_t>(static_cast<ULONGLONG>(seconds) * 1000u +
                                                                         static_cast<ULONGLONG>(fraction)));
    }
    MEMORYSTATUSEX memory = {};
    memory.dwLength = sizeof memory;
    if (GlobalMemoryStatusEx(&memory)) {
        summary.availableMemoryMB = static_cast<int32_t>(memory.ullAvailPhys >> 20);
        summary.usedMemoryMB = static_cast<int32_t>(memory.ullTotalPhys >> 20) - summary.availableMemoryMB;
    }
    PROCESS_MEMORY_COUNTERS counters = {};
    if (GetProcessMemoryInfo(process, &counters, sizeof counters)) {
        summary.appMemoryMB = static_cast<int32_t>(counters.WorkingSetSize >> 20);
    }
    // The address space, region by region (nothing for a process that is gone).
    AddressSpace& space = summary.addressSpace;
    MEMORY_BASIC_INFORMATION region = {};
    for (ULONG_PTR address = 0;
         VirtualQueryEx(process, reinterpret_cast<LPCVOID>(address), &region, sizeof region) == sizeof region;) {
        const ULONG_PTR size = region.RegionSize;
        if (size == 0) break;
        if (region.State == MEM_COMMIT) space.committed += size;
        else if (region.State == MEM_RESERVE) space.reserved += size;
        else space.addFree(size);
        space.known = true;
        const ULONG_PTR next = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + size;
        if (next <= address) break;  // the top of the address space
        address = next;
    }
}

PreparedReport preparedOf(const WatchBlock& block) {
    PreparedReport prepared;
    prepared.deviceText = block.deviceText;
    prepared.deviceLength = block.deviceLength;
    prepared.lineEnd = "\r\n";
    prepared.firstNumber = block.firstNumber;
    prepared.directoryName = block.directoryName;
    prepared.stackFileName = block.stackFileName;
    prepared.indexName = block.indexName;
    return prepared;
}

// The parameters as last handed over, copied; a hand-over during the read is read again.
const char* currentParameters(const WatchBlock& block, DWORD& length, DWORD& codeOffset) {
    static char parameters[kWatchParameterCapacity];
    length = 0;
    codeOffset = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const LONG version = block.parameterVersion;
        const LONG slot = block.currentParameters & 1;
        length = block.parameterLength[slot] < kWatchParameterCapacity ? block.parameterLength[slot] : 0;
        codeOffset = block.codeOffset[slot];
        std::memcpy(parameters, block.parameters[slot], length);
        MemoryBarrier();
        if (version == block.parameterVersion) break;
    }
    return parameters;
}

}  // namespace

namespace {

// The thread a report is of, and how its exception reaches dbghelp.
struct DumpSubject {
    DWORD               threadId = 0;
    PEXCEPTION_POINTERS pointers = nullptr;
    BOOL                clientPointers = FALSE;  // pointers are in the host's memory
    ULONG_PTR           stackPointer = 0;
};

// The next free report number, taken by its minidump's name (left open in `dumpFile`); -1
// when none is free or the session cannot write reports.
int reserveReportNumber(const WatchSession& session, DirectoryFiles& files, int& dumpFile) {
    const ReportFileWriter& writer = session.reportFiles;
    if (!writer.reserveNumber || !writer.writeCompanions) return -1;
    return writer.reserveNumber(files, session.block->firstNumber, dumpFile);
}

// The minidump under the next free number, then the files beside it as the summary says.
bool writeDumpReport(const WatchSession& session, const DumpSubject& subject, CrashSummary& summary,
                     const char* parameters, DWORD length, DWORD codeOffset) {
    WatchBlock& block = *session.block;
    DirectoryFiles files(block.directory);
    const ReportFileWriter& writer = session.reportFiles;
    int dumpFile = -1;
    const int number = reserveReportNumber(session, files, dumpFile);
    if (number < 0) return false;

    g_identities.clear();
    DWORD moduleBytes = 0;
    if (EnumProcessModules(session.process, g_modules, sizeof g_modules, &moduleBytes)) {
        const DWORD count = moduleBytes / sizeof(HMODULE) < kModuleCapacity ? moduleBytes / sizeof(HMODULE)
                                                                             : kModuleCapacity;
        for (DWORD i = 0; i < count; ++i) addIdentity(session.process, g_modules[i], g_identities);
    }
    MINIDUMP_USER_STREAM identity = {minidump_private_stream::kStreamType, g_identities.size(),
                                     const_cast<unsigned char*>(g_identities.data())};
    MINIDUMP_USER_STREAM_INFORMATION userStreams = {1, &identity};
    MINIDUMP_EXCEPTION_INFORMATION exception = {};
    exception.ThreadId = subject.threadId;
    exception.ExceptionPointers = subject.pointers;
    exception.ClientPointers = subject.clientPointers;
    DumpFilter filter = {session.watcherThreadId};
    MINIDUMP_CALLBACK_INFORMATION callback = {leaveOutWatcher, &filter};
    // Symbols are not wanted, only the dump: Wine's dbghelp crashes when it cleans up the
    // symbols of a module whose CodeView record it has loaded.
    SymSetOptions(SYMOPT_DEFERRED_LOADS);
    MiniDumpWriteDump(session.process, block.hostProcessId, files.handle(dumpFile), MiniDumpNormal, &exception,
                      &userStreams, session.watcherThreadId ? &callback : nullptr);
    files.close(dumpFile);

    // The thread's stack from its stack pointer to the end of its region.
    summary.hostRecord = session.hostRecord;
    const ULONG_PTR stackPointer = subject.stackPointer;
    MEMORY_BASIC_INFORMATION region = {};
    if (stackPointer && VirtualQueryEx(session.process, reinterpret_cast<LPCVOID>(stackPointer), &region,
                                       sizeof region) == sizeof region) {
        const ULONG_PTR end = reinterpret_cast<ULONG_PTR>(region.BaseAddress) + region.RegionSize;
        size_t size = end - stackPointer;
        if (size > kStackLimit) size = kStackLimit;
        SIZE_T got = 0;
        if (ReadProcessMemory(session.process, reinterpret_cast<LPCVOID>(stackPointer), g_stack, size, &got)) {
            summary.stack = g_stack;
            summary.stackSize = got;
        }
    }
    measure(session.process, summary);
    return writer.writeCompanions(files, number, preparedOf(block), parameters, length, codeOffset, summary);
}

// A report of the live host whose heartbeat has been missing for missingMs: its main thread as
// the exception's, with the library's hang code, set aside under its number as the game goes on.
bool writeHangReport(const WatchSession& session, uint64_t missingMs) {
    WatchBlock& block = *session.block;
    static EXCEPTION_RECORD record;
    static CONTEXT context;
    static EXCEPTION_POINTERS pointers;
    std::memset(&record, 0, sizeof record);
    std::memset(&context, 0, sizeof context);
    context.ContextFlags = CONTEXT_FULL;
    const HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME | THREAD_QUERY_INFORMATION, FALSE,
                                     block.mainThreadId);
    if (!thread) return false;
    // Held still only while its context is read; dbghelp suspends every thread for the dump.
    const bool suspended = SuspendThread(thread) != static_cast<DWORD>(-1);
    const bool read = suspended && GetThreadContext(thread, &context);
    if (suspended) ResumeThread(thread);
    CloseHandle(thread);
    if (!read) return false;
    record.ExceptionCode = kHangReportCode;
    record.ExceptionAddress = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(context.Eip));
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
    DumpSubject subject;
    subject.threadId = block.mainThreadId;
    subject.pointers = &pointers;
    subject.stackPointer = context.Esp;

    static char lines[64];
    const int linesLength = wsprintfA(lines, "%s=%lu\r\n", kHeartbeatMissingKey,
                                      static_cast<unsigned long>(missingMs > 0xFFFFFFFFu ? 0xFFFFFFFFu : missingMs));
    CrashSummary summary;
    summary.code = kHangReportCode;
    summary.address = context.Eip;
    summary.errorType = kHangErrorType;
    summary.extraLines = lines;
    summary.extraLength = linesLength > 0 ? static_cast<size_t>(linesLength) : 0;
    summary.setAside = true;
    DWORD length = 0, codeOffset = 0;
    const char* parameters = currentParameters(block, length, codeOffset);
    return writeDumpReport(session, subject, summary, parameters, length, codeOffset);
}

}  // namespace

bool writeWatchedCrash(const WatchSession& session) {
    WatchBlock& block = *session.block;
    DumpSubject subject;
    subject.threadId = block.threadId;
    subject.pointers = reinterpret_cast<PEXCEPTION_POINTERS>(block.pointersAddress);
    subject.clientPointers = TRUE;
    subject.stackPointer = block.context.Esp;
    CrashSummary summary;
    summary.code = block.record.ExceptionCode;
    summary.address = reinterpret_cast<ULONG_PTR>(block.record.ExceptionAddress);
    if (block.requested) {
        const DWORD length = block.requestLength < kWatchParameterCapacity ? block.requestLength : 0;
        return writeDumpReport(session, subject, summary, block.requestParameters, length, block.requestCodeOffset);
    }
    DWORD length = 0, codeOffset = 0;
    const char* parameters = currentParameters(block, length, codeOffset);
    return writeDumpReport(session, subject, summary, parameters, length, codeOffset);
}

bool writeAbnormalExit(const WatchSession& session, DWORD exitCode) {
    WatchBlock& block = *session.block;
    DirectoryFiles files(block.directory);
    const ReportFileWriter& writer = session.reportFiles;
    // The number is taken as a crash's is; the empty dump file goes after.
    int dumpFile = -1;
    const int number = reserveReportNumber(session, files, dumpFile);
    if (number < 0) return false;
    files.close(dumpFile);

    CrashSummary summary;
    summary.hostRecord = session.hostRecord;
    summary.code = exitCode;
    summary.errorType = kAbnormalExitType;
    summary.withDump = false;
    summary.moduleText = block.moduleText;
    summary.moduleLength = block.moduleLength < kWatchModuleCapacity ? block.moduleLength : 0;
    measure(session.process, summary);
    DWORD length = 0, codeOffset = 0;
    const char* parameters = currentParameters(block, length, codeOffset);
    const bool written = writer.writeCompanions(files, number, preparedOf(block), parameters, length, codeOffset,
                                                summary);
    char dumpName[kWatchNameCapacity];
    wsprintfA(dumpName, "mymaindump%d.dmp", number);
    files.remove(dumpName);
    return written;
}

bool isErrorStatus(DWORD exitCode) {
    return (exitCode & 0xF0000000u) == 0xC0000000u;
}

// The steady clock the host's session start was taken on (the performance counter is one
// for the whole system), in milliseconds.
uint64_t steadyNowMs() {
    LARGE_INTEGER frequency = {}, counter = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    return guard::steadyMilliseconds(counter.QuadPart, frequency.QuadPart);
}

// The host's session as this watcher saw it end; nothing when the host has no record.
void markSession(const WatchSession& session, const char* outcome, bool final) {
    if (!session.hostRecord) return;
    DirectoryFiles files(session.block->directory);
    guard::markSessionEnd(files, *session.hostRecord, outcome, steadyNowMs(), final);
}

void watchCrashes(const WatchSession& session, HANDLE crash, HANDLE done, HANDLE stop, HANDLE host) {
    HANDLE events[3] = {crash, stop, host};
    const DWORD count = host ? 3 : 2;
    bool crashReported = false;
    guard::HangClock hangs;
    const DWORD check = session.hostRecord ? guard::kHangCheckMilliseconds : INFINITE;
    for (;;) {
        const DWORD woken = WaitForMultipleObjects(count, events, FALSE, check);
        if (woken == WAIT_TIMEOUT) {
            const uint64_t missing = hangs.check(session.hostRecord->hang, GetTickCount64());
            if (missing) {
                writeHangReport(session, missing);
                // Not final: the game may come back, and its session with it.
                markSession(session, "hung", false);
            } else if (!hangs.hanging()) {
                DirectoryFiles files(session.block->directory);
                guard::clearHangMark(files, *session.hostRecord);
            }
            continue;
        }
        if (woken == WAIT_OBJECT_0) {
            const bool requested = session.block->requested != 0;
            if (!requested) crashReported = true;
            session.block->outcome = writeWatchedCrash(session) ? 1 : -1;
            // Before the crashed thread goes on: an exit it makes after the report is no clean end.
            if (!requested) markSession(session, "crashed", true);
            SetEvent(done);
            continue;
        }
        // The host ended without uninstalling: an NTSTATUS error no handler reported (a fast
        // fail, a heap corruption, a crash behind another filter) still leaves a report.
        DWORD exitCode = 0;
        const bool abnormal = woken == WAIT_OBJECT_0 + 2 && !crashReported && GetExitCodeProcess(host, &exitCode) &&
                              isErrorStatus(exitCode);
        // A host that hung and never beat again was ended from outside: its session hung. Marked
        // before the report, which takes long: the game's next start finishes the record.
        if (woken == WAIT_OBJECT_0 + 2 && !crashReported && (hangs.hanging() || abnormal)) {
            markSession(session, hangs.hanging() ? "hung" : "abnormal", true);
        }
        if (abnormal) writeAbnormalExit(session, exitCode);
        return;
    }
}

}  // namespace platform
}  // namespace wcrash
