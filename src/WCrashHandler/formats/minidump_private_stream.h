// The library's own minidump stream: each loaded module's CodeView (RSDS) identity, for the
// dump writers (Wine's dbghelp) that leave the module list's CodeView records empty. The
// Windows watcher writes it and the collector reads it; tests/guard/check_crash.py parses
// the numbers below. Nothing but <cstdint>, so that the collector includes it alone.
#ifndef WCRASHHANDLER_FORMATS_MINIDUMP_PRIVATE_STREAM_H
#define WCRASHHANDLER_FORMATS_MINIDUMP_PRIVATE_STREAM_H

#include <cstdint>

namespace wcrash {
namespace minidump_private_stream {

// The stream's type in the dump's directory (a user stream: above 0xFFFF).
constexpr uint32_t kStreamType = 0x57430001;

// The stream: a 4-byte count, then that many records. A record: the module's base (8 bytes),
// its image size (4), the RSDS GUID (16), age (4) and name length (4), then the PDB's name as
// the module's CodeView record gives it, padded with zeros to a multiple of 4. Little-endian.
constexpr uint32_t kCountSize = 4;
constexpr uint32_t kBaseOffset = 0;
constexpr uint32_t kImageSizeOffset = 8;
constexpr uint32_t kGuidOffset = 12;
constexpr uint32_t kGuidSize = 16;
constexpr uint32_t kAgeOffset = 28;
constexpr uint32_t kNameLengthOffset = 32;
constexpr uint32_t kRecordHeadSize = 36;  // the name starts here
constexpr uint32_t kNameAlignment = 4;

static_assert(kImageSizeOffset == kBaseOffset + sizeof(uint64_t), "the base is 8 bytes");
static_assert(kGuidOffset == kImageSizeOffset + sizeof(uint32_t), "the image size is 4 bytes");
static_assert(kAgeOffset == kGuidOffset + kGuidSize, "the GUID is 16 bytes");
static_assert(kNameLengthOffset == kAgeOffset + sizeof(uint32_t), "the age is 4 bytes");
static_assert(kRecordHeadSize == kNameLengthOffset + sizeof(uint32_t), "the name length is 4 bytes");
static_assert(kRecordHeadSize % kNameAlignment == 0, "every record starts aligned");

// The bytes a record of a name of `nameLength` bytes takes, its padding included.
constexpr uint64_t recordSize(uint64_t nameLength) {
    return kRecordHeadSize + ((nameLength + (kNameAlignment - 1)) & ~uint64_t(kNameAlignment - 1));
}

static_assert(recordSize(0) == 36 && recordSize(1) == 40 && recordSize(4) == 40, "names pad to 4 bytes");

}  // namespace minidump_private_stream
}  // namespace wcrash

#endif
