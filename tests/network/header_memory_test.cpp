// The upload's header list when libcurl runs out of memory half-way through filling it.
//
// This program hands libcurl counting allocators (curl_global_init_mem, before any other
// libcurl call in the process, which is why it is a program of its own). They count the
// blocks libcurl holds, and on request refuse one allocation: the copy of the User-Agent line,
// the second of the two lines an upload appends, after the first is already in the list. It
// links the library's objects, so that on Windows, where the DLL carries its own libcurl, the
// library uses this program's libcurl and its allocators.
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <curl/curl.h>

#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

const char kContentTypeLine[] =
    "Content-Type: multipart/form-data; boundary=----------ThIs_Is_tHe_bouNdaRY_ForwIn32cRasH_$";

std::atomic<long> g_liveBlocks{0};
std::atomic<bool> g_refuseUserAgent{false};

void* countedMalloc(size_t size) {
    void* block = std::malloc(size);
    if (block) ++g_liveBlocks;
    return block;
}

void countedFree(void* block) {
    if (!block) return;
    --g_liveBlocks;
    std::free(block);
}

void* countedRealloc(void* block, size_t size) {
    void* moved = std::realloc(block, size);
    if (!block && moved) ++g_liveBlocks;
    if (block && !moved && size == 0) --g_liveBlocks;
    return moved;
}

char* countedStrdup(const char* text) {
    if (g_refuseUserAgent && std::strncmp(text, "User-Agent: ", 12) == 0) return nullptr;
    const size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(countedMalloc(size));
    if (copy) std::memcpy(copy, text, size);
    return copy;
}

void* countedCalloc(size_t count, size_t size) {
    void* block = std::calloc(count, size);
    if (block) ++g_liveBlocks;
    return block;
}

// Refuses the User-Agent copy while it lives.
class RefusedUserAgent {
public:
    RefusedUserAgent() { g_refuseUserAgent = true; }
    ~RefusedUserAgent() { g_refuseUserAgent = false; }
    RefusedUserAgent(const RefusedUserAgent&) = delete;
    RefusedUserAgent& operator=(const RefusedUserAgent&) = delete;
};

TEST(HeaderListMemoryTest, TheAllocatorsAreLibcurls) {
    const long before = g_liveBlocks;
    curl_slist* list = curl_slist_append(nullptr, "X-Probe: 1");
    ASSERT_NE(list, nullptr);
    EXPECT_GT(g_liveBlocks.load(), before);
    curl_slist_free_all(list);
    EXPECT_EQ(g_liveBlocks.load(), before);
}

// getMyHeader reports the exhaustion and leaves the first line in the caller's list, which
// the caller owns.
TEST(HeaderListMemoryTest, SecondLineOutOfMemoryLeavesTheFirstWithTheCaller) {
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    const long before = g_liveBlocks;
    curl_slist* list = nullptr;
    {
        const RefusedUserAgent refused;
        EXPECT_THROW(manager->getMyHeader(list), std::bad_alloc);
    }
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, kContentTypeLine);
    EXPECT_EQ(list->next, nullptr);
    curl_slist_free_all(list);
    EXPECT_EQ(g_liveBlocks.load(), before);
}

// The upload lets the exhaustion through before any request, and frees every block libcurl
// gave it: the easy handle and the line already appended.
TEST(HeaderListMemoryTest, UploadOutOfMemoryWhileFillingHeadersFreesTheFirstLine) {
    MyNetworkHttpMgr* manager = MyNetworkHttpMgr::getInstance();
    wcrash_test::LoopbackServer server;
    const long before = g_liveBlocks;
    testing::internal::CaptureStdout();
    {
        const RefusedUserAgent refused;
        EXPECT_THROW(manager->postFileData(server.url("/upload"), {}, "x", 1, "x.zip", {}, nullptr), std::bad_alloc);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_liveBlocks.load(), before) << "blocks of libcurl's left behind";
    EXPECT_TRUE(server.requests().empty());

    // With memory to spare the same upload goes through.
    testing::internal::CaptureStdout();
    EXPECT_EQ(manager->postFileData(server.url("/upload"), {}, "x", 1, "x.zip", {}, nullptr), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace

int main(int argc, char** argv) {
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, countedMalloc, countedFree, countedRealloc, countedStrdup,
                             countedCalloc) != CURLE_OK) {
        std::fprintf(stderr, "curl_global_init_mem failed\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    curl_global_cleanup();
    return result;
}
