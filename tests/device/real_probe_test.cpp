// The probe on the machine the tests run on: its findings are printed for the log and
// checked against what the system reports through other calls.
#include "device/device_info.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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
    EXPECT_EQ(record.processorCount, 1);
    EXPECT_FALSE(record.cpuName.empty());
    EXPECT_GE(record.cpuFrequencyMHz, 100);
    EXPECT_LE(record.cpuFrequencyMHz, 10000);
    EXPECT_EQ(map["os_version"], "WV_UNKOWN");

    unsigned long long osTotal = 0;
    ASSERT_TRUE(osTotalMemoryBytes(osTotal));
    const long long osMB = static_cast<long long>(osTotal / (1024 * 1024));
    EXPECT_LE(std::llabs(osMB - record.totalMemoryMB), 1) << "system says " << osMB << " MB";
    EXPECT_EQ(record.usedMemoryMB, record.totalMemoryMB - record.availableMemoryMB);
    EXPECT_GT(record.availableMemoryMB, 0);
    EXPECT_EQ(record.gpuModel, record.gpuVendor);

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
