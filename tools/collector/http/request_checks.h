// Checks on a request's head that do not depend on the route: the Host it names, the Origin
// a browser sends with it, and the client address behind a trusted proxy.
#ifndef WCRASH_COLLECTOR_REQUEST_CHECKS_H
#define WCRASH_COLLECTOR_REQUEST_CHECKS_H

#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

// The host part of a Host header or an origin's authority: "[::1]:8080" -> "::1",
// "Example.org:80" -> "example.org".
std::string hostName(std::string_view authority);

// True when the Host header names one of `allowed` (compared without port and case). An
// absent Host (HTTP/1.0) is allowed; a page reached through another name (DNS rebinding) is not.
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed);

// True when there is no Origin (not a browser's request from a page) or it is the request's
// own: the same scheme, host and port as `scheme` and the Host header (a port left out is the
// scheme's default). A page on another port of the same machine is another site.
bool originAllowed(std::string_view originHeader, std::string_view scheme, std::string_view hostHeader);

// The scheme the client used: "https" over TLS; behind the trusted proxy, the X-Forwarded-Proto
// it sets ("http" or "https"); else "http".
std::string requestScheme(bool tls, const std::string& peer, std::string_view forwardedProto,
                          const std::string& trustedProxy);

// The client's address: the last X-Forwarded-For entry when the connection comes from
// `trustedProxy`, else the connection's own address.
std::string clientAddress(const std::string& peer, std::string_view forwardedFor, const std::string& trustedProxy);

}  // namespace wcrash::collector

#endif
