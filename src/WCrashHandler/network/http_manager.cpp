#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/form_constants.h"

#include <new>
#include <string>

namespace net = wcrash::network;

namespace {

std::string contentTypeLine() {
    return std::string(net::kContentTypePrefix) + net::kFormBoundary;
}

std::string userAgentLine() {
    return std::string(net::kUserAgentPrefix) + net::kUserAgent;
}

// curl_slist_append returns null when it runs out of memory and leaves the list as it was;
// storing that null would lose the caller's list, so it is reported like any other
// exhaustion and the caller keeps what it had.
void appendLine(curl_slist*& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list, line.c_str());
    if (!extended) throw std::bad_alloc();
    list = extended;
}

}  // namespace

MyNetworkHttpMgr* MyNetworkHttpMgr::getInstance() {
    // A constructor that throws leaves the instance unbuilt; the next call tries again.
    static MyNetworkHttpMgr instance;
    return &instance;
}

MyNetworkHttpMgr::MyNetworkHttpMgr() {
    init();
}

MyNetworkHttpMgr::~MyNetworkHttpMgr() = default;

bool MyNetworkHttpMgr::init() {
    headerLines.clear();
    headerLines.push_back(contentTypeLine());
    headerLines.push_back(userAgentLine());
    return true;
}

bool MyNetworkHttpMgr::getMyHeader(curl_slist*& list) {
    appendLine(list, contentTypeLine());
    appendLine(list, userAgentLine());
    return true;
}
