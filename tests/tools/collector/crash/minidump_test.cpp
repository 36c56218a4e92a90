// The minidump reader and the stack walker on dumps written field by field, and on every
// truncation and damaged count of them.
#include "crash/minidump.h"
#include "minidump_builder.h"
#include "crash/stack_walk.h"

#include <gtest/gtest.h>

namespace wcrash::collector {
namespace {

using test::Bytes;
using test::MinidumpBuilder;

// In stored order, where the first three fields are little-endian. Printed as an identity the
// bytes 78 56 34 12, 34 12 and 78 56 become 12345678, 1234 and 5678, while the last eight bytes
// keep their order.
const std::string kGuid("\x78\x56\x34\x12\x34\x12\x78\x56\x9a\xbc\xde\xf0\x12\x34\x56\x78", 16);

// The bytes of a little-endian word.
std::string word32(uint32_t v) {
    Bytes b;
    b.u32(v);
    return b.data;
}
std::string word64(uint64_t v) {
    Bytes b;
    b.u64(v);
    return b.data;
}

// A 32-bit game: game.exe at 0x400000 calling into itself, a crash in it, and KERNEL32.
MinidumpBuilder x86Dump() {
    MinidumpBuilder b;
    b.architecture = 0;
    b.exceptionThread = 7;
    b.exceptionAddress = 0x401234;
    // The same registers are given to thread 7 below, as the crashing thread is described both by
    // the exception and by its own entry.
    b.exceptionContext = test::x86Context(0x401234, 0x0019ff00, 0x0019ff10);
    // The version words pack two numbers each: 0x00010002 and 0x00030004 read as 1.2.3.4. KERNEL32
    // has neither a version nor a CodeView record, for the tests of missing data.
    b.modules = {
        {"C:\\Games\\Demo\\game.exe", 0x400000, 0x10000, 0x5f000001, 0x00010002, 0x00030004,
         test::rsdsRecord(kGuid, 2, "C:\\build\\game.pdb")},
        {"C:\\windows\\system32\\KERNEL32.dll", 0x7b000000, 0x100000, 0, 0, 0, ""},
    };
    // The stacks are all zeros, so no word in them points into a module. Thread 8 stands in
    // KERNEL32 with a frame pointer of 0.
    b.threads = {{7, 0x0019ff00, std::string(0x100, '\0'), test::x86Context(0x401234, 0x0019ff00, 0x0019ff10)},
                 {8, 0x0029ff00, std::string(0x40, '\0'), test::x86Context(0x7b001000, 0x0029ff00, 0)}};
    return b;
}

TEST(MinidumpReader, ReadsSystemExceptionModulesThreadsAndMemory) {
    MinidumpBuilder b = x86Dump();
    // Listed with the higher address first, so that the sorted order checked below cannot come
    // from the input.
    b.memory = {{0x00402000, "code"}, {0x00401000, std::string(16, 'x')}};
    const std::string bytes = b.build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    ASSERT_TRUE(dump->system);
    EXPECT_EQ(dump->system->architecture, CpuArchitecture::x86);
    EXPECT_EQ(dump->system->os, "Windows NT 6.1.7601");
    EXPECT_EQ(dump->system->processorCount, 4u);
    ASSERT_TRUE(dump->exception);
    EXPECT_EQ(dump->exception->code, 0xc0000005u);
    EXPECT_EQ(dump->exception->threadId, 7u);
    EXPECT_EQ(dump->exception->address, 0x401234u);
    // Not set by x86Dump, so these are the builder's defaults. For an access violation they mean a
    // write, 1, to address 0x10.
    EXPECT_EQ(dump->exception->parameters, (std::vector<uint64_t>{1, 0x10}));
    ASSERT_TRUE(dump->exception->context);
    EXPECT_EQ(dump->exception->context->instructionPointer, 0x401234u);
    EXPECT_EQ(dump->exception->context->stackPointer, 0x19ff00u);
    ASSERT_EQ(dump->modules.size(), 2u);
    const MinidumpModule& game = dump->modules[0];
    EXPECT_EQ(game.name, "C:\\Games\\Demo\\game.exe");
    EXPECT_EQ(game.fileName(), "game.exe");
    EXPECT_EQ(game.version, "1.2.3.4");
    EXPECT_EQ(game.timeDateStamp, 0x5f000001u);
    // The GUID's 32 digits followed by the age, 2.
    EXPECT_EQ(game.identity.debugId, "12345678123456789ABCDEF0123456782");
    EXPECT_EQ(game.identity.debugFile, "C:\\build\\game.pdb");
    EXPECT_EQ(dump->modules[1].version, "");
    EXPECT_EQ(dump->modules[1].identity.debugId, "");
    // The module spans 0x7b000000 up to but not including 0x7b100000, so the first address is its
    // last byte and the next lookup finds nothing.
    EXPECT_EQ(dump->moduleAt(0x7b0fffff), &dump->modules[1]);
    EXPECT_EQ(dump->moduleAt(0x7b100000), nullptr);
    ASSERT_EQ(dump->threads.size(), 2u);
    // Looked up by thread id, not by position in the list.
    EXPECT_EQ(dump->thread(8)->stack.start, 0x29ff00u);
    EXPECT_EQ(dump->thread(8)->stack.size, 0x40u);
    // The two listed ranges and the two threads' stacks, sorted.
    ASSERT_EQ(dump->memory.size(), 4u);
    // Sorted by address the starts are 0x19ff00, 0x29ff00, 0x401000 and 0x402000; the first two
    // are thread stacks.
    EXPECT_EQ(dump->memory[0].start, 0x19ff00u);
    EXPECT_EQ(dump->memory[2].start, 0x401000u);
    DumpMemory memory(bytes, *dump);
    char out[4];
    ASSERT_TRUE(memory.read(0x402000, out, 4));
    EXPECT_EQ(std::string(out, 4), "code");
    EXPECT_FALSE(memory.read(0x402001, out, 4)) << "runs past the range's end";
    // Starts one byte below the range at 0x401000. A read has to be covered from its first byte,
    // even if its second is present.
    EXPECT_FALSE(memory.read(0x400fff, out, 2));
}

TEST(MinidumpReader, ReadsAmd64ContextsBuildIdsAndMemory64) {
    MinidumpBuilder b;
    // 9 is the amd64 value of the processor architecture field, and the platform id below makes
    // the system read as Linux. The exception code is then a signal number, 11 being a
    // segmentation fault.
    b.architecture = 9;
    b.platformId = 0x8201;
    b.memory64 = true;
    b.exceptionCode = 11;
    b.exceptionContext = test::amd64Context(0x7f0000001234, 0x7ffd0000, 0x7ffd0040);
    // The record is a four-byte signature followed by the raw 20-byte build id, in place of a
    // GUID, age and path.
    b.modules = {{"/usr/lib/libgame.so", 0x7f0000000000, 0x20000, 0, 0, 0,
                  word32(0x4270454c) + std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14", 20)}};
    // No threads are set, so these two ranges are all the memory the dump has. The stack range
    // comes first although its address is higher.
    b.memory = {{0x7ffd0000, std::string(64, 'a')}, {0x1000, "bb"}};
    const std::string bytes = b.build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    EXPECT_EQ(dump->system->os, "Linux");
    EXPECT_EQ(dump->exception->context->architecture, CpuArchitecture::amd64);
    EXPECT_EQ(dump->exception->context->instructionPointer, 0x7f0000001234u);
    EXPECT_EQ(dump->exception->context->framePointer, 0x7ffd0040u);
    EXPECT_EQ(dump->modules[0].identity.buildId, "0102030405060708090A0B0C0D0E0F1011121314");
    // Made from the first sixteen bytes of the build id with the GUID's field swaps: 01 02 03 04
    // becomes 04030201, 05 06 becomes 0605. The last four bytes, 11 to 14, are dropped, and the
    // final 0 is the age.
    EXPECT_EQ(dump->modules[0].identity.debugId, "0403020106050807090A0B0C0D0E0F100");
    ASSERT_EQ(dump->memory.size(), 2u);
    DumpMemory memory(bytes, *dump);
    // Eight bytes from the middle of the run of 'a', each 0x61, so the check does not depend on
    // byte order.
    EXPECT_EQ(memory.readWord(0x7ffd0008, 8), 0x6161616161616161u);
    EXPECT_EQ(memory.readWord(0x1000, 2), std::nullopt) << "only 4- and 8-byte words";
    char two[2];
    // Shows that both bytes are present, so the empty result above comes from the width and not
    // from missing memory.
    ASSERT_TRUE(memory.read(0x1000, two, 2));
    EXPECT_EQ(std::string(two, 2), "bb");
}

// Wine's dumps leave CodeView records out; the guard's own stream carries the identities.
TEST(MinidumpReader, FillsMissingIdentitiesFromTheGuardsStream) {
    MinidumpBuilder b = x86Dump();
    Bytes identities;
    // The stream starts with the number of entries. Each entry holds the module's base and size,
    // the GUID, the age, the length of the file name and then the name itself.
    identities.u32(2);
    // The name is 10 bytes long and is followed by two zeros that bring it to a multiple of 4,
    // where the next entry begins.
    identities.u64(0x7b000000).u32(0x100000).raw(kGuid).u32(9).u32(10).raw("kernel32.p").zeros(2);
    // A different GUID and age with an empty name: had this entry replaced the record from the
    // module list, the last check below would see it.
    identities.u64(0x400000).u32(0x10000).raw(std::string(16, '\x11')).u32(1).u32(0);  // game.exe has its own
    b.userStreams = {{minidump_stream::moduleIdentities, identities.data}};
    const std::string bytes = b.build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    EXPECT_EQ(dump->modules[1].identity.debugId, "12345678123456789ABCDEF0123456789");
    EXPECT_EQ(dump->modules[1].identity.debugFile, "kernel32.p");
    EXPECT_EQ(dump->modules[0].identity.debugId, "12345678123456789ABCDEF0123456782") << "the module list's record wins";
}

TEST(MinidumpReader, RefusesWhatIsNoMinidump) {
    // The last case has a complete header that claims one stream and places the directory at
    // offset 256, in a file of only 32 bytes. Its zero bytes are why the length is given
    // explicitly.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a minidump (no MDMP signature)"},
        {"PK\x03\x04 a zip file", "not a minidump (no MDMP signature)"},
        {"MDMP", "truncated minidump header"},
        {std::string("MDMP\x93\xa7\0\0\1\0\0\0\0\1\0\0", 16) + std::string(16, '\0'),
         "stream directory outside the file"},
    };
    for (const auto& [bytes, reason] : cases) {
        std::string error;
        EXPECT_FALSE(readMinidump(bytes, error));
        EXPECT_EQ(error, reason);
    }
    // One stream claimed at an offset beyond the end of the file.
    std::string bad = x86Dump().build();
    // Byte 8 is the lowest byte of the header's stream count, so the header now claims at least
    // 255 directory entries of 12 bytes each. Only the refusal is checked, not its wording.
    bad[8] = '\xff';
    std::string error;
    EXPECT_FALSE(readMinidump(bad, error));
}

// Every prefix of a dump, and every 32-bit word of it set to huge values, read without a
// fault (AddressSanitizer watches), whatever the reader makes of them.
TEST(MinidumpReader, SurvivesEveryTruncationAndDamagedWord) {
    MinidumpBuilder b = x86Dump();
    // Overlaps thread 7's stack, which starts at the same address, so the reader also meets
    // duplicate memory while being damaged.
    b.memory = {{0x0019ff00, std::string(64, 's')}};
    const std::string bytes = b.build();
    // Starts at the empty file and stops one byte short of the whole dump.
    for (size_t length = 0; length < bytes.size(); ++length) {
        const std::string cut = bytes.substr(0, length);
        std::string error;
        std::vector<std::string> warnings;
        const auto dump = readMinidump(cut, error, &warnings);
        // A shortened dump may still be accepted with some streams dropped; then its threads are
        // walked too, since bad offsets may do harm only when memory is read through them.
        if (dump) {
            DumpMemory memory(cut, *dump);
            for (const MinidumpThread& thread : dump->threads)
                if (thread.context) walkStack(*dump, memory, thread, *thread.context);
        }
    }
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        // The largest values provoke overflow when an offset and a size are added or a count is
        // multiplied, unsigned and signed. The third is an offset inside the file with two bytes
        // left, so that a 4-byte read there runs over the end.
        for (uint32_t value : {0xffffffffu, 0x7fffffffu, uint32_t(bytes.size() - 2)}) {
            // A fresh copy each time, so that exactly one word is damaged.
            std::string damaged = bytes;
            for (int i = 0; i < 4; ++i) damaged[at + size_t(i)] = char(value >> (8 * i));
            std::string error;
            const auto dump = readMinidump(damaged, error);
            if (!dump) continue;
            DumpMemory memory(damaged, *dump);
            for (const MinidumpThread& thread : dump->threads) {
                if (thread.context) {
                    // Damaged stack data must not lead to an endless walk: 64 frames is the most a
                    // walk may return.
                    EXPECT_LE(walkStack(*dump, memory, thread, *thread.context).size(), 64u);
                }
            }
        }
    }
}

TEST(MinidumpReader, ADamagedModuleListIsDroppedWithAWarning) {
    MinidumpBuilder b = x86Dump();
    std::string bytes = b.build();
    // The module list's count is the first word of stream 4.
    std::string error;
    // The undamaged dump is read first to learn where the module list lies in the file. The offset
    // stays valid because the damage below changes one byte in place and moves nothing.
    const auto intact = readMinidump(bytes, error);
    ASSERT_TRUE(intact);
    const MemoryRange* modules = intact->stream(minidump_stream::moduleList);
    ASSERT_NE(modules, nullptr);
    // The count is little-endian, so its first byte changes it from 2 to 64 modules, far more than
    // the stream has room for.
    bytes[modules->fileOffset] = '\x40';
    std::vector<std::string> warnings;
    const auto dump = readMinidump(bytes, error, &warnings);
    ASSERT_TRUE(dump) << error;
    EXPECT_TRUE(dump->modules.empty());
    // Exactly one warning: the failure is reported once and not for each module.
    EXPECT_EQ(warnings, std::vector<std::string>{"module list damaged"});
    EXPECT_EQ(dump->threads.size(), 2u) << "the other streams are still read";
}

TEST(StackWalk, RecognisesTheCallInstructionsBeforeAReturnAddress) {
    struct Case {
        // Seven bytes are enough for the longest form listed, FF 94 24 with a 32-bit displacement.
        // Shorter calls are padded in front, because a call has to end right at the return
        // address.
        std::string before;  // the seven bytes before the return address
        bool call;
    };
    // The bytes after FF decide: D0, 10, 15, 54 and 94 encode calls, while E0 is a jump through a
    // register. FF 15 at the very end is refused because its 32-bit address would have to lie
    // beyond the return address.
    const std::vector<Case> cases = {
        {std::string("\x90\x90\xe8\x10\x20\x30\x40", 7), true},   // call rel32
        {std::string("\x90\x90\x90\x90\x90\xff\xd0", 7), true},   // call eax
        {std::string("\x90\x90\x90\x90\x41\xff\xd0", 7), true},   // call r8
        {std::string("\x90\x90\x90\x90\xff\x55\x08", 7), true},   // call [ebp+8]
        {std::string("\x90\x90\x90\x90\x90\xff\x10", 7), true},   // call [eax]
        {std::string("\x90\xff\x15\x00\x10\x40\x00", 7), true},   // call [0x401000]
        {std::string("\x90\x90\x90\xff\x54\x24\x04", 7), true},   // call [esp+4]
        {std::string("\xff\x94\x24\x00\x01\x00\x00", 7), true},   // call [esp+0x100]
        {std::string("\x90\x90\x90\x90\x90\xff\xe0", 7), false},  // jmp eax
        {std::string("\x90\x90\x90\x90\x90\x90\x90", 7), false},
        {std::string("\x90\x90\x90\x90\x90\xff\x15", 7), false},  // FF 15 wants four more bytes
        {std::string("\x90\x90\x90\x90\x90\x8b\x45", 7), false},
    };
    for (const Case& c : cases) {
        // Only a pointer is passed, without a length, so each literal above must hold exactly
        // seven bytes.
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.before.data());
        EXPECT_EQ(endsWithCall(bytes), c.call) << testing::PrintToString(c.before);
    }
}

// game.exe's code: three functions, each calling the next at a known place.
struct X86Program {
    // Both buffers below are 0x1000 bytes long and are indexed by address minus these starts. No
    // helper checks the range, so addresses have to stay within 0x401000 to 0x401fff and 0x19f000
    // to 0x19ffff.
    static constexpr uint64_t kCodeStart = 0x401000;
    static constexpr uint64_t kStackStart = 0x19f000;
    // Filled with NOPs, so the only calls in the code are those a test places with callEndingAt.
    std::string code = std::string(0x1000, '\x90');
    // Zeros lie in no module, so a scan passes over every word that a test has not set.
    std::string stack = std::string(0x1000, '\0');

    // Puts a "call rel32" ending at `returnAddress`.
    void callEndingAt(uint64_t returnAddress) { code[size_t(returnAddress - kCodeStart - 5)] = '\xe8'; }
    // Writes the word little-endian, lowest byte first, as x86 stores it.
    void put(uint64_t address, uint32_t value) {
        for (int i = 0; i < 4; ++i) stack[size_t(address - kStackStart) + size_t(i)] = char(value >> (8 * i));
    }
    // Replaces the threads of x86Dump with one whose stack is this program's, and includes the
    // code as memory, so the walker can look for a call before each candidate return address.
    MinidumpBuilder dump(uint32_t eip, uint32_t esp, uint32_t ebp) const {
        MinidumpBuilder b = x86Dump();
        b.exceptionContext = test::x86Context(eip, esp, ebp);
        b.threads = {{7, kStackStart, stack, b.exceptionContext}};
        b.memory = {{kCodeStart, code}};
        return b;
    }
};

TEST(StackWalk, FollowsTheFramePointerChainThenScans) {
    X86Program p;
    // main (return 0x401300) <- render (return 0x401200) <- crash at 0x401100.
    p.callEndingAt(0x401200);
    p.callEndingAt(0x401300);
    // No frame pointer leads to this return address; the call is there so that the scan will
    // accept it.
    p.callEndingAt(0x401400);
    // The saved frame pointer lies at EBP and the return address 4 bytes above it: EBP is
    // 0x19f800, so the caller's EBP is 0x19f900 and the return address is read from 0x19f804.
    p.put(0x19f800, 0x19f900);  // crash's frame: saved ebp, return into render
    p.put(0x19f804, 0x401200);
    p.put(0x19f900, 0);         // render's frame ends the chain: ebp 0
    p.put(0x19f904, 0x401300);
    // Lies above render's frame, which ends at 0x19f908, where the walk turns to scanning. Two
    // words that must be passed over come before the good one.
    p.put(0x19f910, 0x12345678);  // not in a module
    p.put(0x19f914, 0x401250);    // in the module, but no call before it
    p.put(0x19f918, 0x401400);    // a return address found by scanning
    const std::string bytes = p.dump(0x401100, 0x19f7f0, 0x19f800).build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    DumpMemory memory(bytes, *dump);
    const auto frames = walkStack(*dump, memory, dump->threads[0], *dump->exception->context);
    // Exactly four: above the scanned return address the stack holds only zeros, so the walk ends
    // there.
    ASSERT_EQ(frames.size(), 4u);
    const std::vector<std::pair<uint64_t, FrameTrust>> expected = {
        {0x401100, FrameTrust::context},
        {0x401200, FrameTrust::framePointer},
        {0x401300, FrameTrust::framePointer},
        {0x401400, FrameTrust::scan},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(frames[i].instruction, expected[i].first) << i;
        EXPECT_EQ(frames[i].trust, expected[i].second) << i;
        EXPECT_EQ(frames[i].module, 0) << i;
    }
    // A return address names the instruction after the call, which may already belong to another
    // line or function; one byte less is still inside the call. The first frame holds the faulting
    // instruction itself and is used unchanged.
    EXPECT_EQ(frames[1].lookupAddress(), 0x4011ffu) << "a return address is looked up inside its call";
    EXPECT_EQ(frames[0].lookupAddress(), 0x401100u);
}

// Dumps carry no code: a scan asks the module's file, which may know the bytes, know only
// that an address is no code (data, or a gap between sections), or know nothing.
TEST(StackWalk, ScanAsksTheModulesFileForCodeTheDumpLacks) {
    X86Program p;
    p.callEndingAt(0x401400);
    p.put(0x19f800, 0x401250);  // in the code, but no call before it
    // The module covers 0x400000 to 0x40ffff, so this word passes a test for the module alone;
    // only knowledge of where the code lies rules it out.
    p.put(0x19f804, 0x40a000);  // in the module, outside its code (its data)
    p.put(0x19f808, 0x401400);  // after a call
    // A frame pointer of 0 gives no chain to follow, so the walk scans from the stack pointer at
    // once.
    MinidumpBuilder b = p.dump(0x401100, 0x19f800, 0);
    // Drops the code bytes from the dump. The stack is still present, as it belongs to the thread.
    b.memory.clear();
    const std::string bytes = b.build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    DumpMemory memory(bytes, *dump);
    struct Case {
        const char* file;
        uint64_t scanned;  // the first frame a scan takes
    };
    // With the bytes known, 0x401250 is rejected because only NOPs come before it. With the bytes
    // unknown it cannot be disproved and is taken as the first candidate.
    const Case cases[] = {{"code bytes known", 0x401400}, {"only where the code lies", 0x401250}, {"nothing", 0x401250}};
    for (const Case& c : cases) {
        StackWalkOptions options;
        const std::string which = c.file;
        options.codeReader = [&](const MinidumpModule& module, uint64_t address, void* out, size_t size) {
            // All candidates on this stack lie in game.exe, so no other module's file may be
            // asked.
            EXPECT_EQ(module.base, 0x400000u);
            if (which == "nothing") return CodeBytes::unknown;
            // The whole range asked for has to fit in the code; one that straddles an edge is
            // answered as no code.
            if (address < X86Program::kCodeStart || address + size > X86Program::kCodeStart + p.code.size())
                return CodeBytes::notCode;
            if (which == "only where the code lies") return CodeBytes::unknown;
            p.code.copy(static_cast<char*>(out), size, size_t(address - X86Program::kCodeStart));
            return CodeBytes::read;
        };
        const auto frames = walkStack(*dump, memory, dump->threads[0], *dump->exception->context, options);
        ASSERT_GE(frames.size(), 2u) << c.file;
        EXPECT_EQ(frames[1].instruction, c.scanned) << c.file;
        EXPECT_EQ(frames[1].trust, FrameTrust::scan) << c.file;
        // Checked for this file only: when nothing is known, 0x40a000 is not ruled out, so the
        // third frame is not pinned down.
        if (which == "only where the code lies") {
            ASSERT_GE(frames.size(), 3u);
            EXPECT_EQ(frames[2].instruction, 0x401400u) << "the data word is passed over";
        }
    }
}

TEST(StackWalk, UsesCallFrameInformationFirstAndStopsOnALoop) {
    X86Program p;
    p.callEndingAt(0x401200);
    // Following this frame pointer leads back to the same frame: the saved value is again 0x19f800
    // and the return address again 0x401200.
    p.put(0x19f800, 0x19f800);  // a frame pointer that points at itself
    p.put(0x19f804, 0x401200);
    const std::string bytes = p.dump(0x401100, 0x19f7f0, 0x19f800).build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    DumpMemory memory(bytes, *dump);
    StackWalkOptions options;
    int asked = 0;
    // Answers for the crashing frame only. The empty result for the next one sends the walker to
    // the frame pointer, which is where the loop lies in wait.
    options.unwinder = [&](const MinidumpModule&, const StackFrame& frame, const DumpMemory&) -> std::optional<CallerRegisters> {
        ++asked;
        if (frame.instruction != 0x401100) return std::nullopt;
        // The stack pointer is already 0x19f808, the value that the looping frame would give once
        // more, so that step makes no progress and must not be taken.
        return CallerRegisters{0x401200, 0x19f808, 0x19f800};
    };
    const auto frames = walkStack(*dump, memory, dump->threads[0], *dump->exception->context, options);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].trust, FrameTrust::callFrameInfo);
    EXPECT_EQ(frames[1].instruction, 0x401200u);
    // Asked for the second frame as well: call-frame information is tried anew for each frame and
    // is not given up after another method was needed.
    EXPECT_GE(asked, 2);
    // Stack pointers that rise strictly are what guarantees an end to the walk, as each step uses
    // up some of a finite stack.
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].stackPointer, frames[i - 1].stackPointer);
}

TEST(StackWalk, Amd64FramePointerChain) {
    MinidumpBuilder b;
    b.architecture = 9;
    const uint64_t code = 0x7f0000001000, stackStart = 0x7ffd0000;
    std::string text(0x1000, '\x90');
    // The opcode of a 5-byte call that ends at offset 0x200, so code + 0x200 counts as a return
    // address.
    text[0x200 - 5] = '\xe8';
    std::string stack(0x100, '\0');
    // Slots are 8 bytes wide here: the saved frame pointer at offset 0x80 is 0 and ends the chain,
    // and the return address follows at 0x88. The caller's stack pointer is therefore stackStart +
    // 0x90.
    stack.replace(0x80, 8, word64(0));
    stack.replace(0x88, 8, word64(code + 0x200));
    b.exceptionContext = test::amd64Context(code + 0x100, stackStart + 0x10, stackStart + 0x80);
    b.modules = {{"/opt/game/libgame.so", code - 0x1000, 0x10000, 0, 0, 0, ""}};
    b.threads = {{1, stackStart, stack, b.exceptionContext}};
    b.memory = {{code, text}};
    const std::string bytes = b.build();
    std::string error;
    const auto dump = readMinidump(bytes, error);
    ASSERT_TRUE(dump) << error;
    DumpMemory memory(bytes, *dump);
    const auto frames = walkStack(*dump, memory, dump->threads[0], *dump->exception->context);
    // Exactly two, as the rest of the stack is zeros and gives the scan nothing to find.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].instruction, code + 0x200);
    EXPECT_EQ(frames[1].trust, FrameTrust::framePointer);
    EXPECT_EQ(frames[1].stackPointer, stackStart + 0x90);
}

}  // namespace
}  // namespace wcrash::collector

namespace wcrash::collector {
namespace {

// Lookups bisect sorted ranges: each address finds a module that holds it whenever one does,
// overlapping modules and one that reaches the top of the address space included.
TEST(ModuleIndexTest, FindsAModuleHoldingTheAddressWheneverOneDoes) {
    auto module = [](uint64_t base, uint32_t size) {
        MinidumpModule m;
        m.base = base;
        m.size = size;
        return m;
    };
    // Unsorted on purpose. Module 0 overlaps the upper half of module 1, module 5 lies wholly
    // inside module 1, module 3 is empty, and the end of module 4 wraps past the top of the
    // address space to 0x1000.
    const std::vector<MinidumpModule> modules = {module(0x1800, 0x1000), module(0x1000, 0x1000), module(0x5000, 0x100),
                                                 module(0x6000, 0), module(0xfffffffffffff000, 0x2000),
                                                 module(0x1200, 0x100)};
    const ModuleIndex index(modules);
    // Where modules 0 and 1 overlap, 0x1800 to 0x1fff, the expected answer is module 1; module 0
    // takes over at 0x2000. The empty module holds not even its own base, 0x6000, and the wrapping
    // one holds the highest address there is.
    const struct {
        uint64_t address;
        int module;
    } cases[] = {{0xfff, -1},   {0x1000, 1},   {0x17ff, 1}, {0x1800, 1}, {0x1fff, 1},
                 {0x2000, 0},   {0x27ff, 0},   {0x2800, -1}, {0x5000, 2}, {0x50ff, 2},
                 {0x5100, -1},  {0x6000, -1},  {0xfffffffffffff000, 4}, {0xffffffffffffffff, 4}};
    for (const auto& c : cases) EXPECT_EQ(index.find(c.address), c.module) << std::hex << c.address;
    // Against the definition, at every range's edges.
    for (const MinidumpModule& m : modules) {
        // The byte before the range, its first, its last and the one after it. The sums are
        // unsigned 64-bit, so for the module at the top they wrap to low addresses, which are
        // valid probes too.
        for (const uint64_t address : {m.base - 1, m.base, m.base + m.size - 1, m.base + m.size}) {
            bool held = false;
            // A linear search through all modules is the plain definition that the bisecting index
            // has to agree with.
            for (const MinidumpModule& other : modules) held = held || other.contains(address);
            const int found = index.find(address);
            EXPECT_EQ(found >= 0, held) << std::hex << address;
            if (found >= 0) {
                // With overlaps several answers can be right, so this asks only that the module
                // found holds the address, not which one it is.
                EXPECT_TRUE(modules[size_t(found)].contains(address)) << std::hex << address;
            }
        }
    }
}

}  // namespace
}  // namespace wcrash::collector
