#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/wcrash.h>

#include "support/run_tool.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using wcrash_test::readFile;
using wcrash_test::runTool;
using wcrash_test::shellQuote;
using wcrash_test::writeFile;
namespace stdfs = std::filesystem;

namespace {

const char kStart[] = "================== zipTo start==================\n";
const char kEnd[] = "================== zipTo end==================\n";

struct ZipRun {
    bool        result;
    std::string output;
};

ZipRun zipCapturing(const std::string& archive, const StringList& files, const std::string& relativePath) {
    testing::internal::CaptureStdout();
    const bool result = MyExceptUtils::zipTo(archive, files, relativePath);
    return {result, testing::internal::GetCapturedStdout()};
}

std::string opening(const std::string& archive, const std::string& relativePath, int count) {
    return std::string(kStart) + "relativePath = " + relativePath + "\nzipFilePath = " + archive +
           "\nfileInZipList size = " + std::to_string(count) + "\n";
}

std::string packedLines(const std::string& path) {
    return "path = " + path + "\nfilenameinzip path = " + path + "\n";
}

std::string success() {
    return std::string("zipTo success \n") + kEnd;
}

// What python's zipfile reads in the archive; sources are compared with their entries.
std::string describeArchive(const std::string& archive, const StringList& sources) {
    const std::string python = WCRASH_TEST_PYTHON;
    std::string command = shellQuote(python) + " " + shellQuote(WCRASH_TEST_SOURCE_DIR "/utils/describe_zip.py") +
                          " " + shellQuote(archive);
    for (const std::string& source : sources) command += " " + shellQuote(source);
    const wcrash_test::ToolResult run = runTool(command);
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
}

std::string entryLine(const std::string& name, size_t size, const std::string& time, bool withSource = true) {
    return name + " method=8 flags=0 needed=20 made=0 system=0 attr=0 extra=0 comment=0 size=" +
           std::to_string(size) + " time=" + time + (withSource ? " content=same" : "") + "\n";
}

class ZipToTest : public wcrash_test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        stdfs::create_directory("CrashDump");
    }

    // The Windows build has no python beside it; its archives are read on Linux by the test
    // zip.windows_archive_reads_on_linux, so here only the result and the output are checked.
    static bool haveReaders() { return std::string(WCRASH_TEST_PYTHON).size() > 0; }

    static void expectUnzipAccepts(const std::string& archive) {
        const std::string unzip = WCRASH_TEST_UNZIP;
        if (unzip.empty()) return;
        const wcrash_test::ToolResult run = runTool(shellQuote(unzip) + " -t " + shellQuote(archive));
        EXPECT_EQ(run.status, 0) << run.output;
    }
};

TEST_F(ZipToTest, PacksFilesInListOrderUnderTheirBareNames) {
    std::string script;
    for (int i = 0; i < 5000; ++i) script += "line " + std::to_string(i) + " of the script error\r\n";
    const std::string info = "cpu_vendor=GenuineIntel\nos_version=WV_WIN10\n";
    writeFile("CrashDump/a.di", info);
    writeFile("CrashDump/a.script", script);
    // An odd second in the past shows the local-time conversion and the two-second rounding.
    stdfs::last_write_time("CrashDump/a.di", stdfs::last_write_time("CrashDump/a.di") -
                                                 std::chrono::hours(24 * 400) - std::chrono::seconds(1));

    const StringList files = {"CrashDump/a.di", "CrashDump/a.script"};
    const ZipRun run = zipCapturing("CrashDump/a.zip", files, "CrashDump");

    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.output, opening("CrashDump/a.zip", "CrashDump", 2) + packedLines("CrashDump/a.di") +
                              packedLines("CrashDump/a.script") + success());
    if (!haveReaders()) return;
    EXPECT_EQ(describeArchive("CrashDump/a.zip", files),
              "entries=2 comment=0 crc=ok\n" + entryLine("a.di", info.size(), "ok") + entryLine("a.script", script.size(), "ok"));
    expectUnzipAccepts("CrashDump/a.zip");
}

TEST_F(ZipToTest, ReplacesAnExistingArchive) {
    writeFile("CrashDump/a.zip", std::string(100000, 'x'));
    writeFile("CrashDump/one.txt", "one");

    EXPECT_TRUE(zipCapturing("CrashDump/a.zip", {"CrashDump/one.txt"}, "CrashDump").result);
    EXPECT_LT(stdfs::file_size("CrashDump/a.zip"), 1000u);
    if (!haveReaders()) return;
    EXPECT_EQ(describeArchive("CrashDump/a.zip", {"CrashDump/one.txt"}),
              "entries=1 comment=0 crc=ok\n" + entryLine("one.txt", 3, "ok"));
}

TEST_F(ZipToTest, EntryNameIsTakenAfterTheLastBackslashFirst) {
    stdfs::create_directories("d/sub");
    stdfs::create_directories("data/CrashDump");
    writeFile("d/sub/f.txt", "mixed");
    writeFile("data/CrashDump/x.di", "backslashes");
    writeFile("plain.txt", "plain");
    const StringList files = {"d\\sub/f.txt", "data\\CrashDump\\x.di", "plain.txt", "data/CrashDump/x.di"};

    const ZipRun run = zipCapturing("CrashDump/names.zip", files, "ignored/relative");

    EXPECT_TRUE(run.result);
    if (!haveReaders()) return;
    // Two sources with one name give two entries with that name.
    EXPECT_EQ(describeArchive("CrashDump/names.zip", {"d/sub/f.txt", "data/CrashDump/x.di", "plain.txt", "data/CrashDump/x.di"}),
              "entries=4 comment=0 crc=ok\n" + entryLine("sub/f.txt", 5, "ok") + entryLine("x.di", 11, "ok") +
                  entryLine("plain.txt", 5, "ok") + entryLine("x.di", 11, "ok"));
}

// A source that cannot be read gets no entry (an empty one would pass for an empty file): the
// C++ call goes on and answers true, the C call answers WCRASH_E_IO and leaves no archive.
struct UnreadableSource {
    const char* name;
    const char* path;
    bool        directory;  // a directory in the file's place: it opens on Linux, reads nothing
};
const UnreadableSource kUnreadableSources[] = {
    {"missing", "CrashDump/missing.di", false},
    {"directory", "CrashDump/folder.di", true},
};

TEST_F(ZipToTest, UnreadableSourceGetsNoEntryAndTheRestIsPacked) {
    writeFile("CrashDump/b.txt", "bbb");
    for (const UnreadableSource& source : kUnreadableSources) {
        SCOPED_TRACE(source.name);
        if (source.directory) stdfs::create_directory(source.path);
        const StringList files = {source.path, "CrashDump/b.txt"};

        const ZipRun run = zipCapturing("CrashDump/m.zip", files, "CrashDump");

        EXPECT_TRUE(run.result);
        EXPECT_EQ(run.output, opening("CrashDump/m.zip", "CrashDump", 2) + packedLines(source.path) + "error in reading " +
                                  source.path + "\n" + packedLines("CrashDump/b.txt") + success());
        if (!haveReaders()) continue;
        EXPECT_EQ(describeArchive("CrashDump/m.zip", {"CrashDump/b.txt"}),
                  "entries=1 comment=0 crc=ok\n" + entryLine("b.txt", 3, "ok"));
        expectUnzipAccepts("CrashDump/m.zip");
    }
}

TEST_F(ZipToTest, CZipOfAnUnreadableSourceFailsAndLeavesNoArchive) {
    writeFile("CrashDump/b.txt", "bbb");
    for (const UnreadableSource& source : kUnreadableSources) {
        for (const bool earlierArchive : {false, true}) {
            SCOPED_TRACE(std::string(source.name) + (earlierArchive ? ", over an earlier archive" : ""));
            if (source.directory) stdfs::create_directory(source.path);
            if (earlierArchive) writeFile("CrashDump/c.zip", "earlier");
            const char* const files[] = {"CrashDump/b.txt", source.path};

            testing::internal::CaptureStdout();
            const int result = wcrash_zip("CrashDump/c.zip", files, 2);
            testing::internal::GetCapturedStdout();

            EXPECT_EQ(result, WCRASH_E_IO);
            EXPECT_FALSE(stdfs::exists("CrashDump/c.zip"));
            EXPECT_EQ(readFile("CrashDump/b.txt"), "bbb");
        }
    }
}

TEST_F(ZipToTest, ReadsChunkBoundariesWithoutReadErrors) {
    // An empty file, one exact read buffer, one byte more, and many buffers.
    std::string pattern;
    for (int i = 0; i < 3 * 16384 + 7; ++i) pattern += static_cast<char>((i * 131 + i / 97) & 0xFF);
    writeFile("CrashDump/empty.bin", "");
    writeFile("CrashDump/exact.bin", pattern.substr(0, 16384));
    writeFile("CrashDump/plus1.bin", pattern.substr(0, 16385));
    writeFile("CrashDump/many.bin", pattern);
    const StringList files = {"CrashDump/empty.bin", "CrashDump/exact.bin", "CrashDump/plus1.bin", "CrashDump/many.bin"};

    const ZipRun run = zipCapturing("CrashDump/c.zip", files, "CrashDump");

    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.output.find("error"), std::string::npos) << run.output;
    if (!haveReaders()) return;
    EXPECT_EQ(describeArchive("CrashDump/c.zip", files),
              "entries=4 comment=0 crc=ok\n" + entryLine("empty.bin", 0, "ok") + entryLine("exact.bin", 16384, "ok") +
                  entryLine("plus1.bin", 16385, "ok") + entryLine("many.bin", pattern.size(), "ok"));
    expectUnzipAccepts("CrashDump/c.zip");
}

TEST_F(ZipToTest, EmptyListLeavesNoArchive) {
    const ZipRun run = zipCapturing("CrashDump/empty.zip", {}, "CrashDump");

    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.output, opening("CrashDump/empty.zip", "CrashDump", 0) + "file list size = 0\n");
    EXPECT_FALSE(stdfs::exists("CrashDump/empty.zip"));
}

TEST_F(ZipToTest, ArchiveInAMissingDirectoryFails) {
    writeFile("CrashDump/a.di", "x");

    const ZipRun run = zipCapturing("NoSuchDir/a.zip", {"CrashDump/a.di"}, "CrashDump");

    EXPECT_FALSE(run.result);
    EXPECT_EQ(run.output, opening("NoSuchDir/a.zip", "CrashDump", 1) + "error opening NoSuchDir/a.zip\n");
    EXPECT_FALSE(stdfs::exists("NoSuchDir"));
}

// An entry always carries a valid date: 1980-01-01 00:00 when the source's time is unknown.
TEST_F(ZipToTest, PathThatIsNotUtf8GetsTheEarliestValidTime) {
#if defined(_WIN32)
    GTEST_SKIP() << "narrow Windows paths are in the ANSI code page, not bytes of the test's choosing";
#else
    const std::string name = "CrashDump/bad\xff\xfe.di";
    writeFile(name, "latin");

    EXPECT_TRUE(zipCapturing("CrashDump/t.zip", {name}, "CrashDump").result);
    if (!haveReaders()) return;
    const std::string listing = describeArchive("CrashDump/t.zip", {name});
    EXPECT_NE(listing.find(" size=5 time=earliest content=same\n"), std::string::npos) << listing;
    expectUnzipAccepts("CrashDump/t.zip");
#endif
}

}  // namespace
