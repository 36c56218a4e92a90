#include "platform/disk_identify.h"

#include <windows.h>

namespace wcrash {
namespace platform {

namespace {

class Win32DiskIdentify final : public DiskIdentify {
public:
    bool isNtPlatform() override {
        OSVERSIONINFOW version;
        ZeroMemory(&version, sizeof version);
        version.dwOSVersionInfoSize = sizeof version;  // 276
#if defined(__GNUC__)
#  pragma GCC diagnostic push
#  pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
        GetVersionExW(&version);
#if defined(__GNUC__)
#  pragma GCC diagnostic pop
#endif
        return version.dwPlatformId == VER_PLATFORM_WIN32_NT;
    }

    intptr_t openDevice(const std::string& path) override {
        HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE) return kInvalidDevice;
        return reinterpret_cast<intptr_t>(device);
    }

    bool deviceControl(intptr_t device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outputSize) override {
        DWORD returned = 0;
        return DeviceIoControl(reinterpret_cast<HANDLE>(device), code, const_cast<void*>(input), inputSize, output,
                               outputSize, &returned, nullptr) != 0;
    }

    void closeDevice(intptr_t device) override { CloseHandle(reinterpret_cast<HANDLE>(device)); }
};

}  // namespace

DiskIdentify& systemDiskIdentify() {
    static Win32DiskIdentify disks;
    return disks;
}

}  // namespace platform
}  // namespace wcrash
