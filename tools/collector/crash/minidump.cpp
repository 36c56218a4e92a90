/*
 * Turns the raw bytes of a minidump into a Minidump, then answers lookups by address, thread id
 * and stream type on the result. readMinidump hands the bytes to a Reader, which checks the
 * header, records where each usable stream lies and then parses the known ones in a fixed order,
 * because later steps rely on what earlier ones stored. A bad header, directory or exception
 * stream ends the read with an error, while damage elsewhere costs just the affected data. Memory
 * contents are not copied: ranges hold file offsets, so DumpMemory must be given the same buffer
 * that was parsed.
 */
#include "crash/minidump.h"

#include "crash/debug_file.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wcrash::collector {
namespace {

constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kCodeViewPdb70 = 0x53445352;  // "RSDS"
constexpr uint32_t kCodeViewElf = 0x4270454c;    // "LEpB": an ELF build id
constexpr uint32_t kFixedFileInfoSignature = 0xfeef04bd;

// Counts beyond these are damage, not a process: they bound what reading a dump costs. They
// do not bound its analysis (16,384 modules times 65,536 threads' stacks is within them): the
// stack walks have a budget of their own (WalkBudget).
constexpr uint64_t kMaxStreams = 4096;
constexpr uint64_t kMaxModules = 16384;
constexpr uint64_t kMaxThreads = 65536;
constexpr uint64_t kMaxMemoryRanges = 1u << 20;
// In bytes, not characters: 64 KiB is 32,768 UTF-16 units. The same cap applies to dump strings,
// whole CodeView records and the names in the module identity stream.
constexpr uint32_t kMaxNameBytes = 64 * 1024;

// These are sizes in the file, written out rather than taken from sizeof. A module entry starts
// with a 64-bit base and takes 108 bytes, but a naturally aligned C++ struct with those fields
// would be padded to 112 and every entry after the first would be misread.
constexpr size_t kDirectoryEntrySize = 12;
constexpr size_t kThreadSize = 48;
constexpr size_t kModuleSize = 108;
constexpr size_t kMemoryDescriptorSize = 16;
constexpr size_t kMemoryDescriptor64Size = 16;
constexpr size_t kExceptionStreamSize = 168;
constexpr size_t kSystemInfoSize = 56;
constexpr size_t kX86ContextSize = 716;
constexpr size_t kAmd64ContextSize = 1232;
constexpr uint32_t kMaxExceptionParameters = 15;

// Bounds-checked little-endian reads from the dump's bytes.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}

    // Compares by subtraction so that no sum can wrap: an offset near the top of 64 bits fails the
    // first test, and that test keeps the second from going below zero. A zero size at the very
    // end of the data passes.
    bool has(uint64_t offset, uint64_t size) const {
        return offset <= data_.size() && size <= data_.size() - offset;
    }
    // Builds the value byte by byte, so neither the host's byte order nor alignment matters. On
    // failure the target keeps its old value, which is why callers set their variables to zero
    // first and often ignore the result.
    template <typename T>
    bool get(uint64_t offset, T& value) const {
        if (!has(offset, sizeof(T))) return false;
        uint64_t result = 0;
        for (size_t i = 0; i < sizeof(T); ++i)
            result |= uint64_t(static_cast<unsigned char>(data_[size_t(offset) + i])) << (8 * i);
        value = static_cast<T>(result);
        return true;
    }
    // An out-of-range request and a zero-length one both give an empty view, so callers that must
    // tell them apart check the bounds themselves first.
    std::string_view view(uint64_t offset, uint64_t size) const {
        return has(offset, size) ? data_.substr(size_t(offset), size_t(size)) : std::string_view();
    }

private:
    // A view, not a copy: the buffer behind it has to live as long as this object.
    std::string_view data_;
};

struct Location {
    uint32_t size = 0;
    uint32_t rva = 0;
};

// The size comes before the offset in the file. When the second read fails the size has already
// been stored, so a false result means the location must not be used.
bool readLocation(const Bytes& bytes, uint64_t offset, Location& location) {
    return bytes.get(offset, location.size) && bytes.get(offset + 4, location.rva);
}

// UTF-16LE to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8FromUtf16(std::string_view bytes) {
    std::string out;
    // Exact for ASCII text, which shrinks to half its size; other text may make the string grow.
    out.reserve(bytes.size() / 2);
    auto unit = [&](size_t i) {
        return uint32_t(static_cast<unsigned char>(bytes[2 * i])) |
               uint32_t(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
    };
    // An odd last byte is half a unit and is ignored.
    const size_t units = bytes.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t code = unit(i);
        // A high surrogate counts as half of a pair only if a low one follows within the text. For
        // example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is written
        // below as F0 9F 98 80. The extra increment keeps the low half from being decoded again as
        // an unpaired one.
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < units && unit(i + 1) >= 0xdc00 && unit(i + 1) < 0xe000) {
            code = 0x10000 + ((code - 0xd800) << 10) + (unit(i + 1) - 0xdc00);
            ++i;
        } else if (code >= 0xd800 && code < 0xe000) {
            code = 0xfffd;
        }
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xc0 | (code >> 6));
            out += char(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            out += char(0xe0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3f));
            out += char(0x80 | (code & 0x3f));
        } else {
            out += char(0xf0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3f));
            out += char(0x80 | ((code >> 6) & 0x3f));
            out += char(0x80 | (code & 0x3f));
        }
    }
    return out;
}

// A MINIDUMP_STRING: a byte length, then UTF-16LE.
std::optional<std::string> readDumpString(const Bytes& bytes, uint32_t rva) {
    uint32_t length = 0;
    // The offset is widened before 4 is added, since a 32-bit sum could wrap back to the start of
    // the file. An empty string is a valid result and differs from nullopt, which means the string
    // could not be read.
    if (!bytes.get(rva, length) || length > kMaxNameBytes || !bytes.has(uint64_t(rva) + 4, length)) return std::nullopt;
    return utf8FromUtf16(bytes.view(uint64_t(rva) + 4, length));
}

// Returns an identity with empty fields when the record is too short or its signature is neither
// of the two known ones.
DebugIdentity readCodeView(std::string_view record) {
    DebugIdentity identity;
    const Bytes bytes(record);
    uint32_t signature = 0;
    if (!bytes.get(0, signature)) return identity;
    // The fixed part is 24 bytes: signature at 0, GUID at 4, age at 20, then the PDB name. A
    // record of exactly 24 bytes is accepted and has an empty name.
    if (signature == kCodeViewPdb70 && record.size() >= 24) {
        uint32_t age = 0;
        bytes.get(20, age);
        identity.debugId = debugIdFromGuid(record.substr(4, 16), age);
        std::string_view name = record.substr(24);
        // Cuts at the terminating zero. Without one, find gives npos and min falls back to the
        // whole remainder, so an unterminated name stays inside the record.
        name = name.substr(0, std::min(name.find('\0'), name.size()));
        identity.debugFile = std::string(name);
    } else if (signature == kCodeViewElf && record.size() > 4) {
        const std::string_view buildId = record.substr(4);
        identity.buildId = buildIdHex(buildId);
        identity.debugId = debugIdFromBuildId(buildId);
    }
    return identity;
}

// The registers of an x86 CONTEXT (winnt.h's layout).
std::optional<CpuContext> readX86Context(std::string_view raw) {
    // This one check covers every offset below, the highest of which is 200, so the results of the
    // reads are not tested.
    if (raw.size() < kX86ContextSize) return std::nullopt;
    const Bytes bytes(raw);
    static const std::pair<const char*, uint32_t> layout[] = {
        {"eax", 176}, {"ebx", 164}, {"ecx", 172}, {"edx", 168}, {"esi", 160}, {"edi", 156},
        {"ebp", 180}, {"esp", 196}, {"eip", 184}, {"eflags", 192}, {"cs", 188}, {"ss", 200},
        {"ds", 152}, {"es", 148}, {"fs", 144}, {"gs", 140},
    };
    CpuContext context;
    context.architecture = CpuArchitecture::x86;
    for (const auto& [name, offset] : layout) {
        uint32_t value = 0;
        bytes.get(offset, value);
        context.registers.emplace_back(name, value);
    }
    uint32_t eip = 0, esp = 0, ebp = 0;
    bytes.get(184, eip);
    bytes.get(196, esp);
    bytes.get(180, ebp);
    context.instructionPointer = eip;
    context.stackPointer = esp;
    context.framePointer = ebp;
    return context;
}

// The registers of an x86-64 CONTEXT.
std::optional<CpuContext> readAmd64Context(std::string_view raw) {
    if (raw.size() < kAmd64ContextSize) return std::nullopt;
    const Bytes bytes(raw);
    static const std::pair<const char*, uint32_t> layout[] = {
        {"rax", 120}, {"rbx", 144}, {"rcx", 128}, {"rdx", 136}, {"rsi", 168}, {"rdi", 176},
        {"rbp", 160}, {"rsp", 152}, {"r8", 184},  {"r9", 192},  {"r10", 200}, {"r11", 208},
        {"r12", 216}, {"r13", 224}, {"r14", 232}, {"r15", 240}, {"rip", 248},
    };
    CpuContext context;
    context.architecture = CpuArchitecture::amd64;
    for (const auto& [name, offset] : layout) {
        uint64_t value = 0;
        bytes.get(offset, value);
        context.registers.emplace_back(name, value);
    }
    // The flags are a 32-bit field, so they are read apart from the table, whose loop takes 8
    // bytes for each entry and would mix in the field after them.
    uint32_t eflags = 0;
    bytes.get(68, eflags);
    context.registers.emplace_back("eflags", eflags);
    bytes.get(248, context.instructionPointer);
    bytes.get(152, context.stackPointer);
    bytes.get(160, context.framePointer);
    return context;
}

// The context's layout follows the dump's processor; without system information its size
// tells (the two layouts differ in length).
std::optional<CpuContext> readContext(const Bytes& bytes, const Location& location, CpuArchitecture architecture) {
    if (location.size == 0 || !bytes.has(location.rva, location.size)) return std::nullopt;
    const std::string_view raw = bytes.view(location.rva, location.size);
    // With the processor unknown, 1,232 bytes or more is taken as x86-64 and anything shorter as
    // x86, where readX86Context still refuses less than 716.
    if (architecture == CpuArchitecture::unknown)
        architecture = raw.size() >= kAmd64ContextSize ? CpuArchitecture::amd64 : CpuArchitecture::x86;
    return architecture == CpuArchitecture::amd64 ? readAmd64Context(raw) : readX86Context(raw);
}

// A stream's count field followed by fixed-size entries, all inside the stream.
bool entriesFit(const MemoryRange& stream, size_t headerSize, uint64_t count, size_t entrySize, uint64_t maxCount) {
    // The order of the tests matters. The cap comes first so that a huge 64-bit count cannot
    // overflow the product, and the header test comes before the subtraction that depends on it.
    // Ten modules, for instance, need 4 + 10 * 108 = 1,084 bytes; a longer stream is accepted and
    // its tail ignored.
    return count <= maxCount && headerSize <= stream.size && count * entrySize <= stream.size - headerSize;
}

class Reader {
public:
    Reader(std::string_view data, std::vector<std::string>* warnings) : bytes_(data), warnings_(warnings) {}

    bool read(Minidump& dump, std::string& error) {
        uint32_t signature = 0, version = 0, count = 0, directory = 0;
        if (!bytes_.get(0, signature) || signature != kSignature) return fail(error, "not a minidump (no MDMP signature)");
        // The time stamp at offset 20 is the farthest field read, so a file with the right
        // signature but fewer than 24 bytes stops here.
        if (!bytes_.get(4, version) || !bytes_.get(8, count) || !bytes_.get(12, directory) ||
            !bytes_.get(20, dump.timeDateStamp))
            return fail(error, "truncated minidump header");
        // Just the low 16 bits identify the format; the high half may differ between writers and
        // is not compared.
        if ((version & 0xffff) != 0xa793) return fail(error, "unknown minidump version");
        // Once the whole directory is known to fit, the reads in the loop below cannot fail, which
        // is why their results are not checked.
        if (count > kMaxStreams || !bytes_.has(directory, uint64_t(count) * kDirectoryEntrySize))
            return fail(error, "stream directory outside the file");
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t entry = directory + uint64_t(i) * kDirectoryEntrySize;
            uint32_t type = 0;
            Location location;
            bytes_.get(entry, type);
            readLocation(bytes_, entry + 4, location);
            if (type == 0) continue;  // an unused entry
            // Streams that fail here are not recorded, so the stream readers can take it that each
            // stream they are given lies inside the file. They still have to check their counts
            // against its size.
            if (!bytes_.has(location.rva, location.size)) {
                warn("stream " + std::to_string(type) + " lies outside the file");
                continue;
            }
            // The address field is set to 0 because a stream has no place in the process; just the
            // size and file offset mean anything here.
            dump.streams.emplace_back(type, MemoryRange{0, location.size, location.rva});
        }
        // System information first: it says how to read the register contexts.
        if (const MemoryRange* stream = find(dump, minidump_stream::systemInfo)) readSystemInfo(*stream, dump);
        // Stays unknown when the stream is absent or too short, and readContext then goes by the
        // size of the context.
        const CpuArchitecture architecture = dump.system ? dump.system->architecture : CpuArchitecture::unknown;
        if (const MemoryRange* stream = find(dump, minidump_stream::exception)) {
            // A dump without an exception stream is accepted; one whose stream is present but too
            // short is refused as a whole.
            if (!readException(*stream, architecture, dump)) return fail(error, "damaged exception stream");
        }
        if (const MemoryRange* stream = find(dump, minidump_stream::moduleList)) readModules(*stream, dump);
        // Has to follow readModules, because it looks for its targets in the module vector and
        // would find none in an empty one.
        if (const MemoryRange* stream = find(dump, minidump_stream::moduleIdentities)) readIdentities(*stream, dump);
        if (const MemoryRange* stream = find(dump, minidump_stream::memoryList)) readMemoryList(*stream, dump);
        if (const MemoryRange* stream = find(dump, minidump_stream::memory64List)) readMemory64List(*stream, dump);
        if (const MemoryRange* stream = find(dump, minidump_stream::threadList)) readThreads(*stream, architecture, dump);
        // Runs after the last step that adds ranges: readThreads appends stacks too, and
        // DumpMemory::read needs the final vector in address order.
        normaliseMemory(dump);
        return true;
    }

private:
    static bool fail(std::string& error, const char* reason) {
        error = reason;
        return false;
    }
    // Callers may pass no list, in which case warnings are dropped.
    void warn(std::string text) {
        if (warnings_) warnings_->push_back(std::move(text));
    }
    static const MemoryRange* find(const Minidump& dump, uint32_t type) { return dump.stream(type); }

    void readSystemInfo(const MemoryRange& stream, Minidump& dump) {
        if (stream.size < kSystemInfoSize) return warn("system information stream too short");
        const uint64_t at = stream.fileOffset;
        MinidumpSystemInfo info;
        uint8_t processors = 0;
        uint32_t servicePackRva = 0;
        bytes_.get(at, info.processorArchitecture);
        bytes_.get(at + 6, processors);
        bytes_.get(at + 8, info.majorVersion);
        bytes_.get(at + 12, info.minorVersion);
        bytes_.get(at + 16, info.buildNumber);
        bytes_.get(at + 20, info.platformId);
        bytes_.get(at + 24, servicePackRva);
        info.processorCount = processors;
        if (info.processorArchitecture == 0) info.architecture = CpuArchitecture::x86;
        if (info.processorArchitecture == 9) info.architecture = CpuArchitecture::amd64;
        // Offset 0 means no service pack string. One that cannot be read is treated the same way,
        // leaving the field empty and the name below without a suffix.
        if (servicePackRva != 0) info.servicePack = readDumpString(bytes_, servicePackRva).value_or("");
        if (info.platformId == 2) {
            info.os = "Windows NT " + std::to_string(info.majorVersion) + "." + std::to_string(info.minorVersion) + "." +
                      std::to_string(info.buildNumber);
        } else if (info.platformId == 0x8201) {
            info.os = "Linux";
        } else {
            info.os = "platform " + std::to_string(info.platformId);
        }
        if (!info.servicePack.empty()) info.os += " " + info.servicePack;
        dump.system = std::move(info);
    }

    bool readException(const MemoryRange& stream, CpuArchitecture architecture, Minidump& dump) {
        if (stream.size < kExceptionStreamSize) return false;
        const uint64_t at = stream.fileOffset;
        MinidumpException exception;
        uint32_t parameterCount = 0;
        Location context;
        bytes_.get(at, exception.threadId);
        bytes_.get(at + 8, exception.code);
        bytes_.get(at + 12, exception.flags);
        bytes_.get(at + 24, exception.address);
        bytes_.get(at + 32, parameterCount);
        // The array has 15 slots of 8 bytes from offset 40, so it ends at 160, where the context's
        // location begins. A larger count is cut to 15, or the location would be read as
        // parameters.
        for (uint32_t i = 0; i < std::min(parameterCount, kMaxExceptionParameters); ++i) {
            uint64_t value = 0;
            bytes_.get(at + 40 + 8 * uint64_t(i), value);
            exception.parameters.push_back(value);
        }
        readLocation(bytes_, at + 160, context);
        exception.context = readContext(bytes_, context, architecture);
        // A bad context does not fail the stream: code, address and thread id are still kept. A
        // context of size 0 was simply not recorded, so it brings no warning.
        if (!exception.context && context.size != 0) warn("exception context outside the file or too short");
        dump.exception = std::move(exception);
        return true;
    }

    void readModules(const MemoryRange& stream, Minidump& dump) {
        uint32_t count = 0;
        bytes_.get(stream.fileOffset, count);
        // The count was read before the stream's size was known to hold it. entriesFit refuses a
        // stream shorter than 4 bytes, so a value taken from beyond its end goes unused.
        if (!entriesFit(stream, 4, count, kModuleSize, kMaxModules)) return warn("module list damaged");
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t at = stream.fileOffset + 4 + uint64_t(i) * kModuleSize;
            MinidumpModule module;
            uint32_t nameRva = 0;
            bytes_.get(at, module.base);
            bytes_.get(at + 8, module.size);
            bytes_.get(at + 12, module.checksum);
            bytes_.get(at + 16, module.timeDateStamp);
            bytes_.get(at + 20, nameRva);
            // An unreadable name leaves the module in the list with an empty one, since its
            // address range is still needed for lookups.
            module.name = readDumpString(bytes_, nameRva).value_or("");
            uint32_t versionSignature = 0, versionMs = 0, versionLs = 0;
            bytes_.get(at + 24, versionSignature);
            bytes_.get(at + 32, versionMs);
            bytes_.get(at + 36, versionLs);
            if (versionSignature == kFixedFileInfoSignature) {
                // Each 32-bit half packs two numbers, the higher one in the upper 16 bits:
                // 0x00060001 and 0x1DB10000 give "6.1.7601.0".
                module.version = std::to_string(versionMs >> 16) + "." + std::to_string(versionMs & 0xffff) + "." +
                                 std::to_string(versionLs >> 16) + "." + std::to_string(versionLs & 0xffff);
            }
            Location codeView;
            readLocation(bytes_, at + 76, codeView);
            if (codeView.size != 0 && codeView.size <= kMaxNameBytes && bytes_.has(codeView.rva, codeView.size))
                module.identity = readCodeView(bytes_.view(codeView.rva, codeView.size));
            dump.modules.push_back(std::move(module));
        }
    }

    // The library's module identity stream (its layout in minidump_private_stream.h): its
    // records fill identities the module list lacks.
    void readIdentities(const MemoryRange& stream, Minidump& dump) {
        namespace layout = minidump_private_stream;
        uint32_t count = 0;
        bytes_.get(stream.fileOffset, count);
        uint64_t at = stream.fileOffset + layout::kCountSize;
        const uint64_t end = stream.fileOffset + stream.size;
        // Records vary in length, so entriesFit cannot check them in advance. Each head is tested
        // against the end of the stream here, and the full record once its name length is known. A
        // stream that ends before its count is reached just ends the loop.
        for (uint32_t i = 0; i < count && i < kMaxModules && at + layout::kRecordHeadSize <= end; ++i) {
            uint64_t base = 0;
            uint32_t age = 0, nameLength = 0;
            bytes_.get(at + layout::kBaseOffset, base);
            bytes_.get(at + layout::kAgeOffset, age);
            bytes_.get(at + layout::kNameLengthOffset, nameLength);
            const uint64_t next = at + layout::recordSize(nameLength);
            // Has to come before the GUID and name are taken and before moving on, because the
            // next record's position depends on this length. Identities filled from earlier
            // records stay.
            if (nameLength > kMaxNameBytes || next > end) return warn("module identity stream damaged");
            for (MinidumpModule& module : dump.modules) {
                // An identity the module already has wins, whether from its CodeView record or an
                // earlier record here. The loop does not stop at the first match, so several
                // modules listed at one base are all filled.
                if (module.base != base || !module.identity.debugId.empty()) continue;
                module.identity.debugId = debugIdFromGuid(bytes_.view(at + layout::kGuidOffset, layout::kGuidSize), age);
                std::string_view name = bytes_.view(at + layout::kRecordHeadSize, nameLength);
                module.identity.debugFile = std::string(name.substr(0, std::min(name.find('\0'), name.size())));
            }
            at = next;
        }
    }

    void readMemoryList(const MemoryRange& stream, Minidump& dump) {
        uint32_t count = 0;
        bytes_.get(stream.fileOffset, count);
        if (!entriesFit(stream, 4, count, kMemoryDescriptorSize, kMaxMemoryRanges)) return warn("memory list damaged");
        for (uint32_t i = 0; i < count; ++i) {
            MemoryRange range;
            // Each descriptor has its own file offset, so a bad one is skipped without affecting
            // the rest.
            if (readDescriptor(stream.fileOffset + 4 + uint64_t(i) * kMemoryDescriptorSize, range))
                dump.memory.push_back(range);
            else
                warn("a memory range lies outside the file");
        }
    }

    // Unlike the 32-bit list, the descriptors carry no file offsets: the contents lie one after
    // another from a single base. With base 0x2000 and sizes 0x1000 and 0x500, the ranges begin at
    // 0x2000 and 0x3000 in the file.
    void readMemory64List(const MemoryRange& stream, Minidump& dump) {
        uint64_t count = 0, base = 0;
        bytes_.get(stream.fileOffset, count);
        bytes_.get(stream.fileOffset + 8, base);
        if (!entriesFit(stream, 16, count, kMemoryDescriptor64Size, kMaxMemoryRanges))
            return warn("64-bit memory list damaged");
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = stream.fileOffset + 16 + i * kMemoryDescriptor64Size;
            MemoryRange range;
            bytes_.get(at, range.start);
            bytes_.get(at + 8, range.size);
            // One bad size makes each later offset unknown, so reading stops here instead of
            // skipping the entry; ranges already added are kept. The bounds check also keeps the
            // running base within the file, so adding to it cannot overflow.
            if (!bytes_.has(base, range.size) || range.start + range.size < range.start)
                return warn("a 64-bit memory range lies outside the file");
            range.fileOffset = size_t(base);
            dump.memory.push_back(range);
            base += range.size;
        }
    }

    // A MINIDUMP_MEMORY_DESCRIPTOR whose bytes are inside the file and whose range does not
    // wrap round the address space.
    bool readDescriptor(uint64_t at, MemoryRange& range) const {
        Location location;
        if (!bytes_.get(at, range.start) || !readLocation(bytes_, at + 8, location)) return false;
        // Refusing ranges that wrap lets normaliseMemory add start and size without overflow. The
        // start address has already been written when this fails, so callers must discard the
        // range.
        if (!bytes_.has(location.rva, location.size) || range.start + location.size < range.start) return false;
        range.size = location.size;
        range.fileOffset = location.rva;
        return true;
    }

    // Sorted by address, each byte of the process held once, so that lookups can bisect.
    static void normaliseMemory(Minidump& dump) {
        auto& memory = dump.memory;
        memory.erase(std::remove_if(memory.begin(), memory.end(), [](const MemoryRange& r) { return r.size == 0; }),
                     memory.end());
        std::sort(memory.begin(), memory.end(),
                  [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
        std::vector<MemoryRange> kept;
        for (const MemoryRange& range : memory) {
            if (!kept.empty() && range.start < kept.back().start + kept.back().size) continue;
            kept.push_back(range);
        }
        memory = std::move(kept);
    }

    void readThreads(const MemoryRange& stream, CpuArchitecture architecture, Minidump& dump) {
        uint32_t count = 0;
        bytes_.get(stream.fileOffset, count);
        if (!entriesFit(stream, 4, count, kThreadSize, kMaxThreads)) return warn("thread list damaged");
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t at = stream.fileOffset + 4 + uint64_t(i) * kThreadSize;
            MinidumpThread thread;
            bytes_.get(at, thread.id);
            if (!readDescriptor(at + 24, thread.stack)) {
                warn("thread " + std::to_string(thread.id) + ": stack outside the file");
                // Clears the start address that readDescriptor may have stored before failing, so
                // that the thread has a plain empty stack.
                thread.stack = MemoryRange{};
            }
            // A thread's stack is part of the process's memory, whether or not a memory list
            // repeats it.
            if (thread.stack.size != 0) dump.memory.push_back(thread.stack);
            Location context;
            readLocation(bytes_, at + 40, context);
            thread.context = readContext(bytes_, context, architecture);
            dump.threads.push_back(std::move(thread));
        }
    }

    Bytes bytes_;
    std::vector<std::string>* warnings_;
};

}  // namespace

const char* cpuArchitectureName(CpuArchitecture architecture) {
    // Without a default case, a compiler that warns about unhandled enumerators will point here
    // when one is added.
    switch (architecture) {
        case CpuArchitecture::x86: return "x86";
        case CpuArchitecture::amd64: return "amd64";
        case CpuArchitecture::unknown: break;
    }
    return "unknown";
}

std::string MinidumpModule::fileName() const {
    // Accepts both separators whatever system the collector runs on: "C:\Windows\KERNEL32.dll"
    // gives "KERNEL32.dll". A name without a separator is returned whole.
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Builds ranges that are disjoint and ascending, which find depends on. They hold positions in the
// given vector, so the index must be rebuilt if modules are added, removed or reordered.
ModuleIndex::ModuleIndex(const std::vector<MinidumpModule>& modules) {
    std::vector<int> order;
    // A module of size 0 holds no address, and the size - 1 below would wrap for it.
    for (size_t i = 0; i < modules.size(); ++i)
        if (modules[i].size != 0) order.push_back(int(i));
    // Stable, so that of two modules with the same base the one listed first in the dump takes the
    // shared addresses.
    std::stable_sort(order.begin(), order.end(),
                     [&modules](int a, int b) { return modules[size_t(a)].base < modules[size_t(b)].base; });
    for (const int i : order) {
        const MinidumpModule& module = modules[size_t(i)];
        constexpr uint64_t kTop = std::numeric_limits<uint64_t>::max();
        // Works with the last byte instead of the end, which would wrap to 0 for a module reaching
        // the top of the address space. A module that would run past the top is cut there.
        const uint64_t last = module.base > kTop - (module.size - 1) ? kTop : module.base + (module.size - 1);
        // What an earlier range covers stays its module's.
        uint64_t start = module.base;
        if (!ranges_.empty()) {
            // Nothing can lie above the top address, and adding 1 to it would wrap to 0 and undo
            // the ordering.
            if (ranges_.back().last == kTop) break;
            start = std::max(start, ranges_.back().last + 1);
        }
        // With one module at 0x1000-0x3FFF and another at 0x2000-0x5FFF, the second is recorded as
        // 0x4000-0x5FFF. A module wholly covered by earlier ones ends up with start above last and
        // gets no range.
        if (start <= last) ranges_.push_back({start, last, i});
    }
}

int ModuleIndex::find(uint64_t address) const {
    // Finds the first range starting above the address, so the one before it is the sole
    // candidate. The address may still fall in the gap after that range, hence the final test.
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                               [](uint64_t value, const Range& range) { return value < range.start; });
    if (it == ranges_.begin()) return -1;
    --it;
    return address <= it->last ? it->module : -1;
}

const MinidumpModule* Minidump::moduleAt(uint64_t address) const {
    const int index = moduleIndex.find(address);
    return index < 0 ? nullptr : &modules[size_t(index)];
}

// Tries the threads in file order, so the first wins if an id is repeated. The pointer is valid
// until the vector changes.
const MinidumpThread* Minidump::thread(uint32_t id) const {
    for (const MinidumpThread& candidate : threads)
        if (candidate.id == id) return &candidate;
    return nullptr;
}

// With duplicate types the first one listed wins, so the reader parses that one and ignores the
// others.
const MemoryRange* Minidump::stream(uint32_t type) const {
    for (const auto& [streamType, range] : streams)
        if (streamType == type) return &range;
    return nullptr;
}

std::optional<Minidump> readMinidump(std::string_view bytes, std::string& error, std::vector<std::string>* warnings) {
    Minidump dump;
    Reader reader(bytes, warnings);
    if (!reader.read(dump, error)) return std::nullopt;
    // Built after the read has succeeded, when the module vector has its final order.
    dump.moduleIndex = ModuleIndex(dump.modules);
    return dump;
}

// Needs the memory ranges sorted and free of overlaps, as normaliseMemory leaves them. On failure
// the output buffer is untouched.
bool DumpMemory::read(uint64_t address, void* out, size_t size) const {
    const auto& memory = dump_.memory;
    // The last range that starts at or below the address.
    auto it = std::upper_bound(memory.begin(), memory.end(), address,
                               [](uint64_t value, const MemoryRange& range) { return value < range.start; });
    if (it == memory.begin()) return false;
    --it;
    const uint64_t offset = address - it->start;
    // The first test keeps the subtraction in the second from wrapping. In a range at 0x1000 of
    // size 0x100, reading 4 bytes at 0x10FC has offset 0xFC with exactly 4 left and succeeds;
    // reading 8 there fails.
    if (offset > it->size || size > it->size - offset) return false;
    std::memcpy(out, bytes_.data() + it->fileOffset + offset, size);
    return true;
}

std::optional<uint64_t> DumpMemory::readWord(uint64_t address, unsigned width) const {
    unsigned char raw[8] = {};
    // Has to precede the read, which would overrun the 8-byte buffer with a larger width.
    if (width != 4 && width != 8) return std::nullopt;
    if (!read(address, raw, width)) return std::nullopt;
    uint64_t value = 0;
    // Puts the lowest byte first whatever the host's order: 78 56 34 12 becomes 0x12345678. A
    // 4-byte word is zero-extended to 64 bits.
    for (unsigned i = 0; i < width; ++i) value |= uint64_t(raw[i]) << (8 * i);
    return value;
}

}  // namespace wcrash::collector
