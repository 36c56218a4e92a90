// The tool's commands that drive the report controller: info, capture and pending.
#include "cli/wcrash_run.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using wcrash_test::ProgramRun;
using wcrash_test::readFile;
using wcrash_test::writeFile;
using wcrash_test::cli::expectOneErrorLine;
using wcrash_test::cli::lastLine;
using wcrash_test::cli::wcrash;
namespace stdfs = std::filesystem;

namespace {

using WcrashReportCommandsTest = wcrash_test::ScratchDirTest;

std::string keyOf(const std::string& line) {
    return line.substr(0, line.find('='));
}

TEST_F(WcrashReportCommandsTest, InfoPrintsTheTenDeviceEntriesInKeyOrder) {
    const ProgramRun run = wcrash({"info"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> keys;
    std::string::size_type start = 0, end;
    while ((end = run.out.find('\n', start)) != std::string::npos) {
        keys.push_back(keyOf(run.out.substr(start, end - start)));
        start = end + 1;
    }
    EXPECT_EQ(start, run.out.size()) << "output does not end with a line end";
    EXPECT_EQ(keys, (std::vector<std::string>{"cpu_freq", "cpu_model", "cpu_vendor", "gpu_model", "gpu_vendor",
                                              "hd_serail", "mac_address", "os_version", "process_number",
                                              "total_mem"}));
    EXPECT_FALSE(stdfs::exists("CrashDump"));
}

TEST_F(WcrashReportCommandsTest, CaptureFromAFileAndFromStandardInput) {
    const std::string text = std::string("attempt to index a nil value\r\n\0line 2\n", 38);
    writeFile("error.txt", text);
    for (const bool fromStdin : {false, true}) {
        const ProgramRun run = fromStdin ? wcrash({"capture", "--type", "LUA_ERROR", "-"}, "error.txt")
                                         : wcrash({"capture", "--param", "guid=6f1c", "error.txt"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const int slot = std::atoi(readFile("CrashDump/myscript.idx").c_str());
        const std::string archive = "CrashDump/myscript" + std::to_string(slot) + ".zip";
        EXPECT_EQ(lastLine(run.out), archive + "\n");
        EXPECT_TRUE(stdfs::exists(archive)) << archive;
        EXPECT_TRUE(readFile("CrashDump/myscript" + std::to_string(slot) + ".script") == text);
        const std::string log = readFile("CrashDump/myscript" + std::to_string(slot) + ".log");
        EXPECT_NE(log.find(fromStdin ? "error_type=LUA_ERROR" : "guid=6f1c"), std::string::npos) << log;
    }
}

TEST_F(WcrashReportCommandsTest, CaptureOfAMissingFileFails) {
    const ProgramRun run = wcrash({"capture", "missing.txt"});
    EXPECT_EQ(run.exitCode, 1);
    expectOneErrorLine(run, "missing.txt");
}

TEST_F(WcrashReportCommandsTest, CaptureOfAnEmptyInputSaysSo) {
    writeFile("empty.txt", "");
    ProgramRun run = wcrash({"capture", "empty.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "wcrash capture: empty.txt is empty; nothing captured\n");
    run = wcrash({"capture", "--type", "LUA_ERROR", "-"}, "empty.txt");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "wcrash capture: standard input is empty; nothing captured\n");
    EXPECT_FALSE(stdfs::exists("CrashDump"));
}

// The archive the tool names is the one the library packed, whatever number text the index
// holds: both read it with the same rule.
TEST_F(WcrashReportCommandsTest, PendingNamesTheArchiveTheLibraryPacked) {
    struct Case {
        const char* fileidx;
        const char* archive;
    };
    const Case cases[] = {
        {"7", "CrashDump/mymaindump7.zip"},
        {" 12 (retry)", "CrashDump/mymaindump12.zip"},
        {"99999999999999999999", "CrashDump/mymaindump2147483647.zip"},
        {"-3", "CrashDump/mymaindump-3.zip"},
        {"none", "CrashDump/mymaindump0.zip"},
    };
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/mymaindump0.other", "stack bytes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileidx);
        const std::string number = std::string(c.archive).substr(20, std::string(c.archive).size() - 24);
        writeFile("CrashDump/mymaindump" + number + ".log", "guid=6f1c\n");
        writeFile("CrashDump/mymainupload.idx",
                  std::string("fileidx=") + c.fileidx + "\nstack=CrashDump/mymaindump0.other\n");
        const ProgramRun run = wcrash({"pending"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(lastLine(run.out), std::string("packed ") + c.archive + "\n");
        EXPECT_TRUE(stdfs::exists(c.archive));
    }
}

TEST_F(WcrashReportCommandsTest, PendingSaysWhatItDid) {
    ProgramRun run = wcrash({"pending"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "no pending report (CrashDump/mymainupload.idx does not exist)\n");

    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/mymainupload.idx", "stack=CrashDump/mymaindump0.other\n");
    run = wcrash({"pending"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lastLine(run.out), "removed CrashDump/mymainupload.idx: it names no report that can be packed\n");
    EXPECT_FALSE(stdfs::exists("CrashDump/mymainupload.idx"));

    writeFile("CrashDump/mymaindump0.other", "stack bytes");
    writeFile("CrashDump/mymaindump3.log", "guid=6f1c\n");
    writeFile("CrashDump/mymainupload.idx", "fileidx=3\nstack=CrashDump/mymaindump0.other\n");
    run = wcrash({"pending"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lastLine(run.out), "packed CrashDump/mymaindump3.zip\n");
    EXPECT_TRUE(stdfs::exists("CrashDump/mymaindump3.zip"));
    EXPECT_TRUE(stdfs::exists("CrashDump/mymainupload.idx"));
}

}  // namespace
