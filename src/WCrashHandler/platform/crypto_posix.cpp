#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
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

// The kernel's generator itself: OpenSSL's RAND_bytes sets up its own generator on the first
// call, which costs a millisecond of the host's start (the guard's install draws a session id).
bool secureRandomBytes(void* buffer, size_t size) {
    unsigned char* cursor = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::getrandom(cursor, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // A kernel without getrandom: OpenSSL's generator, as before.
            return size <= static_cast<size_t>(INT_MAX) && RAND_bytes(cursor, static_cast<int>(size)) == 1;
        }
        cursor += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace platform
}  // namespace wcrash
