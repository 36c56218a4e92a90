#include "utils/md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

std::string hex(const unsigned char digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

std::string md5Split(const std::string& message, size_t piece) {
    wcrash::Md5Context context;
    wcrash::md5Init(context);
    for (size_t at = 0; at < message.size(); at += piece) {
        wcrash::md5Update(context, message.data() + at, std::min(piece, message.size() - at));
    }
    wcrash::md5Update(context, "", 0);
    unsigned char digest[16];
    wcrash::md5Final(digest, context);
    return hex(digest);
}

TEST(Md5EngineTest, AnySplitOfTheInputGivesTheSameDigest) {
    std::string message;
    for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 7 + 3);
    const std::string whole = md5Split(message, message.size());
    for (size_t piece : {1, 3, 55, 56, 63, 64, 65, 127, 128, 999}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(md5Split(message, piece), whole);
    }
    // RFC 1321, A.5
    EXPECT_EQ(md5Split("12345678901234567890123456789012345678901234567890123456789012345678901234567890", 7),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5EngineTest, PaddingAroundTheLengthFieldBoundary) {
    // 55 bytes still fit the length into the same block, 56 do not.
    const struct {
        size_t      length;
        const char* digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {57, "652b906d60af96844ebd21b674f35e93"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(md5Split(std::string(c.length, 'a'), 1), c.digest);
        EXPECT_EQ(md5Split(std::string(c.length, 'a'), c.length), c.digest);
    }
}

TEST(Md5EngineTest, BitCountCarriesIntoTheHighWord) {
    wcrash::Md5Context context;
    wcrash::md5Init(context);
    context.count[0] = 0xFFFFFFF8u;  // one byte short of 2^32 bits
    wcrash::md5Update(context, "ab", 2);
    EXPECT_EQ(context.count[0], 8u);
    EXPECT_EQ(context.count[1], 1u);
}

TEST(Md5EngineTest, FinalClearsTheContext) {
    wcrash::Md5Context context;
    wcrash::md5Init(context);
    wcrash::md5Update(context, "abc", 3);
    unsigned char digest[16];
    wcrash::md5Final(digest, context);
    EXPECT_EQ(hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&context);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof context, [](unsigned char b) { return b == 0; }));
}

}  // namespace
