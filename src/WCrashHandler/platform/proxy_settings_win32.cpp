#include "platform/proxy_settings.h"

#include <windows.h>
#include <winhttp.h>

namespace wcrash {
namespace platform {

namespace {

// The strings WinHTTP hands over, freed with GlobalFree on every path.
class IeProxyConfig {
public:
    IeProxyConfig() { ZeroMemory(&config_, sizeof config_); }
    ~IeProxyConfig() {
        if (config_.lpszAutoConfigUrl) GlobalFree(config_.lpszAutoConfigUrl);
        if (config_.lpszProxy) GlobalFree(config_.lpszProxy);
        if (config_.lpszProxyBypass) GlobalFree(config_.lpszProxyBypass);
    }
    IeProxyConfig(const IeProxyConfig&) = delete;
    IeProxyConfig& operator=(const IeProxyConfig&) = delete;

    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* get() { return &config_; }

private:
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config_;
};

std::string utf8Of(const wchar_t* text) {
    if (!text || !*text) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string converted(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &converted[0], size, nullptr, nullptr);
    converted.resize(static_cast<size_t>(size - 1));
    return converted;
}

}  // namespace

bool userProxySettings(UserProxySettings& settings) {
    IeProxyConfig config;
    if (!WinHttpGetIEProxyConfigForCurrentUser(config.get())) return false;
    settings.proxyList = utf8Of(config.get()->lpszProxy);
    settings.bypassList = utf8Of(config.get()->lpszProxyBypass);
    return !settings.proxyList.empty();
}

}  // namespace platform
}  // namespace wcrash
