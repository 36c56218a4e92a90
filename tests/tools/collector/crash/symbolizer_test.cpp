// Symbols through llvm-symbolizer for programs the compilers make here: an ELF program
// with DWARF (inlined calls included), a mingw-w64 PE with DWARF and a PE with its PDB
// (llvm-symbolizer reads a PDB through its program, finding it beside the program).
// Addresses come from nm, an independent reader of the same files.
#include "crash/debug_file.h"
#include "crash/subprocess.h"
#include "crash/symbol_store.h"
#include "crash/symbolizer.h"

#include "support/run_program.h"
#include "tool_output.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace wcrash::collector {
namespace {

namespace stdfs = std::filesystem;
using SymbolizerTest = wcrash_test::ScratchDirTest;

// work is noinline, so it keeps an address of its own, while bump is always_inline, so its code
// exists only inside work; that pair gives the tests an address with two frames. The empty asm is
// a compiler barrier in bump that emits no instruction. game_start is not static because the PDB
// build also uses it as the entry point of its image.
const char* kSource = R"(
static int counter;
static inline __attribute__((always_inline)) void bump(int by) { counter += by; __asm__ volatile("" ::: "memory"); }
__attribute__((noinline)) int work(int x) { bump(x); return counter * 3; }
int game_start(void) { return work(2); }
int main(void) { return game_start(); }
)";

using test::runTool;

using test::symbolAddress;

// Returns an absolute path, so the result does not depend on the directory a tool runs in. The
// stream is a temporary: it is flushed and closed at the end of its statement, before a compiler
// opens the file. An existing file of that name is overwritten.
std::string write(const std::string& name, const std::string& text) {
    const stdfs::path path = stdfs::current_path() / name;
    std::ofstream(path) << text;
    return path.string();
}

TEST_F(SymbolizerTest, ElfFunctionsFilesLinesAndInlinedCalls) {
    const Symbolizer symbolizer;
    if (!symbolizer.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    const std::string source = write("t.c", kSource), program = (stdfs::current_path() / "t").string();
    const auto built = runTool({"gcc", "-g", "-O2", "-o", program, source});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const uint64_t work = symbolAddress("nm", program, "work"), start = symbolAddress("nm", program, "game_start");
    ASSERT_NE(work, 0u);
    std::vector<SymbolizedAddress> results;
    std::string error;
    // Answers come in the order of the addresses. 0x10 lies below the program's code, and it must
    // still take its place in the results, as an empty entry.
    ASSERT_TRUE(symbolizer.symbolize(program, {work, start, 0x10}, results, error)) << error;
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[0].empty());
    // Frames run from the innermost inlined call to the real function, so back() is the function
    // that owns the address. The front entry could already be bump, if inlined code starts right
    // at work's first instruction.
    EXPECT_EQ(results[0].back().function, "work");
    EXPECT_EQ(stdfs::path(results[0].back().file).filename(), "t.c");
    EXPECT_EQ(results[1].back().function, "game_start");
    EXPECT_TRUE(results[2].empty()) << "an address outside every function";
    // Somewhere inside work, bump is inlined: the innermost entry names it, then work.
    bool sawInlined = false;
    // Where the compiler put bump's instructions is not known, so every byte offset in the first
    // 32 is tried until one gives exactly two frames, bump and then work.
    for (uint64_t offset = 0; offset < 32 && !sawInlined; ++offset) {
        ASSERT_TRUE(symbolizer.symbolize(program, {work + offset}, results, error)) << error;
        sawInlined = results[0].size() == 2 && results[0][0].function == "bump" && results[0][1].function == "work";
    }
    EXPECT_TRUE(sawInlined);
}

// A warm symbolizer keeps one llvm-symbolizer per debug file: a burst of crashes starts it
// once, with the same answers as a fresh one per crash; a file replaced on disk, one beyond
// the bound, or one past its deadline gets a fresh process.
TEST_F(SymbolizerTest, AWarmProcessPerFileAnswersLikeAFreshOneWithinItsBounds) {
    SymbolizerLimits fresh, warm;
    // Zero keeps no process between calls, which makes oneOff the reference for the answers; its
    // warmStarts() must stay 0.
    fresh.warmFiles = 0;
    // One fewer than the three programs built below, so that using them all forces an eviction.
    warm.warmFiles = 2;
    const Symbolizer oneOff("", fresh), kept("", warm);
    if (!oneOff.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    std::vector<std::string> programs;
    for (const char* name : {"a", "b", "c"}) {
        // The extra variable, such as a_tag, makes each source differ without touching the
        // functions.
        const std::string source = write(std::string(name) + ".c", std::string(kSource) + "int " + name + "_tag;\n");
        programs.push_back((stdfs::current_path() / name).string());
        ASSERT_EQ(runTool({"gcc", "-g", "-O2", "-o", programs.back(), source}).exitCode, 0);
    }
    // This address is taken from the first program only. For the other two the test checks that
    // the call succeeds and how many processes were started, not which names come back.
    const uint64_t work = symbolAddress("nm", programs[0], "work");
    auto names = [](const std::vector<SymbolizedAddress>& results) {
        std::string text;
        for (const auto& frames : results)
            for (const SourceLocation& location : frames) text += location.function + "@" + std::to_string(location.line) + " ";
        return text;
    };
    std::vector<SymbolizedAddress> expected, results;
    std::string error;
    ASSERT_TRUE(oneOff.symbolize(programs[0], {work, work + 4, 0x10}, expected, error)) << error;
    EXPECT_EQ(oneOff.warmStarts(), 0u);
    for (int crash = 0; crash < 5; ++crash) {
        ASSERT_TRUE(kept.symbolize(programs[0], {work, work + 4, 0x10}, results, error)) << error;
        EXPECT_EQ(names(results), names(expected)) << crash;
    }
    EXPECT_EQ(kept.warmStarts(), 1u) << "five crashes, one process";

    // Replaced on disk (as a symbols upload does, by renaming): a process for the new file.
    const std::string source = write("r.c", "int pad1(int x) { return x + 1; }\nint pad2(int x) { return x * 2; }\n" +
                                                 std::string(kSource));
    // The two pad functions stand before the old code and do not exist in the old file, so only a
    // process that opened the new file can answer "pad2". Building under another name and renaming
    // puts a new file at the path, while a running process may still hold the old one open.
    ASSERT_EQ(runTool({"gcc", "-g", "-O2", "-o", programs[0] + ".new", source}).exitCode, 0);
    stdfs::rename(programs[0] + ".new", programs[0]);
    const uint64_t moved = symbolAddress("nm", programs[0], "pad2");
    ASSERT_TRUE(kept.symbolize(programs[0], {moved}, results, error)) << error;
    ASSERT_FALSE(results[0].empty());
    EXPECT_EQ(results[0].back().function, "pad2");
    EXPECT_EQ(kept.warmStarts(), 2u);

    // Two files at most: the third stops the least recently used.
    ASSERT_TRUE(kept.symbolize(programs[1], {work}, results, error)) << error;
    ASSERT_TRUE(kept.symbolize(programs[2], {work}, results, error)) << error;
    ASSERT_TRUE(kept.symbolize(programs[0], {moved}, results, error)) << error;
    // Two starts came before. The second program makes 3 and the third makes 4, which evicts the
    // first; asking for the first again makes 5 and evicts the second. The third and the first
    // remain, so the next call must not start anything.
    EXPECT_EQ(kept.warmStarts(), 5u);
    ASSERT_TRUE(kept.symbolize(programs[2], {work}, results, error)) << error;
    EXPECT_EQ(kept.warmStarts(), 5u) << "still running";

    // Past its deadline the process is stopped; the next crash gets a fresh one.
    SymbolizerLimits hurried = warm;
    // One millisecond is too short to start llvm-symbolizer and load a program. The limit goes to
    // a symbolizer of its own, so no process that is already warm can answer in time.
    hurried.deadline = std::chrono::milliseconds(1);
    const Symbolizer late("", hurried);
    EXPECT_FALSE(late.symbolize(programs[1], {work}, results, error));
    EXPECT_NE(error.find("in time"), std::string::npos) << error;
}

TEST_F(SymbolizerTest, PeWithDwarfAndPeWithPdb) {
    const Symbolizer symbolizer;
    if (!symbolizer.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    const std::string source = write("t.c", kSource);
    // The build commands run in order, and each must succeed before the next. symbolFile goes to
    // the symbolizer, while exe is read for its header and its symbol table; here both name the
    // same image.
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> build;
        std::string symbolFile;
        std::string exe;
    };
    const std::string dir = stdfs::current_path().string() + "/";
    // Both images are 32-bit. The second is linked without default libraries, with game_start as
    // its entry, so it needs no Windows runtime; -gcodeview puts into the object the debug data
    // that lld-link writes to the PDB.
    std::vector<Case> cases = {
        {"mingw-w64 PE with DWARF",
         {{"i686-w64-mingw32-gcc", "-g", "-O1", "-Wl,--build-id", "-o", dir + "m.exe", source}},
         dir + "m.exe", dir + "m.exe"},
        {"PE with a PDB",
         {{"clang-14", "--target=i686-pc-windows-msvc", "-ffreestanding", "-fno-builtin", "-O1", "-g", "-gcodeview",
           "-c", source, "-o", dir + "p.obj"},
          {"lld-link-14", "/entry:game_start", "/nodefaultlib", "/subsystem:console", "/debug", "/pdb:" + dir + "p.pdb",
           "/out:" + dir + "p.exe", dir + "p.obj"}},
         dir + "p.exe", dir + "p.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing compiler fails the test instead of skipping it, and continue still lets the
        // other case run. Only the first command's program is looked for.
        if (!stdfs::exists("/usr/bin/" + c.build.front().front())) {
            ADD_FAILURE() << "missing " << c.build.front().front();
            continue;
        }
        for (const auto& step : c.build) {
            const auto built = runTool(step);
            ASSERT_EQ(built.exitCode, 0) << built.err;
        }
        // The function's place in the image, from the image's own header and the PDB-free
        // symbol table of llvm-nm where there is one.
        std::string error;
        std::ifstream in(c.exe, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto info = readDebugFile(bytes, error);
        ASSERT_TRUE(info) << error;
        // 32-bit Windows puts an underscore before C names, hence "_work". A result of 0 means
        // that the table has no such symbol.
        uint64_t work = symbolAddress("llvm-nm-14", c.exe, "_work");
        if (work == 0) {
            // lld-link leaves no symbol table in the image: ask the PDB's public symbols.
            const auto publics = runTool({"llvm-pdbutil-14", "dump", "--publics", dir + "p.pdb"});
            // The search starts at the quoted name, so that it finds the address printed with
            // _work and not that of an earlier symbol. 0001 is the image's first section.
            const std::string offset = test::valueAfter(publics.out, "addr = 0001:", " \n", publics.out.find("`_work`"));
            ASSERT_FALSE(offset.empty()) << publics.out;
            // The dump gives a decimal offset in the first section, which is taken to start 0x1000
            // above the image base. With a base of 0x400000, an offset of 0016 gives 0x401010. The
            // symbolizer is given addresses that include the image base, as nm prints them.
            work = info->imageBase + 0x1000 + std::stoull(offset);
        }
        std::vector<SymbolizedAddress> results;
        ASSERT_TRUE(symbolizer.symbolize(c.symbolFile, {work}, results, error)) << error;
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0].empty());
        EXPECT_EQ(results[0].back().function, "work");
        EXPECT_EQ(stdfs::path(results[0].back().file).filename(), "t.c");
    }
}

TEST(DemangledName, ItaniumNamesOfEitherPlatformOthersAsTheyAre) {
    // The _Z prefix alone does not make a name mangled: "_Z" and "_Zgarbage" do not parse and come
    // back unchanged. So does a name that is already readable, which means demangling twice does
    // no harm.
    const std::pair<const char*, const char*> cases[] = {
        {"_ZN12_GLOBAL__N_19nullWriteEv", "(anonymous namespace)::nullWrite()"},
        {"__ZN4game4workEi", "game::work(int)"},  // 32-bit Windows adds an underscore
        {"_Z", "_Z"},
        {"_Zgarbage", "_Zgarbage"},
        {"work", "work"},
        {"", ""},
        {"game::work(int)", "game::work(int)"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(demangledName(name), expected) << name;
}

TEST_F(SymbolizerTest, MingwCxxFunctionsComeDemangled) {
    const Symbolizer symbolizer;
    if (!symbolizer.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    if (!stdfs::exists("/usr/bin/i686-w64-mingw32-g++")) GTEST_SKIP() << "no i686-w64-mingw32-g++";
    const std::string source = write("t.cpp", R"(
namespace game {
__attribute__((noinline)) int work(int x) { return x * 3 + 1; }
}
int main(int argc, char**) { return game::work(argc); }
)");
    const std::string exe = stdfs::current_path().string() + "/c.exe";
    const auto built = runTool({"i686-w64-mingw32-g++", "-g", "-O1", "-o", exe, source});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    // nm prints the raw name: the platform's underscore, then _Z, the length-prefixed parts 4game
    // and 4work, and i for the int parameter. The symbolizer must turn the same function into
    // "game::work(int)".
    const uint64_t work = symbolAddress("llvm-nm-14", exe, "__ZN4game4workEi");
    ASSERT_NE(work, 0u);
    std::vector<SymbolizedAddress> results;
    std::string error;
    ASSERT_TRUE(symbolizer.symbolize(exe, {work}, results, error)) << error;
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].empty());
    EXPECT_EQ(results[0].back().function, "game::work(int)");
}

TEST_F(SymbolizerTest, MissingProgramAndMissingFileAreErrors) {
    const Symbolizer none("/nonexistent/llvm-symbolizer");
    std::vector<SymbolizedAddress> results;
    std::string error;
    EXPECT_FALSE(none.available());
    EXPECT_FALSE(none.symbolize("x", {1}, results, error));
    EXPECT_EQ(error, "llvm-symbolizer not found");
    const Symbolizer symbolizer;
    if (!symbolizer.available()) GTEST_SKIP() << "llvm-symbolizer not found";
    // Unlike a missing llvm-symbolizer, a missing debug file does not fail the call: it succeeds
    // with one empty entry per address.
    ASSERT_TRUE(symbolizer.symbolize((stdfs::current_path() / "missing").string(), {1, 2}, results, error)) << error;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].empty());
}

TEST_F(SymbolizerTest, SubprocessDeadlineKillsAHungProgram) {
    const auto result = runSubprocess("sleep", {"30"}, "", std::chrono::milliseconds(200));
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    // cat writes while it still reads. If all the input were written before any output was read,
    // both pipes would fill and the two sides would wait for each other until the deadline.
    const auto echoed = runSubprocess("cat", {}, std::string(300000, 'x'), std::chrono::milliseconds(10000));
    EXPECT_EQ(echoed.exitCode, 0);
    EXPECT_EQ(echoed.out.size(), 300000u) << "input larger than a pipe's buffer goes through";
    EXPECT_FALSE(runSubprocess("/nonexistent", {}, "", std::chrono::milliseconds(1000)).started);
}

// One address per line, the form llvm-symbolizer reads on its standard input. The longest result
// is 0x, 16 digits, a newline and the final NUL, 20 bytes of the 32.
std::string hexLine(uint64_t address) {
    char line[32];
    std::snprintf(line, sizeof line, "0x%llx\n", static_cast<unsigned long long>(address));
    return line;
}

TEST_F(SymbolizerTest, SubprocessLimitsHoldInTheChild) {
    SubprocessLimits limits;
    // 512 MiB is 536870912 bytes; ulimit -v counts in KiB, hence the 524288 expected below.
    limits.addressSpaceBytes = uint64_t{512} << 20;
    limits.cpuSeconds = 5;
    limits.openFiles = 32;
    limits.workingDirectory = stdfs::current_path().string();
    // The shell reports the limits it was given: KiB, seconds, descriptors.
    const auto run = runSubprocess("/bin/sh", {"-c", "ulimit -v; ulimit -t; ulimit -n; pwd"}, "",
                                   std::chrono::milliseconds(10000), 4096, limits);
    ASSERT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "524288\n5\n32\n" + limits.workingDirectory + "\n");
    EXPECT_GT(run.peakMemoryKib, 0);
}

// A stripped program whose .gnu_debuglink climbs to /dev/zero: llvm-symbolizer would read
// it to check its checksum, without end. The store refuses such a file; given to the
// symbolizer anyway, the run stops at its memory limit and the address stays unresolved.
TEST_F(SymbolizerTest, DebugLinkOutsideTheStoreIsRefusedAndBounded) {
    if (!stdfs::exists("/usr/bin/llvm-symbolizer-14")) GTEST_SKIP() << "needs llvm-symbolizer-14";
    const std::string source = write("s.c", "int work(int x) { return x * 3; }\nint main(void) { return work(2); }\n");
    ASSERT_EQ(runTool({"gcc", "-g", "-O1", "-o", "s", source}).exitCode, 0);
    // Only the debug sections go, and the code stays where it was, so an address read from s also
    // holds for the copies made from it.
    ASSERT_EQ(runTool({"objcopy", "--strip-debug", "s", "s.stripped"}).exitCode, 0);
    std::string link;
    // Thirty steps up reach the root from any directory less deep than that, since ".." at the
    // root stays there.
    for (int i = 0; i < 30; ++i) link += "../";
    link += "dev/zero";
    // The name needs a terminating NUL and padding to a multiple of four before its 4-byte
    // checksum. Here 90 + 8 = 98 bytes take 2 NULs to reach 100, and the checksum makes 104. A
    // length already divisible by four would get four NULs, so the terminator is always present.
    link += std::string(4 - link.size() % 4, '\0') + std::string(4, '\0');  // padding, then the checksum
    std::ofstream("link.bin", std::ios::binary) << link;
    // The section is added by hand because --add-gnu-debuglink would read the target to compute
    // its checksum and would keep only its base name.
    ASSERT_EQ(runTool({"objcopy", "--add-section", ".gnu_debuglink=link.bin", "s.stripped", "s.link"}).exitCode, 0);
    // A link by plain name, beside the file, is what a stripped program normally carries.
    ASSERT_EQ(runTool({"objcopy", "--add-gnu-debuglink=s", "s.stripped", "s.plain"}).exitCode, 0);
    const std::string dir = stdfs::current_path().string() + "/";
    const uint64_t work = symbolAddress("llvm-nm-14", dir + "s", "work");
    ASSERT_NE(work, 0u);

    std::string error;
    auto store = SymbolStore::open("symbols", error);
    ASSERT_TRUE(store) << error;
    const auto refused = store->add(dir + "s.link", "s", false, error);
    EXPECT_FALSE(refused);
    EXPECT_EQ(error, "its debug link names a file outside the symbol store");
    const auto plain = store->add(dir + "s.plain", "s", false, error);
    ASSERT_TRUE(plain) << error;
    // A file that came in before links were checked is never handed out.
    MinidumpModule module;
    module.name = "/opt/game/s";
    module.identity.debugId = plain->info.debugId;
    // The lookup has to succeed first; otherwise the refusal below could come from a wrong id or
    // name instead of the replaced file.
    ASSERT_TRUE(store->lookup(module));
    // Writes past add(), straight to the stored place: the debug id as directory, then the last
    // part of the module's path. lookup() must therefore check the link itself.
    stdfs::copy_file(dir + "s.link", dir + "symbols/" + plain->info.debugId + "/s",
                     stdfs::copy_options::overwrite_existing);
    EXPECT_FALSE(store->lookup(module));

    SymbolizerLimits limits;
    limits.memoryBytes = uint64_t{512} << 20;
    const auto run = runSubprocess("/usr/bin/llvm-symbolizer-14",
                                   {"--output-style=JSON", "--debug-file-directory=" + dir, "--obj=" + dir + "s.link"},
                                   hexLine(work), std::chrono::milliseconds(20000), 4096,
                                   SubprocessLimits{limits.memoryBytes, 20, 64, dir});
    std::printf("llvm-symbolizer on a debug link to /dev/zero, limited to %llu MiB: peak %ld MiB, exit %d\n",
                static_cast<unsigned long long>(limits.memoryBytes >> 20), run.peakMemoryKib / 1024, run.exitCode);
    // Shifting bytes by 10 gives KiB, the unit of peakMemoryKib: 524288 here. Together with the
    // next check it shows that the run ended by itself below the limit, not at the 20-second
    // deadline.
    EXPECT_LT(run.peakMemoryKib, long(limits.memoryBytes >> 10));
    EXPECT_FALSE(run.timedOut);

    const Symbolizer symbolizer("/usr/bin/llvm-symbolizer-14", limits);
    std::vector<SymbolizedAddress> results;
    (void)symbolizer.symbolize(dir + "s.link", {work}, results, error);
    EXPECT_EQ(results.size(), 1u) << "one answer per address, resolved or not";
}

}  // namespace
}  // namespace wcrash::collector
