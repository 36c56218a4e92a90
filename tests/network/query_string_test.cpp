#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct QueryCase {
    const char* url;
    StringMap   params;
    const char* expected;
};

TEST(SetParamForUrlTest, AppendsEntriesInKeyOrderUnescaped) {
    const QueryCase cases[] = {
        {"/upload", {}, "/upload"},
        {"", {}, ""},
        {"/upload", {{"a", "1"}, {"b", "2"}}, "/upload?a=1&b=2"},
        {"/upload", {{"b", "2"}, {"a", "1"}}, "/upload?a=1&b=2"},
        // The first entry opens with "?" whatever the URL holds already.
        {"/upload?x=1", {{"a", "1"}}, "/upload?x=1?a=1"},
        {"/upload", {{"", ""}}, "/upload?="},
        {"/upload", {{"", ""}, {"a", "1"}}, "/upload?=&a=1"},
        {"/upload", {{"a", "1"}, {"b", ""}}, "/upload?a=1&b="},
        {"/u", {{"q", "x y&z=1"}}, "/u?q=x y&z=1"},
        // Byte order: uppercase before lowercase, high bytes last.
        {"/u", {{"b", "1"}, {"B", "2"}, {"\xc3\xa9", "3"}}, "/u?B=2&b=1&\xc3\xa9=3"},
        {"http://127.0.0.1:8080/upload", {{"game", "w"}, {"ver", "1.2"}},
         "http://127.0.0.1:8080/upload?game=w&ver=1.2"},
    };
    for (const QueryCase& c : cases) {
        const StringMap before = c.params;
        EXPECT_EQ(MyNetworkHttpMgr::setParamForURL(c.url, c.params), c.expected) << c.url;
        EXPECT_EQ(c.params, before);
    }
}

TEST(SetParamForUrlTest, KeepsEmbeddedNulBytes) {
    const std::string url("/u\0v", 4);
    const StringMap params = {{std::string("k\0", 2), std::string("\0v", 2)}};
    EXPECT_EQ(MyNetworkHttpMgr::setParamForURL(url, params), std::string("/u\0v?k\0=\0v", 10));
}

}  // namespace
