// Raw device I/O control on disks, as Windows offers it: open a device by its path ("\\\\.\\PhysicalDrive0",
// "\\\\.\\Scsi0:"), send control codes with input and output buffers, close it.
// One implementation per system: disk_identify_posix.cpp and disk_identify_win32.cpp. The POSIX one
// answers the SMART requests for the system's disks and knows no SCSI miniport.
#ifndef WCRASHHANDLER_PLATFORM_DISK_IDENTIFY_H
#define WCRASHHANDLER_PLATFORM_DISK_IDENTIFY_H

#include <cstdint>
#include <string>

namespace wcrash {
namespace platform {

constexpr uint32_t kSmartGetVersion = 0x00074080;
constexpr uint32_t kSmartReceiveDriveData = 0x0007C088;
constexpr uint32_t kScsiMiniport = 0x0004D008;
constexpr uint32_t kScsiMiniportIdentify = 0x001B0501;

constexpr intptr_t kInvalidDevice = -1;

class DiskIdentify {
public:
    DiskIdentify() = default;
    DiskIdentify(const DiskIdentify&) = delete;
    DiskIdentify& operator=(const DiskIdentify&) = delete;
    virtual ~DiskIdentify() = default;

    // True on the NT platform (the version query's platform id is 2).
    virtual bool isNtPlatform() = 0;
    // A device handle, or kInvalidDevice.
    virtual intptr_t openDevice(const std::string& path) = 0;
    // True when the control succeeded; the output buffer then holds its answer.
    virtual bool deviceControl(intptr_t device, uint32_t code, const void* input, uint32_t inputSize,
                               void* output, uint32_t outputSize) = 0;
    virtual void closeDevice(intptr_t device) = 0;
};

DiskIdentify& systemDiskIdentify();

}  // namespace platform
}  // namespace wcrash

#endif
