// The arithmetic and tables of the device probe, apart from the platform that feeds them.
#ifndef WCRASHHANDLER_DEVICE_CPU_IDENTITY_H
#define WCRASHHANDLER_DEVICE_CPU_IDENTITY_H

#include "platform/cpu_clock.h"
#include "platform/display_network.h"
#include "platform/os_version.h"

#include <cstdint>
#include <string>
#include <vector>

namespace wcrash {
namespace device {

struct CpuSignature {
    int32_t family = 0;
    int32_t model = 0;
    int32_t stepping = 0;
};

// Family 15 takes the extended family as its high digit (extended family 1 gives 31); the
// extended model is never applied.
CpuSignature decodeSignature(uint32_t eax);

// The 12 vendor bytes of CPUID leaf 0: EBX, EDX, ECX.
std::string vendorFromRegisters(const platform::CpuidRegisters& leaf0);

// The name table's entry for the vendor, family and model, or "Unknown".
std::string lookupCpuName(const std::string& vendor, int32_t family, int32_t model);

// Clock rate in whole MHz from the time-stamp and counter deltas, in single precision as the
// record has always computed it; 0 when the counter did not advance.
int32_t frequencyMHz(int64_t timeStampDelta, int64_t counterFrequency, int64_t counterDelta);

// Bytes to whole MB (two multiplications by 1/1024 in double precision, truncated).
int32_t bytesToMegabytes(uint64_t bytes);

// The first adapter whose address does not begin with a zero byte, as six lowercase hex pairs
// joined by ":"; empty when there is none.
std::string formatMacAddress(const std::vector<platform::AdapterAddress>& adapters);

// The OS-version name table; an index outside 0..14 gives entry 0.
const char* osVersionName(int32_t index);

// The table's index for a Windows version. Server releases share their client's entry (only
// Server 2003 has its own); Windows 11 (10.0, builds from 22000) and anything newer than the
// table know are the last entry, WV_WIN10; a platform the table does not list is entry 0.
int32_t osVersionIndex(const platform::OsVersion& version);

}  // namespace device
}  // namespace wcrash

#endif
