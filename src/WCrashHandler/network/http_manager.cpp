#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/form_constants.h"

#include <curl/curl.h>

#include <mutex>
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

// init() may be called again by the host while another thread fills an upload's header list
// from the lines it keeps. One instance exists, so one lock serves it.
std::mutex& headerLinesLock() {
    static std::mutex lock;
    return lock;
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
    // Built aside and swapped in, so that running out of memory leaves the old lines whole.
    StringList lines;
    lines.push_back(contentTypeLine());
    lines.push_back(userAgentLine());
    const std::lock_guard<std::mutex> guard(headerLinesLock());
    headerLines.swap(lines);
    return true;
}

// The lines init() built, so every upload carries exactly the headers the manager keeps.
bool MyNetworkHttpMgr::getMyHeader(curl_slist*& list) {
    const std::lock_guard<std::mutex> guard(headerLinesLock());
    for (const std::string& line : headerLines) appendLine(list, line);
    return true;
}
