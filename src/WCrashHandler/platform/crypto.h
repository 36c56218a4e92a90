// SHA-256 and the system's random source, from the system's cryptography library: OpenSSL's
// libcrypto on POSIX (crypto_posix.cpp), BCrypt on Windows (crypto_win32.cpp).
#ifndef WCRASHHANDLER_PLATFORM_CRYPTO_H
#define WCRASHHANDLER_PLATFORM_CRYPTO_H

#include <cstddef>

namespace wcrash {
namespace platform {

const size_t kSha256Bytes = 32;

// False when the library cannot compute it; digest is then untouched.
bool sha256(const void* data, size_t size, unsigned char (&digest)[kSha256Bytes]);
// Bytes from the system's cryptographically secure generator; false when it gives none.
bool secureRandomBytes(void* buffer, size_t size);

}  // namespace platform
}  // namespace wcrash

#endif
