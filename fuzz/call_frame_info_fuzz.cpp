// The collector's call-frame information reader on any bytes: a whole ELF or PE file, or
// (any other first byte) the rest of the input as the .eh_frame or .debug_frame of a small
// ELF file made here. No read outside the input, rows only inside their FDE, and an
// unwinder that answers for any frame; the same file's code sections read the same way.
#include "crash/call_frame_info.h"
#include "crash/file_sections.h"
#include "fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void put(std::string& out, size_t at, uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out[at + i] = char(value >> (8 * i));
}

// An x86-64 (or, 32-bit, x86) ELF file whose one section holds `body` at address 0x1000.
std::string elfAround(std::string_view body, bool is64, bool debugFrame) {
    const std::string names = std::string("\0.shstrtab\0", 11) + (debugFrame ? ".debug_frame" : ".eh_frame") + '\0';
    const size_t header = is64 ? 64 : 52, entry = is64 ? 64 : 40;
    std::string out(header, '\0');
    out.replace(0, 4, "\x7f" "ELF");
    out[4] = char(is64 ? 2 : 1);
    out[5] = 1;
    put(out, 18, is64 ? 62 : 3, 2);
    const size_t bodyAt = out.size();
    out += body;
    const size_t namesAt = out.size();
    out += names;
    const size_t sectionsAt = out.size();
    out.append(3 * entry, '\0');
    auto section = [&](size_t index, uint64_t name, uint64_t offset, uint64_t size, uint64_t address) {
        const size_t at = sectionsAt + index * entry;
        put(out, at, name, 4);
        put(out, at + 4, 1, 4);
        if (is64) {
            put(out, at + 16, address, 8);
            put(out, at + 24, offset, 8);
            put(out, at + 32, size, 8);
        } else {
            put(out, at + 12, address, 4);
            put(out, at + 16, offset, 4);
            put(out, at + 20, size, 4);
        }
    };
    section(1, 1, namesAt, names.size(), 0);
    section(2, 11, bodyAt, body.size(), 0x1000);
    put(out, is64 ? 0x28 : 0x20, sectionsAt, is64 ? 8 : 4);
    put(out, is64 ? 0x3a : 0x2e, entry, 2);
    put(out, is64 ? 0x3c : 0x30, 3, 2);
    put(out, is64 ? 0x3e : 0x32, 1, 2);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wcrash::collector;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string file;
    if (input.substr(0, 4) == "\x7f" "ELF" || input.substr(0, 2) == "MZ") {
        file = std::string(input);
    } else if (!input.empty()) {
        const auto mode = static_cast<unsigned char>(input[0]);
        file = elfAround(input.substr(1), (mode & 1) == 0, (mode & 2) != 0);
    }
    FileSections sections;
    std::string error;
    if (readFileSections(file, sections, error)) {
        const ModuleCode code = ModuleCode::fromFile(file);
        for (const CodeRange& range : sections.code) {
            FUZZ_CHECK(range.bytes.size() <= range.size);
            unsigned char before[7];
            for (uint64_t address : {range.address, range.address + range.size / 2, range.address + range.size - 7}) {
                const CodeBytes answer = code.read(address, before, sizeof before);
                // Bytes are the file's own (with one section: overlapping ones may answer for each other).
                if (answer == CodeBytes::read && sections.code.size() == 1)
                    FUZZ_CHECK(std::memcmp(before, range.bytes.data() + (address - range.address), 7) == 0);
            }
        }
    }
    error.clear();
    const auto info = CallFrameInfo::load(file, error);
    if (!info) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(info->entryCount() <= file.size());
    Minidump dump;
    const DumpMemory memory(std::string_view(), dump);
    MinidumpModule module;
    module.base = 0x1000;
    module.size = 0x10000;
    const CallFrameUnwinder unwind = callFrameUnwinder(std::make_shared<const CallFrameInfo>(*info), 0);
    size_t probed = 0;
    for (const CallFrameInfo::Fde& fde : info->entries()) {
        if (++probed > 64) break;
        for (uint64_t address : {fde.begin, fde.begin + (fde.end - fde.begin) / 2, fde.end - 1}) {
            if (const auto row = info->find(address)) {
                FUZZ_CHECK(row->functionStart <= address && address < row->functionEnd);
                FUZZ_CHECK(row->location <= address && row->location >= row->functionStart);
            }
            StackFrame frame;
            frame.instruction = address;
            frame.stackPointer = 0x7ff000;
            frame.framePointer = 0x7ff100;
            frame.trust = probed % 2 ? FrameTrust::context : FrameTrust::scan;
            (void)unwind(module, frame, memory);
        }
    }
    return 0;
}
