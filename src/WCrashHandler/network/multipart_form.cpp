#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/form_constants.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace net = wcrash::network;

namespace {

const char kCrlf[] = "\r\n";
const char kFieldHeader[] = "Content-Disposition: form-data; name=\"";
const char kFileHeader[] = "Content-Disposition: form-data; name=\"file\"; filename=\"";

// The body is bytes with no terminator, so plain copies, not string copies.
char* copyInto(char* at, const std::string& piece) {
    return std::copy(piece.begin(), piece.end(), at);
}

}  // namespace

bool MyNetworkHttpMgr::encodeMultipartFormData(const char* data, unsigned int size, const char* fileName,
                                               const StringMap& fields, char*& out, unsigned int& outSize) {
    out = nullptr;
    outSize = 0;
    // Refused rather than read: a null name has no text, and null data cannot stand for bytes.
    if (!fileName || (!data && size > 0)) return false;

    const std::string delimiter = std::string("--") + net::kFormBoundary + kCrlf;

    // Counted in 64 bits: on a 32-bit system the pieces of a large upload could add up past
    // what size_t and the unsigned result hold.
    uint64_t total = 0;
    std::vector<std::string> fieldParts;
    fieldParts.reserve(fields.size());
    for (const auto& field : fields) {
        std::string part;
        part.reserve(95 + field.first.size() + field.second.size());
        part += delimiter;
        part += kFieldHeader;
        part += field.first;
        part += '"';
        part += kCrlf;
        part += kCrlf;
        part += field.second;
        part += kCrlf;
        total += part.size();
        fieldParts.push_back(std::move(part));
    }

    std::string fileHeader = delimiter + kFileHeader;
    fileHeader += fileName;
    fileHeader += '"';
    fileHeader += kCrlf;
    fileHeader += kCrlf;

    const std::string closing = std::string(kCrlf) + "--" + net::kFormBoundary + "--" + kCrlf;

    total += fileHeader.size() + uint64_t{size} + closing.size();
    // A body whose length the result cannot hold is refused like any allocation that cannot
    // be made.
    if (total > std::numeric_limits<unsigned int>::max() || total > std::numeric_limits<size_t>::max()) {
        throw std::bad_array_new_length();
    }

    std::unique_ptr<char[]> body(new char[static_cast<size_t>(total)]);
    char* at = body.get();
    for (const std::string& part : fieldParts) at = copyInto(at, part);
    at = copyInto(at, fileHeader);
    if (size > 0) {
        std::memcpy(at, data, size);
        at += size;
    }
    copyInto(at, closing);

    out = body.release();
    outSize = static_cast<unsigned int>(total);
    return true;
}
