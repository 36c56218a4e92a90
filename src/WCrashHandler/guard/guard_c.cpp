// The crash guard's C interface: no exception leaves it.
#include <WCrashHandler/wcrash.h>

#include "capi/c_support.h"
#include "guard/guard_state.h"

extern "C" int WCRASH_CALL wcrash_guard_install(void) {
    return wcrash::capi::guarded([&] { return wcrash::guard::installGuard(); });
}

extern "C" int WCRASH_CALL wcrash_guard_install_flags(unsigned flags) {
    if ((flags & ~static_cast<unsigned>(WCRASH_GUARD_PREVIOUS_FIRST)) != 0) return WCRASH_E_ARGUMENT;
    return wcrash::capi::guarded([&] { return wcrash::guard::installGuard(flags); });
}

extern "C" void WCRASH_CALL wcrash_guard_uninstall(void) {
    try {
        wcrash::guard::uninstallGuard();
    } catch (...) {
        // Uninstalling allocates nothing; a failure to take the lock leaves the guard as it is.
        (void)0;
    }
}

extern "C" int WCRASH_CALL wcrash_write_report(const char* reason, void* exception_pointers) {
    return wcrash::capi::guarded([&] { return wcrash::guard::writeReport(reason, exception_pointers); });
}

extern "C" int WCRASH_CALL wcrash_add_breadcrumb(const char* category, const char* message) {
    // Allocates nothing after the first call, and throws nothing.
    try {
        return wcrash::guard::addBreadcrumb(category, message);
    } catch (...) {
        return WCRASH_E_MEMORY;
    }
}

extern "C" int WCRASH_CALL wcrash_attach_file(const char* utf8_path, unsigned max_bytes) {
    return wcrash::capi::guarded([&] { return wcrash::guard::attachFile(utf8_path, max_bytes); });
}

extern "C" int WCRASH_CALL wcrash_set_hang_timeout(unsigned ms) {
    return wcrash::capi::guarded([&] { return wcrash::guard::setHangTimeout(ms); });
}

extern "C" void WCRASH_CALL wcrash_heartbeat(void) {
    // A store; the record is made at the first call (or at install) and throws nothing after.
    try {
        wcrash::guard::heartbeat();
    } catch (...) {
        (void)0;
    }
}
