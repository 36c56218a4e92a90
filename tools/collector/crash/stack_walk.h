// Walks a thread's stack in a minidump, x86 and x86-64: from the register context, then
// caller by caller through a PDB's frame data (x86), else unwind information when a
// module's debug file gives it, else
// the frame-pointer chain, else by scanning the stack for return addresses. Each frame
// says how it was found, so a reader knows how far to trust it.
#ifndef WCRASH_COLLECTOR_STACK_WALK_H
#define WCRASH_COLLECTOR_STACK_WALK_H

#include "crash/minidump.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace wcrash::collector {

enum class FrameTrust { context, frameData, callFrameInfo, framePointer, scan };

const char* frameTrustName(FrameTrust trust);

struct StackFrame {
    uint64_t instruction = 0;  // the faulting address for the first frame, else a return address
    uint64_t stackPointer = 0;
    uint64_t framePointer = 0;
    FrameTrust trust = FrameTrust::context;
    int module = -1;  // index into the dump's modules, -1 when outside every module
    // The arguments its callee took from the stack, when frame data said (x86): a caller
    // that cleans up after a call finds its return address above them.
    uint32_t calleeParameterBytes = 0;

    // The address to look a symbol up at: a return address is one byte past its call.
    uint64_t lookupAddress() const { return trust == FrameTrust::context ? instruction : instruction - 1; }
};

// The caller's registers as unwind information gives them.
struct CallerRegisters {
    uint64_t instruction = 0;
    uint64_t stackPointer = 0;
    uint64_t framePointer = 0;
    uint32_t calleeParameterBytes = 0;  // the unwound function's own arguments, from frame data
};

// Unwind information for a module, from its debug file (DWARF call-frame information);
// nothing when there is none for that address, an instruction of 0 when the frame is the
// outermost one (the walk ends there).
using CallFrameUnwinder = std::function<std::optional<CallerRegisters>(
    const MinidumpModule& module, const StackFrame& frame, const DumpMemory& memory)>;

// The bytes of a module's code where the dump lacks them (the module's own file): `read`
// when they were copied to `out`, `notCode` when the address lies in no code of the
// module, `unknown` when the module's file does not say.
enum class CodeBytes { unknown, read, notCode };
using CodeReader =
    std::function<CodeBytes(const MinidumpModule& module, uint64_t address, void* out, size_t size)>;

// What the walks of one dump may cost together, so that no dump (thousands of threads,
// stacks of words that look like nothing) costs more than an honest one's share. Each walk
// takes from it; once a count is used up, the walk stops where it is and `reached` is set.
// `stop` (set when the collector stops) ends a walk at its next step.
struct WalkBudget {
    size_t frames = 32768;
    size_t stackWords = size_t{4} << 20;  // words a scan looked at
    size_t bytesRead = size_t{64} << 20;  // of the dump's memory and the modules' code
    const std::atomic<bool>* stop = nullptr;
    bool reached = false;
    bool stopped = false;

    bool spent() const { return reached || stopped; }
};
// Whether a stack word may be a return address (the walker's own test).
using ReturnAddressTest = std::function<bool(uint64_t)>;
// Unwinding by a PDB's frame data, tried first: nothing when the module's PDB has no
// record for the address or its program gives no caller.
using FrameDataUnwinder = std::function<std::optional<CallerRegisters>(
    const MinidumpModule& module, const StackFrame& frame, const DumpMemory& memory,
    const ReturnAddressTest& isReturnAddress)>;

struct StackWalkOptions {
    size_t maxFrames = 64;
    // How many stack words a scan looks at for one frame before it gives up.
    size_t scanWords = 1024;
    FrameDataUnwinder frameData;
    CallFrameUnwinder unwinder;
    CodeReader codeReader;
    const ModuleIndex* modules = nullptr;  // the dump's own index when null
    WalkBudget* budget = nullptr;          // none: only the limits above
};

// The frames of one thread, the context's own first. `context` is the thread's register
// context (or the exception's, for the crashed thread).
std::vector<StackFrame> walkStack(const Minidump& dump, const DumpMemory& memory, const MinidumpThread& thread,
                                  const CpuContext& context, const StackWalkOptions& options = {});

// Whether the bytes just before `returnAddress` end with a call instruction (E8 rel32 or
// FF /2 in any of its operand forms, a prefix allowed). `before` holds the seven bytes that
// precede the address.
bool endsWithCall(const unsigned char before[7]);

}  // namespace wcrash::collector

#endif
