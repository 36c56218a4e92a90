// The upload's request URL over any URL and query map: it is the URL up to its fragment, then
// "key=value" groups in key order after one "?" or "&" separator; every byte of a group outside
// the unreserved set is "%XX", so decoding each group gives back the map exactly.
#include "fuzz_input.h"

#include "network/request_url.h"

#include <cctype>

namespace {

bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case digits are not written
}

// Decodes text from at up to stop or "&", or aborts on anything but unreserved bytes and %XX.
std::string decode(const std::string& text, size_t& at, char stop) {
    std::string decoded;
    while (at < text.size() && text[at] != stop && text[at] != '&') {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '%') {
            FUZZ_CHECK(at + 2 < text.size());
            const int high = hexValue(text[at + 1]);
            const int low = hexValue(text[at + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            const char byte = static_cast<char>(high * 16 + low);
            FUZZ_CHECK(!isUnreserved(static_cast<unsigned char>(byte)));
            decoded += byte;
            at += 3;
        } else {
            FUZZ_CHECK(isUnreserved(c));
            decoded += static_cast<char>(c);
            ++at;
        }
    }
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string url = input.ConsumeRandomLengthString(64);
    const StringMap query = consumeStringMap(input);

    const std::string result = wcrash::network::uploadRequestUrl(url, query);
    const std::string base = url.substr(0, url.find('#'));
    FUZZ_CHECK(result.compare(0, base.size(), base) == 0);
    if (query.empty()) {
        FUZZ_CHECK(result == base);
        return 0;
    }
    size_t at = base.size();
    const bool hasQuery = base.find('?') != std::string::npos;
    const bool openEnded = !base.empty() && (base.back() == '?' || base.back() == '&');
    if (!hasQuery) {
        FUZZ_CHECK(result[at] == '?');
        ++at;
    } else if (!openEnded) {
        FUZZ_CHECK(result[at] == '&');
        ++at;
    }
    StringMap decoded;
    std::string lastKey;
    bool first = true;
    while (at < result.size()) {
        if (!first) {
            FUZZ_CHECK(result[at] == '&');
            ++at;
        }
        first = false;
        std::string key = decode(result, at, '=');
        FUZZ_CHECK(at < result.size() && result[at] == '=');
        ++at;
        std::string value = decode(result, at, '&');
        FUZZ_CHECK(decoded.empty() || key > lastKey);  // in key order, each key once
        lastKey = key;
        decoded[key] = value;
    }
    FUZZ_CHECK(decoded == query);
    return 0;
}
