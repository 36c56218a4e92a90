// A native crash's report page as the API answers it: the breadcrumbs, the attached log's
// tail and its bytes to download, the missing attachments, the reports held back and the
// address space; a crash without a large free block groups as out of address space.
#include "collector_fixture.h"
#include "crash_context_archive.h"

namespace wcrash_test {
namespace {

class ReportContextTest : public CollectorTest {};

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST_F(ReportContextTest, AReportCarriesItsBreadcrumbsAttachmentsAndAddressSpace) {
    startCollector();
    const std::string log = crashContextLog(100 * 1024);
    const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}, {"suppressed", "3"},
                                      {"missing_attachment2", "/home/player/game/chat.log"}},
                                     "mymaindump1.zip", crashContextArchive(root(), 8 * kMiB, log));
    ASSERT_EQ(stored.status, 200) << stored.body;
    ASSERT_TRUE(analysisDone());

    const json report = getJson("/api/reports/1");
    const json& crumbs = report["breadcrumbs"];
    const std::vector<std::string> sent = crashContextCrumbs();
    ASSERT_EQ(crumbs.size(), sent.size()) << report.dump();
    for (size_t i = 0; i < sent.size(); ++i) {
        const json& c = crumbs[i];
        EXPECT_EQ(c["time"].get<std::string>() + "\t" + c["category"].get<std::string>() + "\t" +
                      c["message"].get<std::string>(),
                  sent[i]);
    }

    ASSERT_EQ(report["attachments"].size(), 1u);
    const json& attachment = report["attachments"][0];
    EXPECT_EQ(attachment["name"], "mymaindump1.attach1");
    EXPECT_EQ(attachment["size"], log.size());
    EXPECT_TRUE(attachment["text_cut"].get<bool>());
    EXPECT_EQ(attachment["text"], log.substr(log.size() - 64 * 1024)) << "the last 64 KiB";
    const HttpAnswer bytes = get(url(attachment["url"].get<std::string>()));
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, log) << "the download is the whole attachment, byte for byte";
    EXPECT_EQ(bytes.header("content-type"), "application/octet-stream");
    EXPECT_EQ(bytes.header("x-content-type-options"), "nosniff");
    EXPECT_NE(bytes.header("content-disposition").find("attachment"), std::string::npos);
    for (const char* other : {"mymaindump1.dmp", "mymaindump1.attach2", "MYMAINDUMP1.ATTACH1", "../mymaindump1.attach1", ""}) {
        EXPECT_EQ(get(url(std::string("/api/reports/1/attachment?name=") + other)).status, 404) << other;
    }
    EXPECT_EQ(get(url("/api/reports/9/attachment?name=mymaindump1.attach1")).status, 404);

    EXPECT_EQ(report["missing_attachments"],
              json::parse(R"([{"slot": "2", "path": "/home/player/game/chat.log"}])"));
    EXPECT_EQ(report["suppressed"], 3);
    EXPECT_EQ(report["address_space"],
              json::parse(R"({"committed": 1610612736, "reserved": 402653184, "free": 134217728,
                              "largest_free": 8388608, "free_blocks_1mib": 12})"));
    EXPECT_TRUE(report["crash"].value("out_of_address_space", false));
}

// Both sides of --oom-block through the server, and a script report without any of it.
TEST_F(ReportContextTest, OutOfAddressSpaceIsItsOwnGroupBelowTheOomBlock) {
    wcrash::collector::CollectorSettings settings = testSettings();
    settings.oomBlockBytes = 16 * kMiB;
    startCollector(settings);
    const struct {
        uint64_t largestFree;
        const char* signature;
        const char* title;
    } cases[] = {
        {16 * kMiB - 1, "OUT_OF_ADDRESS_SPACE|game+0x1234", "out of address space: SIGSEGV in game+0x1234"},
        {16 * kMiB, "NATIVE_CRASH|0000000B|game+0x1234", "SIGSEGV in game+0x1234"},
    };
    for (const auto& c : cases) {
        const HttpAnswer stored = upload({{"error_type", "NATIVE_CRASH"}}, "mymaindump1.zip",
                                         crashContextArchive(root(), c.largestFree, crashContextLog(100)));
        ASSERT_EQ(stored.status, 200) << stored.body;
    }
    ASSERT_EQ(upload({{"error_type", "SCRIPT_ERROR"}}, "myscript0.zip",
                     makeZip(root(), {{"myscript0.di", deviceInfo()}, {"myscript0.script", "ui.lua:1: boom\n"}}))
                  .status,
              200);
    ASSERT_TRUE(analysisDone());
    const json groups = getJson("/api/groups")["groups"];
    for (const auto& c : cases) {
        bool found = false;
        for (const json& group : groups) {
            if (group["signature"] != c.signature) continue;
            found = true;
            EXPECT_EQ(group["title"], c.title);
            EXPECT_EQ(group["count"], 1);
        }
        EXPECT_TRUE(found) << c.signature << " in " << groups.dump();
    }
    const json script = getJson("/api/reports/3");
    EXPECT_EQ(script["breadcrumbs"], json::array());
    EXPECT_EQ(script["attachments"], json::array());
    EXPECT_EQ(script["missing_attachments"], json::array());
    EXPECT_TRUE(script["suppressed"].is_null());
    EXPECT_TRUE(script["address_space"].is_null());
}

}  // namespace
}  // namespace wcrash_test
