#include "device/cpu_identity.h"
#include "device/device_info.h"
#include "device/fake_device_platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using wcrash_test::adapter;
using wcrash_test::FakeDevicePlatform;
using wcrash_test::vendorLeaf;

namespace {

TEST(CpuSignature, DecodesFamilyModelAndStepping) {
    struct Case {
        uint32_t eax;
        int32_t  family, model, stepping;
    };
    const Case cases[] = {
        {0x00000F29, 15, 2, 9},   // family 15, extended family 0 leaves 15
        {0x00100F42, 31, 4, 2},   // extended family 1 becomes the high digit: 31, not 16
        {0x000306C3, 6, 12, 3},   // the extended model 3 is not applied
        {0x0FF00F00, 255 * 16 + 15, 0, 0},
        {0x00F00600, 6, 0, 0},    // the extended family counts only for family 15
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eax);
        const wcrash::device::CpuSignature s = wcrash::device::decodeSignature(c.eax);
        EXPECT_EQ(s.family, c.family);
        EXPECT_EQ(s.model, c.model);
        EXPECT_EQ(s.stepping, c.stepping);
    }
}

TEST(CpuName, ComesFromTheRegistryOrTheNameTable) {
    struct Case {
        const char* vendor;
        uint32_t    signature;
        const char* registryName;  // null: none
        const char* expected;
    };
    const Case cases[] = {
        {"GenuineIntel", 0x00000F29, nullptr, "Intel Pentium-4"},
        {"AuthenticAMD", 0x00100F42, nullptr, "Unknown"},
        {"GenuineIntel", 0x00000620, nullptr, "Unknown"},          // family 6 model 2 is not listed
        {"GenuineIntel", 0x000006A0, nullptr, "Intel Pentium-III"},
        {"GenuineIntel", 0x00000650, nullptr, "Intel Pentium-II"},
        {"GenuineIntel", 0x00000490, nullptr, "Unknown"},
        {"GenuineIntel", 0x00000480, nullptr, "Intel 486DX4"},
        {"AuthenticAMD", 0x00000540, nullptr, "Unknown"},          // AMD family 5 model 4
        {"AuthenticAMD", 0x00000590, nullptr, "AMD K6-3"},
        {"AuthenticAMD", 0x000006F0, nullptr, "AMD ATHLON"},
        {"CyrixInstead", 0x00000F29, nullptr, "Cyrix"},
        {"CentaurHauls", 0x00000000, nullptr, "Centaur"},
        {"HygonGenuine", 0x00000600, nullptr, "Unknown"},
        {"GenuineIntel", 0x000306C3, "  Intel(R) Core(TM) i7 ", "  Intel(R) Core(TM) i7 "},  // stored as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " " + std::to_string(c.signature));
        FakeDevicePlatform fake;
        char vendor[13] = {};
        std::memcpy(vendor, c.vendor, 12);
        fake.cpu.leaf0 = vendorLeaf(vendor);
        fake.cpu.signature = c.signature;
        fake.cpu.hasName = c.registryName != nullptr;
        if (c.registryName) fake.cpu.name = c.registryName;
        const MyDeviceInfo record(fake.platform());
        EXPECT_EQ(record.cpuVendor, c.vendor);
        EXPECT_EQ(record.cpuName, c.expected);
    }
}

TEST(CpuFrequency, SinglePrecisionArithmetic) {
    // The tick delta rounds to 24000000 in single precision: 2400, not 2399.
    EXPECT_EQ(wcrash::device::frequencyMHz(23999999, 10000000, 100000), 2400);
    EXPECT_EQ(wcrash::device::frequencyMHz(30000000, 1000000000, 10000000), 3000);
    EXPECT_EQ(wcrash::device::frequencyMHz(123456789, 1000, 1000), 123);
    // A counter that did not advance gives 0, not a division by zero.
    EXPECT_EQ(wcrash::device::frequencyMHz(24000000, 10000000, 0), 0);
    // Values whose rate does not fit the field give 0 instead of an undefined conversion.
    EXPECT_EQ(wcrash::device::frequencyMHz(INT64_MAX, INT64_MAX, 1), 0);
}

// With each product and quotient rounded to single precision these land on the other side of a
// whole megahertz than the same arithmetic kept in x87 extended registers, so a build that
// computes on the x87 unit is 1 MHz off. "exact" is the real-number result for the rounded
// inputs. Counter rates: 10 MHz, the ACPI timer, the HPET, two TSC-derived rates.
TEST(CpuFrequency, RoundsEveryStepToSinglePrecision) {
    struct Case {
        int64_t ticks, rate, counts;
        int32_t megahertz;
    };
    const Case cases[] = {
        {30476745, 10000000, 99891, 3051},  // exact value 3050.99998...: single precision rounds up
        {24800298, 10000000, 99800, 2485},  // exact 2484.99979...
        {43552718, 10000000, 99800, 4363},  // exact 4364.0: single precision rounds down
        {23945154, 3579545, 35595, 2408},
        {38771659, 3579545, 35595, 3899},
        {26183227, 14318180, 142981, 2622},
        {35080731, 14318180, 142981, 3513},
        {29088622, 2435947, 24159, 2933},
        {36001262, 2435947, 24159, 3629},  // exact 3630.00004...
        {33409330, 1000000000, 9999800, 3341},
        {38459742, 3000000000, 29999800, 3845},
        {45429694, 3000000000, 29999800, 4543},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ticks) + " / " + std::to_string(c.rate) + " / " + std::to_string(c.counts));
        EXPECT_EQ(wcrash::device::frequencyMHz(c.ticks, c.rate, c.counts), c.megahertz);
    }
}

TEST(CpuFrequency, MeasuresTenMillisecondsAtRaisedPriority) {
    FakeDevicePlatform fake;
    fake.cpu.counters[0] = 7000;
    fake.cpu.counters[1] = 107000;
    fake.cpu.ticks[0] = 1;
    fake.cpu.ticks[1] = 1 + 23999999;
    fake.process.classRaises = false;  // a refused raise is not undone, the other one is
    const MyDeviceInfo record(fake.platform());
    EXPECT_EQ(record.cpuFrequencyMHz, 2400);

    const std::vector<std::string> expected = {"frequency", "counter", "tsc", "sleep10", "counter", "tsc"};
    std::vector<std::string> clockCalls;
    for (const std::string& call : fake.cpu.calls) {
        if (call != "name" && call.rfind("cpuid", 0) != 0) clockCalls.push_back(call);
    }
    EXPECT_EQ(clockCalls, expected);
    ASSERT_GE(fake.process.calls.size(), 2u);
    EXPECT_EQ(fake.process.calls[0], "raise");
    EXPECT_EQ(fake.process.calls[1], "restore");
    EXPECT_FALSE(fake.process.restored.classRaised);
    EXPECT_TRUE(fake.process.restored.threadRaised);
}

TEST(CpuFrequency, StandingCounterGivesZero) {
    FakeDevicePlatform fake;
    fake.cpu.counters[0] = fake.cpu.counters[1] = 42;
    EXPECT_EQ(MyDeviceInfo(fake.platform()).cpuFrequencyMHz, 0);
}

TEST(Memory, TruncatesEachFigureBeforeTheDifference) {
    struct Case {
        uint64_t total, available;
        int32_t  totalMB, availableMB, usedMB;
    };
    const Case cases[] = {
        {8589934592ull, 1073741823ull, 8192, 1023, 7169},  // not 7168
        {17112829952ull, 9663676416ull, 16320, 9216, 7104},
        {1048575ull, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        FakeDevicePlatform fake;
        fake.process.totalBytes = c.total;
        fake.process.availableBytes = c.available;
        MyDeviceInfo record(fake.platform());
        EXPECT_EQ(record.totalMemoryMB, c.totalMB);
        EXPECT_EQ(record.availableMemoryMB, c.availableMB);
        EXPECT_EQ(record.usedMemoryMB, c.usedMB);
    }
}

TEST(Memory, FailedQueryZeroesAllThreeFiguresAgain) {
    FakeDevicePlatform fake;
    MyDeviceInfo record(fake.platform());
    EXPECT_EQ(record.totalMemoryMB, 8192);
    fake.process.memoryOk = false;
    record.updateMemoryStatus();
    EXPECT_EQ(record.totalMemoryMB, 0);
    EXPECT_EQ(record.usedMemoryMB, 0);
    EXPECT_EQ(record.availableMemoryMB, 0);
    fake.process.memoryOk = true;
    fake.process.availableBytes = 2147483648ull;
    record.updateMemoryStatus();
    EXPECT_EQ(record.availableMemoryMB, 2048);
    EXPECT_EQ(record.usedMemoryMB, 6144);
}

TEST(MacAddress, FirstAdapterWithANonZeroFirstByte) {
    struct Case {
        const char*                                   name;
        bool                                          queryOk;
        std::vector<wcrash::platform::AdapterAddress> adapters;
        const char*                                   expected;
    };
    const Case cases[] = {
        {"skips a leading zero byte", true,
         {adapter({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}), adapter({0x1C, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F})},
         "1c:2b:3c:4d:5e:6f"},
        {"four-byte address", true, {adapter({0xAB, 0x01, 0x02, 0x03})}, "ab:01:02:03:00:00"},
        {"eight-byte address keeps six", true, {adapter({1, 2, 3, 4, 5, 6, 7, 8})}, "01:02:03:04:05:06"},
        {"first match ends the walk", true, {adapter({0xFE, 0, 0, 0, 0, 1}), adapter({0xAA, 0, 0, 0, 0, 2})},
         "fe:00:00:00:00:01"},
        {"no adapters", true, {}, ""},
        {"only zero-led addresses", true, {adapter({0, 0, 0, 0, 0, 0}), adapter({})}, ""},
        {"failed query", false, {adapter({0x1C, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F})}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevicePlatform fake;
        fake.displayNetwork.adaptersOk = c.queryOk;
        fake.displayNetwork.adapters = c.adapters;
        EXPECT_EQ(MyDeviceInfo(fake.platform()).macAddress, c.expected);
    }
}

TEST(DeviceMap, FullProbeGivesTheTenEntries) {
    FakeDevicePlatform fake;
    fake.cpu.leaf0 = vendorLeaf("GenuineIntel");
    fake.cpu.signature = 0x00000F29;
    fake.cpu.counters[0] = 0;
    fake.cpu.counters[1] = 100000;
    fake.cpu.ticks[0] = 0;
    fake.cpu.ticks[1] = 23999999;
    fake.process.totalBytes = 17112829952ull;
    fake.process.availableBytes = 9663676416ull;
    fake.displayNetwork.display = {"Red Hat, Inc. Virtio 1.0 GPU", "Virtio 1.0 GPU"};
    fake.displayNetwork.adapters = {adapter({0x1C, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F})};
    fake.processors.count = 15;
    fake.osVersion.version = {wcrash::platform::kPlatformNt, 6, 1, 7601, wcrash::platform::kProductWorkstation};
    wcrash_test::FakeDrive drive;
    drive.identify = wcrash_test::identifyBlock("S1", "M1");
    fake.disks.drives["\\\\.\\PhysicalDrive0"] = drive;

    const MyDeviceInfo record(fake.platform());
    StringMap map;
    map["cpu_freq"] = "stale";  // replaced, not kept
    wcrash::device::fillDeviceInfoMap(record, map);

    const StringMap expected = {
        {"cpu_freq", "2400MHz"},       {"cpu_model", "Intel Pentium-4"},    {"cpu_vendor", "GenuineIntel"},
        {"gpu_model", "Virtio 1.0 GPU"}, {"gpu_vendor", "Red Hat, Inc. Virtio 1.0 GPU"}, {"hd_serail", "S1 M1"},
        {"mac_address", "1c:2b:3c:4d:5e:6f"}, {"os_version", "WV_WIN7"}, {"process_number", "15"},
        {"total_mem", "16320MB"},
    };
    EXPECT_EQ(map, expected);
    std::vector<std::string> keys;
    for (const auto& entry : map) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_freq", "cpu_model", "cpu_vendor", "gpu_model", "gpu_vendor",
                                              "hd_serail", "mac_address", "os_version", "process_number",
                                              "total_mem"}));
    EXPECT_EQ(record.cpuFamily, 15);
    EXPECT_EQ(record.cpuModelNumber, 2);
    EXPECT_EQ(record.cpuStepping, 9);
    EXPECT_EQ(record.processorCount, 15);
    EXPECT_EQ(record.osVersionIndex, 11);
}

TEST(DeviceMap, NoCpuidStopsTheProbeAtOnce) {
    FakeDevicePlatform fake;
    fake.cpu.available = false;
    wcrash_test::FakeDrive drive;
    drive.identify = wcrash_test::identifyBlock("S1", "M1");
    fake.disks.drives["\\\\.\\PhysicalDrive0"] = drive;
    fake.displayNetwork.adapters = {adapter({0x1C, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F})};

    const MyDeviceInfo record(fake.platform());
    StringMap map;
    wcrash::device::fillDeviceInfoMap(record, map);
    const StringMap expected = {
        {"cpu_freq", "0MHz"}, {"cpu_model", ""},     {"cpu_vendor", ""},          {"gpu_model", ""},
        {"gpu_vendor", ""},   {"hd_serail", ""},     {"mac_address", ""},         {"os_version", "WV_UNKOWN"},
        {"process_number", "0"}, {"total_mem", "0MB"},
    };
    EXPECT_EQ(map, expected);
    EXPECT_EQ(fake.cpu.calls, std::vector<std::string>{"cpuid0"});
    EXPECT_TRUE(fake.process.calls.empty());
    EXPECT_TRUE(fake.displayNetwork.calls.empty());
    EXPECT_TRUE(fake.processors.calls.empty());
    EXPECT_TRUE(fake.osVersion.calls.empty());
    EXPECT_TRUE(fake.disks.opened.empty());
}

TEST(DeviceMap, ProbeStepsRunInOrder) {
    FakeDevicePlatform fake;
    fake.cpu.hasName = true;
    fake.cpu.name = "Registry CPU";
    const MyDeviceInfo record(fake.platform());
    EXPECT_EQ(record.cpuName, "Registry CPU");
    const std::vector<std::string> firstCpuCalls(fake.cpu.calls.begin(), fake.cpu.calls.begin() + 4);
    EXPECT_EQ(firstCpuCalls, (std::vector<std::string>{"cpuid0", "cpuid0", "cpuid1", "name"}));
    EXPECT_EQ(fake.process.calls, (std::vector<std::string>{"raise", "restore", "memory"}));
    EXPECT_EQ(fake.displayNetwork.calls, (std::vector<std::string>{"display", "adapters"}));
    EXPECT_EQ(fake.osVersion.calls, std::vector<std::string>{"version"});
    EXPECT_EQ(fake.processors.calls, std::vector<std::string>{"processors"});
    EXPECT_EQ(record.gpuVendor, "Fake Vendor Fake Display Adapter");
    EXPECT_EQ(record.gpuModel, "Fake Display Adapter");
    // The disk probe runs last, on the SMART route first.
    ASSERT_FALSE(fake.disks.opened.empty());
    EXPECT_EQ(fake.disks.opened.front(), "\\\\.\\PhysicalDrive0");
}

TEST(DeviceMap, OsVersionNames) {
    EXPECT_STREQ(wcrash::device::osVersionName(0), "WV_UNKOWN");
    EXPECT_STREQ(wcrash::device::osVersionName(5), "WV_NT");
    EXPECT_STREQ(wcrash::device::osVersionName(13), "WV_WIN8_1");
    EXPECT_STREQ(wcrash::device::osVersionName(14), "WV_WIN10");
    EXPECT_STREQ(wcrash::device::osVersionName(15), "WV_UNKOWN");
    EXPECT_STREQ(wcrash::device::osVersionName(-1), "WV_UNKOWN");
}

TEST(DeviceMap, OsVersionThroughTheTable) {
    using wcrash::platform::kPlatformNt;
    using wcrash::platform::kPlatformWin32s;
    using wcrash::platform::kPlatformWin9x;
    const uint8_t workstation = wcrash::platform::kProductWorkstation;
    const uint8_t server = 3;  // VER_NT_SERVER; 2 is a domain controller
    struct Case {
        wcrash::platform::OsVersion version;
        const char*                 expected;
    };
    const Case cases[] = {
        {{kPlatformWin32s, 3, 10, 0, 0}, "WV_WIN32S"},
        {{kPlatformWin9x, 4, 0, 950, 0}, "WV_95"},
        {{kPlatformWin9x, 4, 10, 2222, 0}, "WV_98"},  // 98 and 98 SE
        {{kPlatformWin9x, 4, 90, 3000, 0}, "WV_ME"},
        {{kPlatformNt, 3, 51, 1057, workstation}, "WV_NT"},
        {{kPlatformNt, 4, 0, 1381, workstation}, "WV_NT"},
        {{kPlatformNt, 5, 0, 2195, workstation}, "WV_W2K"},
        {{kPlatformNt, 5, 0, 2195, server}, "WV_W2K"},
        {{kPlatformNt, 5, 1, 2600, workstation}, "WV_XP"},
        {{kPlatformNt, 5, 2, 3790, server}, "WV_S2003"},
        {{kPlatformNt, 5, 2, 3790, 2}, "WV_S2003"},
        {{kPlatformNt, 5, 2, 3790, workstation}, "WV_XPX64"},
        {{kPlatformNt, 5, 2, 3790, 0}, "WV_S2003"},  // no product type: not known to be a workstation
        {{kPlatformNt, 6, 0, 6002, workstation}, "WV_VISTA"},
        {{kPlatformNt, 6, 0, 6003, server}, "WV_VISTA"},  // Server 2008
        {{kPlatformNt, 6, 1, 7601, workstation}, "WV_WIN7"},
        {{kPlatformNt, 6, 2, 9200, workstation}, "WV_WIN8"},
        {{kPlatformNt, 6, 3, 9600, workstation}, "WV_WIN8_1"},
        {{kPlatformNt, 6, 3, 9600, server}, "WV_WIN8_1"},  // Server 2012 R2
        {{kPlatformNt, 6, 4, 9841, workstation}, "WV_WIN10"},  // Windows 10's previews
        {{kPlatformNt, 10, 0, 10240, workstation}, "WV_WIN10"},
        {{kPlatformNt, 10, 0, 19045, workstation}, "WV_WIN10"},
        {{kPlatformNt, 10, 0, 22000, workstation}, "WV_WIN10"},  // Windows 11
        {{kPlatformNt, 10, 0, 26100, workstation}, "WV_WIN10"},
        {{kPlatformNt, 10, 0, 20348, server}, "WV_WIN10"},  // Server 2022
        {{kPlatformNt, 10, 1, 0, workstation}, "WV_WIN10"},   // past the table: its last entry
        {{kPlatformNt, 11, 0, 30000, workstation}, "WV_WIN10"},
        {{kPlatformNt, 7, 0, 0, workstation}, "WV_WIN10"},
        {{3, 10, 0, 0, 0}, "WV_UNKOWN"},  // a platform id the table does not list (CE)
        {{0xFFFFFFFFu, 6, 1, 7601, workstation}, "WV_UNKOWN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version.platformId) + ":" + std::to_string(c.version.major) + "." +
                     std::to_string(c.version.minor) + "." + std::to_string(c.version.build) + "/" +
                     std::to_string(c.version.productType));
        FakeDevicePlatform fake;
        fake.osVersion.version = c.version;
        const MyDeviceInfo record(fake.platform());
        StringMap map;
        wcrash::device::fillDeviceInfoMap(record, map);
        EXPECT_EQ(map["os_version"], c.expected);
    }
    // The query failing (and every system other than Windows) gives entry 0.
    FakeDevicePlatform fake;
    fake.osVersion.known = false;
    const MyDeviceInfo record(fake.platform());
    EXPECT_EQ(record.osVersionIndex, 0);
    StringMap map;
    wcrash::device::fillDeviceInfoMap(record, map);
    EXPECT_EQ(map["os_version"], "WV_UNKOWN");
}

TEST(DeviceMap, ProcessorCountAndAdapterNameAreTheSystemsOwn) {
    struct Case {
        int32_t                          processors;
        wcrash::platform::DisplayAdapter display;
        const char*                      processNumber;
        const char*                      gpuVendor;
        const char*                      gpuModel;
    };
    const Case cases[] = {
        {1, {"", ""}, "1", "", ""},  // no display device
        {2, {"NVIDIA GeForce GTX 1060 6GB", "NVIDIA GeForce GTX 1060 6GB"}, "2", "NVIDIA GeForce GTX 1060 6GB",
         "NVIDIA GeForce GTX 1060 6GB"},  // Windows names the adapter once, with its maker
        {15, {"Wine Adapter", "Wine Adapter"}, "15", "Wine Adapter", "Wine Adapter"},
        {64, {"Intel Corporation UHD Graphics 620", "UHD Graphics 620"}, "64", "Intel Corporation UHD Graphics 620",
         "UHD Graphics 620"},
        {256, {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21", "Navi 21"}, "256",
         "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21", "Navi 21"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processNumber);
        FakeDevicePlatform fake;
        fake.processors.count = c.processors;
        fake.displayNetwork.display = c.display;
        const MyDeviceInfo record(fake.platform());
        StringMap map;
        wcrash::device::fillDeviceInfoMap(record, map);
        EXPECT_EQ(map["process_number"], c.processNumber);
        EXPECT_EQ(map["gpu_vendor"], c.gpuVendor);
        EXPECT_EQ(map["gpu_model"], c.gpuModel);
        EXPECT_EQ(map.size(), 10u);
    }
}

}  // namespace
