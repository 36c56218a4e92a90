// A native crash's report page as the API answers it: the breadcrumbs, the attached log's
// tail and its bytes to download, the missing attachments, the reports held back and the
// address space; a crash without a large free block groups as out of address space. The
// reports held back count in every figure, and a death no handler saw groups by its exit code.
#include "collector_fixture.h"
#include "crash_context_archive.h"

#include "store/store.h"

#include <cstdlib>

namespace wcrash_test {
namespace {

// Adds nothing to the fixture; TEST_F takes the suite's name from the class.
class ReportContextTest : public CollectorTest {};

// 1048576 as a 64-bit value, so that the products below are computed in 64 bits.
constexpr uint64_t kMiB = uint64_t{1} << 20;

// One upload carries all the parts at once, and the report is then compared field by field with
// what was sent.
TEST_F(ReportContextTest, AReportCarriesItsBreadcrumbsAttachmentsAndAddressSpace) {
    startCollector();
    // Longer than the 64 KiB of text that a report shows, so that the cut is put to the test.
    const std::string log = crashContextLog(100 * 1024);
    // The digit that ends missing_attachment2 comes back below as the slot "2", next to the path.
    const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}, {"suppressed", "3"},
                                      {"missing_attachment2", "/home/player/game/chat.log"}},
                                     "mymaindump1.zip", crashContextArchive(root(), 8 * kMiB, log));
    ASSERT_EQ(stored.status, 200) << stored.body;
    // The upload is answered before the analysis has to be finished, so the report is read after
    // this wait.
    ASSERT_TRUE(analysisDone());

    const json report = getJson("/api/reports/1");
    const json& crumbs = report["breadcrumbs"];
    const std::vector<std::string> sent = crashContextCrumbs();
    // Must stop the test on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(crumbs.size(), sent.size()) << report.dump();
    for (size_t i = 0; i < sent.size(); ++i) {
        const json& c = crumbs[i];
        // The three fields joined by tabs give back the line as it was sent, so neither a lost
        // field nor a swapped one gets through.
        EXPECT_EQ(c["time"].get<std::string>() + "\t" + c["category"].get<std::string>() + "\t" +
                      c["message"].get<std::string>(),
                  sent[i]);
    }

    ASSERT_EQ(report["attachments"].size(), 1u);
    const json& attachment = report["attachments"][0];
    EXPECT_EQ(attachment["name"], "mymaindump1.attach1");
    // The size is that of the whole attachment, 102400 bytes, not that of the shortened text.
    EXPECT_EQ(attachment["size"], log.size());
    EXPECT_TRUE(attachment["text_cut"].get<bool>());
    // The end of the log is kept, not its start: 102400 - 65536 = 36864, so the text begins at
    // byte 36864.
    EXPECT_EQ(attachment["text"], log.substr(log.size() - 64 * 1024)) << "the last 64 KiB";
    // Follows the address given in the report itself, so the link and the route are tested
    // together.
    const HttpAnswer bytes = get(url(attachment["url"].get<std::string>()));
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, log) << "the download is the whole attachment, byte for byte";
    EXPECT_EQ(bytes.header("content-type"), "application/octet-stream");
    // nosniff and the "attachment" disposition make a browser save the bytes instead of guessing a
    // type and showing them.
    EXPECT_EQ(bytes.header("x-content-type-options"), "nosniff");
    EXPECT_NE(bytes.header("content-disposition").find("attachment"), std::string::npos);
    // The name has to match a listed attachment exactly: the dump, an unused slot, other capitals,
    // a path upwards and an empty name are each answered with 404.
    for (const char* other : {"mymaindump1.dmp", "mymaindump1.attach2", "MYMAINDUMP1.ATTACH1", "../mymaindump1.attach1", ""}) {
        EXPECT_EQ(get(url(std::string("/api/reports/1/attachment?name=") + other)).status, 404) << other;
    }
    EXPECT_EQ(get(url("/api/reports/9/attachment?name=mymaindump1.attach1")).status, 404);

    EXPECT_EQ(report["missing_attachments"],
              json::parse(R"([{"slot": "2", "path": "/home/player/game/chat.log"}])"));
    // The form sends the text "3"; the API answers with a number.
    EXPECT_EQ(report["suppressed"], 3);
    // largest_free is the 8 MiB given to crashContextArchive. Committed, reserved and free add up
    // to 1536 + 384 + 128 = 2048 MiB.
    EXPECT_EQ(report["address_space"],
              json::parse(R"({"committed": 1610612736, "reserved": 402653184, "free": 134217728,
                              "largest_free": 8388608, "free_blocks_1mib": 12})"));
    // value() with a default of false makes an absent key fail the check instead of throwing.
    EXPECT_TRUE(report["crash"].value("out_of_address_space", false));
}

// Both sides of --oom-block through the server, and a script report without any of it.
TEST_F(ReportContextTest, OutOfAddressSpaceIsItsOwnGroupBelowTheOomBlock) {
    wcrash::collector::CollectorSettings settings = testSettings();
    settings.oomBlockBytes = 16 * kMiB;
    startCollector(settings);
    // The comparison is strict: a largest free block of 16777215 bytes is below the 16 MiB limit,
    // one of exactly 16777216 is not. The ordinary signature holds the signal in hexadecimal,
    // 0000000B being 11, SIGSEGV; the other one leaves it out.
    const struct {
        uint64_t largestFree;
        const char* signature;
        const char* title;
    } cases[] = {
        {16 * kMiB - 1, "OUT_OF_ADDRESS_SPACE|game+0x1234", "out of address space: SIGSEGV in game+0x1234"},
        {16 * kMiB, "NATIVE_CRASH|0000000B|game+0x1234", "SIGSEGV in game+0x1234"},
    };
    // The two archives differ in the largest free block alone, so nothing else can put them into
    // different groups.
    for (const auto& c : cases) {
        const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip",
                                         crashContextArchive(root(), c.largestFree, crashContextLog(100)));
        ASSERT_EQ(stored.status, 200) << stored.body;
    }
    const HttpAnswer scriptAnswer = upload({{"error_type", "SCRIPT_ERROR"}}, "myscript0.zip",
                                           makeZip(root(), {{"myscript0.di", deviceInfo()}, {"myscript0.script", "ui.lua:1: boom\n"}}));
    ASSERT_EQ(scriptAnswer.status, 200);
    // "stored report N as ...": ids need not follow each other (a database's sequence may skip).
    const std::string scriptId = scriptAnswer.body.substr(14, scriptAnswer.body.find(' ', 14) - 14);
    ASSERT_TRUE(analysisDone());
    const json groups = getJson("/api/groups")["groups"];
    for (const auto& c : cases) {
        bool found = false;
        for (const json& group : groups) {
            // Looked up by signature, so the test does not depend on the order of the list.
            if (group["signature"] != c.signature) continue;
            found = true;
            EXPECT_EQ(group["title"], c.title);
            EXPECT_EQ(group["count"], 1);
        }
        EXPECT_TRUE(found) << c.signature << " in " << groups.dump();
    }
    // scriptId is what follows the 14 characters of "stored report ". Lists that were not sent
    // come back empty, but the count held back and the address space come back as null, which
    // keeps "not told" apart from zero.
    const json script = getJson("/api/reports/" + scriptId);
    EXPECT_EQ(script["breadcrumbs"], json::array());
    EXPECT_EQ(script["attachments"], json::array());
    EXPECT_EQ(script["missing_attachments"], json::array());
    EXPECT_TRUE(script["suppressed"].is_null());
    EXPECT_TRUE(script["address_space"].is_null());
}

// The group of `signature` in the group list, or null.
json groupOf(const json& groups, const std::string& signature) {
    for (const json& group : groups)
        if (group["signature"] == signature) return group;
    // nullptr becomes a JSON null, so a caller has to check is_null() before it reads a field.
    return nullptr;
}

// Returns the first group of the type, so it suits a list in which the type has a single group, as
// the script errors do below.
json groupOfType(const json& groups, const std::string& errorType) {
    for (const json& group : groups)
        if (group["error_type"] == errorType) return group;
    return nullptr;
}

// Answers -1 when no entry matches, a number no real count has, so a missing entry cannot pass for
// a count of zero.
int64_t countOf(const json& list, const char* key, const std::string& value) {
    for (const json& entry : list)
        if (entry[key] == value) return entry["count"].get<int64_t>();
    return -1;
}

// A report of N held back counts as 1 + N in its group, version and day, in the facets and the
// daily figures; its retry counts nothing; a crash that its analysis moves takes them along.
TEST_F(ReportContextTest, ReportsHeldBackCountInEveryFigure) {
    startCollector();
    // Built once and sent twice: the same bytes are what makes the second upload a retry.
    const std::string script = makeZip(root(), {{"myscript0.di", deviceInfo()}, {"myscript0.script", "ui.lua:7: nil\n"}});
    const std::map<std::string, std::string> fields = {
        {"error_type", "SCRIPT_ERROR"}, {"version", "1.2.0"}, {"suppressed", "3"}};
    // The first ten characters of the time are the date, in the form the daily figures use.
    const std::string today = wcrash::collector::isoTime(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count())
                                  .substr(0, 10);
    // The two counts are what the groups hold after the step, not what the step adds.
    struct Step {
        const char* name;
        std::map<std::string, std::string> fields;
        std::string archive;
        int64_t scriptCount, crashCount;
    };
    std::map<std::string, std::string> plain = fields;
    plain.erase("suppressed");
    // The same error from another machine: other bytes, the same group.
    const std::string otherScript =
        makeZip(root(), {{"myscript0.di", deviceInfo("AuthenticAMD")}, {"myscript0.script", "ui.lua:7: nil\n"}});
    // Traced: 1 + 3 = 4 script errors, still 4 after the retry, 4 + 1 = 5 with the plain one. The
    // crash then brings 1 + 3 = 4 of its own and leaves the 5 alone.
    const std::vector<Step> steps = {
        {"held back 3", fields, script, 4, 0},
        {"its retry", fields, script, 4, 0},
        {"one more of the group, none held back", plain, otherScript, 5, 0},
        {"a native crash held back 3, moved by its analysis",
         {{"error_type", "NATIVE_CRASH"}, {"version", "1.2.0"}, {"suppressed", "3"}},
         crashContextArchive(root(), 64 * kMiB, crashContextLog(100)), 5, 4},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const HttpAnswer stored = upload(step.fields, step.fields.at("error_type") == "NATIVE_CRASH" ? "mymaindump1.zip"
                                                                                                   : "myscript0.zip",
                                         step.archive);
        ASSERT_EQ(stored.status, 200) << stored.body;
        // A native crash waits in a pending group until its analysis names the real one; reading
        // earlier could find it there.
        ASSERT_TRUE(analysisDone());
        const json groups = getJson("/api/groups")["groups"];
        const json scriptGroup = groupOfType(groups, "SCRIPT_ERROR");
        ASSERT_FALSE(scriptGroup.is_null()) << groups.dump();
        const json crashGroup = groupOf(groups, "NATIVE_CRASH|0000000B|game+0x1234");
        // Two groups after the crash and not three: the pending group has to vanish once its
        // report, with the 3 held back, has moved on.
        ASSERT_EQ(groups.size(), step.crashCount ? 2u : 1u) << "the pending group is gone: " << groups.dump();
        EXPECT_EQ(scriptGroup["count"], step.scriptCount) << groups.dump();
        EXPECT_EQ(countOf(scriptGroup["versions"], "version", "1.2.0"), step.scriptCount);
        // In the first three steps crashGroup is null, so it is not touched.
        if (step.crashCount) {
            ASSERT_FALSE(crashGroup.is_null()) << groups.dump();
            EXPECT_EQ(crashGroup["count"], step.crashCount);
            EXPECT_EQ(countOf(crashGroup["versions"], "version", "1.2.0"), step.crashCount);
            const json page = getJson("/api/groups/" + std::to_string(crashGroup["id"].get<int64_t>()));
            EXPECT_EQ(page["group"]["count"], step.crashCount) << page.dump();
            // The whole list is compared: one entry for today, with the count moved along with the
            // crash.
            const json days = getJson("/api/daily?days=1&group=" + std::to_string(crashGroup["id"].get<int64_t>()));
            EXPECT_EQ(days["days"], json::parse(R"([{"day":")" + today + R"(","count":)" +
                                                std::to_string(step.crashCount) + "}]"));
        }
        // Runs through 4, 4, 5 and 9. The version facet and the daily figures without a group hold
        // this sum, because both kinds of error carry version 1.2.0.
        const int64_t total = step.scriptCount + step.crashCount;
        const json facets = getJson("/api/facets");
        EXPECT_EQ(countOf(facets["versions"], "version", "1.2.0"), total) << facets.dump();
        EXPECT_EQ(countOf(facets["error_types"], "error_type", "SCRIPT_ERROR"), step.scriptCount) << facets.dump();
        const json group = getJson("/api/groups/" + std::to_string(scriptGroup["id"].get<int64_t>()));
        EXPECT_EQ(group["group"]["count"], step.scriptCount);
        EXPECT_EQ(getJson("/api/daily?days=1")["days"],
                  json::parse(R"([{"day":")" + today + R"(","count":)" + std::to_string(total) + "}]"));
        EXPECT_EQ(getJson("/api/daily?days=1&group=" + std::to_string(scriptGroup["id"].get<int64_t>()))["days"][0]["count"],
                  step.scriptCount);
    }
}

// Only a plain decimal up to a million is a count of reports held back; anything else counts none.
TEST_F(ReportContextTest, AHeldBackCountThatIsNotOneCountsNone) {
    startCollector();
    // A valid value N gives 1 + N, with 1000000 still valid; the others count the report itself,
    // so 1. 18446744073709551617 is 2^64 + 1 and would wrap round to 1 in 64 bits, giving 2. The
    // last value is a digit three outside ASCII.
    const struct {
        const char* value;
        int64_t count;
    } cases[] = {
        {"0", 1},      {"1", 2},       {"1000000", 1000001}, {"1000001", 1}, {"-2", 1},   {"abc", 1},
        {"3x", 1},     {"0x10", 1},    {"+3", 1},            {"", 1},        {"1e3", 1},  {"3.5", 1},
        {"99999999999999999999", 1},   {"18446744073709551617", 1},          {"٣", 1},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A different file name per case gives each value a group of its own, so its count can be
        // read alone.
        const std::string line = "case" + std::to_string(i) + ".lua:1: boom\n";
        const HttpAnswer stored = upload({{"error_type", "SCRIPT_ERROR"}, {"suppressed", cases[i].value}}, "myscript0.zip",
                                         makeZip(root(), {{"myscript0.di", deviceInfo()}, {"myscript0.script", line}}));
        ASSERT_EQ(stored.status, 200) << stored.body;
    }
    // Asks for far more than the 15 groups expected, so that a shorter page cannot hide one.
    const json groups = getJson("/api/groups?limit=1000")["groups"];
    ASSERT_EQ(groups.size(), std::size(cases)) << groups.dump();
    int64_t total = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        bool found = false;
        for (const json& group : groups) {
            // Tests whether the title starts with the name; the ".lua" in it keeps case1 from
            // matching case10.
            if (group["title"].get<std::string>().rfind("case" + std::to_string(i) + ".lua", 0) != 0) continue;
            found = true;
            EXPECT_EQ(group["count"], cases[i].count) << "suppressed=" << cases[i].value;
        }
        EXPECT_TRUE(found) << cases[i].value << " in " << groups.dump();
        // Comes to 1 + 2 + 1000001 and twelve times 1, which is 1000016; the facet must show the
        // same sum.
        total += cases[i].count;
    }
    EXPECT_EQ(countOf(getJson("/api/facets")["error_types"], "error_type", "SCRIPT_ERROR"), total);
}

// A death no handler saw (the watcher's report: no dump, the exit code in exception_code)
// groups by its exit code, named when it is a common one.
TEST_F(ReportContextTest, AnAbnormalExitGroupsByItsExitCode) {
    startCollector();
    // A code is brought to eight capital hex digits: "0x" is dropped and "409" becomes 00000409.
    // Nine digits, a character that is not hex, an empty value and an absent field all end in the
    // one group without a code. C0000135 is a valid code that gets no description.
    const struct {
        const char* code;  // null: the field is left out
        const char* signature;
        const char* title;
    } cases[] = {
        {"C0000409", "ABNORMAL_EXIT|C0000409", "abnormal exit C0000409 (stack buffer overrun or fast fail)"},
        {"c0000374", "ABNORMAL_EXIT|C0000374", "abnormal exit C0000374 (heap corruption)"},
        {"0xC0000005", "ABNORMAL_EXIT|C0000005", "abnormal exit C0000005 (access violation)"},
        {"C00000FD", "ABNORMAL_EXIT|C00000FD", "abnormal exit C00000FD (stack overflow)"},
        {"C0000417", "ABNORMAL_EXIT|C0000417", "abnormal exit C0000417 (invalid parameter)"},
        {"C0000135", "ABNORMAL_EXIT|C0000135", "abnormal exit C0000135"},
        {"409", "ABNORMAL_EXIT|00000409", "abnormal exit 00000409"},
        {"C00004091", "ABNORMAL_EXIT|(no exit code)", "abnormal exit (no exit code)"},
        {"C000-409", "ABNORMAL_EXIT|(no exit code)", "abnormal exit (no exit code)"},
        {"", "ABNORMAL_EXIT|(no exit code)", "abnormal exit (no exit code)"},
        {nullptr, "ABNORMAL_EXIT|(no exit code)", "abnormal exit (no exit code)"},
    };
    // Counts the reports per signature: the 11 uploads make 8 groups, and the one without an exit
    // code holds 4.
    std::map<std::string, int64_t> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The run number here and in the breadcrumb makes each upload differ, so none is taken for
        // a retry of another.
        std::map<std::string, std::string> fields = {{"error_type", "ABNORMAL_EXIT"}, {"run", std::to_string(i)}};
        std::string log = "error_type=ABNORMAL_EXIT\n";
        // A null code is left out of both the form and the log, while an empty one is sent as an
        // empty value in both.
        if (cases[i].code) {
            fields["exception_code"] = cases[i].code;
            log += std::string("exception_code=") + cases[i].code + "\n";
        }
        // As the watcher packs it: the .log, the .di, breadcrumbs and the module list; no dump.
        const std::string archive = makeZip(root(), {{"mymaindump1.log", log},
                                                     {"mymaindump1.di", deviceInfo()},
                                                     {"mymaindump1.breadcrumbs", "1000\tstartup\trun " + std::to_string(i) + "\n"},
                                                     {"mymaindump1.modules", "00400000\t00010000\tC:\\game.exe\n"}});
        const HttpAnswer stored = upload(fields, "mymaindump1.zip", archive);
        ASSERT_EQ(stored.status, 200) << stored.body;
        ++expected[cases[i].signature];
    }
    ASSERT_TRUE(analysisDone());
    const json groups = getJson("/api/groups?limit=1000")["groups"];
    EXPECT_EQ(groups.size(), expected.size()) << groups.dump();
    // Cases that share a signature check the same group again, each against the full tally.
    for (const auto& c : cases) {
        const json group = groupOf(groups, c.signature);
        ASSERT_FALSE(group.is_null()) << c.signature << " in " << groups.dump();
        EXPECT_EQ(group["title"], c.title);
        EXPECT_EQ(group["error_type"], "ABNORMAL_EXIT");
        EXPECT_EQ(group["count"], expected[c.signature]) << c.signature;
    }
}

// A collector's --oom-block holds for every analysis, not only an upload's: a crash indexed at
// start (its archive on disk without a row) and every crash analysed again after a symbols upload.
TEST_F(ReportContextTest, TheOomBlockHoldsAtStartAndThroughARegrouping) {
    // 20 MiB lies between the two limits: above the 16 MiB set for the collector, below the
    // default. The signature therefore tells which limit an analysis used.
    const std::string archive = crashContextArchive(root(), 20 * kMiB, crashContextLog(100));
    const std::string ordinary = "NATIVE_CRASH|0000000B|game+0x1234";
    const std::string outOfSpace = "OUT_OF_ADDRESS_SPACE|game+0x1234";
    if (!onPostgres()) {
        // The default block makes the same file a crash out of address space.
        const std::filesystem::path other = root() / "default-block";
        std::filesystem::create_directories(other);
        // An archive with its .fields file beside it, and no row in the store, is what gets
        // indexed at opening.
        writeFile(other / "mymaindump7.zip", archive);
        writeFile(other / "mymaindump7.zip.fields", "error_type=NATIVE_CRASH\n");
        std::string error;
        const auto store = wcrash::collector::Store::open(other.string(), false, "version", 0, error);
        ASSERT_TRUE(store) << error;
        // Makes sure the store found the file by itself, or the signature below would prove
        // nothing about indexing.
        ASSERT_EQ(store->reconciled().indexed, 1u);
        EXPECT_EQ(store->groups(10, 0)["groups"][0]["signature"], outOfSpace);
        // The same file goes into the collector's own directory. It has to lie there before
        // startCollector, which does the indexing.
        std::filesystem::create_directories(reportsDir());
        writeFile(reportsDir() / "mymaindump7.zip", archive);
        writeFile(reportsDir() / "mymaindump7.zip.fields", "error_type=NATIVE_CRASH\n");
    }
    wcrash::collector::CollectorSettings settings = testSettings();
    settings.oomBlockBytes = 16 * kMiB;
    startCollector(settings);
    // The log has another length than that of the file on disk, so this is a second report and not
    // a retry of the first.
    ASSERT_EQ(upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip",
                     crashContextArchive(root(), 20 * kMiB, crashContextLog(200)))
                  .status,
              200);
    ASSERT_TRUE(analysisDone());
    // The file indexed at start and the upload make 2; on Postgres no file was laid out, so the
    // upload is alone.
    const int64_t reports = onPostgres() ? 1 : 2;
    json group = groupOf(getJson("/api/groups")["groups"], ordinary);
    ASSERT_FALSE(group.is_null()) << getJson("/api/groups").dump();
    EXPECT_EQ(group["count"], reports);
#ifdef WCRASH_TEST_CRASH_HOST
    // Needs a build that defines the path of the crash host. A symbols upload queues the stored
    // crashes for another analysis, so analysisDone() has to be awaited a second time.
    const HttpAnswer symbols = postLikeLibrary(url("/api/symbols"), {}, "wcrash_crash_host", readFile(WCRASH_TEST_CRASH_HOST));
    ASSERT_EQ(symbols.status, 200) << symbols.body;
    EXPECT_EQ(json::parse(symbols.body)["reanalysis"], "queued");
    ASSERT_TRUE(analysisDone());
    const json groups = getJson("/api/groups")["groups"];
    // An analysis that fell back to the default limit would move the crashes here, as it did in
    // the store opened above.
    EXPECT_TRUE(groupOf(groups, outOfSpace).is_null()) << groups.dump();
    group = groupOf(groups, ordinary);
    ASSERT_FALSE(group.is_null()) << groups.dump();
    // The same number as before: analysing again must neither lose a report nor count it twice.
    EXPECT_EQ(group["count"], reports);
#endif
}

}  // namespace
}  // namespace wcrash_test
