/*
 * Computes MD5 digests of input that may arrive in pieces of any length. md5Init sets the start
 * values, md5Update feeds whole 64-byte blocks to transform and keeps the remainder in the
 * context's buffer, and md5Final pads the message, appends its length and writes the digest, which
 * md5Hex can turn into text. The calls must come in that order on one context, whose bit count
 * also tells how full the buffer is. Nothing but the context is carried between calls, so separate
 * contexts do not disturb each other.
 */
#include "utils/md5.h"

#include <cstring>

namespace wcrash {

namespace {

// n must lie between 1 and 31: shifting a 32-bit word by 32 is undefined. The steps below use 4 to
// 23.
inline uint32_t rotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 01 02 03
// 04 gives 0x04030201. The casts come before the shifts because a signed int cannot hold a byte of
// 0x80 or more shifted by 24.
inline uint32_t loadLittleEndian(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void storeLittleEndian(unsigned char* p, uint32_t x) {
    p[0] = static_cast<unsigned char>(x);
    p[1] = static_cast<unsigned char>(x >> 8);
    p[2] = static_cast<unsigned char>(x >> 16);
    p[3] = static_cast<unsigned char>(x >> 24);
}

// The round functions are written so that b, the word that the previous step has just
// produced, enters each one as late as possible: the 64 steps form one dependency chain, and
// every operation on it costs a cycle per step.
//   F(b, c, d) = (b & c) | (~b & d)  as  d ^ (b & (c ^ d))
//   G(b, c, d) = (b & d) | (c & ~d), whose two terms never share a bit, so they are added
//                one after the other and c & ~d is ready before b is
//   H(b, c, d) = b ^ c ^ d           as  b ^ (c ^ d)
//   I(b, c, d) = c ^ (b | ~d)
// Each step: a = b + ((a + f(b, c, d) + word + constant) <<< shift). The constants are
// floor(2^32 * |sin(i)|) for step i, 1 to 64; word + constant does not wait for b.
#define WCRASH_MD5_F(a, b, c, d, word, constant, shift) \
    (a) += (word) + (constant);                         \
    (a) += (d) ^ ((b) & ((c) ^ (d)));                   \
    (a) = rotateLeft((a), (shift)) + (b)
// Like its siblings, this expands to several bare statements, so it cannot be the body of an
// unbraced if.
#define WCRASH_MD5_G(a, b, c, d, word, constant, shift) \
    (a) += (word) + (constant);                         \
    (a) += (c) & ~(d);                                  \
    (a) += (b) & (d);                                   \
    (a) = rotateLeft((a), (shift)) + (b)
#define WCRASH_MD5_H(a, b, c, d, word, constant, shift) \
    (a) += (word) + (constant);                         \
    (a) += (b) ^ ((c) ^ (d));                           \
    (a) = rotateLeft((a), (shift)) + (b)
#define WCRASH_MD5_I(a, b, c, d, word, constant, shift) \
    (a) += (word) + (constant);                         \
    (a) += (c) ^ ((b) | ~(d));                          \
    (a) = rotateLeft((a), (shift)) + (b)

// Mixes one block into state. The registers are never moved: each call names them one place
// further on, so that the word just computed is the next call's b. Step i (0 to 15) of the four
// rounds takes word i, 5i + 1, 3i + 5 and 7i, each modulo 16.
void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; ++i) x[i] = loadLittleEndian(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    WCRASH_MD5_F(a, b, c, d, x[0], 0xd76aa478, 7);
    WCRASH_MD5_F(d, a, b, c, x[1], 0xe8c7b756, 12);
    WCRASH_MD5_F(c, d, a, b, x[2], 0x242070db, 17);
    WCRASH_MD5_F(b, c, d, a, x[3], 0xc1bdceee, 22);
    WCRASH_MD5_F(a, b, c, d, x[4], 0xf57c0faf, 7);
    WCRASH_MD5_F(d, a, b, c, x[5], 0x4787c62a, 12);
    WCRASH_MD5_F(c, d, a, b, x[6], 0xa8304613, 17);
    WCRASH_MD5_F(b, c, d, a, x[7], 0xfd469501, 22);
    WCRASH_MD5_F(a, b, c, d, x[8], 0x698098d8, 7);
    WCRASH_MD5_F(d, a, b, c, x[9], 0x8b44f7af, 12);
    WCRASH_MD5_F(c, d, a, b, x[10], 0xffff5bb1, 17);
    WCRASH_MD5_F(b, c, d, a, x[11], 0x895cd7be, 22);
    WCRASH_MD5_F(a, b, c, d, x[12], 0x6b901122, 7);
    WCRASH_MD5_F(d, a, b, c, x[13], 0xfd987193, 12);
    WCRASH_MD5_F(c, d, a, b, x[14], 0xa679438e, 17);
    WCRASH_MD5_F(b, c, d, a, x[15], 0x49b40821, 22);

    WCRASH_MD5_G(a, b, c, d, x[1], 0xf61e2562, 5);
    WCRASH_MD5_G(d, a, b, c, x[6], 0xc040b340, 9);
    WCRASH_MD5_G(c, d, a, b, x[11], 0x265e5a51, 14);
    WCRASH_MD5_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
    WCRASH_MD5_G(a, b, c, d, x[5], 0xd62f105d, 5);
    WCRASH_MD5_G(d, a, b, c, x[10], 0x02441453, 9);
    WCRASH_MD5_G(c, d, a, b, x[15], 0xd8a1e681, 14);
    WCRASH_MD5_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
    WCRASH_MD5_G(a, b, c, d, x[9], 0x21e1cde6, 5);
    WCRASH_MD5_G(d, a, b, c, x[14], 0xc33707d6, 9);
    WCRASH_MD5_G(c, d, a, b, x[3], 0xf4d50d87, 14);
    WCRASH_MD5_G(b, c, d, a, x[8], 0x455a14ed, 20);
    WCRASH_MD5_G(a, b, c, d, x[13], 0xa9e3e905, 5);
    WCRASH_MD5_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
    WCRASH_MD5_G(c, d, a, b, x[7], 0x676f02d9, 14);
    WCRASH_MD5_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

    WCRASH_MD5_H(a, b, c, d, x[5], 0xfffa3942, 4);
    WCRASH_MD5_H(d, a, b, c, x[8], 0x8771f681, 11);
    WCRASH_MD5_H(c, d, a, b, x[11], 0x6d9d6122, 16);
    WCRASH_MD5_H(b, c, d, a, x[14], 0xfde5380c, 23);
    WCRASH_MD5_H(a, b, c, d, x[1], 0xa4beea44, 4);
    WCRASH_MD5_H(d, a, b, c, x[4], 0x4bdecfa9, 11);
    WCRASH_MD5_H(c, d, a, b, x[7], 0xf6bb4b60, 16);
    WCRASH_MD5_H(b, c, d, a, x[10], 0xbebfbc70, 23);
    WCRASH_MD5_H(a, b, c, d, x[13], 0x289b7ec6, 4);
    WCRASH_MD5_H(d, a, b, c, x[0], 0xeaa127fa, 11);
    WCRASH_MD5_H(c, d, a, b, x[3], 0xd4ef3085, 16);
    WCRASH_MD5_H(b, c, d, a, x[6], 0x04881d05, 23);
    WCRASH_MD5_H(a, b, c, d, x[9], 0xd9d4d039, 4);
    WCRASH_MD5_H(d, a, b, c, x[12], 0xe6db99e5, 11);
    WCRASH_MD5_H(c, d, a, b, x[15], 0x1fa27cf8, 16);
    WCRASH_MD5_H(b, c, d, a, x[2], 0xc4ac5665, 23);

    WCRASH_MD5_I(a, b, c, d, x[0], 0xf4292244, 6);
    WCRASH_MD5_I(d, a, b, c, x[7], 0x432aff97, 10);
    WCRASH_MD5_I(c, d, a, b, x[14], 0xab9423a7, 15);
    WCRASH_MD5_I(b, c, d, a, x[5], 0xfc93a039, 21);
    WCRASH_MD5_I(a, b, c, d, x[12], 0x655b59c3, 6);
    WCRASH_MD5_I(d, a, b, c, x[3], 0x8f0ccc92, 10);
    WCRASH_MD5_I(c, d, a, b, x[10], 0xffeff47d, 15);
    WCRASH_MD5_I(b, c, d, a, x[1], 0x85845dd1, 21);
    WCRASH_MD5_I(a, b, c, d, x[8], 0x6fa87e4f, 6);
    WCRASH_MD5_I(d, a, b, c, x[15], 0xfe2ce6e0, 10);
    WCRASH_MD5_I(c, d, a, b, x[6], 0xa3014314, 15);
    WCRASH_MD5_I(b, c, d, a, x[13], 0x4e0811a1, 21);
    WCRASH_MD5_I(a, b, c, d, x[4], 0xf7537e82, 6);
    WCRASH_MD5_I(d, a, b, c, x[11], 0xbd3af235, 10);
    WCRASH_MD5_I(c, d, a, b, x[2], 0x2ad7d2bb, 15);
    WCRASH_MD5_I(b, c, d, a, x[9], 0xeb86d391, 21);

    // Adding to the old state instead of replacing it keeps the steps from simply being run
    // backwards.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef WCRASH_MD5_F
#undef WCRASH_MD5_G
#undef WCRASH_MD5_H
#undef WCRASH_MD5_I

}  // namespace

// Needed again before a context is reused after md5Final, which leaves it all zero and not at
// these start values.
void md5Init(Md5Context& context) {
    context.state[0] = 0x67452301;
    context.state[1] = 0xefcdab89;
    context.state[2] = 0x98badcfe;
    context.state[3] = 0x10325476;
    context.count[0] = context.count[1] = 0;
    std::memset(context.buffer, 0, sizeof context.buffer);
}

void md5Update(Md5Context& context, const void* input, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(input);
    // Bytes waiting in the buffer: the byte count modulo 64. The low word is enough, since 2^32
    // bits are a whole number of blocks.
    size_t buffered = (context.count[0] >> 3) & 0x3F;

    const uint64_t bits = static_cast<uint64_t>(length) << 3;
    const uint32_t low = context.count[0] + static_cast<uint32_t>(bits);
    // Unsigned addition wraps, so a sum below the old low word means a carry: 0xFFFFFFF8 plus 16
    // bits gives 8, and the high word gains 1.
    context.count[1] += static_cast<uint32_t>(bits >> 32) + (low < context.count[0] ? 1 : 0);
    context.count[0] = low;

    if (buffered > 0) {
        // With 60 bytes buffered and 10 arriving, room is 4: those complete the block, and the
        // other 6 go on to the code below. Input that exactly fills the room is transformed at
        // once, so no full block is left waiting between calls.
        const size_t room = 64 - buffered;
        if (length < room) {
            std::memcpy(context.buffer + buffered, bytes, length);
            return;
        }
        std::memcpy(context.buffer + buffered, bytes, room);
        transform(context.state, context.buffer);
        bytes += room;
        length -= room;
    }
    for (; length >= 64; bytes += 64, length -= 64) transform(context.state, bytes);
    // The buffer is empty by now, so the remainder goes to its start. The test keeps a null input
    // of length 0 away from memcpy.
    if (length > 0) std::memcpy(context.buffer, bytes, length);
}

void md5Final(unsigned char digest[16], Md5Context& context) {
    // Taken before the padding, which passes through md5Update and is counted there too.
    unsigned char lengthBytes[8];
    storeLittleEndian(lengthBytes, context.count[0]);
    storeLittleEndian(lengthBytes + 4, context.count[1]);

    static const unsigned char kPadding[64] = {0x80};
    const size_t buffered = (context.count[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, which leaves 8 bytes for the length: 3 buffered bytes take 53, and 56
    // take 64, since at least the 0x80 byte must go in. The result runs from 1 to 64, so kPadding
    // is long enough.
    const size_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    md5Update(context, kPadding, padLength);
    md5Update(context, lengthBytes, sizeof lengthBytes);

    for (size_t i = 0; i < 4; ++i) storeLittleEndian(digest + 4 * i, context.state[i]);
    std::memset(&context, 0, sizeof context);
}

void md5Hex(const unsigned char digest[16], char hex[33]) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        // High half first: 0xA3 becomes "a3".
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0F];
    }
    hex[32] = '\0';
}

}  // namespace wcrash
