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

}  // namespace platform
}  // namespace wcrash
