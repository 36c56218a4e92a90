#include <WCrashHandler/MyExceptUtils.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    std::string url;
    std::string host;
    std::string path;
    int port;
};

TEST(UrlParse, SplitsHostPortAndPath) {
    const UrlCase cases[] = {
        {"http://srv:81/upload/x", "srv", "upload/x", 81},
        {"http://srv/upload", "srv", "upload", 80},
        {"http://srv/upload?id=1&t=2#frag", "srv", "upload?id=1&t=2#frag", 80},
        {"http://127.0.0.1:8080/upload", "127.0.0.1", "upload", 8080},
        {"http://srv:8080", "srv", "", 8080},
        {"http://srv", "srv", "", 80},
        {"http://srv/", "srv", "", 80},
        {"http://srv:81/", "srv", "", 81},
        {"http://srv//x", "srv", "/x", 80},  // only the first "/" after the host is dropped
        // The port is read like atoi: digits up to the first other character, none gives 0.
        {"http://srv:/x", "srv", "x", 0},
        {"http://srv:abc/x", "srv", "x", 0},
        {"http://srv:81abc/x", "srv", "x", 81},
        {"http://srv:123456/x", "srv", "x", 123456},
        {"http://srv: 81/x", "srv", "x", 81},
        {"http://srv:+7/x", "srv", "x", 7},
        {"http://srv:-5/x", "srv", "x", -5},
        {"http://srv:81:82/x", "srv", "x", 81},
        // Beyond the int range the port saturates, as the Windows C runtime's atoi does.
        {"http://srv:2147483647/x", "srv", "x", 2147483647},
        {"http://srv:99999999999999999999/x", "srv", "x", 2147483647},
        {"http://srv:-99999999999/x", "srv", "x", -2147483647 - 1},
        {"http://srv:81?q=1", "srv", "", 81},
        // A ":" after the first "/" belongs to the path.
        {"http://srv/a:b?t=1", "srv", "a:b?t=1", 80},
        {"http://srv/x?u=http://other:9/y", "srv", "x?u=http://other:9/y", 80},
        {"http:///x", "", "x", 80},
        {"http://", "", "", 80},
        {"", "", "", 80},
        // Without the prefix the text is split the same way.
        {"srv:81", "srv", "", 81},
        {"srv", "srv", "", 80},
        {"srv/upload", "srv", "upload", 80},
        {"/x", "", "x", 80},
        // Text before the prefix goes with it.
        {"see http://srv/y", "srv", "y", 80},
        {"xhttp://srv:9/y", "srv", "y", 9},
        // Only the lowercase "http://" is a prefix; other schemes end up as the host.
        {"HTTP://srv/x", "HTTP", "/srv/x", 0},
        {"https://srv/x", "https", "/srv/x", 0},
        {"ftp://srv:21/x", "ftp", "/srv:21/x", 0},
        // Nothing is validated: user info is cut like any other text.
        {"http://user:pw@srv/x", "user", "x", 0},
        {"http://srv?q=1", "srv?q=1", "", 80},
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE("url \"" + c.url + "\"");
        std::string host = "unset";
        std::string path = "unset";
        int port = -12345;
        EXPECT_TRUE(MyExceptUtils::parseURL(c.url, host, path, port));
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(port, c.port);
    }
}

TEST(UrlParse, OverwritesAllOutputsOnEveryCall) {
    std::string host;
    std::string path;
    int port = 0;
    ASSERT_TRUE(MyExceptUtils::parseURL("http://first:81/a/b", host, path, port));
    EXPECT_EQ(host, "first");
    EXPECT_EQ(path, "a/b");
    EXPECT_EQ(port, 81);

    // The second address has no path and no port: the old ones must not survive.
    ASSERT_TRUE(MyExceptUtils::parseURL("http://second", host, path, port));
    EXPECT_EQ(host, "second");
    EXPECT_EQ(path, "");
    EXPECT_EQ(port, 80);

    ASSERT_TRUE(MyExceptUtils::parseURL("", host, path, port));
    EXPECT_EQ(host, "");
    EXPECT_EQ(path, "");
    EXPECT_EQ(port, 80);
}

}  // namespace
