// The probe on the machine the tests run on: its findings are printed for the log and
// checked against what the system reports through other calls.
#include "device/cpu_identity.h"
#include "device/device_info.h"
#include "platform/os_version.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <set>
#include <string>

#if defined(_WIN32)
#  include <winsock2.h>
#  include <windows.h>
#  include <iphlpapi.h>
#  include <psapi.h>
#  include <vector>
#else
#  include <sys/sysinfo.h>
#  include <filesystem>
#  include <fstream>

#  include "platform/cpu_list.h"
#endif

namespace {

#if defined(_WIN32)
bool osTotalMemoryBytes(unsigned long long& bytes) {
    PERFORMANCE_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    if (!GetPerformanceInfo(&info, sizeof info)) return false;
    bytes = static_cast<unsigned long long>(info.PhysicalTotal) * info.PageSize;
    return true;
}

std::set<std::string> machineMacAddresses() {
    std::set<std::string> addresses;
    ULONG size = 0;
    GetAdaptersInfo(nullptr, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    auto* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    if (GetAdaptersInfo(info, &size) != NO_ERROR) return addresses;
    for (; info; info = info->Next) {
        if (info->AddressLength < 6) continue;
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", info->Address[0], info->Address[1],
                      info->Address[2], info->Address[3], info->Address[4], info->Address[5]);
        addresses.insert(text);
    }
    return addresses;
}

// The processors as GetSystemInfo counts them (one processor group: every machine the tests run on).
int32_t machineProcessorCount() {
    SYSTEM_INFO info;
    ZeroMemory(&info, sizeof info);
    GetSystemInfo(&info);
    return static_cast<int32_t>(info.dwNumberOfProcessors);
}

// The version the registry records (Windows 10 and Wine keep the major and minor numbers apart;
// older systems write them as "6.1").
bool registryVersion(wcrash::platform::OsVersion& version) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD major = 0, minor = 0, size = sizeof major;
    wchar_t text[64] = {};
    bool found = RegQueryValueExW(key, L"CurrentMajorVersionNumber", nullptr, nullptr,
                                  reinterpret_cast<BYTE*>(&major), &size) == ERROR_SUCCESS;
    size = sizeof minor;
    found = found && RegQueryValueExW(key, L"CurrentMinorVersionNumber", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&minor), &size) == ERROR_SUCCESS;
    if (!found) {
        size = sizeof text - sizeof text[0];
        if (RegQueryValueExW(key, L"CurrentVersion", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS) {
            found = std::swscanf(text, L"%lu.%lu", &major, &minor) == 2;
        }
    }
    size = sizeof text - sizeof text[0];
    std::fill(std::begin(text), std::end(text), L'\0');
    const bool build = RegQueryValueExW(key, L"CurrentBuildNumber", nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                                        &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    version.major = major;
    version.minor = minor;
    version.build = build ? static_cast<uint32_t>(std::wcstoul(text, nullptr, 10)) : 0;
    return found && build;
}

// Display device 0's DeviceString through the wide call, in the code page as the record holds it.
std::string displayDeviceString() {
    DISPLAY_DEVICEW device;
    ZeroMemory(&device, sizeof device);
    device.cb = sizeof device;
    if (!EnumDisplayDevicesW(nullptr, 0, &device, 0)) return std::string();
    char text[512] = {};
    WideCharToMultiByte(CP_ACP, 0, device.DeviceString, -1, text, sizeof text - 1, nullptr, nullptr);
    return text;
}
#else
bool osTotalMemoryBytes(unsigned long long& bytes) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return false;
    bytes = static_cast<unsigned long long>(info.totalram) * info.mem_unit;
    return true;
}

std::set<std::string> machineMacAddresses() {
    std::set<std::string> addresses;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        std::ifstream in(entry.path() / "address");
        std::string address;
        if (in >> address) addresses.insert(address);
    }
    return addresses;
}

int32_t machineProcessorCount() {
    return wcrash_test::onlineProcessorsInSys();
}
#endif

TEST(RealProbe, PrintsTheTenEntriesAndTheyArePlausible) {
    const MyDeviceInfo& record = MyDeviceInfo::getInstance();
    StringMap map;
    wcrash::device::fillDeviceInfoMap(record, map);
    std::printf("device probe on this machine:\n");
    for (const auto& entry : map) std::printf("  %s=%s\n", entry.first.c_str(), entry.second.c_str());
    std::fflush(stdout);
    ASSERT_EQ(map.size(), 10u);

#if defined(__i386__) || defined(__x86_64__)
    EXPECT_EQ(record.cpuVendor.size(), 12u);
    EXPECT_EQ(record.processorCount, machineProcessorCount());
    EXPECT_FALSE(record.cpuName.empty());
    EXPECT_GE(record.cpuFrequencyMHz, 100);
    EXPECT_LE(record.cpuFrequencyMHz, 10000);
#  if defined(_WIN32)
    wcrash::platform::OsVersion version;
    ASSERT_TRUE(wcrash::platform::systemOsVersion().windowsVersion(version));
    std::printf("  (Windows %u.%u build %u, platform %u, product type %u)\n", version.major, version.minor,
                version.build, version.platformId, version.productType);
    wcrash::platform::OsVersion recorded;
    ASSERT_TRUE(registryVersion(recorded));
    EXPECT_EQ(version.platformId, wcrash::platform::kPlatformNt);
    EXPECT_EQ(version.major, recorded.major);
    EXPECT_EQ(version.minor, recorded.minor);
    EXPECT_EQ(version.build, recorded.build);
    EXPECT_EQ(map["os_version"], wcrash::device::osVersionName(wcrash::device::osVersionIndex(version)));
    EXPECT_NE(map["os_version"], "WV_UNKOWN");
    EXPECT_EQ(record.gpuModel, displayDeviceString());
    EXPECT_EQ(record.gpuModel, record.gpuVendor);  // one DeviceString names the adapter
#  else
    EXPECT_EQ(map["os_version"], "WV_UNKOWN");  // the version table has no Linux entry
    // The description is "maker device", the model the device alone; both empty without a display device.
    EXPECT_EQ(record.gpuModel.empty(), record.gpuVendor.empty());
    if (!record.gpuModel.empty()) {
        EXPECT_GT(record.gpuVendor.size(), record.gpuModel.size());
        EXPECT_EQ(record.gpuVendor.substr(record.gpuVendor.size() - record.gpuModel.size()), record.gpuModel);
    }
#  endif

    unsigned long long osTotal = 0;
    ASSERT_TRUE(osTotalMemoryBytes(osTotal));
    const long long osMB = static_cast<long long>(osTotal / (1024 * 1024));
    EXPECT_LE(std::llabs(osMB - record.totalMemoryMB), 1) << "system says " << osMB << " MB";
    EXPECT_EQ(record.usedMemoryMB, record.totalMemoryMB - record.availableMemoryMB);
    EXPECT_GT(record.availableMemoryMB, 0);

    if (!record.macAddress.empty()) {
        const std::set<std::string> addresses = machineMacAddresses();
        EXPECT_TRUE(addresses.count(record.macAddress)) << record.macAddress << " is none of the "
                                                        << addresses.size() << " interface addresses";
    }
#else
    GTEST_SKIP() << "no CPUID on this processor: the probe stops before the other queries";
#endif
}

TEST(RealProbe, RefreshKeepsTheInvariant) {
    MyDeviceInfo& record = MyDeviceInfo::getInstance();
    const int32_t total = record.totalMemoryMB;
    record.updateMemoryStatus();
    EXPECT_EQ(record.usedMemoryMB, record.totalMemoryMB - record.availableMemoryMB);
    EXPECT_LE(std::abs(record.totalMemoryMB - total), 1);
}

}  // namespace
