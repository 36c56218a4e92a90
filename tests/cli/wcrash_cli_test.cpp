// The wcrash tool as a user runs it: a child process in a scratch directory, its exit code and
// both output streams checked.
#include "support/loopback_server.h"
#include "cli/wcrash_run.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using wcrash_test::LoopbackServer;
using wcrash_test::ProgramRun;
using wcrash_test::readFile;
using wcrash_test::writeFile;
using wcrash_test::cli::expectOneErrorLine;
using wcrash_test::cli::lastLine;
using wcrash_test::cli::wcrash;
namespace stdfs = std::filesystem;

namespace {

using WcrashCliTest = wcrash_test::ScratchDirTest;

TEST_F(WcrashCliTest, HelpListsTheCommands) {
    const ProgramRun run = wcrash({"--help"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    for (const char* command : {"md5", "zip", "send"}) {
        EXPECT_NE(run.out.find(command), std::string::npos) << command;
    }
    const ProgramRun send = wcrash({"send", "--help"});
    EXPECT_EQ(send.exitCode, 0);
    EXPECT_NE(send.out.find("--field"), std::string::npos) << send.out;
    EXPECT_NE(send.out.find("--url"), std::string::npos) << send.out;
}

TEST_F(WcrashCliTest, UsageErrorsExitTwoWithOneLine) {
    struct Case {
        std::vector<std::string> arguments;
        const char*              fragment;
    };
    const Case cases[] = {
        {{}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"md5"}, "FILE"},
        {{"zip", "only.zip"}, "FILE"},
        {{"send", "--field", "novalue", "x.zip"}, "KEY=VALUE"},
        {{"send", "--bogus", "x.zip"}, "--bogus"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = wcrash(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.fragment << ": " << run.err;
        expectOneErrorLine(run, c.fragment);
    }
}

TEST_F(WcrashCliTest, Md5PrintsWhatMd5sumPrints) {
    writeFile("abc.txt", "abc");
    writeFile("empty.txt", "");
    const ProgramRun run = wcrash({"md5", "abc.txt", "empty.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // RFC 1321's values.
    EXPECT_EQ(run.out,
              "900150983cd24fb0d6963f7d28e17f72  abc.txt\n"
              "d41d8cd98f00b204e9800998ecf8427e  empty.txt\n");
    EXPECT_EQ(run.err, "");
}

TEST_F(WcrashCliTest, Md5OfAMissingFileFailsButDigestsTheRest) {
    writeFile("abc.txt", "abc");
    const ProgramRun run = wcrash({"md5", "missing.txt", "abc.txt"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "900150983cd24fb0d6963f7d28e17f72  abc.txt\n");
    expectOneErrorLine(run, "missing.txt");
}

TEST_F(WcrashCliTest, ZipPacksTheFiles) {
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/a.di", "cpu_freq=3000MHz\n");
    writeFile("CrashDump/a.script", std::string("error\0\r\n", 8));
    const ProgramRun run = wcrash({"zip", "CrashDump/a.zip", "CrashDump/a.di", "CrashDump/a.script"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lastLine(run.out), "packed 2 file(s) into CrashDump/a.zip\n");
    ASSERT_TRUE(stdfs::exists("CrashDump/a.zip"));
    const std::string unzip = WCRASH_TEST_UNZIP;
    if (!unzip.empty()) {
        const wcrash_test::ToolResult listing =
            wcrash_test::runTool(wcrash_test::shellQuote(unzip) + " -Z1 CrashDump/a.zip");
        EXPECT_EQ(listing.output, "a.di\na.script\n");
        const wcrash_test::ToolResult content =
            wcrash_test::runTool(wcrash_test::shellQuote(unzip) + " -p CrashDump/a.zip a.script");
        EXPECT_EQ(content.output, std::string("error\0\r\n", 8));
    }
}

TEST_F(WcrashCliTest, ZipRefusesMissingFilesAndKeepsAnExistingArchive) {
    writeFile("a.txt", "a");
    ProgramRun run = wcrash({"zip", "out.zip", "a.txt", "missing.txt"});
    EXPECT_EQ(run.exitCode, 1);
    expectOneErrorLine(run, "missing.txt");
    EXPECT_FALSE(stdfs::exists("out.zip"));

    writeFile("out.zip", "an earlier report");
    run = wcrash({"zip", "out.zip", "a.txt"});
    EXPECT_EQ(run.exitCode, 1);
    expectOneErrorLine(run, "--replace");
    EXPECT_EQ(readFile("out.zip"), "an earlier report");

    run = wcrash({"zip", "--replace", "out.zip", "a.txt"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(readFile("out.zip").substr(0, 4), "PK\x03\x04");
}

class WcrashSendTest : public WcrashCliTest {
protected:
    void SetUp() override {
        WcrashCliTest::SetUp();
        stdfs::create_directory("CrashDump");
        writeFile(kArchive, kBytes);
    }

    static constexpr const char* kArchive = "CrashDump/myscript3.zip";
    const std::string kBytes = std::string("PK\x03\x04\0\r\nreport", 14);
};

TEST_F(WcrashSendTest, AcceptedArchiveIsRemoved) {
    LoopbackServer server;
    const ProgramRun run =
        wcrash({"send", "--url", server.url("/upload"), "--field", "guid=6f1c", "--field", "ver=1.0=beta", kArchive});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(lastLine(run.out), "status: 200\n");
    EXPECT_NE(run.out.find("DeleteFileA file = CrashDump/myscript3.zip\n"), std::string::npos) << run.out;
    EXPECT_FALSE(stdfs::exists(kArchive));

    const std::vector<wcrash_test::ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(requests[0].parts.size(), 3u);
    EXPECT_EQ(requests[0].parts[0].name, "guid");
    EXPECT_EQ(requests[0].parts[0].content, "6f1c");
    EXPECT_EQ(requests[0].parts[1].name, "ver");
    EXPECT_EQ(requests[0].parts[1].content, "1.0=beta");
    EXPECT_EQ(requests[0].parts[2].name, "file");
    EXPECT_EQ(requests[0].parts[2].filename, "myscript3.zip");
    EXPECT_TRUE(requests[0].parts[2].content == kBytes);
    EXPECT_EQ(requests[0].userAgent, "mymain");
}

TEST_F(WcrashSendTest, RefusedArchiveIsKept) {
    LoopbackServer server;
    server.answer(500, "could not store\n");
    const ProgramRun run = wcrash({"send", "--url", server.url("/upload"), kArchive});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(lastLine(run.out), "status: 500\n");
    EXPECT_NE(lastLine(run.err).find("answered 500"), std::string::npos) << run.err;
    EXPECT_EQ(readFile(kArchive), kBytes);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(WcrashSendTest, ClosedPortKeepsTheArchive) {
    std::string url;
    {
        LoopbackServer closed;
        url = closed.url("/upload");
    }
    const ProgramRun run = wcrash({"send", "--url", url, kArchive});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("upload failed\n"), std::string::npos) << run.out;
    // libcurl's own trace goes to standard error before the tool's line.
    EXPECT_NE(lastLine(run.err).find("no answer from " + url), std::string::npos) << run.err;
    EXPECT_EQ(readFile(kArchive), kBytes);
}

TEST_F(WcrashSendTest, MissingArchiveSendsNothing) {
    LoopbackServer server;
    const ProgramRun run = wcrash({"send", "--url", server.url("/upload"), "CrashDump/missing.zip"});
    EXPECT_EQ(run.exitCode, 1);
    expectOneErrorLine(run, "CrashDump/missing.zip");
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
