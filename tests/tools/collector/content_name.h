// The name the collector keeps an archive under, worked out here on its own from the bytes:
// the uploaded name's stem, the MD5 (OpenSSL's) and the size, then the extension:
// "myscript.zip" of 2048 bytes with MD5 m is "myscript-m-2048.zip".
#ifndef WCRASH_TESTS_COLLECTOR_CONTENT_NAME_H
#define WCRASH_TESTS_COLLECTOR_CONTENT_NAME_H

#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace wcrash_test {

inline std::string md5Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// For a plain name ("a.zip", "notes"): the extension is what follows its last dot.
inline std::string contentName(const std::string& name, const std::string& bytes) {
    const size_t dot = name.rfind('.');
    const size_t split = dot == std::string::npos || dot == 0 ? name.size() : dot;
    return name.substr(0, split) + "-" + md5Hex(bytes) + "-" + std::to_string(bytes.size()) + name.substr(split);
}

// The files that these uploads (name and bytes) leave: each archive and its fields file, sorted.
inline std::vector<std::string> contentNames(const std::vector<std::pair<std::string, std::string>>& uploads) {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : uploads) {
        names.push_back(contentName(name, bytes));
        names.push_back(names.back() + ".fields");
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace wcrash_test

#endif
