// The session records of a report folder: finishing those a process left unfinished, and
// sending the finished ones to the collector in batches, under the report queue's consent,
// backoff and disk limit. Plain code behind the queue's interfaces, so that tests drive it
// through fakes.
#ifndef WCRASHHANDLER_SESSION_SESSION_QUEUE_H
#define WCRASHHANDLER_SESSION_SESSION_QUEUE_H

#include "queue/send_queue.h"
#include "session/session_record.h"

#include <WCrashHandler/WCrashTypes.h>

#include <string>
#include <vector>

namespace wcrash {
namespace session {

// Records in one request.
inline constexpr size_t kBatchLimit = 1000;
// After a collector that knows no sessions (404), the next try.
inline constexpr int64_t kUnknownToCollectorWaitMs = int64_t{24} * 3600 * 1000;

// "<directory>/sessions", "<directory>/sessions/live" and the records' and mark's paths there.
std::string sessionsDirectory(const std::string& directory);
std::string liveDirectory(const std::string& directory);
std::string recordPath(const std::string& directory, const std::string& id);
std::string livePath(const std::string& directory, const std::string& id);
std::string markPath(const std::string& directory, const std::string& id);

// Finishes the unfinished records of the folder but liveId's, each as its mark says (or as
// crashed without one): the finished record is written, then the live one and the mark go (a
// live record beside a finished one of its id only goes: its end was written already); with finalOnly only those whose mark is final
// (a crash or an abnormal exit seen by the guard), which no live process can still change.
// Marks without a record go. Returns how many it finished.
int finishUnfinished(queue::ReportFolder& folder, const std::string& directory, const std::string& liveId,
                     bool finalOnly);

// The finished records, oldest first, with their sizes on disk.
struct StoredRecord {
    SessionRecord record;
    uint64_t      size = 0;
};
std::vector<StoredRecord> finishedRecords(queue::ReportFolder& folder, const std::string& directory);

class SessionSender {
public:
    SessionSender() = default;
    SessionSender(const SessionSender&) = delete;
    SessionSender& operator=(const SessionSender&) = delete;
    virtual ~SessionSender() = default;

    // One batch: the gzip of its JSON as the "sessions" part, after the fields.
    virtual queue::PostOutcome send(const std::string& url, const std::string& gzip, const StringMap& fields,
                                    long timeoutMs) = 0;
};

struct SessionRequest {
    std::string directory = "CrashDump";
    std::string url;             // the sessions address (sessionsUrl of the upload URL)
    StringMap   fields;          // as wcrash_send_all's caller gave them
    unsigned    budgetMs = 0;    // 0: no limit beyond each request's own
    uint64_t    limitBytes = 0;  // the report folder's disk limit, 0: none
    bool        consent = true;
    std::string liveId;          // this process's live session: never finished nor sent here
};

struct SessionResult {
    int  sent = 0;     // accepted by the collector (2xx) and removed
    int  dropped = 0;  // refused alone by the collector, or over the disk limit
    int  left = 0;     // finished records still waiting
    bool noConsent = false;
};

class SessionQueue {
public:
    SessionQueue(queue::Clock& clock, SessionSender& sender, queue::ReportFolder& folder,
                 queue::RandomSource& random);

    SessionResult run(const SessionRequest& request);

private:
    enum class Verdict { Sent, Refused, Unknown, Wait, Stop };

    Verdict post(const SessionRequest& request, const std::vector<StoredRecord>& batch, int64_t deadline,
                 queue::BackoffState& state, int& status);
    void dropOverLimit(const SessionRequest& request, std::vector<StoredRecord>& records, SessionResult& result);
    void logRefused(const std::string& directory, const SessionRecord& record, int status);

    queue::Clock&        clock_;
    SessionSender&       sender_;
    queue::ReportFolder& folder_;
    queue::RandomSource& random_;
};

}  // namespace session
}  // namespace wcrash

#endif
