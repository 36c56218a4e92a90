// Crash loops: a game that crashes at every start must not flood the collector from one
// machine. At most a limit of reports of one signature a day leave it; the rest are counted in
// the report folder's mycrashloop.state, and the count travels with the next report that
// leaves, as suppressed= in its .log, so the collector still counts them. Only the send queue
// (wcrash_send_all) applies it; packing at start and the one-shot sends do not.
#ifndef WCRASHHANDLER_HANDLER_CRASH_LOOP_H
#define WCRASHHANDLER_HANDLER_CRASH_LOOP_H

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <map>
#include <string>

namespace wcrash {
namespace handler {

constexpr unsigned kDefaultSignatureLimit = 5;
inline constexpr char kCrashLoopStateName[] = "mycrashloop.state";
inline constexpr char kSuppressedKey[] = "suppressed";

// Reports of one signature a day that may leave (0: no limit, and no state is kept); for this
// process.
void setSignatureLimit(unsigned perDay);
unsigned signatureLimit();

// A report's signature on this machine: its error_type and exception_code, and the offset of
// the exception's address within its 4 KiB page, which address-space randomisation leaves as
// it is from run to run (the device file's ExceptionAddress; none for a report without one).
std::string loopSignature(const StringMap& parameters, const StringMap& deviceInfo);

struct LoopState {
    int64_t                         day = 0;         // days since 1970 (UTC) the counts are of
    unsigned                        suppressed = 0;  // held back, not yet carried by a report
    std::map<std::string, unsigned> sent;            // reports that left on that day, by signature
};
// Anything damaged reads as no counts, never as a failure.
LoopState parseLoopState(const std::string& text);
StringMap loopStateEntries(const LoopState& state);

// One send round's decisions (the queue packs every pending report, then sends them): a
// report of a signature whose reports that left today and those admitted in this round reach
// the limit is held back (counted as suppressed at once: it is removed); another is admitted,
// carrying the suppressed count no report of the round carries yet. Counted as sent only by
// credit, once it has left.
class LoopRound {
public:
    LoopRound(unsigned limit, int64_t day) : limit_(limit), day_(day) {}

    // False: hold it back. True: let it go, carrying `carried`.
    bool admit(LoopState& state, const std::string& signature, unsigned& carried);
    // A report admitted with `carried` has left the machine.
    void credit(LoopState& state, const std::string& signature, unsigned carried) const;

private:
    void startDay(LoopState& state) const;

    unsigned                        limit_;
    int64_t                         day_;
    unsigned                        carried_ = 0;
    std::map<std::string, unsigned> admitted_;
};

// The queue's gate on the folder's files: the state in <folder>/mycrashloop.state, today's date.
class CrashLoopGate {
public:
    CrashLoopGate();
    // For pending report `number`, before it is packed: false when it is held back (the caller
    // removes it); true when it may go, with suppressed=N written into its .log (and parameters)
    // when it carries a count.
    bool admit(const std::string& folder, int number, StringMap& parameters);
    // The report admitted as `number` has been delivered (or refused for good by the collector).
    void left(const std::string& folder, int number);

private:
    struct Admitted {
        std::string signature;
        unsigned    carried = 0;
    };
    LoopRound                   round_;
    std::map<int, Admitted>     admitted_;
};

}  // namespace handler
}  // namespace wcrash

#endif
