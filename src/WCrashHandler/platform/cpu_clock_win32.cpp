#include "platform/cpu_clock.h"

#include "platform/cpuid_x86.h"

#include <windows.h>

namespace wcrash {
namespace platform {

namespace {

class Win32CpuClock final : public CpuClock {
public:
    bool cpuid(uint32_t leaf, CpuidRegisters& registers) override {
        return detail::runCpuid(leaf, registers);
    }

    bool processorName(std::string& name) override {
        HKEY key = nullptr;
        // Read access only: write access to this key is refused to everybody but administrators.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0,
                          KEY_READ, &key) != ERROR_SUCCESS) {
            return false;
        }
        char buffer[256] = {};
        DWORD size = sizeof buffer;
        const LONG status = RegQueryValueExA(key, "ProcessorNameString", nullptr, nullptr,
                                             reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) return false;
        size_t length = 0;
        while (length < sizeof buffer && buffer[length] != '\0') ++length;
        name.assign(buffer, length);
        return true;
    }

    int64_t counterFrequency() override {
        LARGE_INTEGER value;
        value.QuadPart = 0;
        QueryPerformanceFrequency(&value);
        return value.QuadPart;
    }

    int64_t counterValue() override {
        LARGE_INTEGER value;
        value.QuadPart = 0;
        QueryPerformanceCounter(&value);
        return value.QuadPart;
    }

    uint64_t timeStampCounter() override { return detail::readTimeStampCounter(); }
    void sleepMilliseconds(uint32_t milliseconds) override { Sleep(milliseconds); }
};

}  // namespace

CpuClock& systemCpuClock() {
    static Win32CpuClock clock;
    return clock;
}

}  // namespace platform
}  // namespace wcrash
