// What the host records for its next report while it runs: the last breadcrumbs and the files
// to attach. It lives in
// memory the platform makes once (on Windows a mapping the watcher program maps too), so its
// layout is plain data and atomics that need no lock, and the crash path reads it without
// allocating.
#ifndef WCRASHHANDLER_GUARD_HOST_RECORD_H
#define WCRASHHANDLER_GUARD_HOST_RECORD_H

#include "platform/crash_guard.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wcrash {
namespace guard {

constexpr size_t kBreadcrumbCount = 100;
constexpr size_t kBreadcrumbMessageLimit = 256;
constexpr size_t kBreadcrumbCategoryLimit = 32;

// One breadcrumb. state is 0 while empty, 2 * ticket + 1 while a writer fills it and
// 2 * ticket + 2 once whole: a reader copies it, then checks state did not move.
// A cache line of its own each, so writers on other threads do not slow one another.
struct alignas(64) BreadcrumbSlot {
    std::atomic<uint64_t> state;
    int32_t               stamp;  // milliseconds, the clock of the .di's timestamp
    uint16_t              categoryLength;
    uint16_t              messageLength;
    char                  category[kBreadcrumbCategoryLimit];
    char                  message[kBreadcrumbMessageLimit];
};

constexpr size_t kAttachmentCount = 8;
constexpr size_t kAttachmentPathCapacity = 1024;

// A file whose tail each report copies. Set once (state 0, then 1 once path is whole); a second
// attach of the same path only changes maxBytes.
struct AttachmentSlot {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> maxBytes;
    char                  path[kAttachmentPathCapacity];  // absolute, UTF-8, terminated
};

// The game's heartbeat: each wcrash_heartbeat stores 1, the watcher takes it back to 0 as it
// checks; a cache line of its own, as the game stores to it every frame.
struct alignas(64) HangWatch {
    std::atomic<uint32_t> beat;
    std::atomic<uint32_t> timeoutMs;  // 0: no hang is watched for
};

// The live session as the crash path and the watcher see it: where its end mark goes and when
// it began. The host fills it at the session's start; whoever sees the end first says so in
// state, so that a crash's outcome is never turned into a clean end, nor the other way round.
constexpr uint32_t kSessionNone = 0;
constexpr uint32_t kSessionLive = 1;
constexpr uint32_t kSessionEnded = 2;     // the host finished the record itself
constexpr uint32_t kSessionReported = 3;  // a crash or an abnormal exit was marked
constexpr size_t kSessionMarkNameCapacity = 64;

struct alignas(64) SessionWatch {
    std::atomic<uint32_t> state;
    std::atomic<uint32_t> hangMarked;  // a hang's mark is on disk and may yet be taken back
    std::atomic<uint64_t> startMs;     // on the steady clock (steadyMilliseconds)
    char                  markName[kSessionMarkNameCapacity];  // "sessions/live/<id>.end", terminated
};

struct HostRecord {
    alignas(64) std::atomic<uint64_t> nextTicket;  // breadcrumbs added so far
    BreadcrumbSlot        crumbs[kBreadcrumbCount];
    AttachmentSlot        attachments[kAttachmentCount];
    HangWatch             hang;
    SessionWatch          session;
};

// Milliseconds of a counter that runs at frequency counts a second, without the overflow of
// counter * 1000 for a nanosecond counter.
inline uint64_t steadyMilliseconds(int64_t counter, int64_t frequency) {
    if (counter <= 0 || frequency <= 0) return 0;
    const uint64_t count = static_cast<uint64_t>(counter);
    const uint64_t rate = static_cast<uint64_t>(frequency);
    return count / rate * 1000 + count % rate * 1000 / rate;
}

// The session's end as the guard saw it, written as "<id>.end" beside its live record (through a
// temporary name, so a reader sees all of it or nothing): "outcome=<outcome>",
// "duration_ms=<N>" and "final=1", or "final=0" for a hang, whose mark is taken back when the
// heartbeat comes again. A final mark turns the session to kSessionReported. False, with
// nothing written, when no session is live. Allocates nothing (it runs on the crash path).
bool markSessionEnd(platform::CrashFiles& files, HostRecord& record, const char* outcome, uint64_t nowMs,
                    bool final);
// Takes a hang's mark back once the heartbeat came again: false when there was none.
bool clearHangMark(platform::CrashFiles& files, HostRecord& record);

// The watcher's reading of the heartbeat, checked every kHangCheckMilliseconds: a hang is a
// timeout with no beat after at least one came; it is reported once, until beats come again.
constexpr unsigned kHangCheckMilliseconds = 50;
class HangClock {
public:
    // now: milliseconds on a steady clock. The milliseconds the heartbeat has been missing when
    // a hang report is due, else 0.
    uint64_t check(HangWatch& watch, uint64_t now);
    // True from a hang's report until the heartbeat comes again.
    bool hanging() const { return reported_; }

private:
    uint64_t lastBeat_ = 0;
    bool     beating_ = false;
    bool     reported_ = false;
};

// The two processes share it: only atomics that are free of locks keep their meaning there.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "breadcrumb tickets need lock-free 64-bit atomics");

// Keeps one breadcrumb: each text cut at its limit on a character boundary, control
// characters as spaces (one line each). Lock-free; a slot that a writer 100 tickets older
// still fills is left to it, and this breadcrumb is dropped.
void addBreadcrumb(HostRecord& record, int32_t stamp, const char* category, const char* message);

// The breadcrumb file's text, one line per breadcrumb, oldest first: the time stamp, a tab,
// the category, a tab, the message. Written through files; false when a write failed. Allocates
// nothing (it runs on the crash path).
bool writeBreadcrumbs(platform::CrashFiles& files, int file, const HostRecord& record, const char* lineEnd);
// True when the record holds a breadcrumb (so a report gets the file).
bool hasBreadcrumbs(const HostRecord& record);

// Names a file to attach (absolute, UTF-8): its slot, or -1 when all are taken or the path is
// too long. Callers are serialised by the caller; the crash path only reads.
int attachFile(HostRecord& record, const char* absolutePath, uint32_t maxBytes);

}  // namespace guard
}  // namespace wcrash

#endif
