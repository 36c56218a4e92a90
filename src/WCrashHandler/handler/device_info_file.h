// The device-information file that dumpDeviceInfo and the script error capture write: the
// device map, a time stamp, memory figures measured now and an exception record's summary.
#ifndef WCRASHHANDLER_HANDLER_DEVICE_INFO_FILE_H
#define WCRASHHANDLER_HANDLER_DEVICE_INFO_FILE_H

#include "device/device_info.h"
#include "platform/cpu_clock.h"
#include "platform/process_memory.h"

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <string>

namespace wcrash {
namespace handler {

struct DumpPlatform {
    platform::CpuClock*      clock;
    platform::ProcessMemory* process;
};
DumpPlatform systemDumpPlatform();

// What a writer knows of a file it has written whole: its bytes as they are in the file (empty
// when that cannot be told) and, if timeKnown, its last-write time taken before closing it.
struct HeldFile {
    std::string bytes;
    bool        timeKnown = false;
    uint32_t    dosDate = 0;
};

// At least eight upper-case hex digits: all of them on 64-bit builds.
std::string formatExceptionAddress(uintptr_t address);

// The device map, the time stamp, two fresh memory figures of the record, the working set and,
// with an exception record, its code and address. True when the file was written whole; only
// then is held, if given, filled.
bool writeDeviceInfoFile(const std::string& path, const StringMap& deviceInfo, const void* exceptionInfo,
                         MyDeviceInfo& record, const DumpPlatform& platform, HeldFile* held = nullptr);

}  // namespace handler
}  // namespace wcrash

#endif
