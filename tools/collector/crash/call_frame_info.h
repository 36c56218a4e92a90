// DWARF call-frame information (.eh_frame and .debug_frame) from an ELF or PE file, and a
// stack walker's unwinder built on it: for an address inside the file's code, where the
// frame's canonical frame address (CFA) is and where the caller's registers were saved.
// The files are uploads, so every read is checked against its section; damage drops the
// entry it is in (or the section), never reads outside the file.
#ifndef WCRASH_COLLECTOR_CALL_FRAME_INFO_H
#define WCRASH_COLLECTOR_CALL_FRAME_INFO_H

#include "crash/stack_walk.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

// The DWARF register numbers a walk needs.
struct CfiRegisters {
    unsigned stackPointer;
    unsigned framePointer;
    unsigned returnAddress;  // the usual one; each CIE names its own
};

// How the CFA is computed at an address: a register plus an offset, optionally read
// through (the form GCC gives a function that realigns its stack).
struct CfaRule {
    enum class Kind { registerOffset, registerOffsetDeref } kind = Kind::registerOffset;
    unsigned reg = 0;
    int64_t offset = 0;
};

// Where the caller's value of a register is.
struct RegisterRule {
    enum class Kind {
        unspecified,    // no rule: same as the callee's, as the ABIs use it for callee-saved registers
        undefined,      // not recoverable (the return address of the outermost frame)
        sameValue,
        offset,         // saved at CFA + offset
        valOffset,      // the value is CFA + offset
        inRegister,     // held in register `reg`
        atRegister,     // saved at register `reg` + offset (an expression DW_OP_bregN offset)
        unsupported,    // any other expression
    } kind = Kind::unspecified;
    int64_t offset = 0;
    unsigned reg = 0;
};

// The registers whose rules a row keeps; the rest are parsed and dropped.
constexpr unsigned kCfiTrackedRegisters = 17;

struct UnwindRow {
    uint64_t functionStart = 0;  // the FDE's range
    uint64_t functionEnd = 0;
    uint64_t location = 0;       // where this row starts
    CfaRule cfa;
    unsigned returnAddressRegister = 0;
    bool signalFrame = false;    // the CIE's "S": its address is not a return address
    std::array<RegisterRule, kCfiTrackedRegisters> registers{};
};

class CallFrameInfo {
public:
    // Reads the sections of an ELF (32 or 64 bits) or PE file of x86 or x86-64 code. The
    // section bytes are copied: `file` need not outlive the result. Nothing, with the
    // reason in `error`, when the file has none or is not such a file; entries that are
    // damaged are dropped and counted.
    static std::optional<CallFrameInfo> load(std::string_view file, std::string& error);

    // The unwind row that covers `address` (the file's own virtual address); nothing when no
    // FDE covers it or its instructions use forms this reader does not evaluate.
    std::optional<UnwindRow> find(uint64_t address) const;

    bool is64Bit() const { return addressSize_ == 8; }
    const CfiRegisters& registers() const { return registers_; }
    size_t entryCount() const { return fdes_.size(); }
    size_t droppedEntries() const { return dropped_; }

    struct Fde;
    // The FDEs read, sorted by start.
    const std::vector<Fde>& entries() const { return fdes_; }

    struct Cie {
        uint64_t codeAlign = 1;
        int64_t dataAlign = 1;
        unsigned returnAddressRegister = 0;
        uint8_t fdeEncoding = 0;
        uint8_t addressSize = 0;
        bool hasAugmentationData = false;
        bool signalFrame = false;
        size_t instructions = 0, instructionsEnd = 0;  // offsets into the section
    };
    struct Fde {
        uint64_t begin = 0, end = 0;
        size_t instructions = 0, instructionsEnd = 0;
        unsigned section = 0;  // 0 .eh_frame, 1 .debug_frame
        size_t cie = 0;        // index into cies_
    };
    struct Section {
        std::string bytes;
        uint64_t address = 0;  // virtual address of its first byte
        bool eh = true;
    };

private:
    void parse(unsigned sectionIndex);
    bool execute(const Fde& fde, uint64_t target, UnwindRow& row) const;

    uint8_t addressSize_ = 8;
    CfiRegisters registers_{7, 6, 16};
    std::vector<Section> sections_;
    std::vector<Cie> cies_;
    std::vector<Fde> fdes_;  // sorted by begin; .eh_frame's entries before .debug_frame's on a tie
    size_t dropped_ = 0;
};

// An unwinder for one module: `imageBase` is the virtual address the file's own addresses
// count from (a module's offset is added to it). It reads the saved return address and
// frame pointer from the dump's memory. A frame whose CFA is based on a register other
// than the stack or frame pointer is not unwound (the walker carries only those).
CallFrameUnwinder callFrameUnwinder(std::shared_ptr<const CallFrameInfo> info, uint64_t imageBase);

}  // namespace wcrash::collector

#endif
