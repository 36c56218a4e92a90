// What the collector's handlers answer, apart from the HTTP library that sends it.
#ifndef WCRASH_COLLECTOR_HTTP_ANSWER_H
#define WCRASH_COLLECTOR_HTTP_ANSWER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wcrash::collector {

// A body made piece by piece while it is sent, so that a long answer (an export) is never
// held whole. Each call runs on the connection's thread once the piece before it was written.
class BodySource {
public:
    enum class Piece { more, last, failed };
    virtual ~BodySource() = default;
    // Appends the next piece to `out` (which arrives empty; it may stay empty while the source
    // reads ahead, each call a bounded step). `last`: this piece ends the body;
    // `failed`: the body cannot be finished, and the connection ends without its last chunk,
    // so that the client sees the answer cut short.
    virtual Piece next(std::string& out) = 0;
};

struct Answer {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string filePath;  // when set, the body is this file's bytes
    bool removeFileOnceOpen = false;  // filePath was made for this answer alone
    std::shared_ptr<BodySource> stream;  // when set, the body comes from it, sent chunked
    bool close = false;    // the connection ends after this answer

    static Answer text(int status, const std::string& line) {
        Answer answer;
        answer.status = status;
        answer.body = line + "\n";
        return answer;
    }
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key == name) return value;
        }
        return {};
    }
};

// A request as the handlers see it: its head, the client's address (after a trusted
// proxy's X-Forwarded-For) and nothing of the transport.
struct RequestHead {
    std::string method;
    std::string target;  // path and query
    std::string client;
    std::string contentType;
    std::string authorization;
    std::string host;
    std::string origin;
    std::string scheme = "http";  // how the client reached the collector: "http" or "https"
    std::optional<uint64_t> contentLength;  // none when chunked or absent
};

// Takes a request's body as it arrives.
class BodySink {
public:
    virtual ~BodySink() = default;
    // False: read no more; finish() says why.
    virtual bool write(const char* data, size_t size) = 0;
    // `complete`: the whole body arrived (per its length or its last chunk).
    virtual Answer finish(bool complete) = 0;
};

}  // namespace wcrash::collector

#endif
