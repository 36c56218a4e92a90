#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace wcrash {
namespace platform {

bool sha256(const void* data, size_t size, unsigned char (&digest)[kSha256Bytes]) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, out, &length, EVP_sha256(), nullptr) != 1 || length != kSha256Bytes) return false;
    for (size_t i = 0; i < kSha256Bytes; ++i) digest[i] = out[i];
    return true;
}

bool secureRandomBytes(void* buffer, size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) return false;
    return RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) == 1;
}

}  // namespace platform
}  // namespace wcrash
