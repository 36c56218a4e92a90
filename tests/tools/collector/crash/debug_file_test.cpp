// Debug files' identities, checked against what LLVM's and binutils' own readers print for
// files the compilers make here: an ELF program, a mingw-w64 PE with DWARF, and a PE with
// its PDB from the Visual C++ toolchain's ABI.
#include "crash/debug_file.h"

#include "support/run_program.h"
#include "tool_output.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace wcrash::collector {
namespace {

// Read in binary so that no byte is translated. A path that cannot be opened gives an empty
// string, which readDebugFile refuses, so a missing file shows up as a failed ASSERT_TRUE in the
// caller.
std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

using test::valueAfter;

// readelf prints hex digits in lower case and the reader's identities are in upper case. The
// lambda takes unsigned char because std::toupper is undefined for negative values, which a plain
// char may hold.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

using test::runTool;

// Looks in /usr/bin alone: a tool installed elsewhere on the PATH counts as absent, and the test
// that needs it is skipped.
bool haveTool(const std::string& tool) {
    return std::filesystem::exists("/usr/bin/" + tool);
}

// Every prefix of the file read without a fault (AddressSanitizer watches).
void readEveryPrefix(const std::string& bytes) {
    // Keeps large files affordable: 1,000,000 bytes give a step of 250 and so 4000 prefixes. Below
    // 8000 bytes the step is 1 and every length is tried; the max keeps it from being 0 for files
    // under 4000 bytes, which would loop forever.
    const size_t step = std::max<size_t>(1, bytes.size() / 4000);
    // The full length is left out, since callers have already read the whole file and checked the
    // result.
    for (size_t length = 0; length < bytes.size(); length += step) {
        std::string error;
        (void)readDebugFile(std::string_view(bytes).substr(0, length), error);
    }
}

namespace stdfs = std::filesystem;
using DebugFileTest = wcrash_test::ScratchDirTest;

TEST(DebugFile, ElfBuildIdAsReadelfPrintsIt) {
    const std::string program = WCRASH_TEST_COLLECT_PROGRAM;
    const auto notes = runTool({"readelf", "-n", program});
    const std::string expected = upper(valueAfter(notes.out, "Build ID: ", " \n"));
    // Stops here if the program carries no build id; otherwise an empty expectation would be
    // compared below.
    ASSERT_FALSE(expected.empty()) << notes.out << notes.err;
    const std::string bytes = readWhole(program);
    std::string error;
    const auto info = readDebugFile(bytes, error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->kind, DebugFileKind::elf);
    EXPECT_EQ(info->buildId, expected);
    std::string raw;
    // Turns each pair of digits back into one byte, "4F" into 0x4F, because debugIdFromBuildId
    // takes the raw bytes and not their text.
    for (size_t i = 0; i + 1 < expected.size(); i += 2) raw += char(std::stoi(expected.substr(i, 2), nullptr, 16));
    EXPECT_EQ(info->debugId, debugIdFromBuildId(raw));
    // 32 digits for the sixteen bytes of a GUID, then one digit of age. A longer build id
    // therefore does not lengthen the debug id.
    EXPECT_EQ(info->debugId.size(), 33u);
    EXPECT_TRUE(info->hasDebugInfo) << "the tests are built with -g";
    EXPECT_EQ(info->imageBase, 0u) << "a position-independent program counts from 0";
    readEveryPrefix(bytes);
}

TEST_F(DebugFileTest, MingwPeWithBuildIdAsLlvmReadobjPrintsIt) {
    if (!haveTool("i686-w64-mingw32-gcc") || !haveTool("llvm-readobj-14"))
        GTEST_SKIP() << "needs i686-w64-mingw32-gcc and llvm-readobj-14";
    const auto source = stdfs::current_path() / "t.c", exe = stdfs::current_path() / "t.exe";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the compiler opens the file.
    std::ofstream(source) << "int work(int x) { return x * 3; }\nint start(void) { return work(2); }\n";
    // Linking without the standard library needs an entry point of its own; 32-bit PE puts an
    // underscore before C names, so the function start is named _start here. The build-id option
    // makes the linker write the CodeView record whose GUID and age are read back below.
    const auto built = runTool({"i686-w64-mingw32-gcc", "-g", "-nostdlib", "-Wl,--build-id",
                                                "-Wl,-e,_start", "-o", exe.string(), source.string()});
    ASSERT_EQ(built.exitCode, 0) << built.err;
    const auto printed = runTool({"llvm-readobj-14", "--coff-debug-directory", "--file-headers", exe.string()});
    std::string guid = valueAfter(printed.out, "PDBGUID: (", ")");
    // The GUID is printed as separate bytes; without the spaces exactly 32 digits must remain,
    // which the assertion below checks before they are cut into pairs.
    guid.erase(std::remove(guid.begin(), guid.end(), ' '), guid.end());
    const std::string age = valueAfter(printed.out, "PDBAge: ", " \n");
    ASSERT_EQ(guid.size(), 32u) << printed.out;
    const std::string bytes = readWhole(exe);
    std::string error;
    const auto info = readDebugFile(bytes, error);
    ASSERT_TRUE(info) << error;
    EXPECT_EQ(info->kind, DebugFileKind::pe);
    // llvm-readobj prints the GUID's bytes as stored; the identity prints its fields.
    std::string raw;
    // The bytes go back in stored order, and debugIdFromGuid does the reordering: a GUID stored as
    // 78 56 34 12 and so on starts its identity with 12345678.
    for (size_t i = 0; i < 32; i += 2) raw += char(std::stoi(guid.substr(i, 2), nullptr, 16));
    EXPECT_EQ(info->debugId, debugIdFromGuid(raw, uint32_t(std::stoul(age))));
    // Base 16 accepts the digits with or without a leading 0x.
    EXPECT_EQ(info->imageBase, std::stoull(valueAfter(printed.out, "ImageBase: ", " \n"), nullptr, 16));
    EXPECT_TRUE(info->hasDebugInfo);
    // Only the length is checked. By the symbol-server convention a PE's code id is eight digits
    // of time stamp followed by the image size, so eight characters or fewer would lack the size.
    EXPECT_EQ(info->codeId.size() > 8, true);
    readEveryPrefix(bytes);
}

TEST_F(DebugFileTest, PdbAndItsProgramShareTheIdentityLlvmPdbutilPrints) {
    if (!haveTool("clang-14") || !haveTool("lld-link-14") || !haveTool("llvm-pdbutil-14"))
        GTEST_SKIP() << "needs clang-14, lld-link-14 and llvm-pdbutil-14";
    const auto source = stdfs::current_path() / "t.c", object = stdfs::current_path() / "t.obj";
    const auto exe = stdfs::current_path() / "t.exe", pdb = stdfs::current_path() / "t.pdb";
    std::ofstream(source) << "int work(int x) { return x * 3; }\nint start(void) { return work(2); }\n";
    // Freestanding and without builtins, the object needs no Windows headers or runtime library,
    // so the test runs where no Visual C++ is installed.
    const auto compiled = runTool({"clang-14", "--target=i686-pc-windows-msvc", "-ffreestanding",
                                                   "-fno-builtin", "-g", "-gcodeview", "-c", source.string(), "-o",
                                                   object.string()});
    ASSERT_EQ(compiled.exitCode, 0) << compiled.err;
    // The entry is given undecorated, unlike in the mingw link above. The PDB's path is fixed so
    // that both outputs land in the scratch directory.
    const auto linked = runTool({"lld-link-14", "/entry:start", "/nodefaultlib", "/subsystem:console",
                                                 "/debug", "/pdb:" + pdb.string(), "/out:" + exe.string(),
                                                 object.string()});
    ASSERT_EQ(linked.exitCode, 0) << linked.err;
    const auto summary = runTool({"llvm-pdbutil-14", "dump", "--summary", pdb.string()});
    std::string guid = valueAfter(summary.out, "GUID: {", "}");
    // This tool prints the GUID as fields, already in the identity's order, so dropping the dashes
    // is enough and no bytes are swapped as they are for llvm-readobj.
    guid.erase(std::remove(guid.begin(), guid.end(), '-'), guid.end());
    const std::string age = valueAfter(summary.out, "Age: ", " \n");
    ASSERT_EQ(guid.size(), 32u) << summary.out;
    std::string error;
    const std::string pdbBytes = readWhole(pdb), exeBytes = readWhole(exe);
    const auto pdbInfo = readDebugFile(pdbBytes, error);
    ASSERT_TRUE(pdbInfo) << error;
    EXPECT_EQ(pdbInfo->kind, DebugFileKind::pdb);
    char ageHex[16];
    // The tool prints the age in decimal, while the identity appends it in upper-case hex without
    // padding: an age of 10 becomes "A" after the 32 digits.
    std::snprintf(ageHex, sizeof ageHex, "%X", unsigned(std::stoul(age)));
    EXPECT_EQ(pdbInfo->debugId, guid + ageHex);
    const auto exeInfo = readDebugFile(exeBytes, error);
    ASSERT_TRUE(exeInfo) << error;
    // This equality is what lets a PDB be matched to its program: both files must give the same
    // GUID and age although each stores them in its own format.
    EXPECT_EQ(exeInfo->debugId, pdbInfo->debugId);
    EXPECT_FALSE(exeInfo->hasDebugInfo) << "its debug information is in the PDB";
    readEveryPrefix(pdbBytes);
    readEveryPrefix(exeBytes);
}

TEST(DebugFile, RefusesOtherFiles) {
    // Literals are split after \x7f and \x1a because the E or D that follows is a hex digit and
    // would join the escape. Explicit lengths keep embedded zero bytes: the PDB case is exactly
    // the 32-byte signature with nothing behind it, so the kind is recognised and the rest is
    // found missing.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not an ELF, PE or PDB file"},
        {"PK\x03\x04", "not an ELF, PE or PDB file"},
        {"MZ", "MZ file without a PE header"},
        {std::string("\x7f" "ELF\x03\x01", 6), "ELF file of unknown class"},
        {std::string("\x7f" "ELF\x02\x02", 6), "big-endian ELF files are not read"},
        {std::string("\x7f" "ELF\x02\x01", 6), "truncated ELF header"},
        {std::string("Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0", 32), "damaged PDB file"},
    };
    for (const auto& [bytes, reason] : cases) {
        std::string error;
        EXPECT_FALSE(readDebugFile(bytes, error)) << reason;
        // The text is compared whole, so rewording a message in the reader means changing it here
        // too.
        EXPECT_EQ(error, reason);
    }
}

}  // namespace
}  // namespace wcrash::collector
