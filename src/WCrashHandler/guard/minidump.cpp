/*
 * Writes a minidump in one forward pass, without seeking back. The header and the directory name
 * places further on, so writeMinidump first works out the offset of each part and then writes the
 * parts in that same order. Small records are built in a reused buffer, and the output counts the
 * bytes so that the end can be checked against the plan. Module names are converted anew in each
 * pass that needs them, and the passes must agree on their lengths.
 */
#include "guard/minidump.h"

#include <cstring>

namespace wcrash {
namespace guard {

namespace {

// Must equal the number of rows in streams: a larger count would put zeroed entries into the
// directory.
constexpr uint32_t kStreamCount = 5;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kSystemInfoSize = 56;
// Also the size of the buffer writeMinidump builds its records in, so no record made there may be
// larger; the thread list takes 52 bytes and a module 108.
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kMemoryDescriptorSize = 16;
constexpr size_t kMaxNameUnits = 512;

// Little-endian fields into a small record buffer.
class Record {
public:
    // Clears the buffer, which still holds the record before, so a field that isn't set is written
    // as zero.
    explicit Record(unsigned char* data, size_t size) : data_(data), size_(size) { std::memset(data, 0, size); }
    void u8(size_t at, uint8_t value) { put(at, value, 1); }
    void u16(size_t at, uint16_t value) { put(at, value, 2); }
    void u32(size_t at, uint32_t value) { put(at, value, 4); }
    void u64(size_t at, uint64_t value) { put(at, value, 8); }

private:
    void put(size_t at, uint64_t value, size_t width) {
        // Shifting gives the same byte order on every host: 0x1234 becomes 0x34, 0x12. Bytes past
        // the record's size are dropped.
        for (size_t i = 0; i < width && at + i < size_; ++i) data_[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    unsigned char* data_;
    size_t         size_;
};

// Module names as UTF-16: UTF-8 sequences are decoded, any other byte is taken as Latin-1.
size_t toUtf16(const char* text, size_t length, uint16_t* out, size_t capacity) {
    size_t units = 0;
    // Room for two units is asked for each time, as a character may need a surrogate pair. A long
    // name is cut here, at 511 units with a capacity of 512 if it needs no pairs.
    for (size_t i = 0; i < length && units + 2 <= capacity;) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The number of continuation bytes the lead announces. 0xC0, 0xC1 and anything above 0xF4
        // can't begin valid UTF-8 and count as single bytes.
        const size_t extra = lead >= 0xF0 && lead <= 0xF4   ? 3
                             : lead >= 0xE0 && lead <= 0xEF ? 2
                             : lead >= 0xC2 && lead <= 0xDF ? 1
                                                            : 0;
        uint32_t point = lead;
        // A sequence cut off by the end of the name isn't decoded; its bytes are taken one by one.
        if (extra && i + extra < length) {
            // The mask keeps the lead's payload: 0x1F, 0x0F or 0x07 for one, two or three further
            // bytes. E2 82 AC gives 2, then 0x82, then 0x20AC.
            uint32_t decoded = lead & (0x3Fu >> extra);
            bool valid = true;
            for (size_t k = 1; k <= extra; ++k) {
                const unsigned char next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) {
                    valid = false;
                    break;
                }
                decoded = (decoded << 6) | (next & 0x3Fu);
            }
            // After a bad sequence only the lead is used up, so the bytes behind it are looked at
            // afresh.
            if (valid) {
                point = decoded;
                i += extra;
            }
        }
        ++i;
        if (point >= 0x10000) {
            // 0x1F600 becomes 0xF600 here, which splits into 0xD83D and 0xDE00.
            point -= 0x10000;
            out[units++] = static_cast<uint16_t>(0xD800 + (point >> 10));
            out[units++] = static_cast<uint16_t>(0xDC00 + (point & 0x3FF));
        } else {
            out[units++] = static_cast<uint16_t>(point);
        }
    }
    return units;
}

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
uint32_t align4(uint32_t offset) {
    return (offset + 3u) & ~3u;
}

// Writes and keeps count of the position, so every offset the layout promised is checked.
class Output {
public:
    Output(CrashFiles& files, int file) : files_(files), file_(file) {}
    bool bytes(const void* data, size_t size) {
        // One failure stops later writes through here and makes the result false; the position
        // still advances, so padTo keeps working out the right gaps.
        ok_ = ok_ && files_.write(file_, data, size);
        position_ += static_cast<uint32_t>(size);
        return ok_;
    }
    // Memory that may not be readable: zeros stand in for what cannot be written.
    void memory(const void* data, size_t size) {
        if (size == 0) return;
        // A failure here doesn't clear ok_, since the memory may be at fault and not the file;
        // only failing zeros do. The count relies on a failed write adding nothing to the file.
        if (data && files_.write(file_, data, size)) {
            position_ += static_cast<uint32_t>(size);
            return;
        }
        static const unsigned char zeros[4096] = {};
        while (size) {
            const size_t piece = size < sizeof zeros ? size : sizeof zeros;
            bytes(zeros, piece);
            size -= piece;
        }
    }
    // The gap must not exceed the 8 zeros held here; the alignment to four leaves at most 3. An
    // offset already passed writes nothing.
    void padTo(uint32_t offset) {
        static const unsigned char zeros[8] = {};
        if (offset > position_) bytes(zeros, offset - position_);
    }
    uint32_t position() const { return position_; }
    bool ok() const { return ok_; }

private:
    CrashFiles& files_;
    int         file_;
    uint32_t    position_ = 0;
    bool        ok_ = true;
};

}  // namespace

bool writeMinidump(CrashFiles& files, int file, const MinidumpContent& content) {
    const uint32_t moduleCount = static_cast<uint32_t>(content.moduleCount);
    const uint32_t directoryAt = kHeaderSize;
    // The fixed parts put system information at 92, the version text at 148, the exception at 156,
    // the thread list at 324 and the context at 376. A context of 1232 bytes then puts the module
    // list at 1608.
    const uint32_t systemInfoAt = directoryAt + kStreamCount * kDirectoryEntrySize;
    const uint32_t versionTextAt = systemInfoAt + kSystemInfoSize;
    const uint32_t exceptionAt = align4(versionTextAt + 4 + 2);
    const uint32_t threadListAt = exceptionAt + kExceptionStreamSize;
    const uint32_t threadListSize = 4 + kThreadSize;
    const uint32_t contextAt = threadListAt + threadListSize;
    const uint32_t moduleListAt = align4(contextAt + content.contextSize);
    const uint32_t moduleListSize = 4 + kModuleSize * moduleCount;
    uint32_t namesSize = 0;
    // Static, so it takes no stack on the crash path, but two calls must not run at once.
    static uint16_t units[kMaxNameUnits];
    for (size_t i = 0; i < content.moduleCount; ++i) {
        const size_t count = toUtf16(content.modules[i].name, content.modules[i].nameLength, units, kMaxNameUnits);
        // A name takes a 4-byte length, its units and a 2-byte terminator, padded to four: 7 units
        // take 20 bytes, 8 take 24.
        namesSize += align4(static_cast<uint32_t>(4 + 2 * count + 2));
    }
    const uint32_t namesAt = moduleListAt + moduleListSize;
    const uint32_t memoryListAt = namesAt + namesSize;
    const uint32_t memoryListSize = 4 + kMemoryDescriptorSize;
    const uint32_t stackAt = memoryListAt + memoryListSize;

    Output out(files, file);
    unsigned char buffer[kExceptionStreamSize];

    Record header(buffer, kHeaderSize);
    header.u32(0, kMinidumpSignature);
    header.u32(4, kMinidumpVersion);
    header.u32(8, kStreamCount);
    header.u32(12, directoryAt);
    header.u32(20, content.timeDateStamp);
    out.bytes(buffer, kHeaderSize);

    // Type, size and offset, in the order a directory entry holds them.
    const uint32_t streams[kStreamCount][3] = {
        {kSystemInfoStream, kSystemInfoSize, systemInfoAt},
        {kExceptionStream, kExceptionStreamSize, exceptionAt},
        {kThreadListStream, threadListSize, threadListAt},
        {kModuleListStream, moduleListSize, moduleListAt},
        {kMemoryListStream, memoryListSize, memoryListAt},
    };
    for (const auto& stream : streams) {
        Record entry(buffer, kDirectoryEntrySize);
        entry.u32(0, stream[0]);
        entry.u32(4, stream[1]);
        entry.u32(8, stream[2]);
        out.bytes(buffer, kDirectoryEntrySize);
    }

    Record system(buffer, kSystemInfoSize);
    system.u16(0, content.architecture);
    system.u8(6, content.processorCount);
    system.u32(8, content.majorVersion);
    system.u32(12, content.minorVersion);
    system.u32(16, content.buildNumber);
    system.u32(20, content.platformId);
    system.u32(24, versionTextAt);
    out.bytes(buffer, kSystemInfoSize);
    // An empty service-pack text: its length and its terminator.
    std::memset(buffer, 0, 6);
    out.bytes(buffer, 6);
    out.padTo(exceptionAt);

    // The parameter count at 32 isn't set, so a reader finds no exception parameters.
    Record exception(buffer, kExceptionStreamSize);
    exception.u32(0, content.threadId);
    exception.u32(8, content.exceptionCode);
    exception.u32(12, content.exceptionFlags);
    exception.u64(24, content.exceptionAddress);
    exception.u32(160, content.contextSize);
    exception.u32(164, contextAt);
    out.bytes(buffer, kExceptionStreamSize);

    // A list of one thread; the 4 added to each offset steps over the list's count.
    Record threads(buffer, threadListSize);
    threads.u32(0, 1);
    threads.u32(4, content.threadId);
    threads.u64(4 + 24, content.stackStart);
    threads.u32(4 + 32, content.stackSize);
    threads.u32(4 + 36, stackAt);
    threads.u32(4 + 40, content.contextSize);
    threads.u32(4 + 44, contextAt);
    out.bytes(buffer, threadListSize);

    out.memory(content.context, content.contextSize);
    out.padTo(moduleListAt);

    Record count(buffer, 4);
    count.u32(0, moduleCount);
    out.bytes(buffer, 4);
    // Has to advance by the same sum that made namesSize and that pads each name below, or the
    // entries would point into the wrong names.
    uint32_t nameAt = namesAt;
    for (size_t i = 0; i < content.moduleCount; ++i) {
        const ModuleEntry& module = content.modules[i];
        Record entry(buffer, kModuleSize);
        entry.u64(0, module.base);
        entry.u32(8, static_cast<uint32_t>(module.size));
        entry.u32(20, nameAt);
        entry.u32(24, 0xFEEF04BD);  // the fixed-file-info signature, with no version in it
        out.bytes(buffer, kModuleSize);
        const size_t unitCount = toUtf16(module.name, module.nameLength, units, kMaxNameUnits);
        nameAt += align4(static_cast<uint32_t>(4 + 2 * unitCount + 2));
    }
    for (size_t i = 0; i < content.moduleCount; ++i) {
        const ModuleEntry& module = content.modules[i];
        const size_t unitCount = toUtf16(module.name, module.nameLength, units, kMaxNameUnits);
        const uint32_t start = out.position();
        Record length(buffer, 4);
        // In bytes and without the terminator, as minidump strings are counted.
        length.u32(0, static_cast<uint32_t>(2 * unitCount));
        out.bytes(buffer, 4);
        unsigned char pair[2];
        for (size_t k = 0; k < unitCount; ++k) {
            pair[0] = static_cast<unsigned char>(units[k]);
            pair[1] = static_cast<unsigned char>(units[k] >> 8);
            out.bytes(pair, 2);
        }
        pair[0] = pair[1] = 0;
        out.bytes(pair, 2);
        out.padTo(start + align4(static_cast<uint32_t>(4 + 2 * unitCount + 2)));
    }

    Record memory(buffer, memoryListSize);
    memory.u32(0, 1);
    memory.u64(4, content.stackStart);
    memory.u32(12, content.stackSize);
    // The thread's entry gives this offset too: the stack is in the file once and both refer to
    // it.
    memory.u32(16, stackAt);
    out.bytes(buffer, memoryListSize);
    out.memory(content.stack, content.stackSize);
    // The position is compared as well, so a part whose size strays from the planned layout fails
    // the dump even when each write succeeded.
    return out.ok() && out.position() == stackAt + content.stackSize;
}

}  // namespace guard
}  // namespace wcrash
