// The library's own road into the collector: reports captured by MyCrashHandler and posted
// with MyNetworkHttpMgr::postFileData, as a host does it.
#include "collector_fixture.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <cstdlib>
#include <set>

namespace wcrash_test {
namespace {

struct Posted {
    int result = -2;
    int status = -2;
};

// Captures one script error into the working directory's CrashDump and posts its archive with
// the controller's parameters as form fields, the way a host sends a report.
Posted captureAndPost(const std::string& uploadUrl, const std::string& text, const std::string& version, int slot) {
    MyCrashHandler* handler = MyCrashHandler::getInstance();
    handler->setParam("version", version);
    EXPECT_TRUE(handler->dumpScriptError(text.data(), static_cast<int>(text.size())));

    const std::string archive = "CrashDump/myscript" + std::to_string(slot) + ".zip";
    unsigned char* data = nullptr;
    int size = 0;
    EXPECT_TRUE(MyExceptUtils::getDataFromFile(archive, data, size, false));
    Posted posted;
    posted.result = MyNetworkHttpMgr::getInstance()->postFileData(
        uploadUrl, StringMap(), data, static_cast<unsigned int>(size), archive.c_str(), handler->getUploadParam(),
        [&posted](const char*, int status) { posted.status = status; });
    std::free(data);
    return posted;
}

TEST_F(CollectorTest, ReportsPostedByTheLibraryAreStoredAndGroupedAcrossLinesAndVersions) {
    startCollector();
    const std::string uploadUrl = url("/upload");

    const Posted first = captureAndPost(uploadUrl, "ui.lua:12: attempt to call a nil value (field 'open')\n", "1.0", 0);
    const Posted second = captureAndPost(uploadUrl, "ui.lua:97: attempt to call a nil value (field 'close')\n", "1.1", 1);
    const Posted other = captureAndPost(uploadUrl, "net.lua:3: connection refused\n", "1.1", 2);
    for (const Posted& posted : {first, second, other}) {
        EXPECT_EQ(posted.result, 0);
        EXPECT_EQ(posted.status, 200);
    }
    // A 2xx answer means the collector kept it, so the library removed its copy.
    EXPECT_FALSE(std::filesystem::exists("CrashDump/myscript0.zip"));

    const json groups = getJson("/api/groups");
    ASSERT_EQ(groups["groups"].size(), 2u) << groups.dump(2);
    const json& top = groups["groups"][0];
    EXPECT_EQ(top["count"], 2);
    EXPECT_EQ(top["signature"], "SCRIPT_ERROR|ui.lua:<num>: attempt to call a nil value (field <str>)");
    std::set<std::string> versions;
    for (const json& version : top["versions"]) versions.insert(version["version"].get<std::string>());
    EXPECT_EQ(versions, (std::set<std::string>{"1.0", "1.1"}));

    // What the collector kept is what the library packed: its device file and the raw text.
    const json report = getJson("/api/reports/1");
    EXPECT_EQ(report["fields"]["error_type"], "SCRIPT_ERROR");
    EXPECT_EQ(report["entries"], json({"myscript0.di", "myscript0.script"}));
    EXPECT_EQ(report["script"], "ui.lua:12: attempt to call a nil value (field 'open')\n");
    EXPECT_EQ(report["device"].count("cpu_vendor"), 1u);
    EXPECT_EQ(report["archive_status"], "ok");
}

}  // namespace
}  // namespace wcrash_test
