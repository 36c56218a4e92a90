#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/curl_owners.h"
#include "network/request_url.h"
#include "platform/file_system.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace net = wcrash::network;

namespace {

const long kTransferTimeoutSeconds = 5;

using UploadCallback = std::function<void(const char*, int)>;

bool isSuccessStatus(long status) {
    return status >= 200 && status < 300;
}

// libcurl counts a response whose connection closes inside its head (a status line, perhaps
// some header lines, but no empty line) as a completed transfer. That is no answer: the server
// may not have kept anything. The header callback sees every head line, so the upload watches
// for the empty line that ends the final head. Interim heads (1xx, such as 100 Continue) come
// before it with an empty line of their own; no redirect is followed, so there is one final
// head. Lines after it (trailers) change nothing.
struct HeadWatch {
    bool inFinalHead = false;
    bool finalHeadEnded = false;
};

// Called from inside libcurl, so it allocates nothing and cannot throw.
size_t watchHeadLine(char* text, size_t size, size_t count, void* userData) {
    auto* watch = static_cast<HeadWatch*>(userData);
    const size_t length = size * count;
    if (length >= 5 && std::memcmp(text, "HTTP/", 5) == 0) {
        // "HTTP/1.1 100 Continue": the digit after the first space tells an interim head.
        const void* space = std::memchr(text, ' ', length);
        const size_t codeAt = space ? static_cast<size_t>(static_cast<const char*>(space) - text) + 1 : length;
        watch->inFinalHead = !(codeAt < length && text[codeAt] == '1');
        watch->finalHeadEnded = false;
    } else if ((length == 2 && text[0] == '\r' && text[1] == '\n') || (length == 1 && text[0] == '\n')) {
        if (watch->inFinalHead) watch->finalHeadEnded = true;
        watch->inFinalHead = false;
    }
    return length;
}

int postFile(MyNetworkHttpMgr& manager, const std::string& url, const StringMap& query, const void* data,
             unsigned int size, const char* filePath, const StringMap& fields, const UploadCallback& callback) {
    std::printf("================== postFileData start==================\n");
    if (!filePath) return -1;

    std::string directory;
    std::string fileName;
    MyExceptUtils::splitPath(filePath, directory, fileName);

    char* rawBody = nullptr;
    unsigned int bodySize = 0;
    // A body that cannot be built (data missing for its size) is sent nowhere: with a null
    // body libcurl would read the request body from elsewhere.
    const bool encoded = MyNetworkHttpMgr::encodeMultipartFormData(static_cast<const char*>(data), size,
                                                                   fileName.c_str(), fields, rawBody, bodySize);
    const std::unique_ptr<char[]> body(rawBody);
    if (!encoded) return -1;

    net::CurlEasy easy(curl_easy_init());
    if (!easy) {
        std::fprintf(stderr, "curl_easy_init() error.\n");
        return -1;
    }

    const std::string requestUrl = net::uploadRequestUrl(url, query);
    std::printf("newUrl = %s\n", requestUrl.c_str());

    // Owned before it is filled: an append that runs out of memory throws, and the lines
    // already appended are freed with the list.
    net::CurlHeaderList headers;
    manager.getMyHeader(headers.slot());

    // The body is sent from our buffer without a copy; it outlives the transfer.
    CURL* handle = easy.get();
    HeadWatch head;
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_URL, requestUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.get());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodySize));
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, watchHeadLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A head cut off before its end is no answer, so no status came either.
    const bool answered = result == CURLE_OK && head.finalHeadEnded;
    if (!head.finalHeadEnded) status = 0;
    std::printf("CURLINFO_RESPONSE_CODE = %d\n", static_cast<int>(status));
    std::printf("curl_easy_perform return %d\n", static_cast<int>(result));

    if (!answered) {
        std::printf("upload failed\n");
        if (callback) callback(filePath, 1);
        return -1;
    }

    std::printf("upload success\n");
    if (callback) {
        // Only a 2xx answer means the server kept the report; after any other the file is the
        // only copy left, so it stays for a later attempt.
        if (isSuccessStatus(status)) {
            std::printf("DeleteFileA file = %s\n", filePath);
            wcrash::platform::deleteFile(filePath);
        }
        callback(filePath, static_cast<int>(status));
    }
    easy.reset();
    std::printf("================== postFileData end==================\n");
    return 0;
}

}  // namespace

int MyNetworkHttpMgr::postFileData(const std::string& url, const StringMap& query, const void* data,
                                   unsigned int size, const char* filePath, const StringMap& fields,
                                   void (*callback)(const char*, int)) {
    return postFile(*this, url, query, data, size, filePath, fields,
                    callback ? UploadCallback(callback) : UploadCallback());
}

int MyNetworkHttpMgr::postFileData(const std::string& url, const StringMap& query, const void* data,
                                   unsigned int size, const char* filePath, const StringMap& fields,
                                   std::function<void(const char*, int)> callback) {
    // Held here so that whatever the function object captured is released before the return.
    const UploadCallback owned(std::move(callback));
    return postFile(*this, url, query, data, size, filePath, fields, owned);
}
