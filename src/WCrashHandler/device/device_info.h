// The process-wide device record: filled once by the probe, read by the report controller.
#ifndef WCRASHHANDLER_DEVICE_DEVICE_INFO_H
#define WCRASHHANDLER_DEVICE_DEVICE_INFO_H

#include "platform/cpu_clock.h"
#include "platform/disk_identify.h"
#include "platform/display_network.h"
#include "platform/os_version.h"
#include "platform/process_memory.h"
#include "platform/processors.h"

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <string>

namespace wcrash {
namespace device {

// What the probe asks the system; tests hand in fakes.
struct DevicePlatform {
    platform::CpuClock*       cpu;
    platform::ProcessMemory*  process;
    platform::DisplayNetwork* displayNetwork;
    platform::DiskIdentify*   disks;
    platform::ProcessorCount* processors;
    platform::OsVersionQuery* osVersion;
};

DevicePlatform systemDevicePlatform();
// The same, counted as one probe of the process's own record.
DevicePlatform countedSystemPlatform();

}  // namespace device
}  // namespace wcrash

class MyDeviceInfo {
public:
    // The record of this process; the first call runs the probe.
    static MyDeviceInfo& getInstance();
    // How many times getInstance's record has been probed (once, after the first call).
    static int systemProbeCount();

    // Runs the whole probe against the given platform.
    explicit MyDeviceInfo(const wcrash::device::DevicePlatform& platform);
    MyDeviceInfo(const MyDeviceInfo&) = delete;
    MyDeviceInfo& operator=(const MyDeviceInfo&) = delete;

    void updateMemoryStatus();

    int32_t     cpuFamily = 0;
    int32_t     cpuModelNumber = 0;
    int32_t     cpuStepping = 0;
    int32_t     cpuFrequencyMHz = 0;
    int32_t     processorCount = 0;
    int32_t     osVersionIndex = 0;
    int32_t     totalMemoryMB = 0;
    int32_t     usedMemoryMB = 0;
    int32_t     availableMemoryMB = 0;
    std::string cpuVendor;
    std::string cpuName;
    std::string gpuVendor;
    std::string gpuModel;
    std::string macAddress;
    std::string diskSerial;

private:
    void probe();
    bool isCpuidAvailable();
    void readOsVersion();
    void readCpuName();
    void measureCpuFrequency();
    void readDisplayAdapter();
    void readMacAddress();

    wcrash::device::DevicePlatform platform_;
};

namespace wcrash {
namespace device {

// The ten device entries of the controller's map, from a probed record.
void fillDeviceInfoMap(const MyDeviceInfo& record, StringMap& map);

}  // namespace device
}  // namespace wcrash

#endif
