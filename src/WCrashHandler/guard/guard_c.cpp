// The crash guard's C interface: no exception leaves it.
#include <WCrashHandler/wcrash.h>

#include "guard/guard_state.h"

#include <new>

extern "C" int WCRASH_CALL wcrash_guard_install(void) {
    try {
        return wcrash::guard::installGuard();
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
}

extern "C" int WCRASH_CALL wcrash_guard_install_flags(unsigned flags) {
    if ((flags & ~static_cast<unsigned>(WCRASH_GUARD_PREVIOUS_FIRST)) != 0) return WCRASH_E_ARGUMENT;
    try {
        return wcrash::guard::installGuard(flags);
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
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
    try {
        return wcrash::guard::writeReport(reason, exception_pointers);
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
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
    try {
        return wcrash::guard::attachFile(utf8_path, max_bytes);
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
}

extern "C" int WCRASH_CALL wcrash_set_hang_timeout(unsigned ms) {
    try {
        return wcrash::guard::setHangTimeout(ms);
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
}

extern "C" void WCRASH_CALL wcrash_heartbeat(void) {
    // A store; the record is made at the first call (or at install) and throws nothing after.
    try {
        wcrash::guard::heartbeat();
    } catch (...) {
        (void)0;
    }
}
