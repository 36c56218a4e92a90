// The two members of an exception record that a device dump prints. EXCEPTION_POINTERS is
// Windows' own record there and the public header's copy of it elsewhere, with the same
// member names, so one reader serves both systems.
#ifndef WCRASHHANDLER_PLATFORM_EXCEPTION_RECORD_H
#define WCRASHHANDLER_PLATFORM_EXCEPTION_RECORD_H

#include <WCrashHandler/MyCrashHandler.h>

#include <cstdint>

namespace wcrash {
namespace platform {

struct ExceptionSummary {
    bool      present = false;
    uint32_t  code = 0;
    uintptr_t address = 0;
};

// exceptionInfo is null or points to an EXCEPTION_POINTERS; a null record in it counts as none.
inline ExceptionSummary readExceptionRecord(const void* exceptionInfo) {
    ExceptionSummary summary;
    if (!exceptionInfo) return summary;
    const EXCEPTION_RECORD* record = static_cast<const EXCEPTION_POINTERS*>(exceptionInfo)->ExceptionRecord;
    if (!record) return summary;
    summary.present = true;
    summary.code = static_cast<uint32_t>(record->ExceptionCode);
    summary.address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    return summary;
}

}  // namespace platform
}  // namespace wcrash

#endif
