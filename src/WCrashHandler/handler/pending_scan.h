// The scan for the pending report that startMarrowfinch runs, in steps that say what they
// did, so that the C interface and the send queue call them rather than repeat them or look
// at the disk afterwards. The caller holds the controller lock where it has one.
#ifndef WCRASHHANDLER_HANDLER_PENDING_SCAN_H
#define WCRASHHANDLER_HANDLER_PENDING_SCAN_H

#include <WCrashHandler/WCrashTypes.h>

#include <string>
#include <vector>

namespace wcrash {
namespace handler {

class CrashLoopGate;

enum class PendingOutcome {
    NoIndex,       // the index is missing or empty; it is removed
    NoNumber,      // the index has no "fileidx" entry; it is removed
    NoParameters,  // the report's parameter file is missing or empty; the index is removed
    Packed,        // the archive was made and read back; every file stays
    PackFailed,    // nothing could be packed (no listed file exists, one that exists could not be
                   // read, the archive failed); every file stays, and an earlier archive of the
                   // report as it was
    Unreadable,    // the index or the parameter file is there but could not be read; every file stays
    Suppressed,    // one more of a signature that reached its daily limit: counted, and removed
                   // with every file (handler/crash_loop.h)
};

// The first step: the index as it stands, nothing removed. An index is the current one
// (mymainupload.idx) or one the guard's install set aside (mymaindump<number>.idx).
struct PendingIndex {
    bool        present = false;   // the index has text
    bool        unreadable = false;  // the index is there but could not be read
    bool        numbered = false;  // it has a "fileidx" entry
    int         number = 0;        // the report number, when numbered
    StringMap   entries;
    std::string path;              // the index file
};
PendingIndex readPendingIndex();
PendingIndex readIndexFile(const std::string& path);

// The numbers of the reports set aside, lowest first.
std::vector<int> notedReportNumbers();

// What the guard's install does with an earlier report instead of packing it: the current
// index becomes mymaindump<number>.idx and the stack file it names mymaindump<number>.other,
// so that a new crash, which writes both names afresh, replaces nothing of it. A few renames;
// an index that cannot be read, or names no report, stays where it is.
void notePendingReport();

struct PendingPack {
    PendingOutcome outcome = PendingOutcome::NoIndex;
    int            number = 0;
    std::string    archivePath;  // CrashDump/mymaindump<number>.zip, from NoParameters on
    StringMap      params;       // the report's parameters, when it was packed or tried
};

// The second step, for a numbered index: reads the report's parameters and packs the files the
// index lists. NoParameters (the index removed), Packed, PackFailed or Unreadable.
// gate: the send queue's crash-loop limit, asked before the report is packed.
PendingPack packPendingReport(const PendingIndex& index, CrashLoopGate* gate = nullptr);

// Both steps for the oldest report set aside, else the current index, with the index removed
// when it names nothing that can be packed (unless keepUnusable: the send queue leaves such an
// index to the host's own scan); `skip` lists numbers already dealt with in this round (they
// are passed over).
PendingPack scanPendingReport(const std::vector<int>& skip = {}, bool keepUnusable = false,
                              CrashLoopGate* gate = nullptr);

// The report has been delivered or moved aside: its index goes (unless the current one names
// another report by now), with every file of the report left in the report folder: the
// archive, the parameters, and the files the index lists there (dump, device information,
// stack file), all of which the archive holds. Files the index lists elsewhere are the host's
// and stay.
void finishPendingReport(int number);

}  // namespace handler
}  // namespace wcrash

#endif
