#include "device/device_info.h"

#include "device/cpu_identity.h"
#include "device/disk_serial.h"

#include <atomic>

namespace wcrash {
namespace device {

namespace {

std::atomic<int> g_systemProbes{0};

}  // namespace

DevicePlatform countedSystemPlatform() {
    g_systemProbes.fetch_add(1);
    return systemDevicePlatform();
}

DevicePlatform systemDevicePlatform() {
    return DevicePlatform{&platform::systemCpuClock(), &platform::systemProcessMemory(),
                          &platform::systemDisplayNetwork(), &platform::systemDiskIdentify(),
                          &platform::systemProcessorCount(), &platform::systemOsVersion()};
}

void fillDeviceInfoMap(const MyDeviceInfo& record, StringMap& map) {
    map["cpu_vendor"] = record.cpuVendor;
    map["cpu_model"] = record.cpuName;
    map["process_number"] = std::to_string(record.processorCount);
    map["cpu_freq"] = std::to_string(record.cpuFrequencyMHz) + "MHz";
    map["os_version"] = osVersionName(record.osVersionIndex);
    map["total_mem"] = std::to_string(record.totalMemoryMB) + "MB";
    map["gpu_vendor"] = record.gpuVendor;
    map["gpu_model"] = record.gpuModel;
    map["mac_address"] = record.macAddress;
    map["hd_serail"] = record.diskSerial;
}

}  // namespace device
}  // namespace wcrash

using wcrash::device::DevicePlatform;

MyDeviceInfo& MyDeviceInfo::getInstance() {
    // A local static: concurrent first callers wait, a constructor that throws is retried by the
    // next call, and the record is destroyed after everything whose construction finished later.
    static MyDeviceInfo record(wcrash::device::countedSystemPlatform());
    return record;
}

int MyDeviceInfo::systemProbeCount() {
    return wcrash::device::g_systemProbes.load();
}

MyDeviceInfo::MyDeviceInfo(const DevicePlatform& platform) : platform_(platform) {
    probe();
}

void MyDeviceInfo::probe() {
    if (!isCpuidAvailable()) return;  // every field keeps its initial value

    wcrash::platform::CpuidRegisters leaf0, leaf1;
    platform_.cpu->cpuid(0, leaf0);
    cpuVendor = wcrash::device::vendorFromRegisters(leaf0);
    platform_.cpu->cpuid(1, leaf1);
    readOsVersion();
    processorCount = platform_.processors->logicalProcessors();
    const wcrash::device::CpuSignature signature = wcrash::device::decodeSignature(leaf1.eax);
    cpuFamily = signature.family;
    cpuModelNumber = signature.model;
    cpuStepping = signature.stepping;

    readCpuName();
    measureCpuFrequency();
    updateMemoryStatus();
    readDisplayAdapter();
    readMacAddress();
    diskSerial = wcrash::device::readDiskSerial(*platform_.disks);
}

bool MyDeviceInfo::isCpuidAvailable() {
    wcrash::platform::CpuidRegisters leaf0;
    return platform_.cpu->cpuid(0, leaf0);
}

void MyDeviceInfo::readOsVersion() {
    wcrash::platform::OsVersion version;
    osVersionIndex = platform_.osVersion->windowsVersion(version) ? wcrash::device::osVersionIndex(version) : 0;
}

void MyDeviceInfo::readCpuName() {
    std::string name;
    if (platform_.cpu->processorName(name)) {
        cpuName = name;
        return;
    }
    cpuName = wcrash::device::lookupCpuName(cpuVendor, cpuFamily, cpuModelNumber);
}

void MyDeviceInfo::measureCpuFrequency() {
    wcrash::platform::CpuClock& cpu = *platform_.cpu;
    const wcrash::platform::PriorityBoost boost = platform_.process->raisePriority();
    const int64_t frequency = cpu.counterFrequency();
    const int64_t counterStart = cpu.counterValue();
    const uint64_t ticksStart = cpu.timeStampCounter();
    cpu.sleepMilliseconds(10);
    const int64_t counterEnd = cpu.counterValue();
    const uint64_t ticksEnd = cpu.timeStampCounter();
    platform_.process->restorePriority(boost);

    // Differences in unsigned arithmetic, then read as signed, as the counters wrap.
    const auto ticks = static_cast<int64_t>(ticksEnd - ticksStart);
    const auto counts = static_cast<int64_t>(static_cast<uint64_t>(counterEnd) - static_cast<uint64_t>(counterStart));
    cpuFrequencyMHz = wcrash::device::frequencyMHz(ticks, frequency, counts);
}

void MyDeviceInfo::updateMemoryStatus() {
    uint64_t total = 0, available = 0;
    if (!platform_.process->physicalMemory(total, available)) {
        totalMemoryMB = 0;
        usedMemoryMB = 0;
        availableMemoryMB = 0;
        return;
    }
    totalMemoryMB = wcrash::device::bytesToMegabytes(total);
    availableMemoryMB = wcrash::device::bytesToMegabytes(available);
    usedMemoryMB = totalMemoryMB - availableMemoryMB;
}

void MyDeviceInfo::readDisplayAdapter() {
    const wcrash::platform::DisplayAdapter adapter = platform_.displayNetwork->displayAdapter();
    gpuVendor = adapter.description;
    gpuModel = adapter.name;
}

void MyDeviceInfo::readMacAddress() {
    std::vector<wcrash::platform::AdapterAddress> adapters;
    macAddress.clear();
    if (!platform_.displayNetwork->adapterAddresses(adapters)) return;
    macAddress = wcrash::device::formatMacAddress(adapters);
}
