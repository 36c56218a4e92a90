#include "platform/processors.h"

#include <sched.h>
#include <unistd.h>

namespace wcrash {
namespace platform {

int usableProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

namespace {

// The online count describes the machine, as Windows' active processor count does; the
// affinity mask would describe how this process was started (taskset, a container's cpuset).
class PosixProcessorCount final : public ProcessorCount {
public:
    int32_t logicalProcessors() override {
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
        return online > 0 && online <= INT32_MAX ? static_cast<int32_t>(online) : 1;
    }
};

}  // namespace

ProcessorCount& systemProcessorCount() {
    static PosixProcessorCount count;
    return count;
}

}  // namespace platform
}  // namespace wcrash
