#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <curl/curl.h>

#include "support/raw_http_sink.h"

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

// The head lines a request carried, without the request line and the empty line.
std::vector<std::string> headLines(const std::string& head) {
    std::vector<std::string> lines;
    std::string::size_type start = head.find("\r\n");
    while (start != std::string::npos) {
        const std::string::size_type end = head.find("\r\n", start + 2);
        if (end == std::string::npos || end == start + 2) break;
        lines.push_back(head.substr(start + 2, end - start - 2));
        start = end;
    }
    return lines;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        for (const std::string& prefix : prefixes) {
            if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
        }
    }
    return found;
}

// An upload carries the lines init() keeps, so what a server receives shows what init() built.
TEST(HttpManagerTest, RepeatedInitAndInstanceCallsKeepTwoLines) {
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    EXPECT_TRUE(manager->init());
    EXPECT_TRUE(manager->init());
    EXPECT_EQ(MyNetworkHttpMgr::getInstance(), manager);
    EXPECT_EQ(headersAppendedTo(nullptr), (std::vector<std::string>{kContentTypeLine, kUserAgentLine}));

    wcrash_test::RawHttpSink sink;
    testing::internal::CaptureStdout();
    // No callback: nothing is deleted, so the path need not exist.
    const int result = manager->postFileData(sink.url("/upload"), {}, "x", 1, "x.zip", {}, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    const std::string head = sink.request().head;
    EXPECT_EQ(linesStartingWith(headLines(head), {"Content-Type:", "User-Agent:"}),
              (std::vector<std::string>{kContentTypeLine, kUserAgentLine}))
        << head;
}

// init() may run again on one thread while others fill header lists: each list gets the two
// lines whole, never a half-rebuilt set.
TEST(HttpManagerTest, InitWhileHeadersAreHandedOut) {
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    std::vector<std::thread> readers;
    std::vector<int> wrong(4, 0);
    for (int& count : wrong) {
        readers.emplace_back([&count] {
            for (int i = 0; i < 2000; ++i) {
                if (headersAppendedTo(nullptr) != std::vector<std::string>{kContentTypeLine, kUserAgentLine}) ++count;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) manager->init();
    for (auto& reader : readers) reader.join();
    for (int count : wrong) EXPECT_EQ(count, 0);
}

}  // namespace
