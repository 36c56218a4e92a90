/*
 * Recognises an ELF, PE or PDB file by its leading bytes and extracts what ties it to a crashed
 * module: debug id, code id, build id, image base and the names of related files. readDebugFile
 * picks the reader, and the readers fetch their fields through Bytes, which answers zero or an
 * empty view outside the file and remembers the miss, so a batch of reads can be checked once. PDB
 * contents go through MsfFile, which must be opened before a stream is asked for. GUIDs and ELF
 * build ids both end in debugIdFromGuid, which gives them one common form.
 */
#include "crash/debug_file.h"

#include <algorithm>
#include <cstdio>

namespace wcrash::collector {
namespace {

constexpr uint64_t kMaxHeaders = 65535;

// Sets the message and yields the empty result, so a reader can reject a file in one return
// statement.
std::optional<DebugFileInfo> fail(std::string& error, const char* reason) {
    error = reason;
    return std::nullopt;
}

// Bounds-checked little-endian reads.
class Bytes {
public:
    explicit Bytes(std::string_view data) : data_(data) {}
    // Compares by subtraction because offset + size could wrap for values taken from a damaged
    // file. With 100 bytes, offset 90 and size 20, the test is 20 <= 10, which fails.
    bool has(uint64_t offset, uint64_t size) const { return offset <= data_.size() && size <= data_.size() - offset; }
    uint64_t get(uint64_t offset, unsigned width) const {
        // Zero is also a legal value, so callers that must tell the two apart have to ask has()
        // first or ok() afterwards.
        if (!has(offset, width)) {
            ok_ = false;
            return 0;
        }
        uint64_t value = 0;
        // Assembling byte by byte makes the result independent of the host's byte order and
        // alignment. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
        // over the higher ones.
        for (unsigned i = 0; i < width; ++i)
            value |= uint64_t(static_cast<unsigned char>(data_[size_t(offset) + i])) << (8 * i);
        return value;
    }
    uint32_t u16(uint64_t offset) const { return uint32_t(get(offset, 2)); }
    uint32_t u32(uint64_t offset) const { return uint32_t(get(offset, 4)); }
    uint64_t u64(uint64_t offset) const { return get(offset, 8); }
    std::string_view view(uint64_t offset, uint64_t size) const {
        if (!has(offset, size)) {
            ok_ = false;
            return {};
        }
        return data_.substr(size_t(offset), size_t(size));
    }
    // Unlike the other reads, an offset past the end gives an empty string without clearing ok().
    // A string with no terminator runs to the end of the data.
    std::string_view cString(uint64_t offset) const {
        if (offset >= data_.size()) return {};
        const std::string_view rest = data_.substr(size_t(offset));
        return rest.substr(0, std::min(rest.find('\0'), rest.size()));
    }
    // False once any read fell outside the file.
    bool ok() const { return ok_; }
    size_t size() const { return data_.size(); }

private:
    // Not owned: the bytes must outlive this object and every view taken from it.
    std::string_view data_;
    // Mutable so that const reads can record a miss. Nothing sets it back to true.
    mutable bool ok_ = true;
};

std::string hex(std::string_view raw) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : raw) {
        out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string hexNumber(uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The body runs before the test so that zero gives "0" rather than an empty string. There is
    // no padding: 26 gives "1A".
    do {
        out.insert(out.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// ---- ELF ---------------------------------------------------------------------------

constexpr uint32_t kElfNoteSection = 7;
constexpr uint32_t kElfNoteSegment = 4;
constexpr uint32_t kElfLoadSegment = 1;
constexpr uint32_t kGnuBuildIdNote = 3;

// The build id among the notes in [offset, offset + size).
std::string buildIdInNotes(const Bytes& bytes, uint64_t offset, uint64_t size) {
    if (!bytes.has(offset, size)) return {};
    const uint64_t end = offset + size;
    // Each note is a 12-byte header (name size, description size, type), then the name and the
    // description, each padded to four bytes. For a name of 4 and a description of 20, the
    // description starts 16 bytes in and the next note 36 bytes in.
    while (offset + 12 <= end) {
        const uint64_t nameSize = bytes.u32(offset), descSize = bytes.u32(offset + 4);
        const uint32_t type = bytes.u32(offset + 8);
        const uint64_t name = offset + 12, desc = name + ((nameSize + 3) & ~uint64_t(3));
        const uint64_t next = desc + ((descSize + 3) & ~uint64_t(3));
        // Checked before the name or description is read, so both lie inside the range; requiring
        // progress keeps the loop finite.
        if (next > end || next <= offset) break;
        // The name's stored size includes its terminating zero, hence the explicit length of 4 in
        // the comparison.
        if (type == kGnuBuildIdNote && bytes.view(name, nameSize) == std::string_view("GNU\0", 4) && descSize > 0)
            return std::string(bytes.view(desc, descSize));
        offset = next;
    }
    return {};
}

std::optional<DebugFileInfo> readElf(const Bytes& bytes, std::string& error) {
    const unsigned elfClass = unsigned(bytes.get(4, 1));
    if (elfClass != 1 && elfClass != 2) return fail(error, "ELF file of unknown class");
    if (bytes.get(5, 1) != 1) return fail(error, "big-endian ELF files are not read");
    // The 64-bit and 32-bit layouts hold the same fields at different offsets, so each read below
    // picks the 64-bit offset first and the 32-bit one second.
    const bool wide = elfClass == 2;
    const unsigned word = wide ? 8 : 4;
    const uint64_t phoff = bytes.get(wide ? 32 : 28, word), shoff = bytes.get(wide ? 40 : 32, word);
    const uint32_t phentsize = bytes.u16(wide ? 54 : 42), phnum = bytes.u16(wide ? 56 : 44);
    const uint32_t shentsize = bytes.u16(wide ? 58 : 46), shnum = bytes.u16(wide ? 60 : 48);
    const uint32_t shstrndx = bytes.u16(wide ? 62 : 50);
    // Only the file header is mandatory. Misses after this point are not checked through ok():
    // they leave fields empty or zero instead of rejecting the file.
    if (!bytes.ok()) return fail(error, "truncated ELF header");

    DebugFileInfo info;
    info.kind = DebugFileKind::elf;
    std::string buildId;
    // Stands for "no load segment seen" until the loop lowers it.
    uint64_t lowestLoad = UINT64_MAX;
    if (phnum <= kMaxHeaders && phentsize >= (wide ? 56u : 32u)) {
        for (uint32_t i = 0; i < phnum; ++i) {
            const uint64_t at = phoff + uint64_t(i) * phentsize;
            // A table that runs off the file ends the scan, but what was found before it is kept.
            if (!bytes.has(at, phentsize)) break;
            const uint32_t type = bytes.u32(at);
            const uint64_t offset = bytes.get(at + (wide ? 8 : 4), word);
            const uint64_t vaddr = bytes.get(at + (wide ? 16 : 8), word);
            const uint64_t filesz = bytes.get(at + (wide ? 32 : 16), word);
            if (type == kElfLoadSegment) lowestLoad = std::min(lowestLoad, vaddr);
            // The first build id found wins, and segments are searched before sections.
            if (type == kElfNoteSegment && buildId.empty()) buildId = buildIdInNotes(bytes, offset, filesz);
        }
    }
    // Separate debug files keep their notes in sections; so may files without segments.
    const uint64_t shdrSize = wide ? 64 : 40;
    if (shnum <= kMaxHeaders && shentsize >= shdrSize) {
        // Section names are offsets into one string table, whose own section header is number
        // shstrndx; this fetches that table's file offset.
        const uint64_t names = shstrndx < shnum ? bytes.get(shoff + uint64_t(shstrndx) * shentsize + (wide ? 24 : 16), word)
                                                : 0;
        for (uint32_t i = 0; i < shnum; ++i) {
            const uint64_t at = shoff + uint64_t(i) * shentsize;
            if (!bytes.has(at, shentsize)) break;
            const uint32_t type = bytes.u32(at + 4);
            const uint64_t offset = bytes.get(at + (wide ? 24 : 16), word);
            const uint64_t size = bytes.get(at + (wide ? 32 : 20), word);
            if (type == kElfNoteSection && buildId.empty()) buildId = buildIdInNotes(bytes, offset, size);
            const std::string_view name = bytes.cString(names + bytes.u32(at));
            if (name == ".debug_info") info.hasDebugInfo = true;
            if (name == ".gnu_debuglink" && info.debugLink.empty()) {
                const std::string_view link = bytes.view(offset, std::min<uint64_t>(size, 4096));
                info.debugLink = std::string(link.substr(0, std::min(link.find('\0'), link.size())));
                // A link whose name fills the section has lost its end: read as a path.
                if (info.debugLink.empty() && size != 0) info.debugLink = "/";
            }
        }
    }
    // Addresses in a shared object count from its lowest segment (usually 0); in an
    // executable linked at a fixed address, from that address's page.
    info.imageBase = lowestLoad == UINT64_MAX ? 0 : lowestLoad & ~uint64_t(0xfff);
    if (!buildId.empty()) {
        info.buildId = hex(buildId);
        // Takes the raw bytes, not the hex text stored just above.
        info.debugId = debugIdFromBuildId(buildId);
    }
    return info;
}

// ---- PE ----------------------------------------------------------------------------

constexpr uint32_t kCodeViewDebugType = 2;
constexpr uint32_t kRsdsSignature = 0x53445352;

// The file offset of a relative virtual address, through the section table.
std::optional<uint64_t> fileOffsetOf(const Bytes& bytes, uint64_t sections, uint32_t count, uint32_t rva) {
    // Example: a section with virtual address 0x1000 and raw pointer 0x400 maps address 0x1234 to
    // file offset 0x634. The result is not checked against the file's size; the caller's
    // bounds-checked reads do that.
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = sections + uint64_t(i) * 40;
        const uint32_t virtualSize = bytes.u32(at + 8), virtualAddress = bytes.u32(at + 12);
        const uint32_t rawSize = bytes.u32(at + 16), rawPointer = bytes.u32(at + 20);
        // The two sizes may differ, through file alignment or a zero-filled tail, so the larger
        // one decides what belongs to the section.
        const uint32_t extent = std::max(virtualSize, rawSize);
        if (rva >= virtualAddress && rva - virtualAddress < extent) return uint64_t(rawPointer) + (rva - virtualAddress);
    }
    return std::nullopt;
}

std::optional<DebugFileInfo> readPe(const Bytes& bytes, std::string& error) {
    // The DOS header keeps the PE header's offset at 0x3c.
    const uint64_t pe = bytes.u32(0x3c);
    if (bytes.view(pe, 4) != std::string_view("PE\0\0", 4)) return fail(error, "MZ file without a PE header");
    const uint64_t coff = pe + 4;
    const uint32_t sectionCount = bytes.u16(coff + 2), timeStamp = bytes.u32(coff + 4);
    const uint32_t optionalSize = bytes.u16(coff + 16);
    const uint64_t optional = coff + 20;
    const uint32_t magic = bytes.u16(optional);
    if (!bytes.ok() || (magic != 0x10b && magic != 0x20b)) return fail(error, "damaged PE header");
    // Magic 0x20b marks the 64-bit layout. Its image base is eight bytes wide, and the fields
    // after the stack and heap sizes lie 16 bytes further on than in the 32-bit one.
    const bool wide = magic == 0x20b;
    DebugFileInfo info;
    info.kind = DebugFileKind::pe;
    info.imageBase = wide ? bytes.u64(optional + 24) : bytes.u32(optional + 28);
    const uint32_t imageSize = bytes.u32(optional + 56);
    const uint32_t directoryCount = bytes.u32(optional + (wide ? 108 : 92));
    const uint64_t directories = optional + (wide ? 112 : 96);
    // The section table follows the optional header, whose size is read from the file rather than
    // assumed.
    const uint64_t sections = optional + optionalSize;
    // The last check that can reject the file; a damaged debug directory below merely leaves the
    // debug id and PDB path unset.
    if (!bytes.ok() || sectionCount > kMaxHeaders) return fail(error, "damaged PE header");
    info.codeId = codeIdFromImage(timeStamp, imageSize);
    for (uint32_t i = 0; i < sectionCount; ++i) {
        const std::string_view name = bytes.view(sections + uint64_t(i) * 40, 8);
        // The name field has eight bytes, too few for ".debug_info", so such a section appears cut
        // short as ".debug_i" or as a slash and a string table offset, like "/4". Either form
        // counts.
        if (name.substr(0, 11).rfind(".debug_", 0) == 0 || name.rfind('/', 0) == 0) info.hasDebugInfo = true;
    }
    // The debug directory is entry 6, present only if the image declares at least seven entries.
    if (directoryCount > 6) {
        const uint32_t debugRva = bytes.u32(directories + uint64_t{6} * 8), debugSize = bytes.u32(directories + uint64_t{6} * 8 + 4);
        const auto debugOffset = fileOffsetOf(bytes, sections, sectionCount, debugRva);
        // Entries are 28 bytes long. At most 64 are examined, so a corrupt directory size cannot
        // make the scan long.
        for (uint32_t at = 0; debugOffset && at + 28 <= debugSize && at < 28 * 64; at += 28) {
            const uint64_t entry = *debugOffset + at;
            if (bytes.u32(entry + 12) != kCodeViewDebugType) continue;
            const uint32_t size = bytes.u32(entry + 16), pointer = bytes.u32(entry + 24);
            // A CodeView record is a 4-byte signature, a 16-byte GUID, a 4-byte age and then the
            // PDB path. Requiring 24 bytes also keeps size - 24 below from wrapping.
            if (size >= 24 && bytes.u32(pointer) == kRsdsSignature && bytes.has(pointer, 24)) {
                info.debugId = debugIdFromGuid(bytes.view(pointer + 4, 16), bytes.u32(pointer + 20));
                const std::string_view path = bytes.view(pointer + 24, std::min<uint64_t>(size - 24, 4096));
                info.pdbPath = std::string(path.substr(0, std::min(path.find('\0'), path.size())));
                break;
            }
        }
    }
    return info;
}

// ---- PDB (MSF 7.00) ----------------------------------------------------------------

constexpr std::string_view kMsfMagic("Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0", 32);

// Reads streams out of the multi-stream file's blocks.
class MsfFile {
public:
    // Keeps a reference, so the reader must outlive this object. Its miss flag is shared too:
    // after one failed block read, every later stream() call returns nothing.
    explicit MsfFile(const Bytes& bytes) : bytes_(bytes) {}

    bool open() {
        blockSize_ = bytes_.u32(32);
        const uint32_t directoryBytes = bytes_.u32(44), blockMap = bytes_.u32(52);
        if (!bytes_.ok() || (blockSize_ != 512 && blockSize_ != 1024 && blockSize_ != 2048 && blockSize_ != 4096))
            return false;
        // The directory and every stream are made of the file's own blocks: a size the file
        // cannot hold is damage, refused before anything is allocated for it.
        if (directoryBytes > bytes_.size()) return false;
        // Rounded up: 5000 directory bytes in 4096-byte blocks take two blocks, so the block map
        // must hold two 4-byte block numbers.
        const uint64_t directoryBlocks = (uint64_t(directoryBytes) + blockSize_ - 1) / blockSize_;
        if (!bytes_.has(uint64_t(blockMap) * blockSize_, 4 * directoryBlocks)) return false;
        std::string directory;
        directory.reserve(size_t(directoryBlocks * blockSize_));
        // Two levels of indirection: the map block lists the directory's block numbers, and those
        // blocks, not necessarily adjacent, are joined in list order.
        for (uint64_t i = 0; i < directoryBlocks && bytes_.ok(); ++i)
            directory += bytes_.view(uint64_t(bytes_.u32(uint64_t(blockMap) * blockSize_ + 4 * i)) * blockSize_,
                                     blockSize_);
        if (!bytes_.ok()) return false;
        directory_ = std::move(directory);
        // Drops the unused tail of the last block, so that reads past the directory's real end
        // count as misses.
        directory_.resize(directoryBytes);
        return true;
    }

    // The stream's bytes (its first `limit` of them: a large PDB's streams are hundreds of
    // MiB, and only headers are read), or nothing when the directory does not hold it whole.
    std::optional<std::string> stream(uint32_t index, uint32_t limit = UINT32_MAX) const {
        const Bytes directory(directory_);
        const uint32_t count = directory.u32(0);
        // Every stream has a 4-byte size in the directory, so a larger count is damage; refusing
        // it also bounds the loop below.
        if (!directory.ok() || index >= count || count > directory_.size() / 4) return std::nullopt;
        uint64_t blockList = 4 + 4 * uint64_t(count);
        uint32_t size = 0;
        // The directory holds the count, all sizes, then the block lists in stream order, so
        // finding one list means adding up those before it. With 4 streams, 4096-byte blocks and a
        // first size of 5000, the lists start at byte 20 and stream 1's at 28.
        for (uint32_t i = 0; i <= index; ++i) {
            size = directory.u32(4 + 4 * uint64_t(i));
            // This size marks an absent stream, which owns no blocks. Asking for it gives an empty
            // string rather than nothing, so callers check the length too.
            if (size == 0xffffffff) size = 0;
            if (i < index) blockList += 4 * ((uint64_t(size) + blockSize_ - 1) / blockSize_);
        }
        const uint64_t blocks = (uint64_t(size) + blockSize_ - 1) / blockSize_;
        if (size > bytes_.size() || !directory.has(blockList, 4 * blocks)) return std::nullopt;
        // Applied only after the whole stream's size and block list have been checked, so a small
        // limit does not hide a damaged directory.
        size = std::min(size, limit);
        const uint64_t wanted = (uint64_t(size) + blockSize_ - 1) / blockSize_;
        std::string out;
        out.reserve(size_t(wanted * blockSize_));
        for (uint64_t i = 0; i < wanted; ++i)
            out += bytes_.view(uint64_t(directory.u32(blockList + 4 * i)) * blockSize_, blockSize_);
        if (!directory.ok() || !bytes_.ok()) return std::nullopt;
        out.resize(size);
        return out;
    }

private:
    const Bytes& bytes_;
    uint32_t blockSize_ = 0;
    std::string directory_;
};

std::optional<DebugFileInfo> readPdb(const Bytes& bytes, std::string& error) {
    MsfFile msf(bytes);
    if (!msf.open()) return fail(error, "damaged PDB file");
    // The headers alone: version, signature, age and GUID; the debug information stream's age.
    const auto infoStream = msf.stream(1, 28);
    if (!infoStream || infoStream->size() < 28) return fail(error, "PDB file without its information stream");
    const Bytes infoBytes(*infoStream);
    uint32_t age = infoBytes.u32(8);
    // The age that a module's CodeView record repeats is the one in the debug information
    // stream's header; the information stream's own age may have moved on.
    if (const auto dbi = msf.stream(3, 12); dbi && dbi->size() >= 12) age = Bytes(*dbi).u32(8);
    DebugFileInfo info;
    info.kind = DebugFileKind::pdb;
    info.debugId = debugIdFromGuid(infoStream->substr(12, 16), age);
    info.hasDebugInfo = true;
    return info;
}

}  // namespace

const char* debugFileKindName(DebugFileKind kind) {
    switch (kind) {
        case DebugFileKind::elf: return "elf";
        case DebugFileKind::pe: return "pe";
        case DebugFileKind::pdb: return "pdb";
    }
    return "unknown";
}

std::string codeIdFromImage(uint32_t timeDateStamp, uint32_t imageSize) {
    char code[32];
    // The timestamp is padded to eight upper-case digits and the size is unpadded lower case:
    // 0x5F1A2B3C and 0x2A000 give "5F1A2B3C2a000".
    std::snprintf(code, sizeof code, "%08X%x", timeDateStamp, imageSize);
    return code;
}

std::string debugIdFromGuid(std::string_view guid16, uint32_t age) {
    std::string ordered(guid16.substr(0, 16));
    // Shorter input, such as a brief build id, is filled with zero bytes, so the reversals below
    // have all the bytes they touch.
    ordered.resize(16, '\0');
    // The first three fields of a GUID are little-endian numbers; it is printed high byte first.
    std::reverse(ordered.begin(), ordered.begin() + 4);
    std::reverse(ordered.begin() + 4, ordered.begin() + 6);
    std::reverse(ordered.begin() + 6, ordered.begin() + 8);
    // Bytes 00 to 0F with age 1 give "030201000504070608090A0B0C0D0E0F1". The age is appended
    // without padding or separator.
    return hex(ordered) + hexNumber(age);
}

// An empty result means nothing to report, which includes a file with no debug link. A slash
// anywhere in the link is enough to report it.
std::string outsideReference(const DebugFileInfo& info) {
    const std::string& link = info.debugLink;
    if (!link.empty() && (link.find('/') != std::string::npos || link == "." || link == ".."))
        return "its debug link names a file outside the symbol store";
    return {};
}

std::string pdbFileName(const DebugFileInfo& info) {
    // Cuts at either separator, since the path may come from a Windows build: "C:\build\game.pdb"
    // gives "game.pdb" on any host.
    const size_t cut = info.pdbPath.find_last_of("/\\");
    return cut == std::string::npos ? info.pdbPath : info.pdbPath.substr(cut + 1);
}

// Only the first 16 bytes of a longer build id take part, and age 0 adds a final "0".
std::string debugIdFromBuildId(std::string_view buildId) { return debugIdFromGuid(buildId, 0); }

std::string buildIdHex(std::string_view buildId) { return hex(buildId); }

std::optional<DebugFileInfo> readDebugFile(std::string_view bytes, std::string& error) {
    const Bytes reader(bytes);
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // escape. A file shorter than a magic simply compares unequal.
    if (bytes.substr(0, 4) == std::string_view("\x7f" "ELF", 4)) return readElf(reader, error);
    if (bytes.substr(0, 2) == "MZ") return readPe(reader, error);
    if (bytes.substr(0, kMsfMagic.size()) == kMsfMagic) return readPdb(reader, error);
    error = "not an ELF, PE or PDB file";
    return std::nullopt;
}

}  // namespace wcrash::collector
