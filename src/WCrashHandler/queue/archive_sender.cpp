#include "queue/archive_sender.h"

#include "handler/controller_lock.h"

#include "network/curl_owners.h"

#include <WCrashHandler/MyExceptUtils.h>
#include <WCrashHandler/MyNetworkHttpMgr.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace wcrash {
namespace queue {

namespace {

struct FreeDeleter {
    void operator()(unsigned char* data) const { std::free(data); }
};

// What the header callback learns. A new head (after "100 Continue", say) starts afresh.
struct AnswerHead {
    bool        complete = false;
    std::string retryAfter;
};

bool startsWithNoCase(const char* text, size_t length, const char* prefix) {
    const size_t prefixLength = std::strlen(prefix);
    if (length < prefixLength) return false;
    for (size_t i = 0; i < prefixLength; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    AnswerHead& head = *static_cast<AnswerHead*>(user);
    if (startsWithNoCase(data, length, "http/")) {
        head = AnswerHead();
    } else if ((length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n')) {
        head.complete = true;
    } else if (startsWithNoCase(data, length, "retry-after:")) {
        head.retryAfter = trimmed(std::string(data + 12, length - 12));
    }
    return length;
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

RetryAfter parseRetryAfter(const std::string& value) {
    RetryAfter parsed;
    const std::string text = trimmed(value);
    if (text.empty()) return parsed;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // Any wait beyond a day is cut to a day by the queue; more digits cannot matter.
        int64_t seconds = 0;
        for (const char c : text) {
            seconds = seconds * 10 + (c - '0');
            if (seconds > 1000000000) break;
        }
        parsed.kind = RetryAfterKind::Seconds;
        parsed.value = seconds;
        return parsed;
    }
    const time_t date = curl_getdate(text.c_str(), nullptr);
    if (date == static_cast<time_t>(-1)) return parsed;
    parsed.kind = RetryAfterKind::Date;
    parsed.value = static_cast<int64_t>(date);
    return parsed;
}

PostOutcome postArchive(const std::string& url, const std::string& archivePath, const StringMap& fields,
                        long timeoutMs) {
    PostOutcome outcome;
    outcome.result = PostResult::LocalFailure;
    // libcurl reads 0 as no limit at all.
    const long limitMs = timeoutMs < 1 ? 1 : timeoutMs;

    unsigned char* rawData = nullptr;
    int dataSize = 0;
    {
        const std::lock_guard<std::mutex> lock(handler::controllerLock());
        if (!MyExceptUtils::getDataFromFile(archivePath, rawData, dataSize, false) || !rawData) return outcome;
    }
    const std::unique_ptr<unsigned char, FreeDeleter> data(rawData);

    std::string directory;
    std::string fileName;
    MyExceptUtils::splitPath(archivePath, directory, fileName);
    char* rawBody = nullptr;
    unsigned int bodySize = 0;
    const bool encoded = MyNetworkHttpMgr::encodeMultipartFormData(reinterpret_cast<const char*>(data.get()),
                                                                   static_cast<unsigned int>(dataSize),
                                                                   fileName.c_str(), fields, rawBody, bodySize);
    const std::unique_ptr<char[]> body(rawBody);
    if (!encoded || !body) return outcome;

    const network::CurlEasy easy(curl_easy_init());
    if (!easy) return outcome;
    // The list has its owner before the call, so a failure half-way leaks nothing.
    network::CurlHeaderList headers;
    MyNetworkHttpMgr::getInstance()->getMyHeader(headers.slot());

    AnswerHead head;
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs);
    // The queue runs on a host's thread: no signals for the time limit.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.get());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodySize));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);

    const CURLcode result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    // An address the client cannot use is the host's mistake, not the collector's silence.
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) return outcome;
    outcome.result = PostResult::NoAnswer;
    outcome.status = static_cast<int>(status);
    outcome.timedOut = result == CURLE_OPERATION_TIMEDOUT;
    // A head that stopped before its empty line is no answer, whatever libcurl made of it.
    if (result != CURLE_OK || !head.complete || status <= 0) {
        outcome.status = 0;
        return outcome;
    }
    outcome.result = PostResult::Answered;
    outcome.retryAfter = parseRetryAfter(head.retryAfter);
    return outcome;
}

}  // namespace queue
}  // namespace wcrash
