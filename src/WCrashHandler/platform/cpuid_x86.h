// CPUID and the time-stamp counter through the compiler's intrinsics, shared by both systems'
// CPU implementations. Where the processor is not x86 there is no CPUID and no counter.
#ifndef WCRASHHANDLER_PLATFORM_CPUID_X86_H
#define WCRASHHANDLER_PLATFORM_CPUID_X86_H

#include "platform/cpu_clock.h"

#if defined(__i386__) || defined(__x86_64__)
#  include <cpuid.h>
#  include <x86intrin.h>
#endif

namespace wcrash {
namespace platform {
namespace detail {

inline bool runCpuid(uint32_t leaf, CpuidRegisters& registers) {
#if defined(__i386__) || defined(__x86_64__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid_max tests the EFLAGS ID bit on 32-bit x86 first, so a processor without
    // CPUID answers 0 instead of faulting.
    const unsigned int highest = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (highest == 0 || highest < leaf) return false;
    __cpuid_count(leaf, 0, eax, ebx, ecx, edx);
    registers.eax = eax;
    registers.ebx = ebx;
    registers.ecx = ecx;
    registers.edx = edx;
    return true;
#else
    (void)leaf;
    (void)registers;
    return false;
#endif
}

inline uint64_t readTimeStampCounter() {
#if defined(__i386__) || defined(__x86_64__)
    return __rdtsc();
#else
    return 0;
#endif
}

}  // namespace detail
}  // namespace platform
}  // namespace wcrash

#endif
