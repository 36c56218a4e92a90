// What the trace shows of a URL, and how the Windows proxy lists become libcurl's options.
#include "network/proxy_choice.h"
#include "network/request_url.h"

#include <gtest/gtest.h>

#include <string>

namespace net = wcrash::network;

namespace {

TEST(TraceMaskTest, QueryValuesAndPasswordsAreMasked) {
    const struct {
        const char* url;
        const char* traced;
    } cases[] = {
        {"http://h/upload?token=abc&app=xyz", "http://h/upload?token=***&app=***"},
        {"http://h/upload", "http://h/upload"},
        {"http://h/upload?", "http://h/upload?"},
        {"http://h/upload?bare", "http://h/upload?***"},
        {"http://h/upload?a=&b=1&&c", "http://h/upload?a=&b=***&&***"},
        {"http://h/upload?a=1=2#frag", "http://h/upload?a=***#frag"},
        {"http://h/p#?notquery=1", "http://h/p#?notquery=1"},
        {"http://user:pw@h:8080/u?t=1", "http://user:***@h:8080/u?t=***"},
        {"http://user@h/u", "http://user@h/u"},
        {"http://h/u?mail=a@b:c", "http://h/u?mail=***"},
        {"/upload?token=abc", "/upload?token=***"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::maskedUrl(c.url), c.traced) << c.url;
}

TEST(TraceMaskTest, WindowsProxyListsPickTheSchemesEntry) {
    const struct {
        const char* list;
        const char* scheme;
        const char* proxy;
    } cases[] = {
        {"127.0.0.1:8080", "http", "127.0.0.1:8080"},
        {"127.0.0.1:8080", "https", "127.0.0.1:8080"},
        {"http=h1:80;https=h2:443", "http", "h1:80"},
        {"http=h1:80;https=h2:443", "https", "h2:443"},
        {"HTTP=h1:80 ftp=h3:21", "http", "h1:80"},
        {"http=h1:80", "https", ""},
        {"socks=s:1080", "https", "socks4://s:1080"},
        {"https=h2:443;socks=s:1080", "https", "h2:443"},
        {"http=;https=h2:443", "http", ""},
        {"", "http", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::proxyForScheme(c.list, c.scheme), c.proxy) << c.list << " " << c.scheme;
}

TEST(TraceMaskTest, WindowsBypassListsBecomeLibcurlsNoProxyList) {
    const struct {
        const char* bypass;
        const char* noProxy;
    } cases[] = {
        {"", ""},
        {"<local>", ""},
        {"a.example;*.corp.example;<local>", "a.example,.corp.example"},
        {"10.*; intranet  192.168.1.1", "intranet,192.168.1.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(net::noProxyList(c.bypass), c.noProxy) << c.bypass;
}

}  // namespace
