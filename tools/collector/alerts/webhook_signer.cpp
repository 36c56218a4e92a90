#include "alerts/webhook_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace wcrash::collector {

std::string hmacSha256Hex(const std::string& secret, const std::string& body) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A secret or body of zero bytes is still a valid HMAC input; OpenSSL wants a pointer all the same.
    static const unsigned char kNothing = 0;
    const auto* key = secret.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(secret.data());
    const auto* data = body.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(body.data());
    if (!HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, body.size(), digest, &length)) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

std::string webhookSignature(const std::string& secret, const std::string& body) {
    return "sha256=" + hmacSha256Hex(secret, body);
}

}  // namespace wcrash::collector
