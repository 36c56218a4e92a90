// Debug files posted to the running collector with `wcrash symbols upload`: behind the
// upload token, refused when they are no debug files, and regrouping the native crashes that
// came before them by their faulting function.
#include "collector_fixture.h"
#include "support/run_program.h"

#include <cstdlib>

namespace wcrash_test {
namespace {

namespace fs = std::filesystem;

#if defined(WCRASH_TEST_CRASH_HOST) && defined(WCRASH_TEST_TOOL)

class SymbolsUploadTest : public CollectorTest {
protected:
    // A real crash of the crash guard's test host, packed at its next start.
    std::string crashArchive() {
        ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0", 1);
        const ProgramRun crashed = runProgram(WCRASH_TEST_CRASH_HOST, {"crash", "null_write"});
        EXPECT_NE(crashed.exitCode, 0) << crashed.out << crashed.err;
        const ProgramRun packed = runProgram(WCRASH_TEST_CRASH_HOST, {"pack"});
        EXPECT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        const size_t at = packed.out.rfind("CrashDump/");
        if (at == std::string::npos) return {};
        std::string archive = packed.out.substr(at);
        while (!archive.empty() && (archive.back() == '\n' || archive.back() == '\r')) archive.pop_back();
        return readFile(archive);
    }

    ProgramRun symbols(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"symbols", "upload", "--url", url("/api/symbols")});
        return runProgram(WCRASH_TEST_TOOL, arguments);
    }

    std::string topSignature() { return getJson("/api/groups")["groups"][0]["signature"].get<std::string>(); }
};

TEST_F(SymbolsUploadTest, ACrashThatCameFirstMovesToItsFunctionsGroup) {
    auto settings = testSettings();
    settings.uploadToken = "up-secret";
    startCollector(settings);
    writeFile("token.txt", "up-secret\n");
    const std::string archive = crashArchive();
    ASSERT_FALSE(archive.empty());
    const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}, {"token", "up-secret"}}, "mymaindump1.zip", archive);
    ASSERT_EQ(stored.status, 200) << stored.body;
    const std::string host = fs::path(WCRASH_TEST_CRASH_HOST).filename().string();
    EXPECT_EQ(topSignature().rfind("NATIVE_CRASH|0000000B|" + host + "+0x", 0), 0u) << topSignature();

    fs::copy_file(WCRASH_TEST_CRASH_HOST, root() / host);
    writeFile("notes.txt", "not a debug file\n");
    struct Refused {
        const char* name;
        std::vector<std::string> arguments;
        const char* answer;
    };
    const std::vector<Refused> refused = {
        {"no token", {host}, "the server answered 401"},
        {"not a debug file", {"--token-file", "token.txt", "notes.txt"}, "the server answered 400: not a debug file"},
        {"a missing file", {"--token-file", "token.txt", "missing.pdb"}, "missing.pdb: No such file or directory"},
    };
    for (const Refused& r : refused) {
        const ProgramRun run = symbols(r.arguments);
        EXPECT_EQ(run.exitCode, 1) << r.name;
        EXPECT_NE(run.err.find(r.answer), std::string::npos) << r.name << ": " << run.err;
    }
    EXPECT_EQ(topSignature().find("nullWrite"), std::string::npos);

    const ProgramRun run = symbols({"--token-file", "token.txt", host});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const json answer = json::parse(run.out.substr(run.out.find('{')));
    EXPECT_EQ(answer["stored"][0]["kind"], "elf");
    EXPECT_EQ(answer["reports_regrouped"], 1);
    const json groups = getJson("/api/groups")["groups"];
    ASSERT_EQ(groups.size(), 1u) << groups;
    EXPECT_NE(groups[0]["signature"].get<std::string>().find("nullWrite"), std::string::npos) << groups;
    EXPECT_EQ(groups[0]["count"], 1);
    // Crashes that arrive after their symbols are resolved at once.
    EXPECT_TRUE(fs::is_directory(reportsDir() / ".symbols"));
}

#endif

}  // namespace
}  // namespace wcrash_test
