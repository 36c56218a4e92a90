// The symbol store: debug files kept by identity and found again for a dump's modules,
// the fallbacks for modules without one, and the files it refuses.
#include "crash/symbol_store.h"

#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace wcrash::collector {
namespace {

namespace stdfs = std::filesystem;
using SymbolStoreTest = wcrash_test::ScratchDirTest;

// Compiles one fixed program in the current directory and returns the output's absolute path. Each
// call overwrites s.c, so two builds in one test differ only by compiler, flags and output name. A
// failed compile is recorded without stopping the test, and the path is returned even if no file
// is there.
std::string build(const std::string& compiler, const std::vector<std::string>& flags, const std::string& output) {
    // The temporary stream closes at the end of this statement, so the source is fully on disk
    // before the compiler starts.
    std::ofstream("s.c") << "int work(int x) { return x * 3; }\nint main(void) { return work(2); }\n";
    std::vector<std::string> arguments = flags;
    arguments.insert(arguments.end(), {"-o", output, "s.c"});
    const auto built = wcrash_test::runProgram(compiler, arguments);
    EXPECT_EQ(built.exitCode, 0) << built.err;
    return (stdfs::current_path() / output).string();
}

TEST_F(SymbolStoreTest, FindsFilesByIdentityCodeIdAndName) {
    std::string error;
    auto store = SymbolStore::open("symbols", error);
    ASSERT_TRUE(store) << error;
    // The build id is asked for explicitly, because the store refuses an ELF without an identity.
    const std::string elf = build("/usr/bin/gcc", {"-g", "-Wl,--build-id"}, "game");
    const auto stored = store->add(elf, "game", false, error);
    ASSERT_TRUE(stored) << error;
    EXPECT_EQ(stored->info.kind, DebugFileKind::elf);
    EXPECT_FALSE(stdfs::exists(elf)) << "moved into the store";

    MinidumpModule module;
    module.name = "/opt/game/game";
    module.identity.debugId = stored->info.debugId;
    auto found = store->lookup(module);
    ASSERT_TRUE(found);
    // The directory that holds a stored file is named by its debug id.
    EXPECT_EQ(stdfs::path(found->path).parent_path().filename(), stored->info.debugId);

    // Neither the directory nor the letter case agrees with the stored "game", so the match rests
    // on the last path component, compared without case.
    MinidumpModule byName;
    byName.name = "/somewhere/else/GAME";
    found = store->lookup(byName);
    ASSERT_TRUE(found) << "a module without an identity is matched by its file name";
    // The copy keeps the name /opt/game/game, which would match on its own as the lookup above
    // shows, so only the differing identity can make this one fail.
    MinidumpModule otherBuild = module;
    otherBuild.identity.debugId = "00000000000000000000000000000000" "0";
    EXPECT_FALSE(store->lookup(otherBuild)) << "an identity that does not match is never resolved by name";

    if (stdfs::exists("/usr/bin/i686-w64-mingw32-gcc")) {
        const std::string pe = build("/usr/bin/i686-w64-mingw32-gcc", {"-g", "-Wl,--build-id"}, "game.exe");
        // The upload name is a Windows path; the store keeps what follows the last backslash, even
        // on a host where a backslash is no separator.
        const auto storedPe = store->add(pe, "C:\\build\\game.exe", false, error);
        ASSERT_TRUE(storedPe) << error;
        EXPECT_EQ(storedPe->storedName, "game.exe");
        ASSERT_FALSE(storedPe->info.codeId.empty());
        // Wine's dumps: no CodeView record, but the time stamp and size of the image.
        MinidumpModule wine;
        wine.name = "C:\\games\\game.exe";
        // The code id is hex text: eight digits of time stamp, then the image size with no fixed
        // width. "5F3A1C2013000" would give 0x5F3A1C20 and 0x13000.
        wine.timeDateStamp = uint32_t(std::stoul(storedPe->info.codeId.substr(0, 8), nullptr, 16));
        wine.size = uint32_t(std::stoul(storedPe->info.codeId.substr(8), nullptr, 16));
        found = store->lookup(wine);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->imageBase, storedPe->info.imageBase);
    } else {
        // Without MinGW the test fails, whereas the tests below skip when clang or lld-link is
        // absent.
        ADD_FAILURE() << "needs i686-w64-mingw32-gcc";
    }
}

// lld-link writes the PDB's absolute path into the program: llvm-symbolizer opens it when no
// PDB of that name lies beside the program, so the program is handed out only with its PDB.
TEST_F(SymbolStoreTest, APeNamingAPdbPathIsHandedOutOnlyWithThatPdbBesideIt) {
    if (!stdfs::exists("/usr/bin/clang-14") || !stdfs::exists("/usr/bin/lld-link-14"))
        GTEST_SKIP() << "needs clang-14 and lld-link-14";
    std::ofstream("p.c") << "int work(int x) { return x * 3; }\nint game_start(void) { return work(2); }\n";
    // The path must be absolute: the linker records it as given, and the test later compares it
    // character for character.
    const std::string dir = stdfs::current_path().string() + "/";
    // The PDB gets its own directory so that it does not lie beside the program, and the directory
    // has to exist before the linker writes there.
    stdfs::create_directories("elsewhere");
    // The order matters: the linker consumes the p.obj that the compiler leaves, and a failed step
    // ends the test.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/usr/bin/clang-14", "--target=i686-pc-windows-msvc", "-ffreestanding", "-O1", "-g",
                                   "-gcodeview", "-c", "p.c", "-o", "p.obj"},
          std::vector<std::string>{"/usr/bin/lld-link-14", "/entry:game_start", "/nodefaultlib", "/subsystem:console",
                                   "/debug", "/pdb:" + dir + "elsewhere/p.pdb", "/out:p.exe", "p.obj"}}) {
        const auto built = wcrash_test::runProgram(step.front(), {step.begin() + 1, step.end()});
        ASSERT_EQ(built.exitCode, 0) << built.err;
    }
    std::string error;
    auto store = SymbolStore::open("symbols", error);
    ASSERT_TRUE(store) << error;
    const auto exe = store->add(dir + "p.exe", "p.exe", false, error);
    ASSERT_TRUE(exe) << error;
    EXPECT_EQ(exe->info.pdbPath, dir + "elsewhere/p.pdb");
    MinidumpModule module;
    module.name = "C:\\games\\p.exe";
    module.identity.debugId = exe->info.debugId;
    // The program is in the store under this very identity and its PDB exists on disk, yet the
    // lookup gives nothing until the PDB has been added too.
    EXPECT_FALSE(store->lookup(module)) << "its PDB would be read from " << exe->info.pdbPath;
    ASSERT_TRUE(store->add(dir + "elsewhere/p.pdb", "p.pdb", false, error)) << error;
    const auto found = store->lookup(module);
    ASSERT_TRUE(found);
    // Program and PDB now both answer to the identity, and the program is the one handed out.
    EXPECT_EQ(stdfs::path(found->path).filename(), "p.exe");
}

// Studios upload PDBs and often not the programs: a PDB alone resolves its module, by GUID
// and age; the program uploaded later is handed to the symbolizer with the PDB beside it.
TEST_F(SymbolStoreTest, APdbAloneResolvesItsModuleByGuidAndAge) {
    if (!stdfs::exists("/usr/bin/clang-14") || !stdfs::exists("/usr/bin/lld-link-14"))
        GTEST_SKIP() << "needs clang-14 and lld-link-14";
    std::ofstream("p.c") << "int work(int x) { return x * 3; }\nint game_start(void) { return work(2); }\n";
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/usr/bin/clang-14", "--target=i686-pc-windows-msvc", "-ffreestanding", "-O1", "-g",
                                   "-gcodeview", "-c", "p.c", "-o", "p.obj"},
          std::vector<std::string>{"/usr/bin/lld-link-14", "/entry:game_start", "/nodefaultlib", "/subsystem:console",
                                   "/debug", "/pdb:p.pdb", "/out:p.exe", "p.obj"}}) {
        const auto built = wcrash_test::runProgram(step.front(), {step.begin() + 1, step.end()});
        ASSERT_EQ(built.exitCode, 0) << built.err;
    }
    std::string error;
    auto store = SymbolStore::open("symbols", error);
    ASSERT_TRUE(store) << error;
    // Only the PDB is added; p.exe stays in the scratch directory, outside the store, until the
    // end of the test.
    const auto pdb = store->add("p.pdb", "p.pdb", false, error);
    ASSERT_TRUE(pdb) << error;
    MinidumpModule module;
    // The name says p.exe while the store holds only p.pdb, so the match has to come from the
    // identity.
    module.name = "C:\\games\\p.exe";
    module.identity.debugId = pdb->info.debugId;
    auto found = store->lookup(module);
    ASSERT_TRUE(found) << "the PDB alone";
    EXPECT_EQ(stdfs::path(found->path).filename(), "p.pdb");
    EXPECT_EQ(found->pdbPath, found->path);
    MinidumpModule otherAge = module;
    // The last digit belongs to the age, so the GUID stays equal. An id ending in 1 becomes one
    // ending in 2, and one already ending in 2 gets 3, so the result differs in every case.
    otherAge.identity.debugId.back() = otherAge.identity.debugId.back() == '2' ? '3' : '2';
    EXPECT_FALSE(store->lookup(otherAge)) << "a PDB of another age is not that module's";

    // The same module now resolves to the program, with the PDB reported separately in pdbPath.
    ASSERT_TRUE(store->add("p.exe", "p.exe", false, error)) << error;
    found = store->lookup(module);
    ASSERT_TRUE(found);
    EXPECT_EQ(stdfs::path(found->path).filename(), "p.exe");
    EXPECT_EQ(stdfs::path(found->pdbPath).filename(), "p.pdb");
}

TEST_F(SymbolStoreTest, RefusesFilesWithoutIdentityOrWithBadNames) {
    std::string error;
    auto store = SymbolStore::open("symbols", error);
    ASSERT_TRUE(store) << error;
    wcrash_test::writeFile("notes.txt", "not a debug file");
    EXPECT_FALSE(store->add("notes.txt", "notes.txt", false, error));
    EXPECT_EQ(error, "not an ELF, PE or PDB file");
    // The build id is switched off explicitly since a gcc may be configured to add one by default;
    // the result is a valid ELF that fails only for lack of identity.
    const std::string noId = build("/usr/bin/gcc", {"-Wl,--build-id=none"}, "plain");
    EXPECT_FALSE(store->add(noId, "plain", false, error));
    EXPECT_EQ(error, "the file carries no build id or CodeView identity");
    const std::string elf = build("/usr/bin/gcc", {"-g"}, "game");
    // A name that climbs out through parent directories is refused outright, not cut down to its
    // last component as the Windows path above was.
    EXPECT_FALSE(store->add(elf, "../../etc/passwd", false, error));
    EXPECT_EQ(error, "refused file name");
    EXPECT_FALSE(store->add("missing", "game", false, error));
    EXPECT_EQ(error, "cannot read the uploaded file");
    // Checked after all four refusals, so a file or directory left behind by any of them would
    // show here.
    EXPECT_EQ(wcrash_test::treeSnapshot("symbols").size(), 0u) << "nothing refused was kept";
}

}  // namespace
}  // namespace wcrash::collector
