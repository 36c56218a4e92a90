// The sections of a module's file (ELF, 32 or 64 bits, or PE, of x86 or x86-64 code) that
// the stack walk needs: the call-frame information and where the code is. The file is an
// upload: every read is checked against it.
#ifndef WCRASH_COLLECTOR_FILE_SECTIONS_H
#define WCRASH_COLLECTOR_FILE_SECTIONS_H

#include "crash/stack_walk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

struct RawSection {
    std::string_view bytes;
    uint64_t address = 0;  // the file's own virtual address of its first byte
};

// An executable section. A separate debug file keeps its code sections as headers without
// bytes: then only where they lie is known.
struct CodeRange {
    uint64_t address = 0, size = 0;
    std::string_view bytes;  // empty, or the section's first `size` bytes
};

struct FileSections {
    unsigned addressSize = 0;
    bool amd64 = false;
    std::optional<RawSection> ehFrame, debugFrame;
    std::vector<CodeRange> code;
};

// The views in `out` point into `file`. False, with the reason, when `file` is no such file
// or its headers are damaged.
bool readFileSections(std::string_view file, FileSections& out, std::string& error);

// A module's code, copied out of its file, to tell a return address from any other word on
// the stack.
class ModuleCode {
public:
    // Nothing is known (every answer `unknown`) when `file` is no ELF or PE file or lists no
    // code sections.
    static ModuleCode fromFile(std::string_view file);

    // The `size` bytes at the file's own virtual address `address`: `read` when they lie in a
    // code section with bytes, `notCode` when the byte before `address + size` lies in no
    // code section, `unknown` otherwise.
    CodeBytes read(uint64_t address, void* out, size_t size) const;

private:
    struct Section {
        uint64_t address = 0, size = 0;
        std::string bytes;
    };
    std::vector<Section> sections_;
};

}  // namespace wcrash::collector

#endif
