// Pieces of the C interface that need no controller: the exception barrier, snprintf-like
// text out, and the reading of C arguments into the classes' types.
#ifndef WCRASHHANDLER_CAPI_C_SUPPORT_H
#define WCRASHHANDLER_CAPI_C_SUPPORT_H

#include <WCrashHandler/WCrashTypes.h>
#include <WCrashHandler/wcrash.h>

#include <new>
#include <stdexcept>
#include <string>

namespace wcrash {
namespace capi {

// Runs body and turns whatever it throws into a result code: nothing may unwind into a C
// caller, whose frames have no unwind tables and whose compiler may not even be ours.
template <typename Body>
int guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (const std::length_error&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
}

// Like snprintf: writes at most size - 1 bytes and a terminator when size > 0 and returns the
// whole length; buffer may be null only when size is 0. A text beyond INT_MAX cannot be told.
int copyText(const std::string& text, char* buffer, size_t size);

// The fields as a map; false when fields is null with a count, or a key or value is null.
// A later entry with the same key replaces an earlier one, as for setParam.
bool readFields(const wcrash_field* fields, size_t count, StringMap& into);

}  // namespace capi
}  // namespace wcrash

#endif
