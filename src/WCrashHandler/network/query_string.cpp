#include <WCrashHandler/MyNetworkHttpMgr.h>

std::string MyNetworkHttpMgr::setParamForURL(const std::string& url, const StringMap& params) {
    // Copied as given: the host passes keys and values that are already fit for a URL. The
    // first entry opens with "?" even when the URL has a query part of its own.
    std::string query;
    for (const auto& entry : params) {
        query += query.empty() ? '?' : '&';
        query += entry.first;
        query += '=';
        query += entry.second;
    }
    return url + query;
}
