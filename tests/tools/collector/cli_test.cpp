// The wcrash-collect program: its command line, and a run as a child process.
#include "child_process.h"
#include "collector_client.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>


namespace wcrash_test {
namespace {

const std::string kProgram = WCRASH_TEST_COLLECT_PROGRAM;

// The port in the start line "collecting reports on http://127.0.0.1:PORT/upload ...".
std::string portIn(const std::string& out) {
    const std::string marker = "http://127.0.0.1:";
    const size_t at = out.find(marker);
    if (at == std::string::npos) return {};
    const size_t start = at + marker.size();
    const size_t end = out.find("/upload", start);
    return end == std::string::npos ? std::string() : out.substr(start, end - start);
}

struct Outcome {
    int status;
    std::string out, err;
};

Outcome runCollect(const std::vector<std::string>& args, double seconds = 10) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    const int status = child.wait(seconds);
    return {status, child.out(), child.err()};
}

using CollectCommandTest = ScratchDirTest;

TEST_F(CollectCommandTest, HelpExplainsEverySetting) {
    const Outcome help = runCollect({"collect", "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    for (const char* option : {"--host", "--port", "--dir", "--max-body", "--token-file", "--view-token-file",
                               "--token-field", "--version-field", "--group-cap", "--rate", "--burst", "--threads",
                               "--quiet", "--max-disk", "--max-fields", "--max-field-bytes",
                               "--max-connections-per-address", "--max-connections", "--head-timeout",
                               "--min-body-rate", "--allowed-host", "--tls-cert", "--tls-key", "--trusted-proxy"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_NE(help.out.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(help.out.find("64MiB"), std::string::npos);
    EXPECT_EQ(runCollect({"--help"}).status, 0);
}

TEST_F(CollectCommandTest, UsageErrorsExit2WithOneLine) {
    writeFile(root() / "cert.pem", "not checked before the key is missing");
    const std::string cert = (root() / "cert.pem").string();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"collect", "--port", "70000"},
             {"collect", "--bogus"},
             {"collect", "--token-file", "no-such-file"},
             {"collect", "--group-cap", "many"},
             // Sizes: no sign, no zero, no fraction, no overflow, no unknown suffix.
             {"collect", "--max-body", "-5"},
             {"collect", "--max-body", "0"},
             {"collect", "--max-body", "0KiB"},
             {"collect", "--max-body", "lots"},
             {"collect", "--max-body", "1.5MiB"},
             {"collect", "--max-body", "99999999999999999999"},
             {"collect", "--max-body", "16777216TiB"},
             {"collect", "--max-body", "5 parsecs"},
             {"collect", "--max-disk", "0"},
             {"collect", "--max-disk", "-1GiB"},
             {"collect", "--max-field-bytes", "-1"},
             {"collect", "--min-body-rate", "0"},
             {"collect", "--max-fields", "0"},
             {"collect", "--max-connections-per-address", "0"},
             {"collect", "--max-connections", "-3"},
             {"collect", "--head-timeout", "0"},
             {"collect", "--tls-cert", cert},
             {"collect", "--trusted-proxy", "proxy.example"},
             {}}) {
        const Outcome run = runCollect(args);
        EXPECT_EQ(run.status, 2) << (args.size() > 2 ? args[1] + " " + args[2] : "") << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(CollectCommandTest, FailuresExit1WithAClearMessage) {
    writeFile(root() / "empty-token", "\n  \n");
    const Outcome empty = runCollect({"collect", "--port", "0", "--token-file", (root() / "empty-token").string()});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "wcrash collect: the token file " + (root() / "empty-token").string() + " holds no token\n");

    writeFile(root() / "file", "not a directory");
    const Outcome notDir = runCollect({"collect", "--port", "0", "--dir", (root() / "file").string()});
    EXPECT_EQ(notDir.status, 1);
    EXPECT_NE(notDir.err.find("cannot open the directory"), std::string::npos) << notDir.err;
}

TEST_F(CollectCommandTest, ServesUntilSigtermPrintingALinePerReportAndNeverTheToken) {
    writeFile(root() / "token", "tok-XYZ\n");
    ChildProcess child({kProgram, "collect", "--port", "0", "--dir", (root() / "reports").string(), "--token-file",
                        (root() / "token").string()});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    const std::string port = portIn(child.out());
    ASSERT_FALSE(port.empty()) << child.out();
    const std::string url = "http://127.0.0.1:" + port + "/upload";

    const std::string archive = scriptReport(root(), 2, "boom");
    EXPECT_EQ(postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}}, "myscript2.zip", archive).status, 401);
    EXPECT_EQ(postLikeLibrary(url, {{"error_type", "SCRIPT_ERROR"}, {"token", "tok-XYZ"}}, "myscript2.zip", archive).status,
              200);
    ASSERT_TRUE(child.waitForOutput("report 1: myscript2.zip", 10)) << child.out();

    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
    EXPECT_NE(child.out().find("collector stopped"), std::string::npos);
    EXPECT_EQ(child.out().find("tok-XYZ"), std::string::npos);
    EXPECT_EQ(child.err().find("tok-XYZ"), std::string::npos);
    EXPECT_EQ(readBytes(root() / "reports" / "myscript2.zip"), archive);
}

TEST_F(CollectCommandTest, SizeSettingsTakeSuffixes) {
    ChildProcess child({kProgram, "collect", "--port", "0", "--dir", (root() / "reports").string(), "--max-body",
                        "2KiB", "--max-field-bytes", "16", "--max-disk", "1 GiB"});
    ASSERT_TRUE(child.waitForOutput("/upload into", 10)) << child.out() << child.err();
    const std::string url = "http://127.0.0.1:" + portIn(child.out()) + "/upload";
    EXPECT_EQ(postLikeLibrary(url, {}, "a.zip", std::string(1500, 'a')).status, 200);
    EXPECT_EQ(postLikeLibrary(url, {}, "b.zip", std::string(2100, 'b')).status, 413);
    EXPECT_EQ(postLikeLibrary(url, {{"version", std::string(17, 'v')}}, "c.zip", "c").status, 413);
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(10), 0) << child.err();
}

TEST_F(CollectCommandTest, ABusyPortIsAFailure) {
    ChildProcess first({kProgram, "collect", "--port", "0", "--dir", (root() / "one").string()});
    ASSERT_TRUE(first.waitForOutput("/upload into", 10)) << first.err();
    const std::string port = portIn(first.out());
    ASSERT_FALSE(port.empty()) << first.out();
    const Outcome second = runCollect({"collect", "--port", port, "--dir", (root() / "two").string()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << second.err;
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(10), 0);
}

}  // namespace
}  // namespace wcrash_test
