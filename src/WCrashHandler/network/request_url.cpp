#include "network/request_url.h"

#include <curl/curl.h>

#include <climits>
#include <cstring>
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

void maskUrl(const char* url, size_t length, TextSink emit, void* context) {
    const char* const end = url + length;
    const char* at = url;
    const auto emitUpTo = [&](const char* to) {
        if (to > at) emit(at, static_cast<size_t>(to - at), context);
        at = to;
    };
    const auto find = [end](const char* from, const char* characters) {
        while (from < end && (*from == '\0' || !std::strchr(characters, *from))) ++from;
        return from;
    };
    // "scheme://user:password@host": the password goes.
    const char* authority = nullptr;
    for (const char* p = url; p + 2 < end && !authority && *p != '?' && *p != '/'; ++p) {
        if (p[0] == ':' && p[1] == '/' && p[2] == '/') authority = p + 3;
    }
    if (authority) {
        const char* authorityEnd = find(authority, "/?#");
        const char* userEnd = authorityEnd;
        for (const char* p = authorityEnd; p > authority; --p) {
            if (p[-1] == '@') {
                userEnd = p - 1;
                break;
            }
        }
        const char* colon = userEnd == authorityEnd ? userEnd : find(authority, ":");
        if (colon < userEnd) {
            emitUpTo(colon + 1);
            emit("***", 3, context);
            at = userEnd;
        }
    }
    const char* query = find(at, "?#");
    if (query == end || *query == '#') {
        emitUpTo(end);
        return;
    }
    emitUpTo(query + 1);
    const char* queryEnd = find(at, "#");
    while (at < queryEnd) {
        const char* partEnd = at;
        while (partEnd < queryEnd && *partEnd != '&') ++partEnd;
        const char* equals = at;
        while (equals < partEnd && *equals != '=') ++equals;
        if (equals < partEnd) {
            emitUpTo(equals + 1);
            if (partEnd > at) emit("***", 3, context);
        } else if (partEnd > at) {
            emit("***", 3, context);
        }
        at = partEnd;
        if (at < queryEnd) emitUpTo(at + 1);  // the "&"
    }
    emitUpTo(end);
}

std::string maskedUrl(const std::string& url) {
    std::string masked;
    maskUrl(url.data(), url.size(),
            [](const char* text, size_t length, void* context) { static_cast<std::string*>(context)->append(text, length); },
            &masked);
    return masked;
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
