// A native crash from dump to signature: the stack walked, frames resolved through a real
// debug file by llvm-symbolizer, and the group's signature from the top frames outside
// system modules.
#include "crash/crash_analysis.h"
#include "crash/crash_signature.h"
#include "grouping/describe_report.h"
#include "minidump_builder.h"

#include "support/run_program.h"
#include "tool_output.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace wcrash::collector {
namespace {

namespace stdfs = std::filesystem;
using test::MinidumpBuilder;

// Each row lists frames from the innermost outwards as module, offset and function name. The
// signature joins the rule, the code as eight hex digits and up to three frames with bars.
TEST(CrashSignature, TakesTheTopFramesOutsideSystemModules) {
    struct Case {
        const char* name;
        std::vector<SignatureFrame> frames;
        std::string signature;
    };
    // The first row drops mainCRTStartup because it is the fourth frame. A frame with no function
    // name is written as module+0xoffset, and one with no module gets ? in its place. System
    // modules match whatever their case and on both platforms, but when nothing else is on the
    // stack they are used after all, so the signature still has frames in it.
    const std::vector<Case> cases = {
        {"symbolicated",
         {{"game.exe", 0x1234, "render_frame"}, {"game.exe", 0x2000, "main_loop"}, {"game.exe", 0x10, "WinMain"},
          {"game.exe", 0x20, "mainCRTStartup"}},
         "NATIVE_CRASH|C0000005|render_frame|main_loop|WinMain"},
        {"system frames skipped",
         {{"ntdll.dll", 0x100, "RtlFreeHeap"}, {"KERNELBASE.dll", 0x20, ""}, {"game.exe", 0x1234, ""},
          {"msvcrt.dll", 0x5, ""}, {"game.exe", 0x2000, "main_loop"}},
         "NATIVE_CRASH|C0000005|game.exe+0x1234|main_loop"},
        {"only system frames", {{"ntdll.dll", 0x100, ""}, {"KERNEL32.DLL", 0x20, "BaseThreadInitThunk"}},
         "NATIVE_CRASH|C0000005|ntdll.dll+0x100|BaseThreadInitThunk"},
        {"outside every module", {{"", 0xdeadbeef, ""}}, "NATIVE_CRASH|C0000005|?+0xdeadbeef"},
        {"the guard and libc on Linux", {{"libc.so.6", 0x3c, "raise"}, {"libWCrashHandler.so.0", 1, ""}, {"game", 0x40, "f"}},
         "NATIVE_CRASH|C0000005|f"},
    };
    for (const Case& c : cases) EXPECT_EQ(nativeCrashSignature(0xc0000005, c.frames), c.signature) << c.name;
    // The second argument picks the table: 11 is SIGSEGV when it is true, but just 0x0000000B when
    // it is false. A code with no known name falls back to eight hex digits.
    EXPECT_EQ(exceptionName(0xc00000fd, false), "EXCEPTION_STACK_OVERFLOW");
    EXPECT_EQ(exceptionName(11, true), "SIGSEGV");
    EXPECT_EQ(exceptionName(6, true), "SIGABRT");
    EXPECT_EQ(exceptionName(11, false), "0x0000000B");
    EXPECT_EQ(exceptionName(0x12345678, false), "0x12345678");
}

// The test below writes game.c to the current directory and hands gcc the bare name, so both must
// run in the same directory.
class CrashAnalysisTest : public wcrash_test::ScratchDirTest {};

uint64_t symbolAddress(const std::string& file, const std::string& symbol) {
    return test::symbolAddress("nm", file, symbol);
}

TEST_F(CrashAnalysisTest, ResolvesTheCrashedStackAndGroupsByFunction) {
    const Symbolizer symbolizer;
    // Without llvm-symbolizer the second half could not resolve any name, so the test is skipped
    // rather than failed.
    if (!symbolizer.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    // This full path is also the module's name in the dump and the debug file, while signatures
    // show just its last part, game.
    const std::string program = (stdfs::current_path() / "game").string();
    // The unnamed stream closes at the end of the statement, so the source is fully on disk before
    // gcc reads it. The noinline attributes keep work and game_start as frames of their own, and
    // work has to stay on the second line, which is checked further down.
    std::ofstream(stdfs::current_path() / "game.c")
        << "int counter;\n__attribute__((noinline)) int work(int x) { counter += x; return counter * 3; }\n"
           "__attribute__((noinline)) int game_start(void) { return work(2) + 1; }\n"
           "int main(void) { return game_start(); }\n";
    // -g supplies the source lines, and -O0 keeps the rbp chain that the hand-made stack below
    // imitates.
    const auto built = wcrash_test::runProgram("/usr/bin/gcc", {"-g", "-O0", "-o", program, "game.c"});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    // The addresses nm prints are used as offsets from the module's base, which needs a
    // position-independent program whose symbols count from 0. A zero means the symbol was not
    // found.
    const uint64_t work = symbolAddress(program, "work"), start = symbolAddress(program, "game_start");
    const uint64_t mainAddress = symbolAddress(program, "main");
    ASSERT_TRUE(work && start && mainAddress);

    // The program loaded at `base`; work crashed, called from game_start, called from main.
    const uint64_t base = 0x555500000000, stack = 0x7ffd00000000;
    // These are the bytes from `stack` upwards, with rbp at 0x20. Each frame has the caller's rbp
    // at [rbp] and the return address at [rbp+8]: work uses 0x20 and 0x28, and its saved rbp leads
    // to 0x30 and 0x38 for game_start.
    test::Bytes frames;
    frames.zeros(0x40);
    frames.put64(0x20, stack + 0x30);                  // work's saved rbp -> game_start's frame
    frames.put64(0x28, base + start + 9);              // return into game_start
    frames.put64(0x30, 0);                             // game_start's saved rbp ends the chain
    frames.put64(0x38, base + mainAddress + 9);        // return into main
    MinidumpBuilder b;
    b.architecture = 9;
    b.platformId = 0x8201;
    b.exceptionCode = 11;
    b.exceptionThread = 42;
    // Four bytes in is just past push rbp (1 byte) and mov rbp, rsp (3 bytes), so rbp already
    // points to work's frame. With a longer prologue the call-frame information would describe a
    // different layout from the one built here.
    b.exceptionAddress = base + work + 4;
    b.exceptionContext = test::amd64Context(base + work + 4, stack + 0x18, stack + 0x20);
    b.modules = {{program, base, 0x10000, 0, 0, 0, ""}, {"/usr/lib/x86_64-linux-gnu/libc.so.6", 0x7f0000000000, 0x1000, 0, 0, 0, ""}};
    // Thread 42's own context is all zeros, so its three frames can only come from the exception's
    // context. Thread 43 stops 0x10 into libc, which gives a system frame to check.
    b.threads = {{42, stack, frames.data, test::amd64Context(0, 0, 0)},
                 {43, stack + 0x1000, std::string(0x10, '\0'), test::amd64Context(0x7f0000000010, stack + 0x1000, 0)}};
    const std::string dump = b.build();

    CrashAnalysisOptions options;
    std::string error;
    // Before symbols arrive: module+offset.
    auto analysis = analyseCrash(dump, options, error);
    ASSERT_TRUE(analysis) << error;
    char expected[128];
    // If nm puts work at 0x1129, the first frame reads game+0x112d. Return addresses appear as
    // they stand on the stack, without stepping back into the call.
    std::snprintf(expected, sizeof expected, "NATIVE_CRASH|0000000B|game+0x%llx|game+0x%llx|game+0x%llx",
                  static_cast<unsigned long long>(work + 4), static_cast<unsigned long long>(start + 9),
                  static_cast<unsigned long long>(mainAddress + 9));
    EXPECT_EQ(analysis->signature, expected);
    EXPECT_FALSE(analysis->symbolicated);
    EXPECT_EQ(analysis->codeName, "SIGSEGV");
    ASSERT_EQ(analysis->threads.size(), 2u);
    EXPECT_TRUE(analysis->threads[0].crashed);
    EXPECT_EQ(analysis->threads[1].id, 43u);
    EXPECT_TRUE(analysis->threads[1].frames[0].systemModule);
    ASSERT_EQ(analysis->threads[0].frames.size(), 3u);
    // With no debug file to consult, the caller was found through the saved rbp, and the frame
    // records that.
    EXPECT_EQ(analysis->threads[0].frames[1].trust, FrameTrust::framePointer);
    EXPECT_EQ(crashJson(*analysis)["threads"][0]["frames"][1]["trust"], "frame pointer");

    // With the program as its own debug file.
    options.symbolizer = &symbolizer;
    // Returning nullopt for libc leaves that module without symbols, so just the program's own
    // frames gain names.
    options.symbols = [&](const MinidumpModule& module) -> std::optional<SymbolFile> {
        if (module.name != program) return std::nullopt;
        return SymbolFile{program, 0, {}};
    };
    // The dump is the same as before, so every difference in the result comes from the symbols.
    analysis = analyseCrash(dump, options, error);
    ASSERT_TRUE(analysis) << error;
    EXPECT_EQ(analysis->signature, "NATIVE_CRASH|0000000B|work|game_start|main");
    EXPECT_EQ(analysis->title, "SIGSEGV in work");
    EXPECT_TRUE(analysis->symbolicated);
    const auto& top = analysis->threads[0].frames;
    ASSERT_EQ(top.size(), 3u);
    // The debug file's call-frame information agrees with the frame-pointer chain laid out.
    EXPECT_EQ(top[1].trust, FrameTrust::callFrameInfo);
    EXPECT_EQ(top[2].trust, FrameTrust::callFrameInfo);
    ASSERT_FALSE(top[0].source.empty());
    EXPECT_EQ(stdfs::path(top[0].source[0].file).filename(), "game.c");
    EXPECT_EQ(top[0].source[0].line, 2u);
    const nlohmann::json json = crashJson(*analysis);
    EXPECT_EQ(json["code"], "0000000B");
    EXPECT_EQ(json["threads"][0]["frames"][1]["trust"], "call frame info");
    EXPECT_EQ(json["threads"][0]["frames"][0]["source"][0]["function"], "work");
    EXPECT_EQ(json["modules"].size(), 2u);
}

// A Linux game's dump whose main thread stopped in game+0x1234 with `code`.
std::string gameDump(uint32_t code) {
    MinidumpBuilder b;
    b.architecture = 9;
    b.platformId = 0x8201;
    b.exceptionCode = code;
    b.exceptionThread = 7;
    // This is 0x1234 past the module's base, hence game+0x1234 in the expected signatures.
    b.exceptionAddress = 0x555500001234;
    b.exceptionContext = test::amd64Context(0x555500001234, 0x7ffd00000100, 0);
    b.modules = {{"/opt/game/game", 0x555500000000, 0x10000, 0, 0, 0, ""}};
    // The stack is all zeros and rbp is 0, so the walk finds no caller and each signature ends
    // after one frame.
    b.threads = {{7, 0x7ffd00000100, std::string(0x40, '\0'), test::amd64Context(0, 0, 0)}};
    return b.build();
}

// A hang's dump (the main thread as the exception's, the guard's hang code) groups by that
// thread's top frames under its own rule; the same dump sent as a crash stays a crash's group.
TEST(CrashAnalysis, AHangGroupsByTheMainThreadsTopFramesApartFromCrashes) {
    // Both rows use the same dump, so error_type alone decides the rule. The hang's signature
    // leaves the code out, while the crash's keeps it.
    const struct {
        const char* errorType;
        const char* signature;
        const char* title;
    } cases[] = {
        {"HANG", "HANG|game+0x1234", "hang in game+0x1234"},
        {"NATIVE_CRASH", "NATIVE_CRASH|E0574348|game+0x1234", "0xE0574348 in game+0x1234"},
    };
    for (const auto& c : cases) {
        ReportRecord record;
        record.fields["error_type"] = c.errorType;
        record.archive.minidump = gameDump(0xE0574348);
        describeReport(record, "version");
        EXPECT_EQ(record.signature, c.signature) << c.errorType;
        EXPECT_EQ(record.title, c.title) << c.errorType;
    }
}

// A crash whose .di names a largest free block under the threshold ran out of address space:
// grouped by its top frames under its own rule, whatever its exception; a hang stays a hang.
TEST(CrashAnalysis, ACrashWithoutALargeFreeBlockGroupsAsOutOfAddressSpace) {
    const std::string dump = gameDump(11);
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    // The default is 33554432 bytes, and the figure must be strictly below the limit: 33554431
    // counts, 33554432 does not. Zero is a real figure, but text with a unit or a number too big
    // for 64 bits is treated like a missing one. The limit can move either way: 20971520 is above
    // 16 MiB (16777216), and 40000000 is below 64 MiB (67108864).
    const struct {
        const char* name;
        const char* errorType;
        const char* largestFree;  // nullptr: no such line in the .di
        uint64_t oomBlock;
        const char* signature;
        const char* title;
    } cases[] = {
        {"one byte under the default", "NATIVE_CRASH", "33554431", kDefaultOomBlockBytes,
         "OUT_OF_ADDRESS_SPACE|game+0x1234", "out of address space: SIGSEGV in game+0x1234"},
        {"at the default", "NATIVE_CRASH", "33554432", kDefaultOomBlockBytes, "NATIVE_CRASH|0000000B|game+0x1234",
         "SIGSEGV in game+0x1234"},
        {"nothing free", "NATIVE_CRASH", "0", kDefaultOomBlockBytes, "OUT_OF_ADDRESS_SPACE|game+0x1234",
         "out of address space: SIGSEGV in game+0x1234"},
        {"a lower --oom-block", "NATIVE_CRASH", "20971520", 16 * kMiB, "NATIVE_CRASH|0000000B|game+0x1234",
         "SIGSEGV in game+0x1234"},
        {"a higher --oom-block", "NATIVE_CRASH", "40000000", 64 * kMiB, "OUT_OF_ADDRESS_SPACE|game+0x1234",
         "out of address space: SIGSEGV in game+0x1234"},
        {"no figure", "NATIVE_CRASH", nullptr, kDefaultOomBlockBytes, "NATIVE_CRASH|0000000B|game+0x1234",
         "SIGSEGV in game+0x1234"},
        {"not a number", "NATIVE_CRASH", "12 MiB", kDefaultOomBlockBytes, "NATIVE_CRASH|0000000B|game+0x1234",
         "SIGSEGV in game+0x1234"},
        {"past 64 bits", "NATIVE_CRASH", "99999999999999999999", kDefaultOomBlockBytes,
         "NATIVE_CRASH|0000000B|game+0x1234", "SIGSEGV in game+0x1234"},
        {"a hang", "HANG", "1048576", kDefaultOomBlockBytes, "HANG|game+0x1234", "hang in game+0x1234"},
    };
    for (const auto& c : cases) {
        ReportRecord record;
        record.fields["error_type"] = c.errorType;
        record.archive.minidump = dump;
        // A null pointer leaves the key out altogether, which is a different case from an empty
        // value.
        if (c.largestFree) record.archive.device["address_largest_free"] = c.largestFree;
        CrashAnalysisSettings settings;
        settings.oomBlockBytes = c.oomBlock;
        describeReport(record, "version", settings);
        EXPECT_EQ(record.signature, c.signature) << c.name;
        EXPECT_EQ(record.title, c.title) << c.name;
        const nlohmann::json crash = nlohmann::json::parse(record.crash, nullptr, false);
        // A missing flag reads as false, so the JSON may omit it for other groups. The expected
        // value is whether the signature starts with OUT_OF, which ties the flag to the rule that
        // was chosen.
        EXPECT_EQ(crash.value("out_of_address_space", false), std::string(c.signature).rfind("OUT_OF", 0) == 0) << c.name;
    }
}

TEST(CrashAnalysis, ADumpWithoutAnExceptionIsAnError) {
    MinidumpBuilder b;
    b.withException = false;
    std::string error;
    EXPECT_FALSE(analyseCrash(b.build(), {}, error));
    EXPECT_EQ(error, "the minidump holds no exception");
    // Bytes that are no minidump at all must fail too, but here the wording of the error is left
    // open.
    EXPECT_FALSE(analyseCrash("garbage", {}, error));
}

}  // namespace
}  // namespace wcrash::collector
