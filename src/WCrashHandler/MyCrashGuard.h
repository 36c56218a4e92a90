// The opt-in crash guard: loading the library installs nothing; a host that calls install
// gets a guard that turns a native crash into a complete report in the report folder (a
// minidump, the device information with the exception, the parameters, the crashed thread's
// stack and the pending-report index), packed by startMarrowfinch or the next send.
#ifndef WCRASHHANDLER_MYCRASHGUARD_H
#define WCRASHHANDLER_MYCRASHGUARD_H

#include <WCrashHandler/WCrashExport.h>

class MyCrashGuard {
public:
    // Fixes the report folder (MyCrashHandler::setReportDirectory; by default CrashDump under
    // the current working directory; a later chdir changes nothing), creates it, sets aside a
    // report an earlier crash left unsent (the next send packs it) and prepares the crash path.
    // True when a guard is installed; a second call keeps the first guard. It also starts the
    // run's session record (wcrash_session_start), unless the host started one already.
    WCRASH_API static bool install();
    // With flags, as wcrash_guard_install_flags (WCRASH_GUARD_PREVIOUS_FIRST).
    WCRASH_API static bool install(unsigned flags);
    // Puts back the handlers that were there before install, and ends the session clean.
    WCRASH_API static void uninstall();
    WCRASH_API static bool isInstalled();
    // True while the guard is installed but the watcher program beside the library could not
    // be started (Windows), so a thread in the process writes the dump: a crash that holds the
    // process heap lock then leaves no report. False when not installed, and always on Linux,
    // where the report is written in the crashed process and no watcher program exists.
    WCRASH_API static bool usesWatcherThread();
    // A crash report from a healthy process, which goes on: as wcrash_write_report. True
    // when it was written.
    WCRASH_API static bool writeReport(const char* reason, void* exceptionPointers = nullptr);

    // Keeps a breadcrumb for every later report: as wcrash_add_breadcrumb. True when kept.
    WCRASH_API static bool addBreadcrumb(const char* category, const char* message);
    // A file whose last maxBytes every later report carries: as wcrash_attach_file.
    WCRASH_API static bool attachFile(const char* utf8Path, unsigned maxBytes);
    // Hangs: as wcrash_set_hang_timeout (0: off) and wcrash_heartbeat (once a frame).
    WCRASH_API static bool setHangTimeout(unsigned milliseconds);
    WCRASH_API static void heartbeat();
    // Release health: the session that install starts (and uninstall ends) for hosts that
    // start and end it themselves, as wcrash_session_start and wcrash_session_end. True when
    // started or ended; false when one is live already or none is.
    WCRASH_API static bool sessionStart();
    WCRASH_API static bool sessionEnd();
    // Crash loops: reports of one signature a day that may leave, as wcrash_set_signature_limit.
    WCRASH_API static void setSignatureLimit(unsigned perDay);

    MyCrashGuard() = delete;
};

#endif
