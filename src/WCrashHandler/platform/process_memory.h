// Process and thread priority, the machine's physical memory and the process's working set.
// One implementation per system: process_memory_posix.cpp and process_memory_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_PROCESS_MEMORY_H
#define WCRASHHANDLER_PLATFORM_PROCESS_MEMORY_H

#include <cstdint>

namespace wcrash {
namespace platform {

// What raisePriority changed, so that exactly that is put back.
struct PriorityBoost {
    bool    classRaised = false;
    bool    threadRaised = false;
    int32_t previousClass = 0;
    int32_t previousThreadPriority = 0;
};

class ProcessMemory {
public:
    ProcessMemory() = default;
    ProcessMemory(const ProcessMemory&) = delete;
    ProcessMemory& operator=(const ProcessMemory&) = delete;
    virtual ~ProcessMemory() = default;

    // Raises the process and the calling thread to the highest priority the system grants.
    virtual PriorityBoost raisePriority() = 0;
    virtual void restorePriority(const PriorityBoost& boost) = 0;
    // Total and available physical memory in bytes; false when the system does not say.
    virtual bool physicalMemory(uint64_t& totalBytes, uint64_t& availableBytes) = 0;
    // The resident working set of this process in bytes; false when it cannot be read.
    virtual bool workingSetBytes(uint64_t& bytes) = 0;
};

ProcessMemory& systemProcessMemory();

}  // namespace platform
}  // namespace wcrash

#endif
