// The identify-data processing over arbitrary blocks and counters: swapAndFilterPairs on a
// source of exactly the bytes it may read, one entry appended at any counter into a buffer of
// exactly 512 bytes, and both disk routes over drives and ports that answer with fuzzed
// blocks. Nothing may be written past a buffer, and every opened device must be closed.
#include "fuzz_input.h"

#include "device/disk_serial.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using Block = std::vector<unsigned char>;

// The first value consumed picks one of three tests: the pair filter alone, one appended entry, or
// a full serial read through a fake DiskIdentify. The fake serves blocks prepared from the input
// and tracks its open handles, so the full read can be checked for leaks as well as for its
// result. Buffers in the first two tests are separate heap allocations, which lets a memory
// checker notice an access just past their end.
Block consumeBlock(FuzzedDataProvider& input) {
    Block block = input.ConsumeBytes<unsigned char>(512);
    // Short input is padded with spaces, because the device replies copy 512 bytes from a block
    // whatever the input held.
    block.resize(512, ' ');
    return block;
}

// Handle numbers are never reused, so a stale handle cannot reach another device: using it throws
// from at(), and closing it twice fails the erase check.
class FuzzDisks : public wcrash::platform::DiskIdentify {
public:
    struct Device {
        unsigned char deviceMap = 0;
        // Indexed by target. The SMART request reads only index 0, while the miniport request
        // selects 0 or 1.
        bool          answers[2] = {false, false};
        Block         blocks[2];
    };
    bool                          nt = true;
    std::map<std::string, Device> devices;
    int                           open = 0;

    bool isNtPlatform() override { return nt; }
    intptr_t openDevice(const std::string& path) override {
        const auto found = devices.find(path);
        if (found == devices.end()) return wcrash::platform::kInvalidDevice;
        // The pointer stays valid while the handle is open because std::map does not move its
        // elements.
        handles_[next_] = &found->second;
        ++open;
        return next_++;
    }
    bool deviceControl(intptr_t device, uint32_t code, const void* in, uint32_t inSize, void* out,
                       uint32_t outSize) override {
        Device& d = *handles_.at(device);
        auto* bytes = static_cast<unsigned char*>(out);
        FUZZ_CHECK(out != nullptr);
        if (code == wcrash::platform::kSmartGetVersion) {
            FUZZ_CHECK(outSize == 24);
            bytes[3] = d.deviceMap;
            return true;
        }
        if (code == wcrash::platform::kSmartReceiveDriveData) {
            // The reply is a 16-byte header followed by the 512-byte block, 528 in all.
            FUZZ_CHECK(in != nullptr && inSize == 32 && outSize == 528);
            if (!d.answers[0]) return false;
            std::memcpy(bytes + 16, d.blocks[0].data(), 512);
            return true;
        }
        if (code == wcrash::platform::kScsiMiniport) {
            // Request and reply share one buffer, so the target is read from byte 40 before the
            // reply is written. The block fills bytes 44 to 555, inside the 557 supplied.
            FUZZ_CHECK(in == out && inSize == 60 && outSize == 557);
            const int target = bytes[40];
            FUZZ_CHECK(target == 0 || target == 1);
            if (!d.answers[target]) return false;
            std::memcpy(bytes + 44, d.blocks[target].data(), 512);
            return true;
        }
        return false;
    }
    void closeDevice(intptr_t device) override {
        FUZZ_CHECK(handles_.erase(device) == 1);
        --open;
    }

private:
    std::map<intptr_t, Device*> handles_;
    intptr_t                    next_ = 1;
};

void fuzzPairs(FuzzedDataProvider& input) {
    const int32_t count = input.ConsumeIntegralInRange<int32_t>(0, 600);
    // An odd count is rounded up to a whole pair: 5 gives a span of 6, and 6 stays 6.
    const size_t span = static_cast<size_t>(count) + static_cast<size_t>(count & 1);
    std::unique_ptr<unsigned char[]> source(new unsigned char[span ? span : 1]);
    std::unique_ptr<unsigned char[]> destination(new unsigned char[span ? span : 1]);
    const Block bytes = input.ConsumeBytes<unsigned char>(span);
    // ConsumeBytes may return fewer bytes than asked for, so the spaces keep the rest of the
    // source initialized.
    std::memset(source.get(), ' ', span);
    if (!bytes.empty()) std::memcpy(source.get(), bytes.data(), bytes.size());
    int32_t written = count;
    wcrash::device::swapAndFilterPairs(source.get(), destination.get(), written);
    // The count goes in and the filtered length comes out, in whole pairs even when the count was
    // odd.
    FUZZ_CHECK(written >= 0 && static_cast<size_t>(written) <= span && written % 2 == 0);
    for (int32_t i = 0; i < written; i += 2) FUZZ_CHECK(destination[static_cast<size_t>(i)] >= 0x20);
}

void fuzzEntry(FuzzedDataProvider& input) {
    const int32_t start = input.ConsumeIntegralInRange<int32_t>(-64, 700);
    const bool trimLeading = input.ConsumeBool();
    const Block identify = consumeBlock(input);
    // The trailing parentheses zero the buffer, which the final check on byte 511 depends on.
    std::unique_ptr<unsigned char[]> storage(new unsigned char[wcrash::device::kDiskSerialBufferSize]());
    auto& buffer = *reinterpret_cast<wcrash::device::DiskSerialBuffer*>(storage.get());
    int32_t length = start;
    wcrash::device::appendIdentifyEntry(buffer, length, identify.data() + 20, identify.data() + 54, trimLeading);
    // A start outside 0 to 510 must leave the length alone. Otherwise at least one byte is added,
    // up to 61, without passing 511: from 480 the length can reach 511, not 541.
    if (start < 0 || start >= 511) {
        FUZZ_CHECK(length == start);
    } else {
        FUZZ_CHECK(length > start && length - start <= 61 && length <= 511);
    }
    FUZZ_CHECK(buffer[511] == 0);
}

void fuzzRoutes(FuzzedDataProvider& input) {
    FuzzDisks disks;
    // One value in sixteen selects the non-NT platform, for which the serial must be empty.
    disks.nt = input.ConsumeIntegralInRange<int>(0, 15) != 0;
    for (int drive = 0; drive < 4; ++drive) {
        // A skipped drive has no entry in devices, so opening it returns kInvalidDevice.
        if (!input.ConsumeBool()) continue;
        FuzzDisks::Device& device = disks.devices["\\\\.\\PhysicalDrive" + std::to_string(drive)];
        device.deviceMap = input.ConsumeIntegral<unsigned char>();
        device.answers[0] = input.ConsumeBool();
        device.blocks[0] = consumeBlock(input);
    }
    for (int port = 0; port < 2; ++port) {
        if (!input.ConsumeBool()) continue;
        FuzzDisks::Device& device = disks.devices["\\\\.\\Scsi" + std::to_string(port) + ":"];
        for (int target = 0; target < 2; ++target) {
            device.answers[target] = input.ConsumeBool();
            device.blocks[target] = consumeBlock(input);
        }
    }
    const std::string serial = wcrash::device::readDiskSerial(disks);
    // Four drives, or two ports with two targets each, give at most four entries of 61 bytes, 244
    // in total.
    FUZZ_CHECK(serial.size() <= 4 * 61);
    FUZZ_CHECK(disks.open == 0);
    if (!disks.nt) FUZZ_CHECK(serial.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    switch (input.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: fuzzPairs(input); break;
        case 1: fuzzEntry(input); break;
        default: fuzzRoutes(input); break;
    }
    return 0;
}
