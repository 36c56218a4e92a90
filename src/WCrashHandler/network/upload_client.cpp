#include "network/upload_client.h"

#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/multipart_form.h"
#include "network/proxy_choice.h"
#include "network/request_url.h"
#include "platform/file_system.h"
#include "utils/md5.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace wcrash {
namespace network {

const char kNoHandleLine[] = "curl_easy_init() error.\n";

namespace {

// The collector's receipt header, lower case as the comparison wants it.
const char kReceiptHeaderPrefix[] = "x-wcrash-receipt:";
// Room for the MD5s of a few files; a longer value is cut and matches nothing beyond it.
const size_t kReceiptRoom = 512;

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

// libcurl counts a response whose connection closes inside its head (a status line, perhaps
// some header lines, but no empty line) as a completed transfer. That is no answer: the server
// may not have kept anything. The header callback sees every head line, so the client watches
// for the empty line that ends the final head. Interim heads (1xx, such as 100 Continue) come
// before it with an empty line of their own; no redirect is followed, so there is one final
// head. Lines after it (trailers) change nothing.
struct AnswerHead {
    bool   inFinalHead = false;
    bool   finalHeadEnded = false;
    // Kept in place: the callback runs inside libcurl, so it allocates nothing and cannot throw.
    char   retryAfter[64] = {};
    size_t retryAfterLength = 0;
    char   receipt[kReceiptRoom] = {};
    size_t receiptLength = 0;
};

size_t watchHeadLine(char* text, size_t size, size_t count, void* user) {
    auto& head = *static_cast<AnswerHead*>(user);
    const size_t length = size * count;
    if (startsWithNoCase(text, length, "http/")) {
        // "HTTP/1.1 100 Continue": the digit after the first space tells an interim head.
        const void* space = std::memchr(text, ' ', length);
        const size_t codeAt = space ? static_cast<size_t>(static_cast<const char*>(space) - text) + 1 : length;
        head.inFinalHead = !(codeAt < length && text[codeAt] == '1');
        head.finalHeadEnded = false;
        head.retryAfterLength = 0;
        head.receiptLength = 0;
    } else if ((length == 2 && text[0] == '\r' && text[1] == '\n') || (length == 1 && text[0] == '\n')) {
        if (head.inFinalHead) head.finalHeadEnded = true;
        head.inFinalHead = false;
    } else if (head.inFinalHead && startsWithNoCase(text, length, "retry-after:")) {
        // Longer values are no number or date the queue reads; cut, they stay unreadable.
        head.retryAfterLength = std::min(length - 12, sizeof head.retryAfter);
        std::memcpy(head.retryAfter, text + 12, head.retryAfterLength);
    } else if (head.inFinalHead && startsWithNoCase(text, length, kReceiptHeaderPrefix)) {
        const size_t prefixLength = sizeof kReceiptHeaderPrefix - 1;
        head.receiptLength = std::min(length - prefixLength, sizeof head.receipt);
        std::memcpy(head.receipt, text + prefixLength, head.receiptLength);
    }
    return length;
}

size_t discardBody(char*, size_t size, size_t count, void*) {
    return size * count;
}

// The traced answer's body to standard output as far as kPrintedBodyLimit; what follows is
// read and dropped, so a server that answers without end costs no more than the time limit.
size_t printBodyHead(char* data, size_t size, size_t count, void* user) {
    auto& printed = *static_cast<uint64_t*>(user);
    const size_t length = size * count;
    if (printed < kPrintedBodyLimit) {
        const size_t shown = static_cast<size_t>(std::min<uint64_t>(length, kPrintedBodyLimit - printed));
        std::fwrite(data, 1, shown, stdout);
        printed += shown;
    }
    return length;
}

void toStandardError(const char* text, size_t length, void*) {
    std::fwrite(text, 1, length, stderr);
}

bool isCredentialHeader(const char* line, size_t length) {
    return startsWithNoCase(line, length, "authorization:") || startsWithNoCase(line, length, "proxy-authorization:");
}

// A credential header as the trace shows it: its name, then "***" for its value.
void traceCredentialHeader(const char* line, size_t length) {
    const char* const end = line + length;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
    toStandardError(line, static_cast<size_t>(colon + 1 - line), nullptr);
    toStandardError(" ***", 4, nullptr);
    const char* lineEnd = end;
    while (lineEnd > colon + 1 && (lineEnd[-1] == '\r' || lineEnd[-1] == '\n')) --lineEnd;
    toStandardError(lineEnd, static_cast<size_t>(end - lineEnd), nullptr);
}

// The request line as the trace shows it, with its target's query values masked:
// "POST /upload?token=... HTTP/1.1", the target running from the first space to the next.
void traceRequestLine(const char* line, size_t length) {
    const char* const end = line + length;
    const void* space = std::memchr(line, ' ', length);
    if (!space) {
        toStandardError(line, length, nullptr);
        return;
    }
    const char* target = static_cast<const char*>(space) + 1;
    const char* targetEnd = target;
    while (targetEnd < end && *targetEnd != ' ' && *targetEnd != '\r' && *targetEnd != '\n') ++targetEnd;
    toStandardError(line, static_cast<size_t>(target - line), nullptr);
    maskUrl(target, static_cast<size_t>(targetEnd - target), toStandardError, nullptr);
    toStandardError(targetEnd, static_cast<size_t>(end - targetEnd), nullptr);
}

// libcurl's trace as its own would print it, with what may be secret masked: the request
// head's first line is its request line; no other line of the trace carries the query.
int traceCurl(CURL*, curl_infotype type, char* data, size_t size, void*) {
    switch (type) {
    case CURLINFO_TEXT:
        toStandardError("* ", 2, nullptr);
        toStandardError(data, size, nullptr);
        break;
    case CURLINFO_HEADER_IN:
        toStandardError("< ", 2, nullptr);
        toStandardError(data, size, nullptr);
        break;
    case CURLINFO_HEADER_OUT: {
        const char* const end = data + size;
        bool requestLine = true;
        for (const char* line = data; line < end;) {
            const void* newline = std::memchr(line, '\n', static_cast<size_t>(end - line));
            const char* lineEnd = newline ? static_cast<const char*>(newline) + 1 : end;
            const size_t length = static_cast<size_t>(lineEnd - line);
            toStandardError("> ", 2, nullptr);
            if (requestLine) {
                traceRequestLine(line, length);
            } else if (isCredentialHeader(line, length)) {
                traceCredentialHeader(line, length);
            } else {
                toStandardError(line, length, nullptr);
            }
            requestLine = false;
            line = lineEnd;
        }
        break;
    }
    default:
        break;  // the bytes of the body and of TLS stay out, as in libcurl's own trace
    }
    return 0;
}

}  // namespace

// The request body as it goes out: the multipart head, the file part's bytes (from memory or
// from a file), the tail. libcurl asks for it a buffer at a time; nothing is joined.
struct UploadClient::Body {
    std::string            head;
    std::string            tail;
    const char*            bytes = nullptr;
    platform::ReadOnlyFile* file = nullptr;
    uint64_t               partSize = 0;
    uint64_t               sent = 0;
    bool                   fileFailed = false;
    // Of the file part's bytes as they went out, to hold against the collector's receipt.
    Md5Context             partDigest{};

    Body() { md5Init(partDigest); }

    uint64_t total() const { return head.size() + partSize + tail.size(); }

    // Up to room bytes of a piece that starts at offset `at` of the body.
    size_t copyPiece(const std::string& piece, uint64_t at, char* buffer, size_t room) const {
        const size_t offset = static_cast<size_t>(sent - at);
        const size_t n = std::min(room, piece.size() - offset);
        std::copy_n(piece.data() + offset, n, buffer);
        return n;
    }

    // 0 for a file that ends before its size or cannot be read.
    size_t copyPart(char* buffer, size_t room) {
        const uint64_t offset = sent - head.size();
        const size_t n = static_cast<size_t>(std::min<uint64_t>(room, partSize - offset));
        if (bytes) {
            std::memcpy(buffer, bytes + offset, n);
            md5Update(partDigest, buffer, n);
            return n;
        }
        size_t got = 0;
        if (!file->read(buffer, n, got) || got == 0) {
            fileFailed = true;
            return 0;
        }
        md5Update(partDigest, buffer, got);
        return got;
    }

    static size_t read(char* buffer, size_t size, size_t count, void* user) {
        Body& body = *static_cast<Body*>(user);
        const size_t room = size * count;
        size_t filled = 0;
        while (filled < room && body.sent < body.total()) {
            size_t n = 0;
            if (body.sent < body.head.size()) {
                n = body.copyPiece(body.head, 0, buffer + filled, room - filled);
            } else if (body.sent < body.head.size() + body.partSize) {
                n = body.copyPart(buffer + filled, room - filled);
                if (n == 0) return CURL_READFUNC_ABORT;
            } else {
                n = body.copyPiece(body.tail, body.head.size() + body.partSize, buffer + filled, room - filled);
            }
            filled += n;
            body.sent += n;
        }
        return filled;
    }
};

UploadClient::UploadClient() : easy_(curl_easy_init()) {}

UploadOutcome UploadClient::postBytes(const UploadRequest& request, const StringMap& fields, const char* data,
                                      uint64_t size) {
    Body body;
    body.head = multipartHead(request.fileName.c_str(), fields, request.partName.c_str(),
                              request.contentType.empty() ? nullptr : request.contentType.c_str());
    body.tail = multipartTail();
    body.bytes = data;
    body.partSize = size;
    return post(request, body);
}

UploadOutcome UploadClient::postFile(const UploadRequest& request, const StringMap& fields,
                                     platform::ReadOnlyFile& file, uint64_t size) {
    Body body;
    body.head = multipartHead(request.fileName.c_str(), fields, request.partName.c_str(),
                              request.contentType.empty() ? nullptr : request.contentType.c_str());
    body.tail = multipartTail();
    body.file = &file;
    body.partSize = size;
    return post(request, body);
}

UploadOutcome UploadClient::post(const UploadRequest& request, Body& body) {
    UploadOutcome outcome;
    if (!easy_) return outcome;
    // The list has its owner before it is filled, so an append that runs out of memory leaks
    // nothing.
    CurlHeaderList headers;
    MyNetworkHttpMgr::getInstance()->getMyHeader(headers.slot());

    // libcurl reads 0 as no limit at all.
    const long limitMs = std::max(1L, std::min(request.timeoutMs, kUploadLimitMs));
    AnswerHead head;
    uint64_t printedBody = 0;
    CURL* handle = easy_.get();
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs);
    // Calls come from any of the host's threads: no signals for the time limit.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    applyProxy(handle, request.url);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &Body::read);
    curl_easy_setopt(handle, CURLOPT_READDATA, &body);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.total()));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, watchHeadLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
    if (request.trace) {
        curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, traceCurl);
        curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, printBodyHead);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &printedBody);
    } else {
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody);
    }

    outcome.code = curl_easy_perform(handle);
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
    // A head cut off before its end is no answer, so no status came either.
    if (!head.finalHeadEnded) outcome.status = 0;
    outcome.fileFailed = body.fileFailed;
    outcome.timedOut = outcome.code == CURLE_OPERATION_TIMEDOUT;
    // An address the client cannot use, or a file it cannot read, is a local fault, not the
    // collector's silence.
    if (outcome.code == CURLE_URL_MALFORMAT || outcome.code == CURLE_UNSUPPORTED_PROTOCOL || body.fileFailed) {
        return outcome;
    }
    if (outcome.code != CURLE_OK || outcome.status <= 0) {
        outcome.result = UploadResult::NoAnswer;
        return outcome;
    }
    outcome.result = UploadResult::Answered;
    outcome.retryAfter.assign(head.retryAfter, head.retryAfterLength);
    outcome.receipt.assign(head.receipt, head.receiptLength);
    if (body.sent == body.total()) {
        unsigned char digest[16];
        char hex[33];
        md5Final(digest, body.partDigest);
        md5Hex(digest, hex);
        outcome.partMd5 = hex;
    }
    return outcome;
}

}  // namespace network
}  // namespace wcrash
