#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/curl_owners.h"
#include "platform/file_system.h"

#include <cstdio>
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

int postFile(MyNetworkHttpMgr& manager, const std::string& url, const StringMap& query, const void* data,
             unsigned int size, const char* filePath, const StringMap& fields, const UploadCallback& callback) {
    std::printf("================== postFileData start==================\n");
    if (!filePath) return -1;

    std::string directory;
    std::string fileName;
    MyExceptUtils::splitPath(filePath, directory, fileName);

    char* rawBody = nullptr;
    unsigned int bodySize = 0;
    MyNetworkHttpMgr::encodeMultipartFormData(static_cast<const char*>(data), size, fileName.c_str(), fields,
                                              rawBody, bodySize);
    const std::unique_ptr<char[]> body(rawBody);

    net::CurlEasy easy(curl_easy_init());
    if (!easy) {
        std::fprintf(stderr, "curl_easy_init() error.\n");
        return -1;
    }

    const std::string requestUrl = MyNetworkHttpMgr::setParamForURL(url, query);
    std::printf("newUrl = %s\n", requestUrl.c_str());

    curl_slist* rawHeaders = nullptr;
    manager.getMyHeader(rawHeaders);
    net::CurlHeaderList headers(rawHeaders);

    // The body is sent from our buffer without a copy; it outlives the transfer.
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_URL, requestUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.get());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodySize));
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    std::printf("CURLINFO_RESPONSE_CODE = %d\n", static_cast<int>(status));
    std::printf("curl_easy_perform return %d\n", static_cast<int>(result));

    if (result != CURLE_OK) {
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
