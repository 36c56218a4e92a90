#include "platform/disk_identify.h"

#include "platform/file_system.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

namespace wcrash {
namespace platform {

namespace {

const char kPhysicalDrivePrefix[] = "\\\\.\\PhysicalDrive";
constexpr size_t kIdentifySize = 512;
constexpr size_t kVersionBlockSize = 24;
constexpr size_t kCommandInSize = 32;
constexpr size_t kCommandOutSize = 16 + kIdentifySize;

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Whole disks in name order: SCSI/SATA, IDE, virtio, Xen and NVMe disks, nothing virtual.
std::vector<std::string> systemDisks() {
    std::vector<std::string> disks;
    DirectoryListing listing("/sys/block/*.*");
    DirectoryEntry entry;
    while (listing.next(entry)) {
        const std::string& name = entry.name;
        if (startsWith(name, "sd") || startsWith(name, "hd") || startsWith(name, "vd") || startsWith(name, "xvd") ||
            startsWith(name, "nvme")) {
            disks.push_back(name);
        }
    }
    std::sort(disks.begin(), disks.end());
    return disks;
}

std::string readFirstLine(const std::string& path) {
    StdioFile file = openStdioFile(path, "r");
    if (!file) return std::string();
    char line[256] = {};
    if (!std::fgets(line, sizeof line, file.get())) return std::string();
    std::string text(line);
    const size_t end = text.find_last_not_of(" \t\r\n");
    const size_t start = text.find_first_not_of(" \t");
    if (end == std::string::npos || start == std::string::npos) return std::string();
    return text.substr(start, end - start + 1);
}

// An identify text field: characters two to a word, the first in the high byte, padded with spaces.
void putIdentifyText(unsigned char* field, size_t fieldSize, const std::string& text) {
    for (size_t i = 0; i < fieldSize; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        field[i ^ 1u] = static_cast<unsigned char>(c);
    }
}

// ATA IDENTIFY (DEVICE or PACKET DEVICE) through the SCSI ATA PASS-THROUGH (16) command.
bool ataIdentify(int fd, unsigned char command, unsigned char* identify) {
    unsigned char cdb[16] = {};
    cdb[0] = 0x85;          // ATA PASS-THROUGH (16)
    cdb[1] = 4 << 1;        // PIO data-in
    cdb[2] = 0x0E;          // transfer from the device, length in the sector count, in blocks
    cdb[6] = 1;             // one block
    cdb[14] = command;
    unsigned char sense[32] = {};
    sg_io_hdr_t request;
    std::memset(&request, 0, sizeof request);
    request.interface_id = 'S';
    request.dxfer_direction = SG_DXFER_FROM_DEV;
    request.cmd_len = sizeof cdb;
    request.cmdp = cdb;
    request.mx_sb_len = sizeof sense;
    request.sbp = sense;
    request.dxfer_len = kIdentifySize;
    request.dxferp = identify;
    request.timeout = 10000;
    if (::ioctl(fd, SG_IO, &request) != 0) return false;
    return request.status == 0 && request.host_status == 0 && (request.driver_status & 0x0F) == 0;
}

// Disks that answer no ATA command (virtio, NVMe) still name their serial and model in sysfs.
bool sysfsIdentify(const std::string& disk, unsigned char* identify) {
    const std::string base = "/sys/block/" + disk;
    std::string serial = readFirstLine(base + "/serial");
    if (serial.empty()) serial = readFirstLine(base + "/device/serial");
    const std::string model = readFirstLine(base + "/device/model");
    if (serial.empty() && model.empty()) return false;
    putIdentifyText(identify + 20, 20, serial);
    putIdentifyText(identify + 54, 40, model);
    return true;
}

struct OpenDrive {
    std::string disk;
    int         number = 0;
    int         fd = -1;
};

class PosixDiskIdentify final : public DiskIdentify {
public:
    bool isNtPlatform() override { return true; }

    intptr_t openDevice(const std::string& path) override {
        if (!startsWith(path, kPhysicalDrivePrefix)) return kInvalidDevice;  // no SCSI miniport here
        const std::string digits = path.substr(std::strlen(kPhysicalDrivePrefix));
        if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos) {
            return kInvalidDevice;
        }
        const size_t number = static_cast<size_t>(std::stoi(digits));
        const std::vector<std::string> disks = systemDisks();
        if (number >= disks.size()) return kInvalidDevice;
        // The entry exists before the descriptor does, so a failed insertion leaks nothing.
        const intptr_t handle = nextHandle_++;
        OpenDrive& drive = drives_[handle];
        drive.disk = disks[number];
        drive.number = static_cast<int>(number);
        // Read-only and non-blocking: identify needs no more, and a sandbox may have no node.
        drive.fd = ::open(("/dev/" + drive.disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return handle;
    }

    bool deviceControl(intptr_t device, uint32_t code, const void* input, uint32_t inputSize, void* output,
                       uint32_t outputSize) override {
        const auto found = drives_.find(device);
        if (found == drives_.end()) return false;
        const OpenDrive& drive = found->second;
        auto* out = static_cast<unsigned char*>(output);
        if (code == kSmartGetVersion) {
            if (!out || outputSize < kVersionBlockSize) return false;
            std::memset(out, 0, kVersionBlockSize);
            out[0] = 1;                                                   // bVersion
            out[3] = static_cast<unsigned char>(1u << (drive.number & 3)); // an ATA drive, no ATAPI bit
            return true;
        }
        if (code == kSmartReceiveDriveData) {
            if (!input || inputSize < kCommandInSize || !out || outputSize < kCommandOutSize) return false;
            const unsigned char command = static_cast<const unsigned char*>(input)[10];
            std::memset(out, 0, kCommandOutSize);
            unsigned char* identify = out + 16;
            const bool answered = (drive.fd >= 0 && ataIdentify(drive.fd, command, identify)) ||
                                  sysfsIdentify(drive.disk, identify);
            if (!answered) return false;
            const uint32_t bufferSize = kIdentifySize;
            std::memcpy(out, &bufferSize, sizeof bufferSize);
            return true;
        }
        return false;
    }

    void closeDevice(intptr_t device) override {
        const auto found = drives_.find(device);
        if (found == drives_.end()) return;
        if (found->second.fd >= 0) ::close(found->second.fd);
        drives_.erase(found);
    }

private:
    std::map<intptr_t, OpenDrive> drives_;
    intptr_t                      nextHandle_ = 1;
};

}  // namespace

DiskIdentify& systemDiskIdentify() {
    static PosixDiskIdentify disks;
    return disks;
}

}  // namespace platform
}  // namespace wcrash
