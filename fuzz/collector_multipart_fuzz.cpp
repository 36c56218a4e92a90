// The collector's multipart reader. Parts made from the input, framed with a boundary that
// none of them holds, come back whole however the body is cut into pieces; and any bytes at
// all, cut anyhow, end in a clear state without reading past what was fed.
#include "fuzz_input.h"

#include "upload/multipart_parser.h"

#include <vector>

namespace {

using wcrash::collector::MultipartParser;
using wcrash::collector::MultipartPart;

struct Collected {
    std::vector<std::string> names;
    std::vector<std::string> data;
};

bool feedInPieces(MultipartParser& parser, const std::string& body, FuzzedDataProvider& cuts) {
    size_t at = 0;
    while (at < body.size()) {
        const size_t piece = cuts.remaining_bytes() > 0 ? cuts.ConsumeIntegralInRange<size_t>(1, 300) : body.size() - at;
        const size_t take = std::min(piece, body.size() - at);
        if (!parser.feed(body.data() + at, take)) return false;
        at += take;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider input(bytes, size);
    const bool framed = input.ConsumeBool();
    std::string boundary = input.ConsumeRandomLengthString(8);
    if (boundary.empty()) boundary = "B";
    if (framed) {
        // Only the characters a Content-Type may give a boundary: a header carries no line ends.
        static const char boundaryChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=? ";
        for (char& c : boundary) c = boundaryChars[static_cast<unsigned char>(c) % (sizeof(boundaryChars) - 1)];
    }

    Collected got;
    MultipartParser parser(
        boundary,
        [&got](const MultipartPart& part) {
            got.names.push_back(part.name);
            got.data.emplace_back();
            return true;
        },
        [&got](const char* data, size_t length) {
            FUZZ_CHECK(!got.data.empty());
            got.data.back().append(data, length);
            return true;
        });

    if (!framed) {
        const std::string body = input.ConsumeRandomLengthString(4096);
        const bool ok = feedInPieces(parser, body, input);
        FUZZ_CHECK(ok == !parser.failed());
        FUZZ_CHECK(!(parser.complete() && parser.failed()));
        return 0;
    }

    // Names without quotes or line ends, and values that do not hold the delimiter.
    std::vector<std::pair<std::string, std::string>> parts;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < count; ++i) {
        std::string name = input.ConsumeRandomLengthString(12);
        std::string value = input.ConsumeRandomLengthString(600);
        if (name.find_first_of("\"\r\n;") != std::string::npos) name = "n";
        parts.emplace_back(name, value);
    }
    std::string body;
    for (const auto& [name, value] : parts) {
        // The delimiter must not appear in the value, nor across its end and the line end that
        // follows it (a boundary that starts with CR would otherwise close the part early).
        if ((value + "\r\n").find("\r\n--" + boundary) != std::string::npos) return 0;
        if (value.find("--" + boundary) == 0) return 0;
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    FUZZ_CHECK(feedInPieces(parser, body, input));
    FUZZ_CHECK(parser.complete());
    FUZZ_CHECK(got.names.size() == parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        FUZZ_CHECK(got.names[i] == parts[i].first);
        FUZZ_CHECK(got.data[i] == parts[i].second);
    }
    return 0;
}
