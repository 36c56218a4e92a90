/*
 * Stores breadcrumbs, files to attach and the session's end in one shared record, and reads them
 * back for a report. A breadcrumb's writer takes a ticket, claims the ring slot it maps to and
 * marks the slot whole when done; the reader walks the last tickets and skips those whose slot
 * doesn't match. Attachment slots fill once and are published by their state. The session's mark
 * goes to disk first, and the record's flags follow only if that worked. The hang clock turns the
 * beats it collects into one report per silence.
 */
#include "guard/host_record.h"

#include "guard/fixed_text.h"

#include <cstring>

namespace wcrash {
namespace guard {

namespace {

// Copies at most limit bytes of text, cut before a character the limit would split; control
// characters become spaces. The length copied.
uint16_t copyLine(char* out, size_t limit, const char* text) {
    if (!text) return 0;
    // Looks at limit + 1 bytes, so a text of exactly limit bytes stays whole and text[limit] is
    // known to be readable for the cut below.
    const void* zero = std::memchr(text, 0, limit + 1);
    size_t length = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : limit;
    // With limit 31 and a two-byte character at bytes 30 and 31, text[31] is a continuation byte,
    // so length drops to 30 and the whole character is left out.
    if (!zero) {
        // Back to the start of the character the cut falls in.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::memcpy(out, text, length);
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so the bytes of a multi-byte character (0x80 and up) don't pass for control
        // characters. A tab or line break kept here would split the line writeBreadcrumbs builds.
        const unsigned char byte = static_cast<unsigned char>(out[i]);
        if (byte < 0x20 || byte == 0x7F) out[i] = ' ';
    }
    return static_cast<uint16_t>(length);
}

// The texts are neither initialised nor terminated: only the two lengths say how much of them
// counts.
struct CrumbCopy {
    int32_t  stamp = 0;
    uint16_t categoryLength = 0;
    uint16_t messageLength = 0;
    char     category[kBreadcrumbCategoryLimit];
    char     message[kBreadcrumbMessageLimit];
};

// The slot's breadcrumb of this ticket, if it is whole and stays so while it is copied.
bool readCrumb(const BreadcrumbSlot& slot, uint64_t ticket, CrumbCopy& out) {
    // Ticket 5 is whole at 12. The next ticket for that slot, 105, sets 211 and then 212, so a
    // reused slot can't be mistaken for the old one.
    const uint64_t whole = 2 * ticket + 2;
    if (slot.state.load(std::memory_order_acquire) != whole) return false;
    out.stamp = slot.stamp;
    // A writer may change the slot during the copy, so the lengths are bounded before memcpy uses
    // them; the last check then rejects a mixed copy.
    out.categoryLength = slot.categoryLength < kBreadcrumbCategoryLimit ? slot.categoryLength : 0;
    out.messageLength = slot.messageLength < kBreadcrumbMessageLimit + 1 ? slot.messageLength : 0;
    std::memcpy(out.category, slot.category, out.categoryLength);
    std::memcpy(out.message, slot.message, out.messageLength);
    // Keeps the copying above ahead of the second look at state; otherwise a change made meanwhile
    // could be missed.
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.state.load(std::memory_order_relaxed) == whole;
}

}  // namespace

// Ticket 205 goes to slot 5, with state 411 while filling and 412 when whole. A dropped breadcrumb
// still uses up its ticket, and readers skip it.
void addBreadcrumb(HostRecord& record, int32_t stamp, const char* category, const char* message) {
    const uint64_t ticket = record.nextTicket.fetch_add(1, std::memory_order_relaxed);
    BreadcrumbSlot& slot = record.crumbs[ticket % kBreadcrumbCount];
    const uint64_t filling = 2 * ticket + 1;
    uint64_t seen = slot.state.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so both tests run again on the new value before the next
    // try.
    do {
        // A writer still fills it, or a newer breadcrumb has it already.
        if ((seen & 1) != 0 || seen >= filling) return;
    } while (!slot.state.compare_exchange_weak(seen, filling, std::memory_order_acquire, std::memory_order_relaxed));
    slot.stamp = stamp;
    slot.categoryLength = copyLine(slot.category, kBreadcrumbCategoryLimit - 1, category);
    slot.messageLength = copyLine(slot.message, kBreadcrumbMessageLimit, message);
    // Release order: a reader that sees this value also sees the fields stored above.
    slot.state.store(filling + 1, std::memory_order_release);
}

// Goes by tickets handed out, so it is true as soon as the first breadcrumb is begun, even if none
// is whole yet.
bool hasBreadcrumbs(const HostRecord& record) {
    return record.nextTicket.load(std::memory_order_acquire) != 0;
}

bool writeBreadcrumbs(platform::CrashFiles& files, int file, const HostRecord& record, const char* lineEnd) {
    const uint64_t next = record.nextTicket.load(std::memory_order_acquire);
    // After 250 tickets this starts at 150; after 40 it starts at 0.
    const uint64_t first = next > kBreadcrumbCount ? next - kBreadcrumbCount : 0;
    bool written = true;
    CrumbCopy crumb;
    for (uint64_t ticket = first; ticket < next; ++ticket) {
        if (!readCrumb(record.crumbs[ticket % kBreadcrumbCount], ticket, crumb)) continue;
        FixedText<kBreadcrumbCategoryLimit + kBreadcrumbMessageLimit + 32> line;
        line.appendDecimal(crumb.stamp).append("\t");
        line.append(crumb.category, crumb.categoryLength).append("\t");
        line.append(crumb.message, crumb.messageLength).append(lineEnd);
        // The write comes before the && so that one failed line doesn't keep the later ones out of
        // the file.
        written = files.write(file, line.c_str(), line.size()) && written;
    }
    return written;
}

int attachFile(HostRecord& record, const char* absolutePath, uint32_t maxBytes) {
    const size_t length = std::strlen(absolutePath);
    if (length >= kAttachmentPathCapacity) return -1;
    for (size_t i = 0; i < kAttachmentCount; ++i) {
        AttachmentSlot& slot = record.attachments[i];
        // Slots fill from the front and are not given back here, so an empty one means the path
        // isn't in the table yet. Two callers at once could pick the same slot, hence the need to
        // serialise them.
        if (slot.state.load(std::memory_order_acquire) == 0) {
            std::memcpy(slot.path, absolutePath, length + 1);
            slot.maxBytes.store(maxBytes, std::memory_order_relaxed);
            slot.state.store(1, std::memory_order_release);
            return static_cast<int>(i);
        }
        if (std::strcmp(slot.path, absolutePath) == 0) {
            slot.maxBytes.store(maxBytes, std::memory_order_relaxed);
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool markSessionEnd(platform::CrashFiles& files, HostRecord& record, const char* outcome, uint64_t nowMs,
                    bool final) {
    SessionWatch& session = record.session;
    if (session.state.load(std::memory_order_acquire) != kSessionLive) return false;
    const uint64_t start = session.startMs.load(std::memory_order_relaxed);
    FixedText<kSessionMarkNameCapacity> name;
    name.append(session.markName);
    FixedText<kSessionMarkNameCapacity + 8> temporary;
    temporary.append(session.markName).append(".tmp");
    FixedText<96> text;
    text.append("outcome=").append(outcome).append("\n");
    // A clock reading before the start gives 0 instead of wrapping to a huge duration.
    text.append("duration_ms=").appendDecimal(static_cast<int64_t>(nowMs > start ? nowMs - start : 0)).append("\n");
    text.append("final=").append(final ? "1" : "0").append("\n");
    if (name.size() == 0 || !name.complete() || !temporary.complete() || !text.complete()) return false;
    const int file = files.create(temporary.c_str());
    if (file < 0) return false;
    const bool written = files.write(file, text.c_str(), text.size());
    files.close(file);
    if (!written || !files.replace(temporary.c_str(), name.c_str())) {
        files.remove(temporary.c_str());
        return false;
    }
    if (final) {
        // Changes the state only if it is still live, so an end the host recorded during the write
        // stays. Clearing hangMarked keeps clearHangMark from deleting the final mark, which has
        // the same name. A hang leaves the session live, so a later crash can still replace its
        // mark.
        uint32_t live = kSessionLive;
        session.state.compare_exchange_strong(live, kSessionReported, std::memory_order_acq_rel);
        session.hangMarked.store(0, std::memory_order_relaxed);
    } else {
        session.hangMarked.store(1, std::memory_order_relaxed);
    }
    return true;
}

bool clearHangMark(platform::CrashFiles& files, HostRecord& record) {
    SessionWatch& session = record.session;
    // The exchange lets one caller take the flag. The mark is left on disk if the session is no
    // longer live, as it may by then be the final one.
    if (session.hangMarked.exchange(0, std::memory_order_acq_rel) == 0) return false;
    if (session.state.load(std::memory_order_acquire) != kSessionLive) return false;
    return files.remove(session.markName);
}

uint64_t HangClock::check(HangWatch& watch, uint64_t now) {
    // Taken even while the timeout is 0, so a beat from that time doesn't start the watch later.
    const bool beat = watch.beat.exchange(0, std::memory_order_relaxed) != 0;
    const uint32_t timeout = watch.timeoutMs.load(std::memory_order_relaxed);
    if (timeout == 0) {
        beating_ = false;
        return 0;
    }
    if (beat || !beating_) {
        // The first beat starts the watch: a game still loading has no frames yet.
        beating_ = beating_ || beat;
        reported_ = false;
        lastBeat_ = now;
        return 0;
    }
    // Counted from the check that saw the last beat. With a timeout of 5000 and that check at
    // 1000, a check at 5950 gives 0, one at 6000 gives 5000, and later ones give 0 until a beat
    // comes.
    const uint64_t missing = now - lastBeat_;
    if (reported_ || missing < timeout) return 0;
    reported_ = true;
    return missing;
}

}  // namespace guard
}  // namespace wcrash
