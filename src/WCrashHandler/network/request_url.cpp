#include "network/request_url.h"

#include <curl/curl.h>

#include <climits>
#include <memory>
#include <new>

namespace wcrash {
namespace network {

namespace {

struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};

}  // namespace

std::string percentEncode(const std::string& text) {
    // A length of 0 would make libcurl measure the text up to its first NUL.
    if (text.empty()) return text;
    if (text.size() > static_cast<size_t>(INT_MAX)) throw std::bad_alloc();
    // libcurl keeps exactly the unreserved characters and writes upper-case hex digits.
    const std::unique_ptr<char, CurlFree> escaped(
        curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    if (!escaped) throw std::bad_alloc();
    return escaped.get();
}

std::string uploadRequestUrl(const std::string& url, const StringMap& query) {
    std::string request = url.substr(0, url.find('#'));
    if (query.empty()) return request;
    const std::string::size_type queryStart = request.find('?');
    if (queryStart == std::string::npos) {
        request += '?';
    } else if (request.back() != '?' && request.back() != '&') {
        request += '&';
    }
    bool first = true;
    for (const auto& entry : query) {
        if (!first) request += '&';
        first = false;
        request += percentEncode(entry.first);
        request += '=';
        request += percentEncode(entry.second);
    }
    return request;
}

}  // namespace network
}  // namespace wcrash
