// The send queue: every unsent archive in CrashDump goes to the collector, the pending report
// first and then the slot archives oldest first, with a backoff that outlives the process, a
// folder for archives the collector refused for good, and a disk limit.
//
// The logic is plain code behind four small interfaces (clock, sender, report folder, random
// source) so that tests drive it through fakes; system_queue.h gives the real ones.
#ifndef WCRASHHANDLER_QUEUE_SEND_QUEUE_H
#define WCRASHHANDLER_QUEUE_SEND_QUEUE_H

#include "queue/archive_sender.h"

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace queue {

class Clock {
public:
    Clock() = default;
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;
    virtual ~Clock() = default;

    // Milliseconds since 1970-01-01 UTC: the times kept across runs.
    virtual int64_t wallMs() = 0;
    // A monotonic count of milliseconds: the call's own time budget.
    virtual int64_t steadyMs() = 0;
    virtual void sleepMs(int64_t milliseconds) = 0;
};

class RandomSource {
public:
    RandomSource() = default;
    RandomSource(const RandomSource&) = delete;
    RandomSource& operator=(const RandomSource&) = delete;
    virtual ~RandomSource() = default;

    // Uniform over the 32-bit range.
    virtual uint32_t next() = 0;
};

class ArchiveSender {
public:
    ArchiveSender() = default;
    ArchiveSender(const ArchiveSender&) = delete;
    ArchiveSender& operator=(const ArchiveSender&) = delete;
    virtual ~ArchiveSender() = default;

    virtual PostOutcome send(const std::string& url, const std::string& archivePath, const StringMap& fields,
                             long timeoutMs) = 0;
};

struct FolderFile {
    std::string name;            // bare file name, as the directory listing gave it
    uint64_t    size = 0;
    int64_t     modifiedNs = 0;
};

// The view of the report folder the queue works on. Paths are "<folder>/..." as elsewhere.
class ReportFolder {
public:
    ReportFolder() = default;
    ReportFolder(const ReportFolder&) = delete;
    ReportFolder& operator=(const ReportFolder&) = delete;
    virtual ~ReportFolder() = default;

    // The regular files directly inside a directory (no links, no directories); a missing
    // directory has none. False when the directory is there but could not be listed whole:
    // `found` then holds only what was seen.
    virtual bool files(const std::string& directory, std::vector<FolderFile>& found) = 0;
    // The names of those files only, where sizes and times are not wanted.
    virtual bool names(const std::string& directory, std::vector<std::string>& found) {
        std::vector<FolderFile> files;
        const bool listed = this->files(directory, files);
        found.clear();
        for (const FolderFile& file : files) found.push_back(file.name);
        return listed;
    }
    // The size and time of one regular file; false when there is none.
    virtual bool status(const std::string& path, FolderFile& file) = 0;
    // The whole file; false when it cannot be read.
    virtual bool read(const std::string& path, std::string& bytes) = 0;
    // Writes a small file so that a reader sees the old content or the new, never a part.
    virtual bool writeWhole(const std::string& path, const std::string& bytes) = 0;
    virtual bool remove(const std::string& path) = 0;
    // Removes path unless keeper exists, in one step against a capture writing both: a slot's
    // files go only while the slot has no archive.
    virtual bool removeUnless(const std::string& path, const std::string& keeper) = 0;
    // Never overwrites: false when the target exists.
    virtual bool moveNoReplace(const std::string& from, const std::string& to) = 0;
    virtual void makeDirectory(const std::string& path) = 0;
};

// The pending report recorded by the host (CrashDump/mymainupload.idx).
class PendingReport {
public:
    PendingReport() = default;
    PendingReport(const PendingReport&) = delete;
    PendingReport& operator=(const PendingReport&) = delete;
    virtual ~PendingReport() = default;

    // Packs it; true with its report number when there is an archive to send.
    virtual bool pack(int& number) = 0;
    // After a pack that gave nothing to send: true when a pending report is there all the same
    // (its files could not be read this time), so that it counts as left for a later call.
    virtual bool waiting() { return false; }
    // The report is done with (sent, or moved aside): its index goes if it still names it, and
    // its files with it.
    virtual void finish(int number) = 0;
};

// What the queue keeps across runs in CrashDump/mysendqueue.state.
struct BackoffState {
    int     failures = 0;    // failed attempts in a row (no answer, 5xx, ...)
    int64_t notBeforeMs = 0; // wall-clock time before which nothing is sent
};

// Reads the state text; anything damaged gives the defaults, never a failure.
BackoffState parseBackoffState(const std::string& text);
std::string formatBackoffState(const BackoffState& state);

// The wait after `failures` failed attempts in a row: exponential from one second, capped at
// an hour, the second half of each step drawn at random so that many players do not return
// at the same moment.
int64_t backoffDelayMs(int failures, uint32_t random);

// A Retry-After answer as the wait it asks for, at most a day; negative when there is none.
int64_t retryAfterWaitMs(const RetryAfter& retryAfter, int64_t nowWallMs);

enum class QueueStop {
    Done,       // nothing left
    Later,      // something left: backoff, the budget, an unreadable archive, a CrashDump
                // that could not be listed
    NoConsent,  // the player declined: nothing sent
    Busy,       // another run of the queue is in progress in this process
};

struct QueueResult {
    int       sent = 0;      // accepted by the collector (2xx) and removed
    int       rejected = 0;  // refused for good and moved to CrashDump/rejected/
    int       left = 0;      // still waiting in CrashDump; what a failed listing hid counts as one
    QueueStop stop = QueueStop::Done;
};

struct QueueRequest {
    std::string directory = "CrashDump";  // the report folder
    std::string url;
    StringMap   fields;          // given fields, winning over each report's own
    unsigned    budgetMs = 0;    // 0: no limit beyond each request's own
    uint64_t    limitBytes = 0;  // 0: no disk limit
    bool        consent = true;
    std::vector<std::string> busy;  // archives being sent elsewhere: the disk limit spares them
    // A 2xx counts as kept only with the collector's receipt naming the archive's MD5; without
    // it the answer is a failure (backoff) and the report stays.
    bool        requireReceipt = false;
};

extern const long kRequestLimitMs;      // 5000

// While the report folder and its rejected/ folder together hold more than limitBytes (every
// file counts), removes first what no unsent report needs: files of reports already sent or
// never finished (a slot's files without its archive, mymaindump<N> files no index names),
// then the refused archives in rejected/, oldest first; then whole unsent reports (a slot
// archive with its slot's files, a pending report with every file of its number), oldest
// first, never the newest, never one in `busy`. The queue's state, the consent, the salt, the
// slot counter, the current index and the stack file always stay. Nothing when either folder
// could not be listed whole: the sizes and ages are then unknown. Returns how many unsent
// reports it removed.
int enforceDiskLimit(ReportFolder& folder, const std::string& directory, uint64_t limitBytes,
                     const std::vector<std::string>& busy);

// Keeps in rejected/ the newest 20 refused archives of the last 7 days (by the archive's own
// time, which the move keeps), each with its parameters file; older or further ones go with
// theirs. `spared` (a bare name: the archive just moved there) always stays. Nothing when the
// folder could not be listed whole. Returns how many archives it removed.
int pruneRejected(ReportFolder& folder, const std::string& directory, int64_t nowWallMs,
                  const std::string& spared = std::string());

// The reports waiting to be sent: slot archives, and pending reports (the current index when it
// has a number, and every index the guard's install set aside); a folder that could not be
// listed whole counts one more.
int countUnsentReports(ReportFolder& folder, const std::string& directory);

class SendQueue {
public:
    SendQueue(Clock& clock, ArchiveSender& sender, ReportFolder& folder, RandomSource& random,
              PendingReport& pending);

    QueueResult run(const QueueRequest& request);

private:
    struct Item {
        std::string archive;  // "CrashDump/<name>"
        std::string name;
        uint64_t    size = 0;        // as listed: a capture that reuses the slot changes them
        int64_t     modifiedNs = 0;
        StringMap   ownFields;
        int         pendingNumber = 0;
        bool        isPending = false;
    };

    enum class Verdict { Sent, Rejected, Retry, Wait, Stop, Skip };

    // The pending reports and the slot archives; listed is false when the folder could not be
    // listed whole, so that more may be waiting than was collected.
    std::vector<Item> collect(const std::string& directory, bool& listed);
    Verdict judge(const PostOutcome& outcome, long timeoutMs, bool requireReceipt, bool& retried408,
                  BackoffState& state);
    bool unchanged(const Item& item);
    void finishSent(const std::string& directory, const Item& item);
    bool moveAside(const std::string& directory, const Item& item);
    BackoffState loadState(const std::string& directory);
    void saveState(const std::string& directory, const BackoffState& state);

    Clock&         clock_;
    ArchiveSender& sender_;
    ReportFolder&  folder_;
    RandomSource&  random_;
    PendingReport& pending_;
};

}  // namespace queue
}  // namespace wcrash

#endif
