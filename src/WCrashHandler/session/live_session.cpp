/*
 * Tracks one session at a time for the process. Starting writes an unfinished record to the live
 * folder; ending writes the finished record to its own path and then deletes the live one; sending
 * hands the stored records to SessionQueue. All three share one mutex-guarded state. Where a host
 * record exists, the start also fills its session watch, and whichever of the guard and endSession
 * changes the watch's state first decides how the session ended.
 */
#include "session/live_session.h"

#include "guard/guard_state.h"
#include "guard/host_record.h"
#include "handler/controller_lock.h"
#include "network/upload_client.h"
#include "platform/cpu_clock.h"
#include "platform/crash_guard.h"
#include "platform/crypto.h"
#include "platform/file_system.h"
#include "queue/identifier_digest.h"
#include "queue/system_queue.h"
#include "report_folder/report_directory.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/wcrash.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace wcrash {
namespace session {

namespace {

// The lock guards all the other fields; record, directory and startMs are filled by a successful
// start.
struct LiveSession {
    std::mutex    lock;
    bool          live = false;
    // Set once the exit handler is registered, so that later sessions do not register it again.
    bool          endsAtExit = false;
    // The folders whose unfinished records this process finished: what a later start there
    // finds unfinished belongs to another run still going.
    std::set<std::string> finishedFolders;
    SessionRecord record;
    std::string   directory;  // the report folder at the start, absolute
    uint64_t      startMs = 0;
};

LiveSession& liveSession() {
    static LiveSession instance;
    return instance;
}

// Taken from a counter, not the wall clock, so setting the system time does not distort a
// duration.
uint64_t steadyNowMs() {
    platform::CpuClock& clock = platform::systemCpuClock();
    return guard::steadyMilliseconds(clock.counterValue(), clock.counterFrequency());
}

// Made absolute so that a session ends in the folder where it started, even if the host changes
// its working directory in between. Empty when the working directory cannot be told.
std::string absoluteReportFolder() {
    std::string folder = report_folder::reportDirectory();
    if (report_folder::isAbsolutePath(folder)) return folder;
    const std::string cwd = platform::currentDirectory();
    return cwd.empty() ? std::string() : cwd + "/" + folder;
}

// 16 random bytes give 32 hex digits (0xA7 becomes "a7"). There is no weaker fallback: without
// secure bytes the id is empty and the start fails.
std::string drawId() {
    unsigned char bytes[16];
    if (!platform::secureRandomBytes(bytes, sizeof bytes)) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : bytes) {
        id += kHex[byte >> 4];
        id += kHex[byte & 0x0F];
    }
    return id;
}

// An exception that left an exit handler would terminate the process, so none gets out. If the
// host has already ended the session, endSession just returns WCRASH_E_STATE.
void endAtExit() {
    try {
        endSession();
    } catch (...) {
        // The process is ending: the record stays unfinished and the next start finishes it.
        (void)0;
    }
}

class HttpSessionSender final : public SessionSender {
public:
    queue::PostOutcome send(const std::string& url, const std::string& gzip, const StringMap& fields,
                            long timeoutMs) override {
        queue::PostOutcome outcome;
        // The result moves up in steps: LocalFailure while nothing has been sent, NoAnswer once
        // the request was attempted, Answered only with a status to report.
        outcome.result = queue::PostResult::LocalFailure;
        network::UploadClient client;
        if (!client.started()) return outcome;
        network::UploadRequest request;
        request.url = url;
        request.fileName = "sessions.json.gz";
        request.partName = "sessions";
        request.contentType = "application/gzip";
        request.timeoutMs = timeoutMs;
        const network::UploadOutcome sent = client.postBytes(request, fields, gzip.data(), gzip.size());
        if (sent.result == network::UploadResult::NotSent) return outcome;
        outcome.result = queue::PostResult::NoAnswer;
        outcome.timedOut = sent.timedOut;
        if (sent.result != network::UploadResult::Answered) return outcome;
        outcome.result = queue::PostResult::Answered;
        outcome.status = static_cast<int>(sent.status);
        outcome.retryAfter = queue::parseRetryAfter(sent.retryAfter);
        return outcome;
    }
};

}  // namespace

int startSession() {
    LiveSession& s = liveSession();
    const std::lock_guard<std::mutex> hold(s.lock);
    if (s.live) return WCRASH_E_STATE;
    const std::string directory = absoluteReportFolder();
    if (directory.empty() || !report_folder::createDirectoryWithParents(liveDirectory(directory))) {
        return WCRASH_E_IO;
    }
    queue::SystemReportFolder folder;
    // No other run of this folder is live as far as this one can tell: what is unfinished ended.
    if (s.finishedFolders.insert(directory).second) finishUnfinished(folder, directory, std::string(), false);

    SessionRecord record;
    record.id = drawId();
    if (record.id.empty()) return WCRASH_E_IO;
    queue::SystemClock clock;
    record.startedMs = clock.wallMs();
    {
        // Taken while the session lock is held, so code needing both must take them in this order.
        // The block releases it early because SystemReportFolder's remove and move calls lock the
        // same mutex.
        const std::lock_guard<std::mutex> controller(handler::controllerLock());
        record.fields = queue::presentedSessionFields(MyCrashHandler::getInstance()->getUploadParam());
    }
    // The record is on disk before the watch or s.live says a session runs, so a failed write
    // leaves no session behind.
    if (!folder.writeWhole(livePath(directory, record.id), formatRecord(record))) return WCRASH_E_IO;
    const uint64_t startMs = steadyNowMs();
    if (guard::HostRecord* host = guard::sharedHostRecord()) {
        guard::SessionWatch& watch = host->session;
        const std::string mark = std::string(kSessionsFolder) + "/" + kLiveFolder + "/" + record.id + kMarkExtension;
        std::memcpy(watch.markName, mark.c_str(), mark.size() + 1);
        watch.startMs.store(startMs, std::memory_order_relaxed);
        watch.hangMarked.store(0, std::memory_order_relaxed);
        // Stored last, with release order: a reader that acquires kSessionLive also sees the
        // finished mark name, start time and cleared hang flag.
        watch.state.store(guard::kSessionLive, std::memory_order_release);
    }
    if (!s.endsAtExit) {
        // Made before the handler is registered, so they outlive it at exit.
        handler::controllerLock();
        // If registration fails the flag stays false, and the next start tries again.
        s.endsAtExit = std::atexit(endAtExit) == 0;
    }
    s.record = record;
    s.directory = directory;
    s.startMs = startMs;
    s.live = true;
    return WCRASH_OK;
}

int endSession() {
    LiveSession& s = liveSession();
    const std::lock_guard<std::mutex> hold(s.lock);
    if (!s.live) return WCRASH_E_STATE;
    // Cleared before the work, so an end that fails with WCRASH_E_IO cannot be repeated: a second
    // call returns WCRASH_E_STATE, and the live record stays unfinished on disk.
    s.live = false;
    bool hangMarked = false;
    if (guard::HostRecord* host = guard::sharedHostRecord()) {
        hangMarked = host->session.hangMarked.load(std::memory_order_acquire) != 0;
        // A failed exchange puts the actual state in here, which tells a session the guard has
        // reported from any other state; only the reported one stops the clean ending.
        uint32_t expected = guard::kSessionLive;
        // The guard marked a crash first: that is how this session ended, whatever comes after.
        if (!host->session.state.compare_exchange_strong(expected, guard::kSessionEnded) &&
            expected == guard::kSessionReported) {
            // No clean record is written, and the live one stays where it is.
            return WCRASH_OK;
        }
    }
    SessionRecord record = s.record;
    record.outcome = Outcome::Clean;
    const uint64_t now = steadyNowMs();
    // The subtraction is unsigned: a start of 5000 and a now of 4990 would wrap to a huge number,
    // so it gives 0 instead.
    record.durationMs = static_cast<int64_t>(now > s.startMs ? now - s.startMs : 0);
    queue::SystemReportFolder folder;
    if (!folder.writeWhole(recordPath(s.directory, record.id), formatRecord(record))) return WCRASH_E_IO;
    // Deleted only after the finished record is written, so a crash between the two steps leaves
    // both files and loses nothing.
    platform::deleteFile(livePath(s.directory, record.id));
    // A hang it came back from.
    if (hangMarked) platform::deleteFile(markPath(s.directory, record.id));
    return WCRASH_OK;
}

SessionResult sendSessionRecords(const std::string& uploadUrl, const StringMap& fields, unsigned budgetMs,
                                 bool consent, uint64_t limitBytes) {
    SessionRequest request;
    request.directory = report_folder::reportDirectory();
    request.url = sessionsUrl(uploadUrl);
    request.fields = fields;
    request.budgetMs = budgetMs;
    request.limitBytes = limitBytes;
    request.consent = consent;
    {
        // The lock is held just to copy the id, so a slow upload does not block starting or ending
        // a session. Without a live session the id keeps its initial value.
        LiveSession& s = liveSession();
        const std::lock_guard<std::mutex> hold(s.lock);
        if (s.live) request.liveId = s.record.id;
    }
    queue::SystemClock clock;
    queue::SystemRandom random;
    queue::SystemReportFolder folder;
    HttpSessionSender sender;
    return SessionQueue(clock, sender, folder, random).run(request);
}

}  // namespace session
}  // namespace wcrash
