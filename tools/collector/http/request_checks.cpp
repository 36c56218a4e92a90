#include "http/request_checks.h"

#include <algorithm>

namespace wcrash::collector {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool listed(const std::string& name, const std::vector<std::string>& allowed) {
    return !name.empty() && std::any_of(allowed.begin(), allowed.end(),
                                        [&name](const std::string& entry) { return hostName(entry) == name; });
}

}  // namespace

std::string hostName(std::string_view authority) {
    authority = trimmed(authority);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host = authority.substr(1, close - 1);
    } else if (std::count(authority.begin(), authority.end(), ':') > 1) {
        host = authority;  // a bare IPv6 address, as --allowed-host may give it
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string name(host);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
    if (trimmed(hostHeader).empty()) return true;
    return listed(hostName(hostHeader), allowed);
}

bool originAllowed(std::string_view originHeader, const std::vector<std::string>& allowed) {
    originHeader = trimmed(originHeader);
    if (originHeader.empty()) return true;
    const size_t scheme = originHeader.find("://");
    if (scheme == std::string_view::npos) return false;  // "null" and other opaque origins
    std::string_view authority = originHeader.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    return listed(hostName(authority), allowed);
}

std::string clientAddress(const std::string& peer, std::string_view forwardedFor, const std::string& trustedProxy) {
    if (trustedProxy.empty() || peer != trustedProxy) return peer;
    // The proxy appends the address it saw; entries before it come from the client itself.
    const size_t comma = forwardedFor.rfind(',');
    const std::string_view last = trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    if (last.empty() || last.size() > 64) return peer;
    return std::string(last);
}

}  // namespace wcrash::collector
