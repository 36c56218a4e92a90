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

struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;

}  // namespace network
}  // namespace wcrash

#endif
