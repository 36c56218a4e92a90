// How many processors there are: those this process may run on, and those the machine has.
// One implementation per system: processors_posix.cpp and processors_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_PROCESSORS_H
#define WCRASHHANDLER_PLATFORM_PROCESSORS_H

#include <cstdint>

namespace wcrash {
namespace platform {

// The processors in the process's affinity; 1 when the system does not say.
int usableProcessorCount();

class ProcessorCount {
public:
    ProcessorCount() = default;
    ProcessorCount(const ProcessorCount&) = delete;
    ProcessorCount& operator=(const ProcessorCount&) = delete;
    virtual ~ProcessorCount() = default;

    // The machine's logical processors that are online, whatever this process's affinity;
    // 1 when the system does not say.
    virtual int32_t logicalProcessors() = 0;
};

ProcessorCount& systemProcessorCount();

}  // namespace platform
}  // namespace wcrash

#endif
