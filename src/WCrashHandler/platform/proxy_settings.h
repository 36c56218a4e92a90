// The proxy the user set for the system, for uploads that are given none of their own.
#ifndef WCRASHHANDLER_PLATFORM_PROXY_SETTINGS_H
#define WCRASHHANDLER_PLATFORM_PROXY_SETTINGS_H

#include <string>

namespace wcrash {
namespace platform {

struct UserProxySettings {
    // As the system keeps them: "host:port" for every scheme, or "http=host:port;https=..."
    std::string proxyList;
    // Hosts that go direct, separated by ";" or spaces, "<local>" for names without a dot.
    std::string bypassList;
};

// Windows: the user's static proxy (automatic configuration is not run). False when none is
// set; libcurl then reads the environment (http_proxy, https_proxy, no_proxy) as it always
// does, which is all the other systems have.
bool userProxySettings(UserProxySettings& settings);

}  // namespace platform
}  // namespace wcrash

#endif
