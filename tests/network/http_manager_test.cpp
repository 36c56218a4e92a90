#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kContentTypeLine[] =
    "Content-Type: multipart/form-data; boundary=----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";
const char kUserAgentLine[] = "User-Agent: mymain";

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

std::vector<std::string> linesOf(const curl_slist* list) {
    std::vector<std::string> lines;
    for (; list; list = list->next) lines.emplace_back(list->data);
    return lines;
}

std::vector<std::string> headersAppendedTo(curl_slist* start) {
    curl_slist* raw = start;
    EXPECT_TRUE(MyNetworkHttpMgr::getInstance()->getMyHeader(raw));
    HeaderList owned(raw);
    return linesOf(owned.get());
}

TEST(HttpManagerTest, OneInstanceForEveryCallerAndThread) {
    MyNetworkHttpMgr* first = MyNetworkHttpMgr::getInstance();
    ASSERT_NE(first, nullptr);
    std::vector<MyNetworkHttpMgr*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = MyNetworkHttpMgr::getInstance(); });
    for (auto& thread : threads) thread.join();
    for (MyNetworkHttpMgr* other : seen) EXPECT_EQ(other, first);
}

TEST(HttpManagerTest, HeaderLinesOnAnEmptyList) {
    const std::vector<std::string> lines = headersAppendedTo(nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], kContentTypeLine);
    EXPECT_EQ(lines[0].size(), 90u);
    EXPECT_EQ(lines[1], kUserAgentLine);
    EXPECT_EQ(lines[1].size(), 18u);
    for (const std::string& line : lines) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
}

TEST(HttpManagerTest, HeaderLinesFollowTheCallersOwnLines) {
    const std::vector<std::string> lines = headersAppendedTo(curl_slist_append(nullptr, "X-Report: 1"));
    EXPECT_EQ(lines, (std::vector<std::string>{"X-Report: 1", kContentTypeLine, kUserAgentLine}));
}

TEST(HttpManagerTest, RepeatedInitAndInstanceCallsKeepTwoLines) {
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    EXPECT_TRUE(manager->init());
    EXPECT_TRUE(manager->init());
    EXPECT_EQ(MyNetworkHttpMgr::getInstance(), manager);
    EXPECT_EQ(headersAppendedTo(nullptr), (std::vector<std::string>{kContentTypeLine, kUserAgentLine}));
}

}  // namespace
