// Fakes of the platform groups that the device probe reads, handing it raw values.
#ifndef WCRASH_TESTS_DEVICE_FAKE_DEVICE_PLATFORM_H
#define WCRASH_TESTS_DEVICE_FAKE_DEVICE_PLATFORM_H

#include "device/device_info.h"
#include "platform/cpu_clock.h"
#include "platform/disk_identify.h"
#include "platform/display_network.h"
#include "platform/os_version.h"
#include "platform/process_memory.h"
#include "platform/processors.h"

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace wcrash_test {

// CPUID registers spelling a vendor identifier (EBX, EDX, ECX hold its bytes in that order).
inline wcrash::platform::CpuidRegisters vendorLeaf(const char (&vendor)[13]) {
    wcrash::platform::CpuidRegisters leaf;
    std::memcpy(&leaf.ebx, vendor, 4);
    std::memcpy(&leaf.edx, vendor + 4, 4);
    std::memcpy(&leaf.ecx, vendor + 8, 4);
    return leaf;
}

class FakeCpuClock : public wcrash::platform::CpuClock {
public:
    bool                            available = true;
    wcrash::platform::CpuidRegisters leaf0 = vendorLeaf("GenuineIntel");
    uint32_t                        signature = 0x000306C3;
    bool                            hasName = false;
    std::string                     name;
    int64_t                         frequency = 10000000;
    int64_t                         counters[2] = {1000, 101000};
    uint64_t                        ticks[2] = {5000, 5000 + 24000000};
    std::vector<std::string>        calls;

    bool cpuid(uint32_t leaf, wcrash::platform::CpuidRegisters& registers) override {
        calls.push_back("cpuid" + std::to_string(leaf));
        if (!available) return false;
        if (leaf == 0) registers = leaf0;
        else {
            registers = wcrash::platform::CpuidRegisters();
            registers.eax = signature;
        }
        return true;
    }
    bool processorName(std::string& out) override {
        calls.push_back("name");
        if (hasName) out = name;
        return hasName;
    }
    int64_t counterFrequency() override {
        calls.push_back("frequency");
        return frequency;
    }
    int64_t counterValue() override {
        calls.push_back("counter");
        return counters[counterReads_++ % 2];
    }
    uint64_t timeStampCounter() override {
        calls.push_back("tsc");
        return ticks[tickReads_++ % 2];
    }
    void sleepMilliseconds(uint32_t milliseconds) override { calls.push_back("sleep" + std::to_string(milliseconds)); }

private:
    int counterReads_ = 0;
    int tickReads_ = 0;
};

class FakeProcessMemory : public wcrash::platform::ProcessMemory {
public:
    bool                     memoryOk = true;
    uint64_t                 totalBytes = 8589934592ull;
    uint64_t                 availableBytes = 1073741823ull;
    // When not empty, each memory query takes the next figure from here instead.
    std::vector<uint64_t>    availableSequence;
    bool                     workingSetOk = true;
    uint64_t                 workingSet = 157286400ull;
    bool                     classRaises = true;
    bool                     threadRaises = true;
    std::vector<std::string> calls;
    wcrash::platform::PriorityBoost restored;

    wcrash::platform::PriorityBoost raisePriority() override {
        calls.push_back("raise");
        wcrash::platform::PriorityBoost boost;
        boost.classRaised = classRaises;
        boost.threadRaised = threadRaises;
        boost.previousClass = 0x20;
        boost.previousThreadPriority = 0;
        return boost;
    }
    void restorePriority(const wcrash::platform::PriorityBoost& boost) override {
        calls.push_back("restore");
        restored = boost;
    }
    bool physicalMemory(uint64_t& total, uint64_t& available) override {
        calls.push_back("memory");
        if (!memoryOk) return false;
        total = totalBytes;
        available = availableBytes;
        if (!availableSequence.empty()) {
            available = availableSequence.front();
            availableSequence.erase(availableSequence.begin());
        }
        return true;
    }
    bool workingSetBytes(uint64_t& bytes) override {
        if (!workingSetOk) return false;
        bytes = workingSet;
        return true;
    }
};

inline wcrash::platform::AdapterAddress adapter(std::vector<uint8_t> bytes) {
    wcrash::platform::AdapterAddress address;
    if (!bytes.empty()) std::memcpy(address.bytes, bytes.data(), bytes.size());
    address.length = static_cast<uint32_t>(bytes.size());
    return address;
}

class FakeDisplayNetwork : public wcrash::platform::DisplayNetwork {
public:
    wcrash::platform::DisplayAdapter              display = {"Fake Vendor Fake Display Adapter", "Fake Display Adapter"};
    bool                                          adaptersOk = true;
    std::vector<wcrash::platform::AdapterAddress> adapters;
    std::vector<std::string>                      calls;

    wcrash::platform::DisplayAdapter displayAdapter() override {
        calls.push_back("display");
        return display;
    }
    bool adapterAddresses(std::vector<wcrash::platform::AdapterAddress>& out) override {
        calls.push_back("adapters");
        if (!adaptersOk) return false;
        out = adapters;
        return true;
    }
};

class FakeProcessorCount : public wcrash::platform::ProcessorCount {
public:
    int32_t                  count = 8;
    std::vector<std::string> calls;

    int32_t logicalProcessors() override {
        calls.push_back("processors");
        return count;
    }
};

class FakeOsVersion : public wcrash::platform::OsVersionQuery {
public:
    bool                        known = true;
    wcrash::platform::OsVersion version = {wcrash::platform::kPlatformNt, 10, 0, 19045,
                                           wcrash::platform::kProductWorkstation};
    std::vector<std::string>    calls;

    bool windowsVersion(wcrash::platform::OsVersion& out) override {
        calls.push_back("version");
        if (known) out = version;
        return known;
    }
};

using IdentifyBlock = std::array<unsigned char, 512>;

// Text placed in an identify field the way drives store it: two characters to a word, the
// first in the high byte, the rest of the field spaces.
inline void putAtaText(IdentifyBlock& block, size_t offset, size_t size, const std::string& text) {
    for (size_t i = 0; i < size; ++i) block[offset + (i ^ 1u)] = static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
}

inline IdentifyBlock identifyBlock(const std::string& serial, const std::string& model) {
    IdentifyBlock block{};
    putAtaText(block, 20, 20, serial);
    putAtaText(block, 54, 40, model);
    return block;
}

struct FakeDrive {
    unsigned char deviceMap = 0x01;
    bool          versionFails = false;
    bool          identifyFails = false;
    IdentifyBlock identify{};
};

struct FakePort {
    bool          answers[2] = {false, false};
    IdentifyBlock identify[2] = {};
};

struct SmartCommand {
    int           drive;
    unsigned char command;
    unsigned char driveHead;
    std::array<unsigned char, 32> bytes;
};

class FakeDiskIdentify : public wcrash::platform::DiskIdentify {
public:
    bool                             nt = true;
    std::map<std::string, FakeDrive> drives;  // by device path
    std::map<std::string, FakePort>  ports;
    std::vector<std::string>         opened;
    int                              openHandles = 0;
    std::vector<SmartCommand>        commands;
    std::vector<std::array<unsigned char, 60>> miniportRequests;

    bool isNtPlatform() override { return nt; }

    intptr_t openDevice(const std::string& path) override {
        opened.push_back(path);
        if (!drives.count(path) && !ports.count(path)) return wcrash::platform::kInvalidDevice;
        paths_[next_] = path;
        ++openHandles;
        return next_++;
    }

    bool deviceControl(intptr_t device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outputSize) override {
        const std::string& path = paths_.at(device);
        auto* out = static_cast<unsigned char*>(output);
        if (code == wcrash::platform::kSmartGetVersion) {
            const FakeDrive& drive = drives.at(path);
            if (outputSize != 24 || drive.versionFails) return false;
            out[3] = drive.deviceMap;
            return true;
        }
        if (code == wcrash::platform::kSmartReceiveDriveData) {
            const FakeDrive& drive = drives.at(path);
            if (inputSize != 32 || outputSize != 528) return false;
            const auto* in = static_cast<const unsigned char*>(input);
            SmartCommand command{in[12], in[10], in[9], {}};
            std::memcpy(command.bytes.data(), in, 32);
            commands.push_back(command);
            if (drive.identifyFails) return false;
            std::memcpy(out + 16, drive.identify.data(), 512);
            return true;
        }
        if (code == wcrash::platform::kScsiMiniport) {
            const FakePort& port = ports.at(path);
            if (inputSize != 60 || outputSize != 557 || input != output) return false;
            std::array<unsigned char, 60> request;
            std::memcpy(request.data(), input, 60);
            miniportRequests.push_back(request);
            const int target = out[40];
            if (target < 0 || target > 1 || !port.answers[target]) return false;
            std::memcpy(out + 44, port.identify[target].data(), 512);
            return true;
        }
        return false;
    }

    void closeDevice(intptr_t device) override {
        paths_.erase(device);
        --openHandles;
    }

private:
    std::map<intptr_t, std::string> paths_;
    intptr_t                        next_ = 100;
};

// All the fakes, with a disk that answers nothing unless a test adds drives, eight processors
// and Windows 10.
struct FakeDevicePlatform {
    FakeCpuClock       cpu;
    FakeProcessMemory  process;
    FakeDisplayNetwork displayNetwork;
    FakeDiskIdentify   disks;
    FakeProcessorCount processors;
    FakeOsVersion      osVersion;

    wcrash::device::DevicePlatform platform() {
        return {&cpu, &process, &displayNetwork, &disks, &processors, &osVersion};
    }
};

}  // namespace wcrash_test

#endif
