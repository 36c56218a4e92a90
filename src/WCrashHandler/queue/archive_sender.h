// One archive to the collector as one multipart/form-data POST, with what the queue needs to
// know of the answer: its status, whether a complete answer came at all, and Retry-After.
#ifndef WCRASHHANDLER_QUEUE_ARCHIVE_SENDER_H
#define WCRASHHANDLER_QUEUE_ARCHIVE_SENDER_H

#include <WCrashHandler/WCrashTypes.h>

#include <cstdint>
#include <string>

namespace wcrash {
namespace queue {

enum class RetryAfterKind { None, Seconds, Date };

struct RetryAfter {
    RetryAfterKind kind = RetryAfterKind::None;
    int64_t        value = 0;  // seconds to wait, or the date as seconds since 1970 UTC
};

// "120" or an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT" and the two older forms).
RetryAfter parseRetryAfter(const std::string& value);

enum class PostResult {
    Answered,      // a complete answer head arrived: status holds its code
    NoAnswer,      // no connection, a reset, the time limit, or a head that never ended
    LocalFailure,  // the archive could not be read, the request not built, or the URL not
                   // used (malformed, not http or https): nothing was sent
};

struct PostOutcome {
    PostResult result = PostResult::NoAnswer;
    int        status = 0;
    bool       timedOut = false;  // the time limit ended the transfer
    bool       archiveUnreadable = false;  // the archive could not be opened or read whole
    RetryAfter retryAfter;
    std::string receipt;     // the answer's X-WCrash-Receipt: MD5s of what the collector stored
    std::string archiveMd5;  // of the archive's bytes as they went out; empty when not all did
};

// True when the receipt names the archive's MD5 (one of its comma-separated values, any case).
bool receiptMatches(const PostOutcome& outcome);
// A 2xx that counts as the report kept: with a receipt required, only with the matching one.
bool acceptedByCollector(const PostOutcome& outcome, bool receiptRequired);

// Posts the archive's bytes (the file part named after its file name) and the fields to url
// through the upload client, within timeoutMs (at most its 5 s). Quiet: no trace on standard
// output, the answer's body is discarded. The archive is opened under the controller's lock
// and streamed from its file during the transfer, which runs without the lock.
PostOutcome postArchive(const std::string& url, const std::string& archivePath, const StringMap& fields,
                        long timeoutMs);

}  // namespace queue
}  // namespace wcrash

#endif
