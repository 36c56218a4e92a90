#include "platform/processors.h"

#include <windows.h>

namespace wcrash {
namespace platform {

int usableProcessorCount() {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) return 1;
    int count = 0;
    for (; processMask != 0; processMask &= processMask - 1) ++count;
    return count > 0 ? count : 1;
}

namespace {

class Win32ProcessorCount final : public ProcessorCount {
public:
    int32_t logicalProcessors() override {
        // Every processor group: GetSystemInfo stops at the caller's group (64, or 32 for a
        // 32-bit process).
        const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        if (active > 0 && active <= INT32_MAX) return static_cast<int32_t>(active);
        SYSTEM_INFO info;
        ZeroMemory(&info, sizeof info);
        GetNativeSystemInfo(&info);
        return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
    }
};

}  // namespace

ProcessorCount& systemProcessorCount() {
    static Win32ProcessorCount count;
    return count;
}

}  // namespace platform
}  // namespace wcrash
