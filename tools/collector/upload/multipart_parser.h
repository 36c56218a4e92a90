// A streaming multipart/form-data reader: bytes go in as they arrive, parts and their data
// come out through callbacks, nothing but a delimiter's length and one part head is held.
#ifndef WCRASH_COLLECTOR_MULTIPART_PARSER_H
#define WCRASH_COLLECTOR_MULTIPART_PARSER_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wcrash::collector {

// The boundary of a "multipart/form-data; boundary=..." Content-Type (quoted or not), or
// nothing when the type is another or the boundary is missing, empty or longer than 200.
std::optional<std::string> multipartBoundary(std::string_view contentType);

struct MultipartPart {
    std::string name;
    std::string fileName;
    bool hasFileName = false;  // a filename parameter, even an empty one
};

class MultipartParser {
public:
    // Each returns false to stop the parse; the parser then stays failed.
    using PartCallback = std::function<bool(const MultipartPart&)>;
    using DataCallback = std::function<bool(const char* data, size_t size)>;

    static constexpr size_t kMaxPartHeadBytes = size_t{16} * 1024;

    MultipartParser(const std::string& boundary, PartCallback onPart, DataCallback onData);

    // False once the body is malformed or a callback refused; true also after the closing
    // delimiter (what follows it is ignored).
    bool feed(const char* data, size_t size);
    // The closing delimiter was read.
    bool complete() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }
    // Why the body was refused as malformed; empty when a callback stopped it or all is well.
    const std::string& error() const { return error_; }

private:
    enum class State { Preamble, AfterDelimiter, Head, Data, Done, Failed };
    bool fail(std::string why);
    bool parseHead(std::string_view head);
    bool run();

    std::string delimiter_;  // CR LF "--" boundary
    PartCallback onPart_;
    DataCallback onData_;
    State state_ = State::Preamble;
    std::string pending_;
    std::string error_;
};

}  // namespace wcrash::collector

#endif
