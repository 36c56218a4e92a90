#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/request_url.h"
#include "network/upload_client.h"
#include "platform/file_system.h"
#include "platform/host_text.h"
#include "utils/trace_lines.h"

#include <memory>
#include <string>
#include <utility>

namespace net = wcrash::network;

namespace {

using UploadCallback = std::function<void(const char*, int)>;

bool isSuccessStatus(long status) {
    return status >= 200 && status < 300;
}

int postFile(const std::string& url, const StringMap& query, const void* data, unsigned int size,
             const char* filePath, const StringMap& fields, const UploadCallback& callback) {
    wcrash::utils::traceLine("================== postFileData start==================\n");
    if (!filePath) return -1;
    // Data missing for their size stand for no file: nothing is sent.
    if (!data && size > 0) return -1;

    std::string directory;
    net::UploadRequest request;
    MyExceptUtils::splitPath(filePath, directory, request.fileName);
    request.trace = wcrash::utils::traceOn();

    auto client = std::make_unique<net::UploadClient>();
    if (!client->started()) {
        wcrash::utils::traceError(net::kNoHandleLine);
        return -1;
    }

    request.url = net::uploadRequestUrl(url, query);
    wcrash::utils::traceLine("newUrl = %s\n", net::maskedUrl(request.url).c_str());

    // The caller's bytes go out from where they are, between the form's head and tail.
    const net::UploadOutcome outcome = client->postBytes(request, fields, static_cast<const char*>(data), size);
    wcrash::utils::traceLine("CURLINFO_RESPONSE_CODE = %d\n", static_cast<int>(outcome.status));
    wcrash::utils::traceLine("curl_easy_perform return %d\n", static_cast<int>(outcome.code));

    if (outcome.result != net::UploadResult::Answered) {
        wcrash::utils::traceLine("upload failed\n");
        if (callback) callback(filePath, 1);
        return -1;
    }

    wcrash::utils::traceLine("upload success\n");
    if (callback) {
        // Only a 2xx answer means the server kept the report; after any other the file is the
        // only copy left, so it stays for a later attempt.
        if (isSuccessStatus(outcome.status)) {
            wcrash::utils::traceLine("DeleteFileA file = %s\n", filePath);
            // The path is the host's text; the file part keeps the name's bytes as they are.
            wcrash::platform::deleteFile(wcrash::platform::pathFromHostText(filePath));
        }
        callback(filePath, static_cast<int>(outcome.status));
    }
    client.reset();
    wcrash::utils::traceLine("================== postFileData end==================\n");
    return 0;
}

}  // namespace

int MyNetworkHttpMgr::postFileData(const std::string& url, const StringMap& query, const void* data,
                                   unsigned int size, const char* filePath, const StringMap& fields,
                                   void (*callback)(const char*, int)) {
    return postFile(url, query, data, size, filePath, fields,
                    callback ? UploadCallback(callback) : UploadCallback());
}

int MyNetworkHttpMgr::postFileData(const std::string& url, const StringMap& query, const void* data,
                                   unsigned int size, const char* filePath, const StringMap& fields,
                                   std::function<void(const char*, int)> callback) {
    // Held here so that whatever the function object captured is released before the return.
    const UploadCallback owned(std::move(callback));
    return postFile(url, query, data, size, filePath, fields, owned);
}
