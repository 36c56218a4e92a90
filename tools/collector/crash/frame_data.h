// x86 unwinding by a PDB's frame data: the "new FPO" records, each with a small postfix
// program that computes the caller's registers ("$T0 .raSearch = $eip $T0 ^ = $esp $T0 4 +
// ="), and the old FPO records that give only sizes. Visual C++ builds without frame
// pointers (/Oy) can be walked no other way. Records come from uploaded files: programs
// are bounded and every read goes through the dump's memory.
#ifndef WCRASH_COLLECTOR_FRAME_DATA_H
#define WCRASH_COLLECTOR_FRAME_DATA_H

#include "crash/minidump.h"
#include "crash/stack_walk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wcrash::collector {

struct FrameDataRecord {
    uint32_t rvaStart = 0;
    uint32_t codeSize = 0;
    uint32_t localBytes = 0;
    uint32_t parameterBytes = 0;
    uint32_t savedRegisterBytes = 0;
    // The postfix program; empty for an old FPO record, which the sizes alone describe.
    std::string program;
    // Old FPO: the function keeps EBP as its frame pointer.
    bool usesFramePointer = false;
};

// A module's records, looked up by the address's offset in the module. The innermost
// record wins where several cover an address (one per prolog step).
class FrameDataTable {
public:
    void add(FrameDataRecord record) { records_.push_back(std::move(record)); }
    // Sorts the records once they are all added.
    void finish();
    const FrameDataRecord* find(uint32_t rva) const;
    bool empty() const { return records_.empty(); }
    size_t size() const { return records_.size(); }

private:
    std::vector<FrameDataRecord> records_;
};

// The caller's registers from `record`, for `frame`, whose callee took `calleeParameterBytes`
// of arguments from the stack (0 for the context's frame). The return address is looked for
// where the sizes put it and, when the word there is none, a few words above. Nothing when
// the program is malformed, reads memory the dump lacks or leaves $eip or $esp unset or unknown.
std::optional<CallerRegisters> unwindByFrameData(const FrameDataRecord& record, const StackFrame& frame,
                                                 uint32_t calleeParameterBytes, const DumpMemory& memory,
                                                 const ReturnAddressTest& isReturnAddress);

}  // namespace wcrash::collector

#endif
