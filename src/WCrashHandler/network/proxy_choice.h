// Which proxy the uploads go through: the one the host gave, none, or the default (the user's
// system settings where there are such, else libcurl's environment variables). One setting
// for the process, read by the upload client for every request.
#ifndef WCRASHHANDLER_NETWORK_PROXY_CHOICE_H
#define WCRASHHANDLER_NETWORK_PROXY_CHOICE_H

#include <curl/curl.h>

#include <string>

namespace wcrash {
namespace network {

// null: the default again; "": none; otherwise the proxy's URL as libcurl takes it.
void setProxy(const char* url);

// Sets the handle's proxy options for a request to requestUrl (after curl_easy_reset).
void applyProxy(CURL* handle, const std::string& requestUrl);

// The proxy a Windows proxy list names for a scheme ("http" or "https"): "host:port" serves
// every scheme, "http=host:port;https=host:port" one each, "socks=host:port" is SOCKS4 for
// whatever has no entry of its own. "" when the list names none for the scheme.
std::string proxyForScheme(const std::string& proxyList, const std::string& scheme);

// A Windows bypass list ("a.example;*.corp.example;<local>") as libcurl's no-proxy list
// ("a.example,.corp.example"). "<local>" and patterns libcurl cannot match are left out.
std::string noProxyList(const std::string& bypassList);

}  // namespace network
}  // namespace wcrash

#endif
