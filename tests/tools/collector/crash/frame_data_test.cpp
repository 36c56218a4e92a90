// Unwinding by a PDB's frame data: the programs and old FPO records over a stack written
// word by word, the records' lookup, and the walker trying frame data before anything else.
#include "crash/frame_data.h"
#include "minidump_builder.h"

#include <gtest/gtest.h>

namespace wcrash::collector {
namespace {

using test::Bytes;
using test::MinidumpBuilder;

// Serves as both the start of the dumped stack and the frame's stack pointer, so word n of a case
// lies at kStack + 4 * n.
constexpr uint32_t kStack = 0x0019f000;
constexpr uint32_t kCode = 0x00401000;

// Stands in for the walker's return address test. It accepts 0x401000 to 0x401fff, so the small
// numbers that fill the stacks below can never pass for return addresses.
bool inCode(uint64_t address) { return address >= kCode && address < kCode + 0x1000; }

// A dump of one thread whose stack holds `words` from kStack up.
std::string dumpWith(const std::vector<uint32_t>& words, uint32_t eip, uint32_t esp, uint32_t ebp) {
    Bytes stack;
    for (uint32_t w : words) stack.u32(w);
    MinidumpBuilder b;
    // 0 is the x86 value of the minidump processor architecture field, which makes the registers
    // and stack words 32 bits wide.
    b.architecture = 0;
    b.exceptionThread = 7;
    b.exceptionAddress = eip;
    b.exceptionContext = test::x86Context(eip, esp, ebp);
    b.modules = {{"C:\\Games\\game.exe", 0x400000, 0x10000, 0x5f000001, 0, 0, ""}};
    // The thread has the exception's id and the same registers, so a walk may start from either
    // context.
    b.threads = {{7, kStack, stack.data, test::x86Context(eip, esp, ebp)}};
    return b.build();
}

// Postfix: $T0 takes the address where the return address is searched, $eip the word stored there,
// and $esp the address just above it. With .raSearch at 0x19f018 the caller's $esp is 0x19f01c.
const char* const kRaSearch = "$T0 .raSearch = $eip $T0 ^ = $esp $T0 4 + =";

TEST(FrameData, ProgramsAndOldRecordsGiveTheCaller) {
    struct Case {
        const char* what;
        // Initialised in the order start, size, bytes of locals, bytes of parameters, bytes of
        // saved registers, program, and whether the function keeps an EBP frame. An empty program
        // marks an old FPO record.
        FrameDataRecord record;
        // Bytes of arguments that the frame called from this one still has on the stack; they lie
        // below this frame's locals and shift the search upwards.
        uint32_t calleeParameterBytes;
        std::vector<uint32_t> stack;  // from kStack; the frame's esp is kStack
        uint32_t ebp;
        // Empty means the unwinder must refuse the record instead of returning a guess.
        std::optional<CallerRegisters> expected;
    };
    const uint32_t ret = kCode + 0x234;
    auto regs = [](uint64_t eip, uint64_t esp, uint64_t ebp, uint32_t params) {
        CallerRegisters r;
        r.instruction = eip;
        r.stackPointer = esp;
        r.framePointer = ebp;
        r.calleeParameterBytes = params;
        return std::optional<CallerRegisters>(r);
    };
    // First case: 16 bytes of locals and 8 of saved registers put the return address at kStack +
    // 24, word 6, and the caller's $esp at kStack + 28. In the second, 8 bytes of callee arguments
    // move both up by 8. In the third, the guess of kStack + 8 holds 3, which is not code, so the
    // search climbs to word 4. In the alignment case 0x19f000 + 7 is rounded down to a multiple of
    // 4, giving 0x19f004.
    const std::vector<Case> cases = {
        {"the sizes put the return address above locals and saved registers",
         {0, 0x40, 16, 4, 8, kRaSearch, false}, 0, {1, 2, 3, 4, 5, 6, ret, 9}, 0x19f100, regs(ret, kStack + 28, 0x19f100, 4)},
        {"the callee's arguments still on the stack come first",
         {0, 0x40, 16, 4, 8, kRaSearch, false}, 8, {1, 2, 3, 4, 5, 6, 7, 8, ret}, 0, regs(ret, kStack + 36, 0, 4)},
        {"pushed arguments the callee did not declare: looked for above the guess",
         {0, 0x40, 8, 0, 0, kRaSearch, false}, 0, {1, 2, 3, 4, ret}, 0, regs(ret, kStack + 20, 0, 0)},
        {"a saved register restored from the stack",
         {0, 0x40, 0, 0, 4, "$T0 .raSearch = $eip $T0 ^ = $esp $T0 4 + = $ebp $T0 4 - ^ =", false}, 0,
         {0x19f200, ret}, 0x55, regs(ret, kStack + 8, 0x19f200, 0)},
        {"an EBP frame's program",
         {0, 0x40, 0, 0, 0, "$T0 $ebp = $eip $T0 4 + ^ = $ebp $T0 ^ = $esp $T0 8 + =", false}, 0,
         {0, 0, 0x19f300, ret}, kStack + 8, regs(ret, kStack + 16, 0x19f300, 0)},
        {"arithmetic and alignment", {0, 0x40, 0, 0, 0, "$T0 $esp 7 + 4 @ = $eip $T0 ^ = $esp $T0 2 2 * + =", false},
         0, {0, ret}, 0, regs(ret, kStack + 8, 0, 0)},
        {"an old FPO record: sizes alone", {0, 0x40, 8, 12, 4, "", false}, 0, {1, 2, 3, ret}, 0x19f100,
         regs(ret, kStack + 16, 0x19f100, 12)},
        {"an old FPO record with an EBP frame", {0, 0x40, 8, 0, 4, "", true}, 0, {0, 0x19f400, ret}, kStack + 4,
         regs(ret, kStack + 12, 0x19f400, 0)},
        {"no return address where the program reads", {0, 0x40, 0, 0, 0, kRaSearch, false}, 0,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 0, std::nullopt},
        {"the stack ends before the return address", {0, 0x40, 64, 0, 0, kRaSearch, false}, 0, {1, 2}, 0, std::nullopt},
        {"$eip left unset", {0, 0x40, 0, 0, 0, "$esp $esp 4 + =", false}, 0, {ret}, 0, std::nullopt},
        {"an unknown register read", {0, 0x40, 0, 0, 0, "$eip $T9 ^ = $esp $esp 4 + =", false}, 0, {ret}, 0, std::nullopt},
        {"an assignment without a name", {0, 0x40, 0, 0, 0, "4 4 =", false}, 0, {ret}, 0, std::nullopt},
        {"an operator short of operands", {0, 0x40, 0, 0, 0, "$T0 + =", false}, 0, {ret}, 0, std::nullopt},
        {"an unknown operator", {0, 0x40, 0, 0, 0, "$T0 1 2 & =", false}, 0, {ret}, 0, std::nullopt},
        {"values left on the stack", {0, 0x40, 0, 0, 0, std::string(kRaSearch) + " 1", false}, 0, {ret}, 0, std::nullopt},
        {"division by zero", {0, 0x40, 0, 0, 0, "$T0 .raSearch = $eip $T0 ^ = $esp $T0 0 / =", false}, 0, {ret}, 0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The instruction lies in the module and differs from every stacked return address, so a
        // result that merely echoed the frame would be noticed.
        const std::string bytes = dumpWith(c.stack, kCode + 0x100, kStack, c.ebp);
        std::string error;
        const auto dump = readMinidump(bytes, error);
        ASSERT_TRUE(dump) << error;
        const DumpMemory memory(bytes, *dump);
        StackFrame frame;
        frame.instruction = kCode + 0x100;
        frame.stackPointer = kStack;
        frame.framePointer = c.ebp;
        const auto caller = unwindByFrameData(c.record, frame, c.calleeParameterBytes, memory, inCode);
        // Checked before either value is dereferenced. When both are empty the refusal was
        // expected and the next case follows.
        ASSERT_EQ(caller.has_value(), c.expected.has_value());
        if (!caller) continue;
        EXPECT_EQ(caller->instruction, c.expected->instruction);
        EXPECT_EQ(caller->stackPointer, c.expected->stackPointer);
        EXPECT_EQ(caller->framePointer, c.expected->framePointer);
        // The parameter bytes come from the record, not the stack, and become the
        // calleeParameterBytes of the next step outwards.
        EXPECT_EQ(caller->calleeParameterBytes, c.expected->calleeParameterBytes);
    }
}

TEST(FrameData, ALongProgramIsRefused) {
    std::string program;
    // Each round is a valid assignment, so nothing but the length, 1800 tokens ahead of the search
    // program, gives a reason to refuse.
    for (int i = 0; i < 600; ++i) program += "$T0 1 = ";
    // The only stack word is a good return address lying just where .raSearch points for a record
    // with zero sizes. Without the long prefix this unwind would succeed.
    const std::string bytes = dumpWith({kCode + 4}, kCode, kStack, 0);
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    const DumpMemory memory(bytes, *dump);
    StackFrame frame;
    frame.stackPointer = kStack;
    EXPECT_FALSE(unwindByFrameData({0, 1, 0, 0, 0, program + kRaSearch, false}, frame, 0, memory, inCode));
}

TEST(FrameData, TheInnermostRecordCoversAnAddress) {
    FrameDataTable table;
    // One function's prolog steps (each from its instruction to the function's end), then another.
    table.add({0x1040, 0x10, 0, 0, 0, "d", false});
    // Added out of order on purpose. The records a, b and c start at 0x1000, 0x1001 and 0x1002 and
    // all end at 0x1036, so the latest start that covers an address is the innermost.
    table.add({0x1002, 0x34, 0, 0, 0, "c", false});
    table.add({0x1000, 0x36, 0, 0, 0, "a", false});
    table.add({0x1001, 0x35, 0, 0, 0, "b", false});
    // Must come after the last add and before the first find.
    table.finish();
    // Ends are exclusive: 0x1035 still belongs to c, 0x1036 falls into the gap, and 0x1050 lies
    // just past d.
    const std::vector<std::pair<uint32_t, const char*>> cases = {
        {0x1000, "a"}, {0x1001, "b"}, {0x1002, "c"}, {0x1035, "c"}, {0x1036, nullptr},
        {0x0fff, nullptr}, {0x1040, "d"}, {0x104f, "d"}, {0x1050, nullptr}};
    for (const auto& [rva, program] : cases) {
        const FrameDataRecord* found = table.find(rva);
        // A null result is handled before the program is read, so a failed lookup is reported
        // instead of crashing the test.
        if (!program) EXPECT_EQ(found, nullptr) << std::hex << rva;
        else if (!found) ADD_FAILURE() << "nothing for " << std::hex << rva;
        else EXPECT_EQ(found->program, program) << std::hex << rva;
    }
}

// The walker asks frame data first; where it gives nothing, the call-frame information.
TEST(FrameData, TheWalkerTriesFrameDataFirst) {
    const uint32_t ret1 = kCode + 0x300, ret2 = kCode + 0x400;
    // ret1 is the crashing frame's return address, the zero after it is the 4 bytes of argument
    // that the record declares, and ret2 is the next return address at kStack + 8.
    const std::string bytes = dumpWith({ret1, 0, ret2, 0, 0, 0}, kCode + 0x100, kStack, 0);
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    const DumpMemory memory(bytes, *dump);
    StackWalkOptions options;
    // Answers for the crashing frame alone; the empty result for other frames sends the walker on
    // to the unwinder. It passes on the walker's own return address test, not inCode.
    options.frameData = [](const MinidumpModule&, const StackFrame& frame, const DumpMemory& m,
                           const ReturnAddressTest& isReturnAddress) -> std::optional<CallerRegisters> {
        if (frame.instruction != kCode + 0x100) return std::nullopt;
        return unwindByFrameData({0, 0x40, 0, 4, 0, kRaSearch, false}, frame, 0, m, isReturnAddress);
    };
    // Offers an answer for the crashing frame too, with a recognisable address, so that asking it
    // before frame data would show up in frames[1].
    options.unwinder = [](const MinidumpModule&, const StackFrame& frame,
                          const DumpMemory&) -> std::optional<CallerRegisters> {
        CallerRegisters r;
        if (frame.instruction == kCode + 0x100) r.instruction = kCode + 0x999;  // never reached
        else if (frame.instruction == ret1) r = {ret2, frame.stackPointer + 8, 0, 0};
        else return std::nullopt;  // the outermost: the walk ends by frame pointer and scan
        return r;
    };
    const auto frames = walkStack(*dump, memory, dump->threads[0], *dump->exception->context, options);
    // At least three, not exactly: beyond ret2 neither callback answers, and what the walker's
    // fallbacks find there is not under test.
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1].instruction, ret1);
    EXPECT_EQ(frames[1].trust, FrameTrust::frameData);
    EXPECT_EQ(frames[1].calleeParameterBytes, 4u) << "the next step knows its callee's arguments";
    EXPECT_EQ(frames[2].instruction, ret2);
    EXPECT_EQ(frames[2].trust, FrameTrust::callFrameInfo);
    EXPECT_STREQ(frameTrustName(FrameTrust::frameData), "frame data");
}

}  // namespace
}  // namespace wcrash::collector
