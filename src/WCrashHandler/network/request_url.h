// The URL an upload is requested at: the host's URL with the query map added.
#ifndef WCRASHHANDLER_NETWORK_REQUEST_URL_H
#define WCRASHHANDLER_NETWORK_REQUEST_URL_H

#include <WCrashHandler/WCrashTypes.h>

#include <string>

namespace wcrash {
namespace network {

// The URL up to its fragment (a fragment is never sent), then the query map in key order as
// key=value pairs joined by "&", opened by "?" or, when the URL already has a query, by "&"
// (nothing when that query ends in "?" or "&"). Keys and values are percent-encoded, only
// RFC 3986's unreserved characters (letters, digits, "-", ".", "_", "~") kept as they are.
std::string uploadRequestUrl(const std::string& url, const StringMap& query);

// Each byte outside the unreserved set as "%" and two upper-case hex digits.
std::string percentEncode(const std::string& text);

// A URL as the trace shows it: every query value as "***" ("?token=***&app=***", a part
// without "=" as "***" too) and a password before the host as "***"; everything else as it
// stands. Also takes a request line's target ("/upload?token=..."). The pieces go to emit in
// order; nothing is allocated, so libcurl's trace callback can use it.
using TextSink = void (*)(const char* text, size_t length, void* context);
void maskUrl(const char* url, size_t length, TextSink emit, void* context);
std::string maskedUrl(const std::string& url);

}  // namespace network
}  // namespace wcrash

#endif
