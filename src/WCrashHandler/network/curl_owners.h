// Owners of libcurl's resources, so that every return and every exception releases them.
#ifndef WCRASHHANDLER_NETWORK_CURL_OWNERS_H
#define WCRASHHANDLER_NETWORK_CURL_OWNERS_H

#include <curl/curl.h>

#include <memory>

namespace wcrash {
namespace network {

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

// A header list filled in place through a curl_slist*& (as getMyHeader fills it): the owner
// exists before the first append, so the nodes appended before a failing one are freed too.
class CurlHeaderList {
public:
    CurlHeaderList() = default;
    ~CurlHeaderList() { curl_slist_free_all(list_); }
    CurlHeaderList(const CurlHeaderList&) = delete;
    CurlHeaderList& operator=(const CurlHeaderList&) = delete;

    curl_slist*& slot() { return list_; }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

}  // namespace network
}  // namespace wcrash

#endif
