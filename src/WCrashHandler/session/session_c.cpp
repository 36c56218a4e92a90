// The sessions' C interface: no exception leaves it.
#include <WCrashHandler/wcrash.h>

#include "capi/c_support.h"
#include "session/live_session.h"

extern "C" int WCRASH_CALL wcrash_session_start(void) {
    return wcrash::capi::guarded([] { return wcrash::session::startSession(); });
}

extern "C" int WCRASH_CALL wcrash_session_end(void) {
    return wcrash::capi::guarded([] { return wcrash::session::endSession(); });
}
