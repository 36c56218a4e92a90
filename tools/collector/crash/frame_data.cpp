#include "crash/frame_data.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>

namespace wcrash::collector {
namespace {

constexpr size_t kMaxTokens = 512;
constexpr size_t kMaxDepth = 32;
// How far above the sizes' guess the return address is looked for: the arguments that a
// call pushed and the callee did not declare, or an aligned stack.
constexpr uint32_t kSearchWords = 16;

struct Value {
    bool known = false;
    uint32_t number = 0;
};

Value known(uint64_t number) { return {true, static_cast<uint32_t>(number)}; }

bool isVariable(const std::string& token) { return token.size() > 1 && (token[0] == '$' || token[0] == '.'); }

std::optional<uint32_t> literal(const std::string& token) {
    if (token.empty() || token.size() > 10) return std::nullopt;
    const bool negative = token[0] == '-' && token.size() > 1;
    uint64_t value = 0;
    for (size_t i = negative ? 1 : 0; i < token.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(token[i]))) return std::nullopt;
        value = value * 10 + uint64_t(token[i] - '0');
    }
    if (value > 0xffffffffU) return std::nullopt;
    return negative ? uint32_t(0U - uint32_t(value)) : uint32_t(value);
}

// Runs a program over the variables: each "=" assigns, "^" reads a word of the dump, "@"
// aligns down. A value that rests on an unknown register stays unknown; false when the
// program is malformed.
class FrameProgram {
public:
    FrameProgram(std::map<std::string, Value>& variables, const DumpMemory& memory)
        : variables_(variables), memory_(memory) {}

    bool run(const std::string& program) {
        std::istringstream tokens(program);
        std::string token;
        size_t count = 0;
        while (tokens >> token) {
            if (++count > kMaxTokens) return false;
            if (!step(token)) return false;
        }
        return stack_.empty();
    }

    // A program that gives no caller's $eip and $esp describes no frame.
    bool givesCaller() const { return assignedEip_ && assignedEsp_; }

private:
    struct Entry {
        std::string name;  // a variable, until it is read
        Value value;
    };

    Value valueOf(const Entry& entry) const {
        if (entry.name.empty()) return entry.value;
        const auto it = variables_.find(entry.name);
        return it == variables_.end() ? Value{} : it->second;
    }

    bool pop(Entry& out) {
        if (stack_.empty()) return false;
        out = std::move(stack_.back());
        stack_.pop_back();
        return true;
    }

    bool push(Entry entry) {
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back(std::move(entry));
        return true;
    }

    bool step(const std::string& token) {
        if (token == "=") {
            Entry value, name;
            if (!pop(value) || !pop(name) || name.name.empty()) return false;
            variables_[name.name] = valueOf(value);
            if (name.name == "$eip") assignedEip_ = true;
            if (name.name == "$esp") assignedEsp_ = true;
            return true;
        }
        if (token == "^") {
            Entry address;
            if (!pop(address)) return false;
            const Value at = valueOf(address);
            Value read;
            if (at.known) {
                if (const auto word = memory_.readWord(at.number, 4)) read = known(*word);
            }
            return push({{}, read});
        }
        if (token.size() == 1 && std::string_view("+-*/%@").find(token[0]) != std::string_view::npos) {
            Entry right, left;
            if (!pop(right) || !pop(left)) return false;
            const Value a = valueOf(left), b = valueOf(right);
            Value result;
            if (a.known && b.known) {
                result.known = true;
                switch (token[0]) {
                    case '+': result.number = a.number + b.number; break;
                    case '-': result.number = a.number - b.number; break;
                    case '*': result.number = a.number * b.number; break;
                    case '/': result.known = b.number != 0; result.number = b.number ? a.number / b.number : 0; break;
                    case '%': result.known = b.number != 0; result.number = b.number ? a.number % b.number : 0; break;
                    default:  // '@': align down to a power of two
                        result.known = b.number != 0 && (b.number & (b.number - 1)) == 0;
                        result.number = a.number & ~(b.number - 1);
                        break;
                }
            }
            return push({{}, result});
        }
        if (isVariable(token)) return push({token, {}});
        if (const auto number = literal(token)) return push({{}, known(*number)});
        return false;
    }

    std::map<std::string, Value>& variables_;
    const DumpMemory& memory_;
    std::vector<Entry> stack_;
    bool assignedEip_ = false, assignedEsp_ = false;
};

// The stack slot that holds the return address: where the sizes say, with the callee's
// arguments still on the stack, else the first slot from the sizes' guess up that holds one.
std::optional<uint64_t> returnAddressSlot(const FrameDataRecord& record, uint64_t stackPointer,
                                          uint32_t calleeParameterBytes, const DumpMemory& memory,
                                          const ReturnAddressTest& isReturnAddress) {
    const uint64_t start = stackPointer + record.localBytes + record.savedRegisterBytes;
    auto holdsOne = [&](uint64_t slot) {
        const auto word = memory.readWord(slot, 4);
        return word && isReturnAddress(*word);
    };
    if (holdsOne(start + calleeParameterBytes)) return start + calleeParameterBytes;
    const uint32_t words = calleeParameterBytes / 4 + kSearchWords;
    for (uint32_t i = 0; i < words; ++i)
        if (holdsOne(start + 4 * uint64_t(i))) return start + 4 * uint64_t(i);
    return std::nullopt;
}

}  // namespace

void FrameDataTable::finish() {
    // By start, and among records of one start the shortest first: it is the innermost.
    std::sort(records_.begin(), records_.end(), [](const FrameDataRecord& a, const FrameDataRecord& b) {
        return a.rvaStart != b.rvaStart ? a.rvaStart < b.rvaStart : a.codeSize < b.codeSize;
    });
}

const FrameDataRecord* FrameDataTable::find(uint32_t rva) const {
    // The record that starts last at or before the address and still covers it: prolog
    // steps start inside their function's first record.
    auto it = std::upper_bound(records_.begin(), records_.end(), rva,
                               [](uint32_t value, const FrameDataRecord& r) { return value < r.rvaStart; });
    // Records of one function nest, so a few steps back find the cover when the nearest does not.
    for (int steps = 0; it != records_.begin() && steps < 16; ++steps) {
        --it;
        if (rva - it->rvaStart < it->codeSize) return &*it;
    }
    return nullptr;
}

std::optional<CallerRegisters> unwindByFrameData(const FrameDataRecord& record, const StackFrame& frame,
                                                 uint32_t calleeParameterBytes, const DumpMemory& memory,
                                                 const ReturnAddressTest& isReturnAddress) {
    const auto slot = returnAddressSlot(record, frame.stackPointer, calleeParameterBytes, memory, isReturnAddress);
    CallerRegisters caller;
    caller.calleeParameterBytes = record.parameterBytes;
    if (record.program.empty()) {
        // Old FPO: an EBP frame, or the sizes alone.
        if (record.usesFramePointer) {
            const uint64_t fp = frame.framePointer;
            const auto savedFp = memory.readWord(fp, 4), returnAddress = memory.readWord(fp + 4, 4);
            if (fp == 0 || !savedFp || !returnAddress) return std::nullopt;
            caller.instruction = *returnAddress;
            caller.stackPointer = fp + 8;
            caller.framePointer = *savedFp;
        } else {
            if (!slot) return std::nullopt;
            caller.instruction = *memory.readWord(*slot, 4);
            caller.stackPointer = *slot + 4;
            caller.framePointer = frame.framePointer;
        }
    } else {
        std::map<std::string, Value> variables;
        variables["$eip"] = known(frame.instruction);
        variables["$esp"] = known(frame.stackPointer);
        if (frame.framePointer != 0) variables["$ebp"] = known(frame.framePointer);
        if (slot) variables[".raSearch"] = known(*slot);
        variables[".raSearchStart"] = known(frame.stackPointer + record.localBytes + record.savedRegisterBytes);
        variables[".cbLocals"] = known(record.localBytes);
        variables[".cbSavedRegs"] = known(record.savedRegisterBytes);
        variables[".cbParams"] = known(record.parameterBytes);
        variables[".cbCalleeParams"] = known(calleeParameterBytes);
        FrameProgram program(variables, memory);
        if (!program.run(record.program) || !program.givesCaller()) return std::nullopt;
        const Value eip = variables["$eip"], esp = variables["$esp"], ebp = variables["$ebp"];
        if (!eip.known || !esp.known) return std::nullopt;
        caller.instruction = eip.number;
        caller.stackPointer = esp.number;
        caller.framePointer = ebp.known ? ebp.number : 0;
    }
    if (!isReturnAddress(caller.instruction)) return std::nullopt;
    return caller;
}

}  // namespace wcrash::collector
