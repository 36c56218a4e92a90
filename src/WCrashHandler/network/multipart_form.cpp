#include <WCrashHandler/MyNetworkHttpMgr.h>

#include "network/form_constants.h"
#include "network/multipart_form.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

namespace net = wcrash::network;

namespace {

using net::kFormBoundary;

const char kCrlf[] = "\r\n";
const char kFieldHeader[] = "Content-Disposition: form-data; name=\"";
const char kFileHeader[] = "Content-Disposition: form-data; name=\"";
const char kFileNameHeader[] = "\"; filename=\"";
const char kContentTypeHeader[] = "Content-Type: ";

}  // namespace

std::string net::multipartHead(const char* fileName, const StringMap& fields, const char* partName,
                               const char* contentType) {
    const std::string delimiter = std::string("--") + kFormBoundary + kCrlf;
    // One allocation: each part is its delimiter, its header text, the name or value, and the
    // quote and line ends (sizeof counts one byte more than the text, which covers the quote).
    size_t length = delimiter.size() + sizeof kFileHeader + std::strlen(partName) + sizeof kFileNameHeader +
                    std::strlen(fileName) + 4;
    if (contentType) length += sizeof kContentTypeHeader + std::strlen(contentType) + 2;
    for (const auto& field : fields) {
        length += delimiter.size() + sizeof kFieldHeader + field.first.size() + 6 + field.second.size();
    }
    std::string head;
    head.reserve(length);
    for (const auto& field : fields) {
        head += delimiter;
        head += kFieldHeader;
        head += field.first;
        head += '"';
        head += kCrlf;
        head += kCrlf;
        head += field.second;
        head += kCrlf;
    }
    head += delimiter;
    head += kFileHeader;
    head += partName;
    head += kFileNameHeader;
    head += fileName;
    head += '"';
    head += kCrlf;
    if (contentType) {
        head += kContentTypeHeader;
        head += contentType;
        head += kCrlf;
    }
    head += kCrlf;
    return head;
}

std::string net::multipartTail() {
    return std::string(kCrlf) + "--" + kFormBoundary + "--" + kCrlf;
}

bool MyNetworkHttpMgr::encodeMultipartFormData(const char* data, unsigned int size, const char* fileName,
                                               const StringMap& fields, char*& out, unsigned int& outSize) {
    out = nullptr;
    outSize = 0;
    // Refused rather than read: a null name has no text, and null data cannot stand for bytes.
    if (!fileName || (!data && size > 0)) return false;

    const std::string head = net::multipartHead(fileName, fields);
    const std::string tail = net::multipartTail();
    // Counted in 64 bits: on a 32-bit system the pieces of a large upload could add up past
    // what size_t and the unsigned result hold.
    const uint64_t total = uint64_t{head.size()} + uint64_t{size} + tail.size();
    // A body whose length the result cannot hold is refused like any allocation that cannot
    // be made.
    if (total > std::numeric_limits<unsigned int>::max() || total > std::numeric_limits<size_t>::max()) {
        throw std::bad_array_new_length();
    }

    std::unique_ptr<char[]> body(new char[static_cast<size_t>(total)]);
    char* at = std::copy(head.begin(), head.end(), body.get());
    if (size > 0) {
        std::memcpy(at, data, size);
        at += size;
    }
    std::copy(tail.begin(), tail.end(), at);

    out = body.release();
    outSize = static_cast<unsigned int>(total);
    return true;
}
