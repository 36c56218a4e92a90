#include "crash/stack_walk.h"

namespace wcrash::collector {
namespace {

class Walker {
public:
    Walker(const Minidump& dump, const DumpMemory& memory, const MinidumpThread& thread, unsigned width,
           const StackWalkOptions& options, const ModuleIndex& modules, WalkBudget& budget)
        : dump_(dump), memory_(memory), thread_(thread), width_(width), options_(options), modules_(modules),
          budget_(budget) {}

    std::vector<StackFrame> walk(const CpuContext& context) {
        std::vector<StackFrame> frames;
        StackFrame first;
        first.instruction = context.instructionPointer;
        first.stackPointer = context.stackPointer;
        first.framePointer = context.framePointer;
        first.trust = FrameTrust::context;
        first.module = moduleIndex(first.instruction);
        if (!takeFrame()) return frames;
        frames.push_back(first);
        while (frames.size() < options_.maxFrames) {
            std::optional<StackFrame> caller = next(frames.back());
            if (!caller) break;
            // The stack grows down: a caller's frame lies above its callee's, else the walk
            // would go round in circles.
            if (caller->stackPointer <= frames.back().stackPointer || !takeFrame()) break;
            frames.push_back(*caller);
        }
        return frames;
    }

private:
    int moduleIndex(uint64_t address) const { return modules_.find(address); }

    // False once the budget is spent or the collector stops.
    bool take(size_t& left, size_t amount) {
        if (budget_.spent()) return false;
        if (budget_.stop && budget_.stop->load(std::memory_order_relaxed)) {
            budget_.stopped = true;
            return false;
        }
        if (left < amount) {
            budget_.reached = true;
            return false;
        }
        left -= amount;
        return true;
    }
    bool takeFrame() { return take(budget_.frames, 1); }

    std::optional<uint64_t> readWord(uint64_t address) {
        if (!take(budget_.bytesRead, width_)) return std::nullopt;
        return memory_.readWord(address, width_);
    }

    std::optional<StackFrame> next(const StackFrame& frame) {
        if (options_.frameData && frame.module >= 0) {
            const ReturnAddressTest test = [this](uint64_t address) { return isReturnAddress(address); };
            if (auto registers = options_.frameData(dump_.modules[size_t(frame.module)], frame, memory_, test))
                if (auto caller = make(*registers, FrameTrust::frameData)) return caller;
        }
        if (options_.unwinder && frame.module >= 0) {
            if (auto registers = options_.unwinder(dump_.modules[size_t(frame.module)], frame, memory_)) {
                if (registers->instruction == 0) return std::nullopt;  // the outermost frame
                if (auto caller = make(*registers, FrameTrust::callFrameInfo)) return caller;
            }
        }
        if (auto caller = fromFramePointer(frame)) return caller;
        // A scan starts at the frame's stack pointer: just above the return address that the
        // last step used, or where the context left the stack.
        return scan(frame.stackPointer);
    }

    std::optional<StackFrame> make(const CallerRegisters& registers, FrameTrust trust) const {
        if (registers.instruction == 0) return std::nullopt;
        StackFrame caller;
        caller.instruction = registers.instruction;
        caller.stackPointer = registers.stackPointer;
        caller.framePointer = registers.framePointer;
        caller.trust = trust;
        caller.calleeParameterBytes = registers.calleeParameterBytes;
        caller.module = moduleIndex(caller.instruction);
        return caller;
    }

    bool onStack(uint64_t address) const {
        const MemoryRange& stack = thread_.stack;
        return stack.size != 0 && address >= stack.start && address - stack.start < stack.size;
    }

    // [fp] holds the caller's frame pointer, [fp + width] the return address.
    std::optional<StackFrame> fromFramePointer(const StackFrame& frame) {
        const uint64_t fp = frame.framePointer;
        if (fp == 0 || fp % width_ != 0 || !onStack(fp) || fp < frame.stackPointer) return std::nullopt;
        const auto callerFp = readWord(fp);
        const auto returnAddress = readWord(fp + width_);
        if (!callerFp || !returnAddress || !isReturnAddress(*returnAddress)) return std::nullopt;
        // The caller's frame pointer is above this one, or the chain ends here (0).
        if (*callerFp != 0 && *callerFp <= fp) return std::nullopt;
        return make({*returnAddress, fp + 2 * uint64_t(width_), *callerFp}, FrameTrust::framePointer);
    }

    std::optional<StackFrame> scan(uint64_t from) {
        uint64_t address = (from + width_ - 1) / width_ * width_;
        for (size_t i = 0; i < options_.scanWords && onStack(address); ++i, address += width_) {
            if (!take(budget_.stackWords, 1)) break;
            const auto word = readWord(address);
            if (!word) break;
            if (!isReturnAddress(*word)) continue;
            // The frame pointer is unknown past a scanned frame, unless it still points into
            // the stack above this slot: then it probably is the caller's.
            StackFrame caller;
            caller.instruction = *word;
            caller.stackPointer = address + width_;
            caller.trust = FrameTrust::scan;
            caller.module = moduleIndex(*word);
            const auto savedFp = readWord(address - width_);
            caller.framePointer = savedFp && onStack(*savedFp) && *savedFp > address ? *savedFp : 0;
            return caller;
        }
        return std::nullopt;
    }

    // Points into a module's code, just after a call instruction when the code's bytes
    // are known; inside a module, and not outside its code when that is known, when they
    // are not.
    bool isReturnAddress(uint64_t address) {
        const int index = moduleIndex(address);
        if (index < 0 || address < 7) return false;
        unsigned char before[7];
        if (!take(budget_.bytesRead, sizeof before)) return false;
        if (memory_.read(address - 7, before, sizeof before)) return endsWithCall(before);
        if (!options_.codeReader) return true;
        switch (options_.codeReader(dump_.modules[size_t(index)], address - 7, before, sizeof before)) {
            case CodeBytes::read: return endsWithCall(before);
            case CodeBytes::notCode: return false;
            case CodeBytes::unknown: break;
        }
        return true;
    }

    const Minidump& dump_;
    const DumpMemory& memory_;
    const MinidumpThread& thread_;
    unsigned width_;
    const StackWalkOptions& options_;
    const ModuleIndex& modules_;
    WalkBudget& budget_;
};

// The length of an FF /2 call whose ModR/M byte is `modrm` and whose SIB byte (when there
// is one) is `sib`, in 32- and 64-bit code.
unsigned indirectCallLength(unsigned char modrm, unsigned char sib) {
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    unsigned length = 2;
    if (mod == 3) return length;
    const bool hasSib = rm == 4;
    if (hasSib) ++length;
    if (mod == 1) return length + 1;
    if (mod == 2) return length + 4;
    if (rm == 5 || (hasSib && (sib & 7) == 5)) length += 4;  // disp32 (RIP-relative in 64-bit code)
    return length;
}

}  // namespace

const char* frameTrustName(FrameTrust trust) {
    switch (trust) {
        case FrameTrust::context: return "context";
        case FrameTrust::frameData: return "frame data";
        case FrameTrust::callFrameInfo: return "call frame info";
        case FrameTrust::framePointer: return "frame pointer";
        case FrameTrust::scan: return "stack scan";
    }
    return "unknown";
}

bool endsWithCall(const unsigned char before[7]) {
    if (before[2] == 0xe8) return true;  // call rel32
    for (unsigned length = 2; length <= 7; ++length) {
        const unsigned at = 7 - length;
        if (before[at] != 0xff) continue;
        const unsigned char modrm = before[at + 1];
        if (((modrm >> 3) & 7) != 2) continue;
        const unsigned char sib = at + 2 < 7 ? before[at + 2] : 0;
        if (indirectCallLength(modrm, sib) == length) return true;
    }
    return false;
}

std::vector<StackFrame> walkStack(const Minidump& dump, const DumpMemory& memory, const MinidumpThread& thread,
                                  const CpuContext& context, const StackWalkOptions& options) {
    const unsigned width = context.architecture == CpuArchitecture::amd64 ? 8 : 4;
    // One walk alone indexes the modules itself; a dump's walks share the caller's index.
    std::optional<ModuleIndex> ownIndex;
    const ModuleIndex* modules = options.modules ? options.modules : &ownIndex.emplace(dump.modules);
    WalkBudget unbounded{SIZE_MAX, SIZE_MAX, SIZE_MAX, nullptr, false, false};
    Walker walker(dump, memory, thread, width, options, *modules, options.budget ? *options.budget : unbounded);
    return walker.walk(context);
}

}  // namespace wcrash::collector
