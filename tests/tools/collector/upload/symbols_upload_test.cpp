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

// Runs a real crash through the collector and then uploads the crashed program as its own debug
// file. The fixture makes the crash archive with the test host and wraps the command line tool,
// while the tests read the results back over the JSON API. An upload is answered before its
// analysis has run, so each test waits for analysisDone() before it looks at signatures. Before
// the symbols arrive a crash is grouped by module and offset, and afterwards by function name,
// which gives it another group. The remaining tests cover who may replace a stored file and how
// large one may be.
class SymbolsUploadTest : public CollectorTest {
protected:
    // A real crash of the crash guard's test host, packed at its next start.
    std::string crashArchive() {
        ::setenv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0", 1);
        // The host inherits ASAN_OPTIONS, so a build with AddressSanitizer leaves the fatal
        // signals to the host's own handling. This first run has to die; the archive is made by
        // the second run.
        const ProgramRun crashed = runProgram(WCRASH_TEST_CRASH_HOST, {"crash", "null_write"});
        EXPECT_NE(crashed.exitCode, 0) << crashed.out << crashed.err;
        const ProgramRun packed = runProgram(WCRASH_TEST_CRASH_HOST, {"pack"});
        EXPECT_EQ(packed.exitCode, 0) << packed.out << packed.err;
        // The last path printed is taken and everything before it dropped. The rest of the output
        // then has to be the path itself, apart from the line ends stripped below.
        const size_t at = packed.out.rfind("CrashDump/");
        // An empty result means that no archive was named; the callers assert on it before they
        // upload.
        if (at == std::string::npos) return {};
        std::string archive = packed.out.substr(at);
        while (!archive.empty() && (archive.back() == '\n' || archive.back() == '\r')) archive.pop_back();
        return readFile(archive);
    }

    ProgramRun symbols(std::vector<std::string> arguments) {
        // The subcommand and the address go in front, so the options and files of the caller
        // follow them in their own order.
        arguments.insert(arguments.begin(), {"symbols", "upload", "--url", url("/api/symbols")});
        return runProgram(WCRASH_TEST_TOOL, arguments);
    }

    // Takes the first group listed, so it needs at least one; the test that calls it has stored a
    // single crash.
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
    // The signature is known once the analysis is done, not when the upload is answered.
    ASSERT_TRUE(analysisDone());
    const std::string host = fs::path(WCRASH_TEST_CRASH_HOST).filename().string();
    // rfind with position 0 can match at the very start and nowhere else, which makes this a
    // prefix test. The offset after "+0x" is left open because it changes with each build of the
    // host.
    EXPECT_EQ(topSignature().rfind("NATIVE_CRASH|0000000B|" + host + "+0x", 0), 0u) << topSignature();

    // The copy lies beside token.txt and notes.txt, so the commands below can name it by its file
    // name alone.
    fs::copy_file(WCRASH_TEST_CRASH_HOST, root() / host);
    writeFile("notes.txt", "not a debug file\n");
    struct Refused {
        const char* name;
        std::vector<std::string> arguments;
        const char* answer;
    };
    // The first two failures are the server's answers; the missing file fails in the tool itself
    // with the system's message. Each of them has to end in exit code 1.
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
    // None of the refused uploads may have resolved the function, or the regrouping below would
    // prove nothing.
    EXPECT_EQ(topSignature().find("nullWrite"), std::string::npos);

    const ProgramRun run = symbols({"--token-file", "token.txt", host});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // The tool may print text ahead of the server's answer, so parsing starts at the first brace.
    const json answer = json::parse(run.out.substr(run.out.find('{')));
    EXPECT_EQ(answer["stored"][0]["kind"], "elf");
    // Answered before the crashes are analysed again: that follows.
    EXPECT_EQ(answer["reanalysis"], "queued");
    // This second wait covers the new analysis that the symbols upload queued.
    ASSERT_TRUE(analysisDone());
    EXPECT_NE(log().find("symbols: 1 crash reports moved to their function's group"), std::string::npos) << log();
    const json groups = getJson("/api/groups")["groups"];
    // A single group shows that the report moved: the group it left is no longer listed.
    ASSERT_EQ(groups.size(), 1u) << groups;
    EXPECT_NE(groups[0]["signature"].get<std::string>().find("nullWrite"), std::string::npos) << groups;
    EXPECT_EQ(groups[0]["count"], 1);
    // Crashes that arrive after their symbols are resolved at once.
    EXPECT_TRUE(fs::is_directory(reportsDir() / ".symbols"));
}

// The symbols token guards /api/symbols once given, and a stored debug file changes only
// when an upload with that token asks for it.
TEST_F(SymbolsUploadTest, OnlyTheSymbolsTokenWithReplaceChangesAStoredFile) {
    auto settings = testSettings();
    settings.uploadToken = "up-secret";
    settings.symbolsToken = "sym-secret";
    startCollector(settings);
    const std::string host = fs::path(WCRASH_TEST_CRASH_HOST).filename().string();
    // The altered copy only gains 16 bytes at its end, so the ELF headers and the build id keep
    // their places and both files claim the same debug id.
    const std::string original = readFile(WCRASH_TEST_CRASH_HOST);
    // Same build id, other bytes: what an uploader would send to rename the functions.
    const std::string altered = original + std::string(16, 'x');
    struct Step {
        const char* name;
        const char* token;
        const char* query;
        const std::string* bytes;
        int status;
        bool replaced, keptExisting;
        const std::string* storedAfter;
    };
    // The steps build on each other: each one runs against the file that the earlier ones left.
    // The first has no storedAfter, because no debug id is known until an upload succeeds.
    const std::vector<Step> steps = {
        {"upload token refused", "up-secret", "", &original, 401, false, false, nullptr},
        {"first upload", "sym-secret", "", &original, 200, false, false, &original},
        {"the same bytes again", "sym-secret", "", &original, 200, false, false, &original},
        {"other bytes, no flag", "sym-secret", "", &altered, 409, false, true, &original},
        {"other bytes, flag, upload token", "up-secret", "?replace=1", &altered, 401, false, false, &original},
        {"other bytes, flag, symbols token", "sym-secret", "?replace=1", &altered, 200, true, false, &altered},
    };
    std::string debugId;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const HttpAnswer answer =
            postLikeLibrary(url(std::string("/api/symbols") + step.query), {{"token", step.token}}, host, *step.bytes);
        ASSERT_EQ(answer.status, step.status) << answer.body;
        // A 401 is not read for a stored entry. The 409 does carry one, with kept_existing set,
        // and is checked like a success.
        if (step.status != 401) {
            const json stored = json::parse(answer.body)["stored"][0];
            EXPECT_EQ(stored["replaced"], step.replaced);
            EXPECT_EQ(stored["kept_existing"], step.keptExisting);
        }
        // The id outlives its step, so the refused fifth step can still look up the file and see
        // that it kept its original bytes.
        if (step.status != 401) debugId = json::parse(answer.body)["stored"][0]["debug_id"].get<std::string>();
        if (step.storedAfter) {
            // Compared inside EXPECT_TRUE, so a mismatch does not print two whole binaries.
            EXPECT_TRUE(readFile((reportsDir() / ".symbols" / debugId / host).string()) == *step.storedAfter);
        }
    }
    // The flag as a form field, with the symbols token, does the same.
    const HttpAnswer back =
        postLikeLibrary(url("/api/symbols"), {{"token", "sym-secret"}, {"replace", "1"}}, host, original);
    ASSERT_EQ(back.status, 200) << back.body;
    // The loop left the altered bytes in the store, so sending the original again really is a
    // replacement.
    EXPECT_EQ(json::parse(back.body)["stored"][0]["replaced"], true);
}

// A symbols upload that moves reports moves their group's triage with them: the group that
// took them is resolved in the same version, and the old id answers where they went.
TEST_F(SymbolsUploadTest, AGroupKeepsItsStateAndItsIdAnswersThroughARegrouping) {
    startCollector();
    const std::string archive = crashArchive();
    ASSERT_FALSE(archive.empty());
    ASSERT_EQ(upload({{"error_type", "NATIVE_CRASH"}, {"version", "1.3.0"}}, "mymaindump1.zip", archive).status, 200);
    ASSERT_TRUE(analysisDone());
    const int64_t before = getJson("/api/groups")["groups"][0]["id"].get<int64_t>();
    // The crash came from 1.3.0 and is resolved in 1.3.1, so moving this older report should not
    // open the group again.
    const std::string body = R"({"state":"resolved","version":"1.3.1"})";
    const HttpAnswer resolved = request(url("/api/groups/" + std::to_string(before) + "/state"), &body,
                                        {"Content-Type: application/json"});
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    // The team's work goes along too.
    const std::string id = std::to_string(before);
    for (const auto& [route, change] : std::vector<std::pair<std::string, std::string>>{
             {"notes", R"({"text":"null write in the host"})"},
             {"owner", R"({"owner":"ana"})"},
             {"link", R"({"link":"https://tracker.example/1"})"}}) {
        ASSERT_LT(request(url("/api/groups/" + id + "/" + route), &change, {"Content-Type: application/json"}).status, 300)
            << route;
    }

    const ProgramRun run = symbols({WCRASH_TEST_CRASH_HOST});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(json::parse(run.out.substr(run.out.find('{')))["reanalysis"], "queued");
    ASSERT_TRUE(analysisDone());
    const json groups = getJson("/api/groups")["groups"];
    ASSERT_EQ(groups.size(), 1u) << groups;
    const int64_t after = groups[0]["id"].get<int64_t>();
    // The function's group is a new one with its own id, so the state, owner, link and note
    // checked below must have been carried over.
    EXPECT_NE(after, before);
    EXPECT_NE(groups[0]["signature"].get<std::string>().find("nullWrite"), std::string::npos) << groups;
    EXPECT_EQ(groups[0]["state"], "resolved") << groups;
    EXPECT_EQ(groups[0]["resolved_in"], "1.3.1") << groups;
    EXPECT_EQ(groups[0]["owner"], "ana") << groups;
    EXPECT_EQ(groups[0]["issue_link"], "https://tracker.example/1") << groups;
    const json notes = getJson("/api/groups/" + std::to_string(after) + "/notes")["notes"];
    // Exactly one note: it was moved along, neither lost nor doubled.
    ASSERT_EQ(notes.size(), 1u) << notes;
    EXPECT_EQ(notes[0]["text"], "null write in the host");
    // The note was posted without an author, and this is the name it gets.
    EXPECT_EQ(notes[0]["author"], "anonymous");
    // The whole answer is compared, so an old id returns the new id and nothing else.
    EXPECT_EQ(getJson("/api/groups/" + std::to_string(before) + "/notes"), json({{"merged_into", after}}));
    EXPECT_EQ(getJson("/api/groups/" + std::to_string(before)), json({{"merged_into", after}}));
    EXPECT_EQ(getJson("/api/groups/" + std::to_string(after))["reports"].size(), 1u);
    EXPECT_EQ(get(url("/api/groups/999")).status, 404) << "an id that never was";
}

// Debug files are larger than reports: they have a body limit of their own. Whatever is not
// stored, `wcrash symbols upload` names, and exits non-zero.
TEST_F(SymbolsUploadTest, DebugFilesHaveTheirOwnLimitAndEveryFileNotStoredIsNamed) {
    const std::string host = fs::path(WCRASH_TEST_CRASH_HOST).filename().string();
    const std::string program = readFile(WCRASH_TEST_CRASH_HOST);
    // The limits below rest on this: a smaller host would fit into 64 KiB and never be refused.
    ASSERT_GT(program.size(), 64u * 1024);
    auto settings = testSettings();
    settings.maxBodyBytes = 64 * 1024;
    // The extra 64 KiB leave room for the multipart heads and fields around the file.
    settings.maxSymbolsBodyBytes = program.size() + 64 * 1024;
    startCollector(settings);
    // The same bytes are refused as a report and then accepted as a debug file, which shows that
    // the two limits are separate.
    EXPECT_EQ(upload({{"version", "1.0"}}, "big.zip", program).status, 413) << "a report beyond --max-body";
    const ProgramRun stored = symbols({WCRASH_TEST_CRASH_HOST});
    EXPECT_EQ(stored.exitCode, 0) << stored.err;
    EXPECT_NE(stored.out.find("\"stored\""), std::string::npos) << stored.out;

    // Settings are handed over at the start, so the lower limit needs a new collector.
    stopCollector();
    settings.maxSymbolsBodyBytes = 64 * 1024;
    startCollector(settings);
    writeFile("notes.txt", "not a debug file");
    // Three files fail for three reasons: too large, no debug file, not there. Each must be named,
    // so one failure may not end the run before the others are tried.
    const ProgramRun refused = symbols({WCRASH_TEST_CRASH_HOST, "notes.txt", "missing.pdb"});
    EXPECT_EQ(refused.exitCode, 1);
    for (const std::string& named : {std::string(WCRASH_TEST_CRASH_HOST) + ": the server answered 413",
                                     std::string("notes.txt: the server answered 400"), std::string("missing.pdb: ")})
        EXPECT_NE(refused.err.find(named), std::string::npos) << named << "\n" << refused.err;
    EXPECT_NE(refused.err.find("3 of 3 files not stored"), std::string::npos) << refused.err;
}

#endif

}  // namespace
}  // namespace wcrash_test
