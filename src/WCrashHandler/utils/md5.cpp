#include "utils/md5.h"

#include <cstring>

namespace wcrash {

namespace {

inline uint32_t rotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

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

// Per-step shift amounts and the sine-derived constants T[i] = floor(2^32 * |sin(i + 1)|).
const int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

void transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = loadLittleEndian(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int k;
        switch (i / 16) {
        case 0:  f = (b & c) | (~b & d); k = i; break;
        case 1:  f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
        case 2:  f = b ^ c ^ d;          k = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d);       k = (7 * i) % 16; break;
        }
        const uint32_t rotated = b + rotateLeft(a + f + x[k] + kSine[i], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = rotated;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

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
    size_t buffered = (context.count[0] >> 3) & 0x3F;

    const uint64_t bits = static_cast<uint64_t>(length) << 3;
    const uint32_t low = context.count[0] + static_cast<uint32_t>(bits);
    context.count[1] += static_cast<uint32_t>(bits >> 32) + (low < context.count[0] ? 1 : 0);
    context.count[0] = low;

    if (buffered > 0) {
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
    if (length > 0) std::memcpy(context.buffer, bytes, length);
}

void md5Final(unsigned char digest[16], Md5Context& context) {
    unsigned char lengthBytes[8];
    storeLittleEndian(lengthBytes, context.count[0]);
    storeLittleEndian(lengthBytes + 4, context.count[1]);

    static const unsigned char kPadding[64] = {0x80};
    const size_t buffered = (context.count[0] >> 3) & 0x3F;
    const size_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    md5Update(context, kPadding, padLength);
    md5Update(context, lengthBytes, sizeof lengthBytes);

    for (int i = 0; i < 4; ++i) storeLittleEndian(digest + 4 * i, context.state[i]);
    std::memset(&context, 0, sizeof context);
}

}  // namespace wcrash
