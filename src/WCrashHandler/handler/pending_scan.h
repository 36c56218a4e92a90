// The scan for the pending report that startMarrowfinch runs, in steps that say what they
// did, so that the C interface and the send queue call them rather than repeat them or look
// at the disk afterwards. The caller holds the controller lock where it has one.
#ifndef WCRASHHANDLER_HANDLER_PENDING_SCAN_H
#define WCRASHHANDLER_HANDLER_PENDING_SCAN_H

#include <WCrashHandler/WCrashTypes.h>

#include <string>

namespace wcrash {
namespace handler {

enum class PendingOutcome {
    NoIndex,       // the index is missing or empty; it is removed
    NoNumber,      // the index has no "fileidx" entry; it is removed
    NoParameters,  // the report's parameter file is missing or empty; the index is removed
    Packed,        // the archive was made and read back; every file stays
    PackFailed,    // nothing could be packed (no listed file exists, one that exists could not be
                   // read, the archive failed); every file stays, no archive is left
    Unreadable,    // the index or the parameter file is there but could not be read; every file stays
};

// The first step: the index as it stands, nothing removed.
struct PendingIndex {
    bool      present = false;   // the index has text
    bool      unreadable = false;  // the index is there but could not be read
    bool      numbered = false;  // it has a "fileidx" entry
    int       number = 0;        // the report number, when numbered
    StringMap entries;
};
PendingIndex readPendingIndex();

struct PendingPack {
    PendingOutcome outcome = PendingOutcome::NoIndex;
    int            number = 0;
    std::string    archivePath;  // CrashDump/mymaindump<number>.zip, from NoParameters on
    StringMap      params;       // the report's parameters, when it was packed or tried
};

// The second step, for a numbered index: reads the report's parameters and packs the files the
// index lists. NoParameters (the index removed), Packed, PackFailed or Unreadable.
PendingPack packPendingReport(const PendingIndex& index);

// Both steps, with the index removed when it names nothing that can be packed: what
// startMarrowfinch does.
PendingPack scanPendingReport();

// The report has been delivered or set aside: its index goes, unless it names another
// report by now.
void finishPendingReport(int number);

}  // namespace handler
}  // namespace wcrash

#endif
