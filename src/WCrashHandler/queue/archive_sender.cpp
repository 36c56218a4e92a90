#include "queue/archive_sender.h"

#include "handler/controller_lock.h"

#include "network/upload_client.h"
#include "platform/file_system.h"

#include <WCrashHandler/MyExceptUtils.h>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace wcrash {
namespace queue {

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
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

bool receiptMatches(const PostOutcome& outcome) {
    if (outcome.archiveMd5.empty()) return false;
    size_t start = 0;
    while (start <= outcome.receipt.size()) {
        size_t end = outcome.receipt.find(',', start);
        if (end == std::string::npos) end = outcome.receipt.size();
        std::string value = trimmed(outcome.receipt.substr(start, end - start));
        for (char& c : value) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (value == outcome.archiveMd5) return true;
        start = end + 1;
    }
    return false;
}

bool acceptedByCollector(const PostOutcome& outcome, bool receiptRequired) {
    if (outcome.result != PostResult::Answered || outcome.status < 200 || outcome.status >= 300) return false;
    return !receiptRequired || receiptMatches(outcome);
}

PostOutcome postArchive(const std::string& url, const std::string& archivePath, const StringMap& fields,
                        long timeoutMs) {
    PostOutcome outcome;
    outcome.result = PostResult::LocalFailure;

    // Opened and measured under the controller's lock, so a capture never hands over half an
    // archive; its bytes are read from the file during the transfer, never held whole.
    std::unique_ptr<platform::ReadOnlyFile> archive;
    uint64_t size = 0;
    {
        const std::lock_guard<std::mutex> lock(handler::controllerLock());
        archive = std::make_unique<platform::ReadOnlyFile>(archivePath);
        if (!archive->isOpen() || !archive->size(size)) {
            outcome.archiveUnreadable = true;
            return outcome;
        }
    }

    network::UploadRequest request;
    std::string directory;
    MyExceptUtils::splitPath(archivePath, directory, request.fileName);
    request.url = url;
    request.timeoutMs = timeoutMs;
    network::UploadClient client;
    if (!client.started()) return outcome;
    const network::UploadOutcome sent = client.postFile(request, fields, *archive, size);
    outcome.archiveUnreadable = sent.fileFailed;
    if (sent.result == network::UploadResult::NotSent) return outcome;
    outcome.result = PostResult::NoAnswer;
    outcome.timedOut = sent.timedOut;
    if (sent.result != network::UploadResult::Answered) return outcome;
    outcome.result = PostResult::Answered;
    outcome.status = static_cast<int>(sent.status);
    outcome.retryAfter = parseRetryAfter(sent.retryAfter);
    outcome.receipt = sent.receipt;
    outcome.archiveMd5 = sent.partMd5;
    return outcome;
}

}  // namespace queue
}  // namespace wcrash
