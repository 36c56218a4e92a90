// Serial and model numbers of the disks that answer an ATA identify request, from the
// physical drives' SMART controls or, when none answers there, the SCSI miniports.
#ifndef WCRASHHANDLER_DEVICE_DISK_SERIAL_H
#define WCRASHHANDLER_DEVICE_DISK_SERIAL_H

#include "platform/disk_identify.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace wcrash {
namespace device {

constexpr size_t kDiskSerialBufferSize = 512;
using DiskSerialBuffer = unsigned char[kDiskSerialBufferSize];

// Swaps every byte pair of source[0..count) in place (an odd count takes source[count] into
// the last pair) and copies to destination the pairs whose first byte is 0x20 or above.
// On return count holds the number of bytes written.
void swapAndFilterPairs(unsigned char* source, unsigned char* destination, int32_t& count);

// Appends "serial model" from the identify text fields (20 and 40 bytes) at buffer + length.
// Writes never go past the buffer, which keeps a zero byte at its end.
void appendIdentifyEntry(DiskSerialBuffer& buffer, int32_t& length, const unsigned char* serialField,
                         const unsigned char* modelField, bool trimLeadingSpaces);

bool readDiskSerialSmart(platform::DiskIdentify& disks, DiskSerialBuffer& buffer, int32_t& length);
bool readDiskSerialScsi(platform::DiskIdentify& disks, DiskSerialBuffer& buffer, int32_t& length);

std::string readDiskSerial(platform::DiskIdentify& disks);

}  // namespace device
}  // namespace wcrash

#endif
