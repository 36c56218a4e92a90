// The library's one HTTP client: a file part and form fields posted as one multipart/form-data
// request with the upload manager's two headers. Every upload goes through it, so the options
// (no signals, http and https only, the time limit) and the rule for a complete answer are set
// here once. What an answer means for the local file is the caller's business.
#ifndef WCRASHHANDLER_NETWORK_UPLOAD_CLIENT_H
#define WCRASHHANDLER_NETWORK_UPLOAD_CLIENT_H

#include <WCrashHandler/WCrashTypes.h>

#include "network/curl_owners.h"

#include <cstdint>
#include <string>

namespace wcrash {
namespace platform {
class ReadOnlyFile;
}

namespace network {

// No request takes longer than this, whatever its caller asks for.
inline constexpr long kUploadLimitMs = 5000;

// A traced upload prints at most this much of the answer's body; the rest is read and dropped.
inline constexpr uint64_t kPrintedBodyLimit = uint64_t{64} * 1024;

// What a traced upload writes to standard error when libcurl makes no handle; kept beside the
// one call that makes handles.
extern const char kNoHandleLine[];

enum class UploadResult {
    Answered,  // a complete answer head arrived: status holds its code
    NoAnswer,  // no connection, a reset, the time limit, or a head that never ended
    NotSent,   // the URL is malformed or not http or https, or the file could not be read
};

struct UploadOutcome {
    UploadResult result = UploadResult::NotSent;
    CURLcode     code = CURLE_OK;  // libcurl's own result
    long         status = 0;       // of a complete answer head, else 0 (set even when the transfer
                                   // failed after the head)
    bool         timedOut = false;
    bool         fileFailed = false;  // the file ended early or could not be read
    std::string  retryAfter;          // the answer's Retry-After value, untrimmed
    std::string  receipt;             // the answer's X-WCrash-Receipt value, untrimmed
    std::string  partMd5;             // of the file part as sent, when all of it went out
};

struct UploadRequest {
    std::string url;
    std::string fileName;  // the file part's filename
    std::string partName = "file";
    std::string contentType;  // the file part's Content-Type; none when empty
    long        timeoutMs = kUploadLimitMs;
    // libcurl's trace to standard error and the answer's body to standard output (its first
    // kPrintedBodyLimit bytes), as postFileData has it; otherwise quiet, with the answer's body
    // discarded. Either way the body is read to its end and never held.
    bool        trace = false;
};

class UploadClient {
public:
    UploadClient();
    UploadClient(const UploadClient&) = delete;
    UploadClient& operator=(const UploadClient&) = delete;

    // False when libcurl could not make a handle; nothing can be posted then.
    bool started() const { return static_cast<bool>(easy_); }

    // The file part's bytes from memory, streamed without a copy of the whole body.
    UploadOutcome postBytes(const UploadRequest& request, const StringMap& fields, const char* data,
                            uint64_t size);
    // The file part read from an open file, from where it stands, size bytes, during the transfer.
    UploadOutcome postFile(const UploadRequest& request, const StringMap& fields, platform::ReadOnlyFile& file,
                           uint64_t size);

private:
    struct Body;
    UploadOutcome post(const UploadRequest& request, Body& body);

    CurlEasy easy_;
};

}  // namespace network
}  // namespace wcrash

#endif
