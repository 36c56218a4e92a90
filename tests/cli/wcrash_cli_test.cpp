// The wcrash tool as a user runs it: a child process in a scratch directory, its exit code and
// both output streams checked.
#include "support/loopback_server.h"
#include "cli/wcrash_run.h"
#include "support/run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>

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

// A file that cannot be read is named with the system's reason, as md5sum names it.
TEST_F(WcrashCliTest, FileErrorsNameTheirReason) {
    stdfs::create_directory("adir");
    writeFile("a.txt", "a");
    struct Case {
        std::vector<std::string> arguments;
        const char*              line;
    };
    const Case cases[] = {
        {{"md5", "missing.txt"}, "wcrash md5: missing.txt: No such file or directory\n"},
        {{"md5", "adir"}, "wcrash md5: adir: Is a directory\n"},
        {{"capture", "missing.txt"}, "wcrash capture: missing.txt: No such file or directory\n"},
        {{"capture", "adir"}, "wcrash capture: adir: Is a directory\n"},
        {{"zip", "out.zip", "a.txt", "missing.txt"}, "wcrash zip: missing.txt: No such file or directory; nothing packed\n"},
        {{"zip", "out.zip", "adir"}, "wcrash zip: adir: Is a directory; nothing packed\n"},
        {{"send", "--url", "http://127.0.0.1:9/upload", "missing.zip"}, "wcrash send: missing.zip: No such file or directory\n"},
        {{"send", "--url", "http://127.0.0.1:9/upload", "adir"}, "wcrash send: adir: Is a directory\n"},
    };
    for (const Case& c : cases) {
        const ProgramRun run = wcrash(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.line;
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(run.out, "") << c.line;
    }
    EXPECT_FALSE(stdfs::exists("out.zip"));
    EXPECT_FALSE(stdfs::exists("CrashDump"));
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
    // The tool sends through the C interface, which prints no trace of its own.
    EXPECT_EQ(run.out, "status: 200\n");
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

// A script error's archive holds the .di and .script files; its parameters (error type,
// version) travel as fields read from the slot's .log, and --field wins over them.
TEST_F(WcrashSendTest, SlotArchiveCarriesTheParametersOfItsCapture) {
    writeFile("error.txt", "attempt to call a nil value\n");
    const ProgramRun capture =
        wcrash({"capture", "--type", "LUA_ERROR", "--param", "version=1.2", "--param", "guid=6f1c", "error.txt"});
    ASSERT_EQ(capture.exitCode, 0) << capture.err;
    const std::string archive = lastLine(capture.out).substr(0, lastLine(capture.out).size() - 1);

    LoopbackServer server;
    const ProgramRun run = wcrash({"send", "--url", server.url("/upload"), "--field", "version=2.0", "--field",
                                   "token=t1", archive});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(stdfs::exists(archive));
    const std::vector<wcrash_test::ReceivedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::vector<std::string> fields;
    for (const wcrash_test::ReceivedPart& part : requests[0].parts) fields.push_back(part.name + "=" + part.content);
    ASSERT_EQ(fields.size(), 5u);
    fields.pop_back();  // the file
    EXPECT_EQ(fields, (std::vector<std::string>{"error_type=LUA_ERROR", "guid=6f1c", "token=t1", "version=2.0"}));
}

// Only a slot's archive, myscript<N>.zip, has its parameters read from beside it.
TEST_F(WcrashSendTest, OtherArchivesAreSentWithTheirFieldsOnly) {
    struct Case {
        const char* archive;
        const char* parameters;
        bool        read;
    };
    const Case cases[] = {
        {"CrashDump/myscript12.zip", "CrashDump/myscript12.log", true},
        {"myscript0.zip", "myscript0.log", true},
        {"CrashDump/myscript.zip", "CrashDump/myscript.log", false},
        {"CrashDump/myscript3x.zip", "CrashDump/myscript3x.log", false},
        {"CrashDump/myscript-1.zip", "CrashDump/myscript-1.log", false},
        {"CrashDump/mymaindump3.zip", "CrashDump/mymaindump3.log", false},
        {"CrashDump/report.zip", "CrashDump/report.log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        writeFile(c.archive, kBytes);
        writeFile(c.parameters, "error_type=SCRIPT_ERROR\nversion=1.0\n");
        LoopbackServer server;
        const ProgramRun run = wcrash({"send", "--url", server.url("/upload"), "--field", "guid=6f1c", c.archive});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const std::vector<wcrash_test::ReceivedRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        std::vector<std::string> names;
        for (const wcrash_test::ReceivedPart& part : requests[0].parts) names.push_back(part.name);
        const std::vector<std::string> expected =
            c.read ? std::vector<std::string>{"error_type", "guid", "version", "file"}
                   : std::vector<std::string>{"guid", "file"};
        EXPECT_EQ(names, expected);
    }
    // A slot archive without its .log goes with the given fields.
    writeFile("CrashDump/myscript5.zip", kBytes);
    LoopbackServer server;
    const ProgramRun run = wcrash({"send", "--url", server.url("/upload"), "CrashDump/myscript5.zip"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(server.requests()[0].parts.size(), 1u);
    EXPECT_EQ(server.requests()[0].parts[0].name, "file");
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
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "wcrash send: no answer from " + url + "; " + kArchive + " kept\n");
    EXPECT_EQ(readFile(kArchive), kBytes);
}

TEST_F(WcrashSendTest, MissingArchiveSendsNothing) {
    LoopbackServer server;
    const ProgramRun run = wcrash({"send", "--url", server.url("/upload"), "CrashDump/missing.zip"});
    EXPECT_EQ(run.exitCode, 1);
    expectOneErrorLine(run, "CrashDump/missing.zip");
    EXPECT_TRUE(server.requests().empty());
}

// send --all: the queue sends every capture with its own parameters, keeps what a closed port
// did not take, and says how many are left.
TEST_F(WcrashSendTest, AllSendsEveryCaptureAndKeepsWhatIsLeft) {
    writeFile("error.txt", "attempt to call a nil value\n");
    for (const char* version : {"1.0", "1.1"}) {
        const ProgramRun capture = wcrash({"capture", "--param", std::string("version=") + version, "error.txt"});
        ASSERT_EQ(capture.exitCode, 0) << capture.err;
    }
    std::string closedUrl;
    {
        LoopbackServer closed;
        closedUrl = closed.url("/upload");
    }
    ProgramRun run = wcrash({"send", "--all", "--url", closedUrl, "--budget", "3000"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "sent: 0\nleft: 3\n") << "two captures and the archive of the fixture";
    EXPECT_EQ(lastLine(run.err), "wcrash send: 3 left for a later try\n");

    // The backoff of that failure is kept in CrashDump; a fresh state lets the next run send.
    stdfs::remove("CrashDump/mysendqueue.state");
    LoopbackServer server;
    run = wcrash({"send", "--all", "--url", server.url("/upload"), "--field", "token=t1"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "sent: 3\nleft: 0\n");
    std::vector<std::string> versions;
    for (const wcrash_test::ReceivedRequest& request : server.requests()) {
        for (const wcrash_test::ReceivedPart& part : request.parts) {
            if (part.name == "version") versions.push_back(part.content);
            if (part.name == "token") {
                EXPECT_EQ(part.content, "t1");
            }
        }
    }
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"1.0", "1.1"}));
    EXPECT_FALSE(stdfs::exists(kArchive));
}

}  // namespace
