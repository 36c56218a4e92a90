// The crash guard as the rest of the library sees it.
#ifndef WCRASHHANDLER_GUARD_GUARD_STATE_H
#define WCRASHHANDLER_GUARD_GUARD_STATE_H

#include <WCrashHandler/WCrashTypes.h>

namespace wcrash {
namespace guard {

struct HostRecord;

// The controller's parameters as they now stand, for the next crash's parameter file; does
// nothing while no guard is installed.
void parametersChanged(const StringMap& params);

// WCRASH_OK, WCRASH_GUARD_WATCHER_THREAD (Windows: installed, with a watcher thread in the
// process instead of a watcher process) or a negative WCRASH_E_* code.
// flags: WCRASH_GUARD_PREVIOUS_FIRST or 0.
int installGuard(unsigned flags = 0);
void uninstallGuard();
bool guardInstalled();
// True while the guard is installed with the watcher thread (the program could not be started).
bool watcherThreadInUse();

// A report from a healthy process through the crash path's machinery: WCRASH_OK, WCRASH_E_STATE
// (no guard, or a crash is being reported), WCRASH_E_IO or WCRASH_E_MEMORY. exceptionPointers:
// EXCEPTION_POINTERS* on Windows, ucontext_t* elsewhere, or null for the caller's own context.
int writeReport(const char* reason, void* exceptionPointers);

// Keeps a breadcrumb for every later report (a crash's, a requested one): WCRASH_OK,
// WCRASH_E_ARGUMENT without a message, WCRASH_E_MEMORY when the record cannot be made.
// Lock-free; the guard need not be installed.
int addBreadcrumb(const char* category, const char* message);
// Names a file whose last maxBytes every later report copies (a relative path is taken from the
// working directory now): WCRASH_OK, WCRASH_E_ARGUMENT (no path, too long, all 8 taken),
// WCRASH_E_MEMORY, WCRASH_E_IO (the working directory cannot be read).
int attachFile(const char* utf8Path, unsigned maxBytes);
// The hang timeout (0: off): WCRASH_OK, WCRASH_E_MEMORY when the record cannot be made.
int setHangTimeout(unsigned milliseconds);
// One store into the host's record.
void heartbeat();
// The host's record (made on first use; on Windows shared with the watcher); null when its
// memory cannot be had.
HostRecord* sharedHostRecord();

}  // namespace guard
}  // namespace wcrash

#endif
