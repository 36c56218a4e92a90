/*
 * Decides from header text alone whether a request's Host and Origin are acceptable, and which
 * scheme and client address to assume for it. Names go through hostName and ports through portOf
 * on both sides of a comparison, so different spellings of one site compare equal. Malformed text
 * becomes an empty name or port 0, and neither counts as a match.
 */
#include "http/request_checks.h"

#include <algorithm>

namespace wcrash::collector {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Expects a name already normalised by hostName. An empty one, as a malformed header gives, must
// not match an entry that also normalises to nothing.
bool listed(const std::string& name, const std::vector<std::string>& allowed) {
    return !name.empty() && std::any_of(allowed.begin(), allowed.end(),
                                        [&name](const std::string& entry) { return hostName(entry) == name; });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

int defaultPort(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return 0;
}

// The port of "host:port", "[v6]:port" or the scheme's default when there is none; 0 when it
// is not a port.
int portOf(std::string_view authority, std::string_view scheme) {
    authority = trimmed(authority);
    size_t colon = std::string_view::npos;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return 0;
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return 0;
            colon = close + 1;
        }
    } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
        // Exactly one colon marks a port; several without brackets are a bare IPv6 address, which
        // gets the scheme's default.
        colon = authority.find(':');
    }
    if (colon == std::string_view::npos) return defaultPort(scheme);
    const std::string_view digits = authority.substr(colon + 1);
    // Five digits at most keep the sum below 100000, well inside int, until the range test at the
    // end.
    if (digits.empty() || digits.size() > 5) return 0;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        port = port * 10 + (c - '0');
    }
    return port <= 65535 ? port : 0;
}

}  // namespace

std::string hostName(std::string_view authority) {
    authority = trimmed(authority);
    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return {};
        // For "[::1]:8080" close is 4, so three characters from index 1 give "::1"; text after the
        // bracket is ignored here and judged by portOf.
        host = authority.substr(1, close - 1);
    } else if (std::count(authority.begin(), authority.end(), ':') > 1) {
        host = authority;  // a bare IPv6 address, as --allowed-host may give it
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    // The view is read-only, so a copy is lowercased and loses its trailing dots: "Example.org."
    // and "example.org" become equal.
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

bool originAllowed(std::string_view originHeader, std::string_view scheme, std::string_view hostHeader) {
    originHeader = trimmed(originHeader);
    if (originHeader.empty()) return true;
    const size_t separator = originHeader.find("://");
    if (separator == std::string_view::npos) return false;  // "null" and other opaque origins
    const std::string originScheme = lowered(originHeader.substr(0, separator));
    const std::string_view authority = originHeader.substr(separator + 3);
    // An origin is a scheme and an authority, nothing more.
    if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
    if (originScheme != lowered(scheme) || defaultPort(originScheme) == 0) return false;
    // A browser always names the host it posts to.
    if (trimmed(hostHeader).empty()) return false;
    const std::string host = hostName(authority);
    const int port = portOf(authority, originScheme);
    return !host.empty() && port != 0 && host == hostName(hostHeader) && port == portOf(hostHeader, originScheme);
}

std::string requestScheme(bool tls, const std::string& peer, std::string_view forwardedProto,
                          const std::string& trustedProxy) {
    if (tls) return "https";
    // Any client can send X-Forwarded-Proto, so it counts only from the configured proxy. Other
    // values, such as "https, http", fall through to "http".
    if (!trustedProxy.empty() && peer == trustedProxy) {
        std::string proto = lowered(trimmed(forwardedProto));
        if (proto == "https" || proto == "http") return proto;
    }
    return "http";
}

std::string clientAddress(const std::string& peer, std::string_view forwardedFor, const std::string& trustedProxy) {
    if (trustedProxy.empty() || peer != trustedProxy) return peer;
    // The proxy appends the address it saw; entries before it come from the client itself.
    const size_t comma = forwardedFor.rfind(',');
    // From "a, b" this takes "b"; an empty entry or one over 64 characters gives the proxy's own
    // address instead.
    const std::string_view last = trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
    if (last.empty() || last.size() > 64) return peer;
    return std::string(last);
}

}  // namespace wcrash::collector
