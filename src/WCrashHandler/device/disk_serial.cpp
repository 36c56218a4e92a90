#include "device/disk_serial.h"

#include <algorithm>
#include <cstring>

namespace wcrash {
namespace device {

namespace {

constexpr size_t kSerialFieldSize = 20;
constexpr size_t kModelFieldSize = 40;
// An entry takes at most 61 bytes; a route stops before one that might not fit.
constexpr int32_t kEntryReserve = 60;

constexpr size_t kVersionBlockSize = 24;
constexpr size_t kCommandInSize = 32;   // of the 33-byte SENDCMDINPARAMS, its buffer byte not passed
constexpr size_t kCommandOutSize = 528;
constexpr size_t kIdentifyOffset = 16;  // bBuffer in SENDCMDOUTPARAMS
constexpr size_t kMiniportBufferSize = 557;
constexpr size_t kMiniportInputSize = 60;

// SRB_IO_CONTROL.Signature: eight bytes, no terminator.
constexpr unsigned char kMiniportSignature[8] = {'S', 'C', 'S', 'I', 'D', 'I', 'S', 'K'};

constexpr size_t kSerialInIdentify = 20;
constexpr size_t kModelInIdentify = 54;

void put32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
}

class DeviceHandle {
public:
    DeviceHandle(platform::DiskIdentify& disks, const std::string& path)
        : disks_(disks), handle_(disks.openDevice(path)) {}
    ~DeviceHandle() {
        if (isOpen()) disks_.closeDevice(handle_);
    }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    bool isOpen() const { return handle_ != platform::kInvalidDevice; }
    bool control(uint32_t code, const void* input, size_t inputSize, void* output, size_t outputSize) {
        return disks_.deviceControl(handle_, code, input, static_cast<uint32_t>(inputSize), output,
                                    static_cast<uint32_t>(outputSize));
    }

private:
    platform::DiskIdentify& disks_;
    intptr_t                handle_;
};

}  // namespace

void swapAndFilterPairs(unsigned char* source, unsigned char* destination, int32_t& count) {
    int32_t written = 0;
    for (int32_t i = 0; i < count; i += 2) {
        std::swap(source[i], source[i + 1]);
        if (source[i] >= 0x20) {
            destination[written] = source[i];
            destination[written + 1] = source[i + 1];
            written += 2;
        }
    }
    count = written;
}

void appendIdentifyEntry(DiskSerialBuffer& buffer, int32_t& length, const unsigned char* serialField,
                         const unsigned char* modelField, bool trimLeadingSpaces) {
    if (length < 0 || length >= static_cast<int32_t>(kDiskSerialBufferSize) - 1) return;
    size_t room = kDiskSerialBufferSize - 1 - static_cast<size_t>(length);
    auto emit = [&](const unsigned char* bytes, int32_t count) {
        const size_t take = std::min(room, static_cast<size_t>(count));
        std::memcpy(buffer + length, bytes, take);
        length += static_cast<int32_t>(take);
        room -= take;
    };

    // One byte past either field reads as a space, so an odd stretch ending at the field's end
    // pairs its last character with a space.
    unsigned char scratch[kModelFieldSize + 1];
    unsigned char piece[kModelFieldSize + 2];

    std::memset(scratch, ' ', sizeof scratch);
    std::memcpy(scratch, serialField, kSerialFieldSize);
    int32_t start = 0;
    if (trimLeadingSpaces) {
        while (start < static_cast<int32_t>(kSerialFieldSize) && scratch[start] == ' ') ++start;
    }
    int32_t end = static_cast<int32_t>(kSerialFieldSize);
    while (end > 0 && scratch[end - 1] == ' ') --end;
    if (end > start) {
        int32_t count = end - start;
        swapAndFilterPairs(scratch + start, piece, count);
        emit(piece, count);
    }

    const unsigned char space = ' ';
    emit(&space, 1);

    std::memset(scratch, ' ', sizeof scratch);
    std::memcpy(scratch, modelField, kModelFieldSize);
    int32_t modelEnd = static_cast<int32_t>(kModelFieldSize);
    while (modelEnd > 0 && scratch[modelEnd - 1] == ' ') --modelEnd;
    int32_t count = modelEnd;
    swapAndFilterPairs(scratch, piece, count);
    emit(piece, count);
}

bool readDiskSerialSmart(platform::DiskIdentify& disks, DiskSerialBuffer& buffer, int32_t& length) {
    bool found = false;
    for (int drive = 0; drive < 4; ++drive) {
        DeviceHandle device(disks, "\\\\.\\PhysicalDrive" + std::to_string(drive));
        if (!device.isOpen()) continue;

        unsigned char version[kVersionBlockSize] = {};
        if (!device.control(platform::kSmartGetVersion, nullptr, 0, version, sizeof version)) continue;
        const unsigned char deviceMap = version[3];
        if (deviceMap == 0) continue;

        unsigned char command[kCommandInSize + 1] = {};
        put32(command, 512);                                                  // cBufferSize
        command[5] = 1;                                                       // bSectorCountReg
        command[6] = 1;                                                       // bSectorNumberReg
        command[9] = static_cast<unsigned char>((drive & 1) ? 0xB0 : 0xA0);  // bDriveHeadReg
        command[10] = static_cast<unsigned char>(((deviceMap >> (4 + drive)) & 1) ? 0xA1 : 0xEC);
        command[12] = static_cast<unsigned char>(drive);                      // bDriveNumber
        unsigned char answer[kCommandOutSize] = {};
        if (!device.control(platform::kSmartReceiveDriveData, command, kCommandInSize, answer, sizeof answer)) {
            continue;
        }
        if (length + kEntryReserve > static_cast<int32_t>(kDiskSerialBufferSize)) return found;
        const unsigned char* identify = answer + kIdentifyOffset;
        appendIdentifyEntry(buffer, length, identify + kSerialInIdentify, identify + kModelInIdentify, true);
        found = true;
    }
    return found;
}

bool readDiskSerialScsi(platform::DiskIdentify& disks, DiskSerialBuffer& buffer, int32_t& length) {
    bool found = false;
    for (int port = 0; port < 2; ++port) {
        DeviceHandle device(disks, "\\\\.\\Scsi" + std::to_string(port) + ":");
        if (!device.isOpen()) continue;
        for (int target = 0; target < 2; ++target) {
            unsigned char request[kMiniportBufferSize] = {};
            put32(request, 28);                              // SRB_IO_CONTROL.HeaderLength
            std::copy(kMiniportSignature, kMiniportSignature + 8, request + 4);
            put32(request + 12, 10000);                      // Timeout
            put32(request + 16, platform::kScsiMiniportIdentify);
            put32(request + 24, 529);                        // Length
            request[38] = 0xEC;                              // bCommandReg
            request[40] = static_cast<unsigned char>(target);  // bDriveNumber
            if (!device.control(platform::kScsiMiniport, request, kMiniportInputSize, request, sizeof request)) {
                continue;
            }
            const unsigned char* identify = request + 44;
            if (identify[kModelInIdentify] == 0) continue;
            if (length + kEntryReserve > static_cast<int32_t>(kDiskSerialBufferSize)) return found;
            appendIdentifyEntry(buffer, length, identify + kSerialInIdentify, identify + kModelInIdentify, false);
            found = true;
        }
    }
    return found;
}

std::string readDiskSerial(platform::DiskIdentify& disks) {
    DiskSerialBuffer buffer = {};
    int32_t length = 0;
    if (!disks.isNtPlatform()) return std::string();
    if (!readDiskSerialSmart(disks, buffer, length)) readDiskSerialScsi(disks, buffer, length);
    const auto* end = std::find(buffer, buffer + kDiskSerialBufferSize, 0);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(end - buffer));
}

}  // namespace device
}  // namespace wcrash
