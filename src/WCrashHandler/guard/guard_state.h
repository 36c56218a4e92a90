// The crash guard as the rest of the library sees it.
#ifndef WCRASHHANDLER_GUARD_GUARD_STATE_H
#define WCRASHHANDLER_GUARD_GUARD_STATE_H

#include <WCrashHandler/WCrashTypes.h>

namespace wcrash {
namespace guard {

// The controller's parameters as they now stand, for the next crash's parameter file; does
// nothing while no guard is installed.
void parametersChanged(const StringMap& params);

// WCRASH_OK, WCRASH_GUARD_WATCHER_THREAD (Windows: installed, with a watcher thread in the
// process instead of a watcher process) or a negative WCRASH_E_* code.
int installGuard();
void uninstallGuard();
bool guardInstalled();

}  // namespace guard
}  // namespace wcrash

#endif
