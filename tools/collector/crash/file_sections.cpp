#include "crash/file_sections.h"

#include <algorithm>
#include <cstring>

namespace wcrash::collector {
namespace {

uint64_t truncate(uint64_t value, unsigned addressSize) {
    return addressSize == 4 ? value & 0xffffffffu : value;
}

uint64_t readLe(std::string_view file, uint64_t offset, unsigned width, bool& ok) {
    if (offset > file.size() || width > file.size() - offset) {
        ok = false;
        return 0;
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i)
        value |= uint64_t(static_cast<unsigned char>(file[size_t(offset) + i])) << (8 * i);
    return value;
}

std::string_view cStringAt(std::string_view file, uint64_t offset) {
    if (offset >= file.size()) return {};
    const std::string_view rest = file.substr(size_t(offset));
    return rest.substr(0, std::min(rest.find('\0'), rest.size()));
}

std::optional<RawSection> sectionBytes(std::string_view file, uint64_t offset, uint64_t size, uint64_t address) {
    if (offset > file.size() || size > file.size() - offset) return std::nullopt;
    return RawSection{file.substr(size_t(offset), size_t(size)), address};
}

constexpr uint64_t kMaxSections = 65535;

bool readElf(std::string_view file, FileSections& out, std::string& error) {
    bool ok = true;
    const uint64_t elfClass = readLe(file, 4, 1, ok), data = readLe(file, 5, 1, ok);
    if (!ok || (elfClass != 1 && elfClass != 2) || data != 1) {
        error = "not a little-endian ELF file";
        return false;
    }
    const bool is64 = elfClass == 2;
    const uint64_t machine = readLe(file, 18, 2, ok);
    if (machine != 3 && machine != 62) {
        error = "not x86 or x86-64 code";
        return false;
    }
    out.amd64 = machine == 62;
    out.addressSize = is64 ? 8 : 4;
    const uint64_t shoff = is64 ? readLe(file, 0x28, 8, ok) : readLe(file, 0x20, 4, ok);
    const uint64_t shentsize = readLe(file, is64 ? 0x3a : 0x2e, 2, ok);
    const uint64_t shnum = readLe(file, is64 ? 0x3c : 0x30, 2, ok);
    const uint64_t shstrndx = readLe(file, is64 ? 0x3e : 0x32, 2, ok);
    if (!ok || shentsize < (is64 ? 64u : 40u) || shnum > kMaxSections || shstrndx >= shnum) {
        error = "the ELF section headers are damaged";
        return false;
    }
    struct Header {
        uint64_t name, type, flags, address, offset, size;
    };
    auto header = [&](uint64_t index) {
        const uint64_t at = shoff + index * shentsize;
        if (is64)
            return Header{readLe(file, at, 4, ok),      readLe(file, at + 4, 4, ok),  readLe(file, at + 8, 8, ok),
                          readLe(file, at + 16, 8, ok), readLe(file, at + 24, 8, ok), readLe(file, at + 32, 8, ok)};
        return Header{readLe(file, at, 4, ok),      readLe(file, at + 4, 4, ok),  readLe(file, at + 8, 4, ok),
                      readLe(file, at + 12, 4, ok), readLe(file, at + 16, 4, ok), readLe(file, at + 20, 4, ok)};
    };
    const Header names = header(shstrndx);
    if (!ok || names.offset > file.size() || names.size > file.size() - names.offset) {
        error = "the ELF section headers are damaged";
        return false;
    }
    const std::string_view nameTable = file.substr(size_t(names.offset), size_t(names.size));
    constexpr uint64_t kNoBits = 8, kAlloc = 0x2, kExecutable = 0x4, kCompressed = 0x800;
    for (uint64_t i = 0; i < shnum && ok; ++i) {
        const Header h = header(i);
        if (!ok) break;
        // A separate debug file keeps .eh_frame and the code as headers without bytes;
        // compressed sections are not read.
        const bool noBytes = h.type == kNoBits || (h.flags & kCompressed);
        if ((h.flags & kAlloc) && (h.flags & kExecutable) && h.size != 0) {
            const auto bytes = noBytes ? std::nullopt : sectionBytes(file, h.offset, h.size, h.address);
            out.code.push_back({h.address, h.size, bytes ? bytes->bytes : std::string_view()});
        }
        if (noBytes) continue;
        const std::string_view name = cStringAt(nameTable, h.name);
        if (name == ".eh_frame" && !out.ehFrame) out.ehFrame = sectionBytes(file, h.offset, h.size, h.address);
        if (name == ".debug_frame" && !out.debugFrame) out.debugFrame = sectionBytes(file, h.offset, h.size, h.address);
    }
    if (!ok) {
        error = "the ELF section headers are damaged";
        return false;
    }
    return true;
}

bool readPe(std::string_view file, FileSections& out, std::string& error) {
    bool ok = true;
    const uint64_t pe = readLe(file, 0x3c, 4, ok);
    if (!ok || readLe(file, pe, 4, ok) != 0x00004550 || !ok) {
        error = "not a PE file";
        return false;
    }
    const uint64_t coff = pe + 4;
    const uint64_t machine = readLe(file, coff, 2, ok);
    const uint64_t sectionCount = readLe(file, coff + 2, 2, ok);
    const uint64_t symbolTable = readLe(file, coff + 8, 4, ok);
    const uint64_t symbolCount = readLe(file, coff + 12, 4, ok);
    const uint64_t optionalSize = readLe(file, coff + 16, 2, ok);
    const uint64_t optional = coff + 20;
    const uint64_t magic = readLe(file, optional, 2, ok);
    if (!ok || (machine != 0x14c && machine != 0x8664) || (magic != 0x10b && magic != 0x20b)) {
        error = ok ? "not x86 or x86-64 code" : "the PE headers are damaged";
        return false;
    }
    out.amd64 = machine == 0x8664;
    out.addressSize = magic == 0x20b ? 8 : 4;
    const uint64_t imageBase = magic == 0x20b ? readLe(file, optional + 24, 8, ok) : readLe(file, optional + 28, 4, ok);
    // Names longer than eight bytes ("/4") are offsets into the COFF string table, which
    // follows the symbol table.
    const uint64_t strings = symbolTable + symbolCount * 18;
    for (uint64_t i = 0; i < sectionCount && ok; ++i) {
        const uint64_t at = optional + optionalSize + i * 40;
        if (at > file.size() || 40 > file.size() - at) {
            ok = false;
            break;
        }
        std::string_view name = file.substr(size_t(at), 8);
        name = name.substr(0, std::min(name.find('\0'), name.size()));
        if (name.size() > 1 && name[0] == '/') {
            uint64_t offset = 0;
            bool digits = true;
            for (char c : name.substr(1)) {
                if (c < '0' || c > '9') digits = false;
                else offset = offset * 10 + uint64_t(c - '0');
            }
            name = digits && symbolTable != 0 ? cStringAt(file, strings + offset) : std::string_view();
        }
        const uint64_t virtualSize = readLe(file, at + 8, 4, ok), virtualAddress = readLe(file, at + 12, 4, ok);
        const uint64_t rawSize = readLe(file, at + 16, 4, ok), rawOffset = readLe(file, at + 20, 4, ok);
        const uint64_t characteristics = readLe(file, at + 36, 4, ok);
        // The raw size is rounded up to the file alignment; the padding is no entry.
        const uint64_t size = virtualSize != 0 ? std::min(virtualSize, rawSize) : rawSize;
        const uint64_t address = truncate(imageBase + virtualAddress, out.addressSize);
        // A stripped image has no string table: its linker cut the name to eight bytes.
        if ((name == ".eh_frame" || name == ".eh_fram") && !out.ehFrame)
            out.ehFrame = sectionBytes(file, rawOffset, size, address);
        if (name == ".debug_frame" && !out.debugFrame) out.debugFrame = sectionBytes(file, rawOffset, size, address);
        // IMAGE_SCN_CNT_CODE or IMAGE_SCN_MEM_EXECUTE.
        constexpr uint64_t kCode = 0x20, kExecute = 0x20000000;
        if ((characteristics & (kCode | kExecute)) && virtualSize + rawSize != 0) {
            const auto bytes = sectionBytes(file, rawOffset, size, address);
            out.code.push_back({address, std::max(virtualSize, size), bytes ? bytes->bytes : std::string_view()});
        }
    }
    if (!ok) {
        error = "the PE headers are damaged";
        return false;
    }
    return true;
}

}  // namespace

bool readFileSections(std::string_view file, FileSections& out, std::string& error) {
    if (file.substr(0, 4) == "\x7f" "ELF") return readElf(file, out, error);
    if (file.substr(0, 2) == "MZ") return readPe(file, out, error);
    error = "not an ELF or PE file";
    return false;
}

ModuleCode ModuleCode::fromFile(std::string_view file) {
    ModuleCode code;
    FileSections sections;
    std::string error;
    if (!readFileSections(file, sections, error)) return code;
    for (const CodeRange& range : sections.code)
        code.sections_.push_back({range.address, range.size, std::string(range.bytes)});
    return code;
}

CodeBytes ModuleCode::read(uint64_t address, void* out, size_t size) const {
    if (sections_.empty() || size == 0) return CodeBytes::unknown;
    const uint64_t last = address + size - 1;
    if (last < address) return CodeBytes::notCode;
    for (const Section& section : sections_) {
        if (last < section.address || last - section.address >= section.size) continue;
        if (address < section.address || last - section.address >= section.bytes.size()) return CodeBytes::unknown;
        std::memcpy(out, section.bytes.data() + (address - section.address), size);
        return CodeBytes::read;
    }
    return CodeBytes::notCode;
}

}  // namespace wcrash::collector
