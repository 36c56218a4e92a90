// The C calls for the process-wide trace and proxy settings.
#include <WCrashHandler/wcrash.h>

#include "capi/c_support.h"
#include "network/proxy_choice.h"
#include "utils/trace_lines.h"

extern "C" {

int WCRASH_CALL wcrash_set_trace(int on) {
    if (on != 0 && on != 1) return WCRASH_E_ARGUMENT;
    wcrash::utils::setTraceOn(on == 1);
    return WCRASH_OK;
}

int WCRASH_CALL wcrash_set_proxy(const char* url) {
    return wcrash::capi::guarded([&] {
        wcrash::network::setProxy(url);
        return WCRASH_OK;
    });
}

}  // extern "C"
