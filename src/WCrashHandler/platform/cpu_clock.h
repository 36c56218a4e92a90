// Processor identification and the clocks: CPUID, the system's processor name, the
// high-resolution counter, the time-stamp counter and sleep.
// One implementation per system: cpu_clock_posix.cpp and cpu_clock_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_CPU_CLOCK_H
#define WCRASHHANDLER_PLATFORM_CPU_CLOCK_H

#include <cstdint>
#include <string>

namespace wcrash {
namespace platform {

struct CpuidRegisters {
    uint32_t eax = 0;
    uint32_t ebx = 0;
    uint32_t ecx = 0;
    uint32_t edx = 0;
};

class CpuClock {
public:
    CpuClock() = default;
    CpuClock(const CpuClock&) = delete;
    CpuClock& operator=(const CpuClock&) = delete;
    virtual ~CpuClock() = default;

    // Runs CPUID for the leaf; false where the processor has no CPUID instruction.
    virtual bool cpuid(uint32_t leaf, CpuidRegisters& registers) = 0;
    // The processor name as the system records it, up to its first zero byte and at most
    // 256 bytes, unchanged; false when the system has none.
    virtual bool processorName(std::string& name) = 0;
    // Counts per second of the high-resolution counter, and its current count.
    virtual int64_t counterFrequency() = 0;
    virtual int64_t counterValue() = 0;
    virtual uint64_t timeStampCounter() = 0;
    virtual void sleepMilliseconds(uint32_t milliseconds) = 0;
};

CpuClock& systemCpuClock();

}  // namespace platform
}  // namespace wcrash

#endif
