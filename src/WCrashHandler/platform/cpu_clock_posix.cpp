#include "platform/cpu_clock.h"

#include "platform/cpuid_x86.h"
#include "platform/file_system.h"

#include <ctime>

namespace wcrash {
namespace platform {

namespace {

constexpr size_t kNameLimit = 256;

// The value of the first "model name" line of /proc/cpuinfo, where Windows keeps the
// registry's ProcessorNameString.
bool readModelName(std::string& name) {
    StdioFile file = openStdioFile("/proc/cpuinfo", "r");
    if (!file) return false;
    std::string line;
    int c;
    while ((c = std::fgetc(file.get())) != EOF) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (line.compare(0, 10, "model name") == 0) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) return false;
            size_t start = colon + 1;
            if (start < line.size() && line[start] == ' ') ++start;  // the layout's own space
            name = line.substr(start, kNameLimit);
            const size_t zero = name.find('\0');
            if (zero != std::string::npos) name.erase(zero);
            return true;
        }
        line.clear();
    }
    return false;
}

class PosixCpuClock final : public CpuClock {
public:
    bool cpuid(uint32_t leaf, CpuidRegisters& registers) override {
        return detail::runCpuid(leaf, registers);
    }
    bool processorName(std::string& name) override { return readModelName(name); }
    int64_t counterFrequency() override { return 1000000000; }
    int64_t counterValue() override {
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }
    uint64_t timeStampCounter() override { return detail::readTimeStampCounter(); }
    void sleepMilliseconds(uint32_t milliseconds) override {
        struct timespec wait {};
        wait.tv_sec = static_cast<time_t>(milliseconds / 1000);
        wait.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
        while (::nanosleep(&wait, &wait) != 0) {
        }
    }
};

}  // namespace

CpuClock& systemCpuClock() {
    static PosixCpuClock clock;
    return clock;
}

}  // namespace platform
}  // namespace wcrash
