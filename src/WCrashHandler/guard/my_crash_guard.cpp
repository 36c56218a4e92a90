// The crash guard's normal-context side: install fixes the report directory and prepares
// every text the crash path writes; the controller hands the parameters over whenever they
// change. The crash path (reportCrash) only adds what the crash tells.
#include <WCrashHandler/MyCrashGuard.h>

#include "device/device_info.h"
#include "guard/crash_report.h"
#include "guard/fixed_text.h"
#include "guard/guard_state.h"
#include "guard/host_record.h"
#include "guard/minidump.h"
#include "guard/process_text.h"
#include "handler/controller_lock.h"
#include "handler/crash_loop.h"
#include "handler/report_figures.h"
#include "handler/pending_scan.h"
#include "handler/report_hooks.h"
#include "platform/cpu_clock.h"
#include "platform/crash_guard.h"
#include "platform/file_system.h"
#include "report_folder/report_directory.h"
#include "report_folder/report_names.h"
#include "session/live_session.h"
#include "utils/file_helpers.h"

#include <climits>
#include <cstring>

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/wcrash.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace wcrash {
namespace guard {

namespace {

constexpr size_t kModuleCapacity = 2048;
// The stack kept for the dump and the stack file: the red zone below the stack pointer and
// up to this much above it (the innermost frames).
constexpr uint64_t kStackBelow = 128;
constexpr uint64_t kStackLimit = uint64_t{256} * 1024;
// How far below its stack an overflowed stack pointer may be: Linux keeps a gap of 256 pages.
constexpr uint64_t kGuardGapReach = uint64_t{2} * 1024 * 1024;

struct State {
    std::mutex                  lock;  // install, uninstall and hand-over; never on the crash path
    std::atomic<bool>           installed{false};
    std::atomic<bool>           crashing{false};
    std::atomic<ParameterText*> parameters{nullptr};
    // The device lines the crash path writes; earlier ones stay until uninstall, as a crash on
    // another thread may be reading one.
    std::atomic<const std::string*> deviceLines{nullptr};
    std::vector<std::unique_ptr<std::string>> deviceTexts;
    int                         result = WCRASH_OK;
    std::string                 directory;  // the report folder fixed at install
    std::string                 stackFileName;
    std::string                 indexName;
    std::string                 directoryName;  // as the index names the report's files
    PreparedReport              prepared;
    std::vector<ModuleEntry>    modules;

    ~State() {
        uninstallLocked();
    }
    void uninstallLocked() {
        if (!installed.exchange(false)) return;
        platform::stopCrashGuard();
        handler::setPresentationObserver(nullptr);
        if (!crashing.load()) {
            delete parameters.exchange(nullptr);
            deviceLines.store(nullptr);
            deviceTexts.clear();
        }
    }
};

State& state() {
    static State instance;
    return instance;
}

void publish(State& s, ParameterText* text) {
    platform::handOverParameters(text->text, text->codeOffset);
    ParameterText* previous = s.parameters.exchange(text);
    // A crash that has begun may be reading the previous text; the process ends with it.
    if (!s.crashing.load()) delete previous;
}

// The device lines as every report shows the entries: through the privacy setting.
std::string renderPresentedDeviceLines(const char* lineEnd) {
    StringMap deviceInfo;
    device::fillDeviceInfoMap(MyDeviceInfo::getInstance(), deviceInfo);
    return renderDeviceLines(handler::presentDeviceInfo(deviceInfo), lineEnd);
}

// Keeps lines for the crash path and makes them the current ones. Under the guard's lock.
const std::string* keepDeviceLines(State& s, std::string lines) {
    s.deviceTexts.emplace_back(new std::string(std::move(lines)));
    const std::string* kept = s.deviceTexts.back().get();
    s.deviceLines.store(kept);
    return kept;
}

// The privacy setting changed: the crash path writes the device lines as reports now show them.
void presentationChanged() {
    State& s = state();
    if (!s.installed.load()) return;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.installed.load()) return;
    platform::handOverDeviceText(*keepDeviceLines(s, renderPresentedDeviceLines(platform::textLineEnd())));
}

// The host's record, made on first use; null when its memory cannot be had.
HostRecord* hostRecord() {
    static HostRecord* const record = [] {
        void* memory = platform::hostRecordMemory(sizeof(HostRecord));
        return memory ? new (memory) HostRecord() : nullptr;
    }();
    return record;
}

int32_t megabytes(uint64_t bytes) {
    return handler::wholeMebibytes(bytes);
}

bool reportCrash(const platform::CrashCapture& capture, platform::CrashFiles& files) {
    State& s = state();
    // A requested report holds the lock that every hand-over takes: its texts stay put.
    const bool requested = capture.requestedParameters != nullptr;
    // A hang's report is of a live process too; it takes the current parameters.
    if (!requested && !capture.errorType) s.crashing.store(true);
    const ParameterText* parameters = s.parameters.load();

    MinidumpContent dump;
    dump.timeDateStamp = capture.wallSeconds;
    dump.threadId = capture.threadId;
    dump.exceptionCode = capture.code;
    dump.exceptionFlags = capture.flags;
    dump.exceptionAddress = capture.address;
    dump.context = capture.context;
    dump.contextSize = capture.contextSize;
    dump.architecture = capture.architecture;
    dump.processorCount = capture.processorCount;
    dump.majorVersion = capture.majorVersion;
    dump.minorVersion = capture.minorVersion;
    dump.buildNumber = capture.buildNumber;
    dump.moduleCount = collectModules(capture.maps, capture.mapsLength, s.modules.data(), s.modules.size());
    dump.modules = s.modules.data();

    uint64_t mappingStart = 0, mappingEnd = 0;
    if (capture.stackPointer &&
        findReadableMapping(capture.maps, capture.mapsLength, capture.stackPointer, kGuardGapReach, mappingStart,
                            mappingEnd)) {
        uint64_t start = capture.stackPointer - kStackBelow;
        if (start < mappingStart) start = mappingStart;
        uint64_t end = mappingEnd;
        if (end - start > kStackLimit) end = start + kStackLimit;
        dump.stackStart = start;
        // The stack's address as the system's map gives it.
        dump.stack = reinterpret_cast<const void*>(static_cast<uintptr_t>(start));  // NOLINT(performance-no-int-to-ptr)
        dump.stackSize = static_cast<uint32_t>(end - start);
    }

    CrashSummary summary;
    summary.code = capture.code;
    summary.address = capture.address;
    summary.timestampMs = handler::millisecondStamp(capture.counter, capture.frequency);
    uint64_t total = 0, available = 0, resident = 0;
    if (meminfoBytes(capture.meminfo, capture.meminfoLength, "MemTotal", total) &&
        meminfoBytes(capture.meminfo, capture.meminfoLength, "MemAvailable", available)) {
        summary.availableMemoryMB = megabytes(available);
        summary.usedMemoryMB = megabytes(total) - summary.availableMemoryMB;
    }
    if (statmResidentPages(capture.statm, capture.statmLength, resident)) {
        summary.appMemoryMB = megabytes(resident * capture.pageSize);
    }
    summary.stack = dump.stack;
    summary.stackSize = dump.stackSize;
    summary.hostRecord = hostRecord();
    // The part of the address space a process has: above the lowest mappable page, below the
    // kernel's part (47 bits on x86-64, 3 GiB for a 32-bit process).
    summary.addressSpace = addressSpaceOf(capture.maps, capture.mapsLength, 0x10000,
                                          sizeof(void*) == 8 ? uint64_t{0x7FFFFFFFF000} : uint64_t{0xC0000000});
    summary.errorType = capture.errorType;
    summary.extraLines = capture.extraLines;
    summary.extraLength = capture.extraLength;
    summary.setAside = capture.errorType != nullptr;

    PreparedReport prepared = s.prepared;
    if (const std::string* lines = s.deviceLines.load()) {
        prepared.deviceText = lines->c_str();
        prepared.deviceLength = lines->size();
    }
    int file = -1;
    const int number = reserveReportNumber(files, prepared.firstNumber, file);
    if (number < 0) return false;
    writeMinidump(files, file, dump);
    files.close(file);
    if (requested) {
        return writeCompanionFiles(files, number, prepared, capture.requestedParameters, capture.requestedLength,
                                   capture.requestedCodeOffset, summary);
    }
    const bool written = writeCompanionFiles(files, number, prepared, parameters ? parameters->text.data() : nullptr,
                                             parameters ? parameters->text.size() : 0,
                                             parameters ? parameters->codeOffset : 0, summary);
    // The session's end as this report tells it; a hang's may yet be taken back.
    if (HostRecord* record = hostRecord()) {
        const uint64_t nowMs = steadyMilliseconds(capture.counter, capture.frequency);
        if (capture.errorType) markSessionEnd(files, *record, "hung", nowMs, false);
        else markSessionEnd(files, *record, "crashed", nowMs, true);
    }
    return written;
}

// The heartbeat came again: the session that a hang marked goes on. On the watcher's thread,
// in a normal context.
void takeHangMarkBack(HostRecord& record) {
    if (record.session.hangMarked.load(std::memory_order_relaxed) == 0) return;
    class FolderFiles final : public platform::CrashFiles {
    public:
        explicit FolderFiles(std::string directory) : directory_(std::move(directory)) {}
        int createNew(const char*) override { return -1; }
        int create(const char*) override { return -1; }
        bool write(int, const void*, size_t) override { return false; }
        void close(int) override {}
        bool replace(const char*, const char*) override { return false; }
        bool remove(const char* name) override { return platform::deleteFile(directory_ + "/" + name); }

    private:
        std::string directory_;
    };
    std::string directory;
    {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        directory = s.directory;
    }
    if (directory.empty()) return;
    FolderFiles files(directory);
    clearHangMark(files, record);
}

// The heartbeat's watch as the POSIX watcher thread reads it: one clock for the process.
uint64_t checkHang(uint64_t nowMs) {
    static HangClock clock;
    HostRecord* record = hostRecord();
    if (!record) return 0;
    const uint64_t missing = clock.check(record->hang, nowMs);
    if (!clock.hanging()) takeHangMarkBack(*record);
    return missing;
}

size_t formatHangLines(uint64_t missingMs, char* out, size_t capacity) {
    FixedText<64> lines;
    lines.append(platform::kHeartbeatMissingKey).append("=").appendDecimal(static_cast<int64_t>(missingMs));
    lines.append(platform::textLineEnd());
    if (!lines.complete() || lines.size() > capacity) return 0;
    std::memcpy(out, lines.c_str(), lines.size());
    return lines.size();
}

void startHangWatchIfSet() {
    HostRecord* record = hostRecord();
    if (!record || record->hang.timeoutMs.load(std::memory_order_relaxed) == 0) return;
    platform::HangSetup setup;
    setup.checkHang = checkHang;
    setup.formatHangLines = formatHangLines;
    platform::startHangWatch(setup);
}

int install(unsigned flags) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.installed.load()) return s.result;

    MyCrashHandler* controller = MyCrashHandler::getInstance();
    const std::string folder = report_folder::reportDirectory();
    std::string directory = folder;
    if (!report_folder::isAbsolutePath(folder)) {
        const std::string cwd = platform::currentDirectory();
        if (cwd.empty()) return WCRASH_E_IO;
        directory = cwd + "/" + folder;
    }
    if (!report_folder::createDirectoryWithParents(directory)) return WCRASH_E_IO;

    // A report an earlier crash left unsent is only set aside under its own number, so that a
    // new crash, which writes the index and the stack file afresh, replaces none of it; the
    // next send packs it. Packing a 1 MiB dump here would hold up the host's start.
    s.directoryName = folder;
    {
        // Against a send on another thread packing the same report. No hand-over can wait on
        // the guard's lock meanwhile: parametersChanged returns at once until install is done.
        const std::lock_guard<std::mutex> files(handler::controllerLock());
        handler::notePendingReport();
    }

    std::vector<std::string> names;
    {
        platform::DirectoryListing listing(directory + "/*.*");
        platform::DirectoryEntry entry;
        while (listing.next(entry)) names.push_back(entry.name);
    }
    const char* lineEnd = platform::textLineEnd();
    s.indexName = report_folder::kPendingIndexName;
    s.stackFileName = report_folder::stackFileName();
    const std::string* lines = keepDeviceLines(s, renderPresentedDeviceLines(lineEnd));
    s.prepared = preparedNames();
    s.prepared.deviceText = lines->c_str();
    s.prepared.deviceLength = lines->size();
    s.prepared.lineEnd = lineEnd;
    s.prepared.firstNumber =
        chooseReportNumber(names, utils::getStringFromFile(directory + "/" + s.indexName));
    s.prepared.stackFileName = s.stackFileName.c_str();
    s.prepared.indexName = s.indexName.c_str();
    s.prepared.directoryName = s.directoryName.c_str();
    {
        // The crash path has no room for more: a folder whose index would not fit is refused now.
        char index[kPendingIndexCapacity];
        size_t length = 0;
        if (!formatPendingIndex(INT_MAX, s.prepared, index, sizeof index, length, true, (1u << kAttachmentCount) - 1,
                                true, true)) {
            return WCRASH_E_ARGUMENT;
        }
    }
    s.modules.assign(kModuleCapacity, ModuleEntry());
    // Made now, so the crash path finds it and the watcher is handed it.
    hostRecord();
    s.crashing.store(false);

    platform::GuardSetup setup;
    setup.directory = directory;
    setup.reporter = reportCrash;
    setup.directoryName = s.directoryName;
    setup.deviceText = *lines;
    setup.stackFileName = s.stackFileName;
    setup.indexName = s.indexName;
    setup.firstNumber = s.prepared.firstNumber;
    setup.reportFiles = reportFileWriter();
    setup.previousFirst = (flags & WCRASH_GUARD_PREVIOUS_FIRST) != 0;
    switch (platform::startCrashGuard(setup)) {
    case platform::GuardStart::Installed:
        s.result = WCRASH_OK;
        break;
    case platform::GuardStart::WatcherThread:
        s.result = WCRASH_GUARD_WATCHER_THREAD;
        break;
    case platform::GuardStart::NoDirectory:
        return WCRASH_E_IO;
    case platform::GuardStart::NoMemory:
        return WCRASH_E_MEMORY;
    case platform::GuardStart::Failed:
        return WCRASH_E_ARGUMENT;
    }
    // From here on the controller hands every change over; parametersChanged does nothing
    // until the guard counts as installed.
    handler::setParametersObserver(parametersChanged);
    handler::setPresentationObserver(presentationChanged);
    publish(s, new ParameterText(renderParameters(controller->getUploadParam(), lineEnd)));
    s.directory = directory;
    s.installed.store(true);
    startHangWatchIfSet();
    return s.result;
}

int installWithSession(unsigned flags) {
    const int installed = install(flags);
    // A host that started its session already keeps it; one that cannot be written leaves the
    // guard as it is.
    if (installed >= 0) session::startSession();
    return installed;
}

// A report still pending in the folder is set aside under its number before a requested
// report takes the index and the stack file, as install sets aside one an earlier run left;
// the next send packs it.
void setEarlierReportAside() {
    const std::lock_guard<std::mutex> hold(handler::controllerLock());
    handler::notePendingReport();
}

int writeRequestedReport(const char* reason, void* exceptionPointers) {
    State& s = state();
    std::string directory;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        if (!s.installed.load()) return WCRASH_E_STATE;
        directory = s.directory;
    }
    setEarlierReportAside();
    StringMap params;
    {
        const std::lock_guard<std::mutex> hold(handler::controllerLock());
        params = MyCrashHandler::getInstance()->getUploadParam();
    }
    const ParameterText text =
        renderRequestedParameters(std::move(params), reason, exceptionPointers != nullptr, platform::textLineEnd());

    // Held throughout: requested reports one at a time, and no uninstall or hand-over meanwhile.
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.installed.load()) return WCRASH_E_STATE;
    platform::ReportRequest request;
    request.systemContext = exceptionPointers;
    request.parameterText = text.text.data();
    request.parameterLength = text.text.size();
    request.codeOffset = text.codeOffset;
    switch (platform::writeRequestedReport(request)) {
    case platform::RequestOutcome::Written:
        return WCRASH_OK;
    case platform::RequestOutcome::Failed:
        return WCRASH_E_IO;
    case platform::RequestOutcome::NotActive:
    case platform::RequestOutcome::Crashing:
        break;
    }
    return WCRASH_E_STATE;
}

}  // namespace

void parametersChanged(const StringMap& params) {
    State& s = state();
    if (!s.installed.load()) return;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.installed.load()) return;
    publish(s, new ParameterText(renderParameters(params, platform::textLineEnd())));
}

int addBreadcrumb(const char* category, const char* message) {
    if (!message) return WCRASH_E_ARGUMENT;
    HostRecord* record = hostRecord();
    if (!record) return WCRASH_E_MEMORY;
    platform::CpuClock& clock = platform::systemCpuClock();
    static const int64_t frequency = clock.counterFrequency();
    guard::addBreadcrumb(*record, handler::millisecondStamp(clock.counterValue(), frequency), category, message);
    return WCRASH_OK;
}

int attachFile(const char* utf8Path, unsigned maxBytes) {
    if (!utf8Path || !*utf8Path) return WCRASH_E_ARGUMENT;
    HostRecord* record = hostRecord();
    if (!record) return WCRASH_E_MEMORY;
    std::string path = utf8Path;
    if (!report_folder::isAbsolutePath(path)) {
        const std::string cwd = platform::currentDirectory();
        if (cwd.empty()) return WCRASH_E_IO;
        path = cwd + "/" + path;
    }
    static std::mutex attaching;
    const std::lock_guard<std::mutex> hold(attaching);
    return guard::attachFile(*record, path.c_str(), maxBytes) >= 0 ? WCRASH_OK : WCRASH_E_ARGUMENT;
}

int setHangTimeout(unsigned milliseconds) {
    HostRecord* record = hostRecord();
    if (!record) return WCRASH_E_MEMORY;
    record->hang.timeoutMs.store(milliseconds, std::memory_order_relaxed);
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.installed.load()) startHangWatchIfSet();
    return WCRASH_OK;
}

void heartbeat() {
    static HostRecord* const record = hostRecord();
    if (record) record->hang.beat.store(1, std::memory_order_relaxed);
}

int installGuard(unsigned flags) {
    return installWithSession(flags);
}

HostRecord* sharedHostRecord() {
    return hostRecord();
}

int writeReport(const char* reason, void* exceptionPointers) {
    return writeRequestedReport(reason, exceptionPointers);
}

bool watcherThreadInUse() {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.installed.load() && s.result == WCRASH_GUARD_WATCHER_THREAD;
}

void uninstallGuard() {
    session::endSession();
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.uninstallLocked();
}

bool guardInstalled() {
    return state().installed.load();
}

}  // namespace guard
}  // namespace wcrash

bool MyCrashGuard::install() {
    return wcrash::guard::installGuard(0) >= 0;
}

bool MyCrashGuard::sessionStart() {
    return wcrash::session::startSession() == WCRASH_OK;
}

bool MyCrashGuard::sessionEnd() {
    return wcrash::session::endSession() == WCRASH_OK;
}

bool MyCrashGuard::install(unsigned flags) {
    return wcrash::guard::installGuard(flags) >= 0;
}

void MyCrashGuard::uninstall() {
    wcrash::guard::uninstallGuard();
}

bool MyCrashGuard::isInstalled() {
    return wcrash::guard::guardInstalled();
}

bool MyCrashGuard::usesWatcherThread() {
    return wcrash::guard::watcherThreadInUse();
}

bool MyCrashGuard::addBreadcrumb(const char* category, const char* message) {
    return wcrash::guard::addBreadcrumb(category, message) == WCRASH_OK;
}

bool MyCrashGuard::attachFile(const char* utf8Path, unsigned maxBytes) {
    return wcrash::guard::attachFile(utf8Path, maxBytes) == WCRASH_OK;
}

bool MyCrashGuard::setHangTimeout(unsigned milliseconds) {
    return wcrash::guard::setHangTimeout(milliseconds) == WCRASH_OK;
}

void MyCrashGuard::heartbeat() {
    wcrash::guard::heartbeat();
}

void MyCrashGuard::setSignatureLimit(unsigned perDay) {
    wcrash::handler::setSignatureLimit(perDay);
}

bool MyCrashGuard::writeReport(const char* reason, void* exceptionPointers) {
    return wcrash::guard::writeReport(reason, exceptionPointers) == WCRASH_OK;
}
