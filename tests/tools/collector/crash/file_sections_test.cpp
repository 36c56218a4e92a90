// Where a module's code lies and what its bytes are, read from files the compilers make
// here, against objcopy's copy of the code section and nm's addresses.
#include "crash/file_sections.h"

#include "collector_client.h"
#include "tool_output.h"

#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace wcrash::collector {
namespace {

namespace stdfs = std::filesystem;
using FileSectionsTest = wcrash_test::ScratchDirTest;

// nm's address of a symbol of any kind (i686 PE names carry a leading underscore); 0 when
// it lists none.
uint64_t nmAddress(const std::string& nm, const std::string& file, const std::string& symbol) {
    std::istringstream lines(test::runTool({nm, file}).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name && (name == symbol || name == "_" + symbol))
            return std::stoull(address, nullptr, 16);
    }
    return 0;
}

// objdump's address of a section; 0 when it lists none.
uint64_t sectionAddress(const std::string& objdump, const std::string& file, const std::string& section) {
    std::istringstream lines(test::runTool({objdump, "-h", file}).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string index, name, size, vma;
        if (fields >> index >> name >> size >> vma && name == section) return std::stoull(vma, nullptr, 16);
    }
    return 0;
}

const char* const kSource =
    "int counter;\n"
    "int table[64] = {1, 2, 3};\n"
    "__attribute__((noinline)) int work(int x) { counter += x; return counter * 3 + table[x & 63]; }\n"
    "int main(void) { return work(2) + 1; }\n";

TEST_F(FileSectionsTest, CodeBytesComeFromTheCodeSectionsOnly) {
    std::ofstream("game.c") << kSource;
    struct Case {
        const char* what;
        std::vector<std::string> build;
        std::string file;
        std::string prefix;              // of the binutils that read it
        bool hasBytes;                   // false: a separate debug file, whose code has no bytes
    };
    std::vector<Case> cases = {
        {"ELF", {"gcc", "-O1", "-g", "-o", "game", "game.c"}, "game", "", true},
        {"ELF debug file", {"objcopy", "--only-keep-debug", "game", "game.debug"}, "game.debug", "", false},
    };
    if (stdfs::exists("/usr/bin/i686-w64-mingw32-gcc"))
        cases.push_back({"PE", {"i686-w64-mingw32-gcc", "-O1", "-g", "-o", "game.exe", "game.c"}, "game.exe",
                         "i686-w64-mingw32-", true});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto built = test::runTool(c.build);
        ASSERT_EQ(built.exitCode, 0) << built.err;
        const std::string& file = c.file;
        const uint64_t work = nmAddress(c.prefix + "nm", file, "work"), table = nmAddress(c.prefix + "nm", file, "table");
        const uint64_t text = sectionAddress(c.prefix + "objdump", file, ".text");
        ASSERT_TRUE(work && table && text && work > text);
        const ModuleCode code = ModuleCode::fromFile(wcrash_test::readBytes(file));

        unsigned char bytes[7] = {};
        if (c.hasBytes) {
            // objcopy's copy of the code section, from its first byte.
            const auto copied =
                test::runTool({c.prefix + "objcopy", "-O", "binary", "--only-section=.text", file, "text.bin"});
            ASSERT_EQ(copied.exitCode, 0) << copied.err;
            ASSERT_EQ(code.read(work, bytes, sizeof bytes), CodeBytes::read);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), sizeof bytes),
                      wcrash_test::readBytes("text.bin").substr(size_t(work - text), sizeof bytes));
            EXPECT_EQ(code.read(text - 3, bytes, sizeof bytes), CodeBytes::unknown) << "across the section's start";
        } else {
            EXPECT_EQ(code.read(work, bytes, sizeof bytes), CodeBytes::unknown);
        }
        EXPECT_EQ(code.read(table, bytes, sizeof bytes), CodeBytes::notCode) << "initialised data";
        EXPECT_EQ(code.read(0x10, bytes, sizeof bytes), CodeBytes::notCode) << "below every section";
        EXPECT_EQ(code.read(~uint64_t{0} - 3, bytes, sizeof bytes), CodeBytes::notCode) << "past the end of memory";
    }
    unsigned char bytes[7];
    EXPECT_EQ(ModuleCode::fromFile("not a module").read(0x401000, bytes, sizeof bytes), CodeBytes::unknown);
    EXPECT_EQ(ModuleCode::fromFile("").read(0x401000, bytes, sizeof bytes), CodeBytes::unknown);
}

}  // namespace
}  // namespace wcrash::collector
