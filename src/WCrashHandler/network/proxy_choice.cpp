#include "network/proxy_choice.h"

#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "platform/proxy_settings.h"

#include <mutex>
#include <vector>

namespace wcrash {
namespace network {

namespace {

enum class ProxyKind { Default, None, Given };

struct ProxySetting {
    std::mutex  mutex;
    ProxyKind   kind = ProxyKind::Default;
    std::string url;
};

ProxySetting& proxySetting() {
    static ProxySetting setting;
    return setting;
}

bool equalsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The list's entries, split at ";" and white space.
std::vector<std::string> entriesOf(const std::string& list) {
    std::vector<std::string> entries;
    std::string entry;
    for (const char c : list + ";") {
        if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!entry.empty()) entries.push_back(entry);
            entry.clear();
        } else {
            entry += c;
        }
    }
    return entries;
}

std::string schemeOf(const std::string& url) {
    const std::string::size_type colon = url.find("://");
    return colon == std::string::npos ? std::string("http") : url.substr(0, colon);
}

}  // namespace

void setProxy(const char* url) {
    ProxySetting& setting = proxySetting();
    std::string given = url ? std::string(url) : std::string();
    const std::lock_guard<std::mutex> lock(setting.mutex);
    setting.kind = !url ? ProxyKind::Default : given.empty() ? ProxyKind::None : ProxyKind::Given;
    setting.url.swap(given);
}

std::string proxyForScheme(const std::string& proxyList, const std::string& scheme) {
    std::string common;
    std::string socks;
    for (const std::string& entry : entriesOf(proxyList)) {
        const std::string::size_type equals = entry.find('=');
        if (equals == std::string::npos) {
            if (common.empty()) common = entry;
            continue;
        }
        const std::string name = entry.substr(0, equals);
        std::string address = entry.substr(equals + 1);
        if (address.empty()) continue;
        if (equalsNoCase(name, scheme)) return address;
        if (equalsNoCase(name, "socks") && socks.empty()) socks = "socks4://" + address;
    }
    return !common.empty() ? common : socks;
}

std::string noProxyList(const std::string& bypassList) {
    std::string hosts;
    for (std::string entry : entriesOf(bypassList)) {
        if (entry == "<local>") continue;
        // "*.corp.example": libcurl matches ".corp.example" as a suffix. Other wildcards
        // ("10.*") it cannot match; they are left out rather than taken for a host name.
        if (entry.compare(0, 2, "*.") == 0) entry.erase(0, 1);
        if (entry.find('*') != std::string::npos) continue;
        if (!hosts.empty()) hosts += ',';
        hosts += entry;
    }
    return hosts;
}

void applyProxy(CURL* handle, const std::string& requestUrl) {
    ProxySetting& setting = proxySetting();
    ProxyKind kind;
    std::string url;
    {
        const std::lock_guard<std::mutex> lock(setting.mutex);
        kind = setting.kind;
        url = setting.url;
    }
    switch (kind) {
    case ProxyKind::Given:
        curl_easy_setopt(handle, CURLOPT_PROXY, url.c_str());
        return;
    case ProxyKind::None:
        // An empty proxy turns off the one set; "*" also keeps the environment's away.
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
        return;
    case ProxyKind::Default:
        break;
    }
    platform::UserProxySettings user;
    if (!platform::userProxySettings(user)) return;
    const std::string proxy = proxyForScheme(user.proxyList, schemeOf(requestUrl));
    if (proxy.empty()) return;
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    const std::string bypass = noProxyList(user.bypassList);
    if (!bypass.empty()) curl_easy_setopt(handle, CURLOPT_NOPROXY, bypass.c_str());
}

}  // namespace network
}  // namespace wcrash

void MyNetworkHttpMgr::setProxy(const char* url) {
    wcrash::network::setProxy(url);
}
