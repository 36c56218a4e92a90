// The PDB reader on the Visual C++-ABI game's own PDB, built here by clang-cl /O2 /Oy /Zi and
// lld-link /debug: its identity as the identity reader gives it, its frame data, and the
// functions, files and lines at the offsets the frame data names; files that are no PDB.
#include "crash/pdb_reader.h"

#include "crash/debug_file.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace wcrash::collector {
namespace {

namespace stdfs = std::filesystem;
using PdbReaderTest = wcrash_test::ScratchDirTest;

// The game's PDB; empty (and the test skipped) without clang-cl and lld-link.
std::string buildGamePdb() {
    if (!stdfs::exists("/usr/bin/clang-cl-14") || !stdfs::exists("/usr/bin/lld-link-14")) return {};
    const std::string source = std::string(WCRASH_TEST_SOURCE_DIR) + "/tests/msvc/frames_host.c";
    // Nothing runs the program: its imports may stay unresolved.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/usr/bin/clang-cl-14", "/nologo", "--target=i686-pc-windows-msvc", "/O2", "/Oy",
                                   "/Zi", "/GS-", "-fno-builtin", "-I" + std::string(WCRASH_TEST_SOURCE_DIR) + "/src",
                                   "/Fogame.obj", "/c", "--", source},
          std::vector<std::string>{"/usr/bin/lld-link-14", "/nologo", "/debug", "/entry:host_main", "/nodefaultlib",
                                   "/subsystem:console", "/force:unresolved", "/out:game.exe", "/pdb:game.pdb",
                                   "game.obj"}}) {
        const auto built = wcrash_test::runProgram(step.front(), {step.begin() + 1, step.end()});
        if (built.exitCode != 0) {
            ADD_FAILURE() << step.front() << ": " << built.err << built.out;
            return {};
        }
    }
    return (stdfs::current_path() / "game.pdb").string();
}

TEST_F(PdbReaderTest, ReadsIdentityFrameDataAndSourceOfTheGamesPdb) {
    const std::string pdb = buildGamePdb();
    if (pdb.empty()) GTEST_SKIP() << "needs clang-cl-14 and lld-link-14";
    std::string error;
    const auto reader = PdbReader::open(pdb, error);
    ASSERT_TRUE(reader) << error;
    const auto info = readDebugFile(wcrash_test::readFile(pdb), error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(reader->debugId(), info->debugId) << "LLVM's reader and the identity reader agree";

    // level4's 3000 bytes of locals, level3's three saved registers, each with a program.
    ASSERT_FALSE(reader->frameData().empty());
    bool largeFrame = false, savedRegisters = false;
    std::set<std::string> functions;
    for (uint32_t rva = 0x1000; rva < 0x2000; ++rva) {
        const FrameDataRecord* record = reader->frameData().find(rva);
        if (!record || record->rvaStart != rva) continue;
        EXPECT_NE(record->program.find("$eip"), std::string::npos) << record->program;
        largeFrame = largeFrame || record->localBytes == 3000;
        savedRegisters = savedRegisters || record->savedRegisterBytes == 12;
        const SymbolizedAddress source = reader->symbolize(rva);
        ASSERT_FALSE(source.empty()) << std::hex << rva;
        EXPECT_EQ(stdfs::path(source.back().file).filename(), "frames_host.c") << source.back().function;
        EXPECT_GT(source.back().line, 0u) << source.back().function;
        functions.insert(source.back().function);
    }
    EXPECT_TRUE(largeFrame);
    EXPECT_TRUE(savedRegisters);
    for (const char* name : {"level1", "level2", "level3", "level4", "level5", "host_main"})
        EXPECT_EQ(functions.count(name), 1u) << name;
    const auto outside = reader->symbolize(0x7fff0000);
    EXPECT_TRUE(outside.empty()) << "an offset outside every function: " << outside[0].function << " " << outside[0].file << ":" << outside[0].line;
}

TEST_F(PdbReaderTest, RefusesWhatIsNoWholePdb) {
    wcrash_test::writeFile("notes.pdb", "not a PDB at all");
    std::string error;
    EXPECT_FALSE(PdbReader::open("notes.pdb", error));
    EXPECT_NE(error.find("cannot read the PDB"), std::string::npos) << error;
    EXPECT_FALSE(PdbReader::open("missing.pdb", error));

    const std::string pdb = buildGamePdb();
    if (pdb.empty()) GTEST_SKIP() << "needs clang-cl-14 and lld-link-14";
    const std::string whole = wcrash_test::readFile(pdb);
    for (size_t size : {size_t(32), size_t(4096), whole.size() / 2, whole.size() - 4096}) {
        wcrash_test::writeFile("cut.pdb", whole.substr(0, size));
        error.clear();
        const auto reader = PdbReader::open("cut.pdb", error);
        if (!reader) EXPECT_FALSE(error.empty()) << size;
        else reader->symbolize(0x1000);  // whatever it gives, it must not crash
    }
}

}  // namespace
}  // namespace wcrash::collector
