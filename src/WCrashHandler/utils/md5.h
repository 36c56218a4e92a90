// Incremental MD5 message digest (RFC 1321).
#ifndef WCRASHHANDLER_UTILS_MD5_H
#define WCRASHHANDLER_UTILS_MD5_H

#include <cstddef>
#include <cstdint>

namespace wcrash {

struct Md5Context {
    uint32_t      state[4];   // chaining words A, B, C, D
    uint32_t      count[2];   // message length in bits, low word first
    unsigned char buffer[64]; // input that has not yet filled a block
};

void md5Init(Md5Context& context);
void md5Update(Md5Context& context, const void* input, size_t length);
// Writes the 16-byte digest and clears the context.
void md5Final(unsigned char digest[16], Md5Context& context);
// The digest as 32 lower-case hex digits and a terminating zero.
void md5Hex(const unsigned char digest[16], char hex[33]);

}  // namespace wcrash

#endif
