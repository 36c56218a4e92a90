#include <WCrashHandler/MyExceptUtils.h>

#include "support/run_tool.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace stdfs = std::filesystem;
using wcrash_test::pseudoRandomBytes;
using wcrash_test::readFile;
using wcrash_test::writeFile;

class FileDigestTest : public wcrash_test::ScratchDirTest {};

bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The digest that the system's md5sum prints for a file, or "" when the tool cannot be run.
std::string md5sumOf(const std::string& fileName) {
    const wcrash_test::ToolResult run = wcrash_test::runTool("md5sum -- " + wcrash_test::shellQuote(fileName));
    return run.status == 0 && run.output.size() >= 32 ? run.output.substr(0, 32) : "";
}

TEST_F(FileDigestTest, MatchesTheRfc1321TestSuite) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("message \"" + c.message + "\"");
        writeFile("message.txt", c.message);
        EXPECT_EQ(MyExceptUtils::getFileMD5("message.txt"), c.digest);
    }
}

TEST_F(FileDigestTest, DigestsRawBytesWithoutLineEndTranslation) {
    // Reference values from md5sum; CR LF, Ctrl-Z and zero bytes would break a text-mode read.
    const struct {
        const char* name;
        std::string bytes;
        const char* digest;
    } cases[] = {
        {"CR LF, Ctrl-Z, zero and 0xff", std::string("a\r\nb\x1a\r\n\0\xff", 9), "520beeabee9f9add487ae22a25110c92"},
        {"one million 'a'", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("bytes.bin", c.bytes);
        EXPECT_EQ(MyExceptUtils::getFileMD5("bytes.bin"), c.digest);
    }
}

TEST_F(FileDigestTest, AgreesWithMd5sumAroundBlockAndReadBufferBoundaries) {
#ifdef _WIN32
    GTEST_SKIP() << "md5sum is a Linux tool";
#endif
    writeFile("probe.bin", "x");
    if (md5sumOf("probe.bin").empty()) GTEST_SKIP() << "md5sum cannot be run here";

    // 55/56 and 63/64/65 straddle the padding and the 64-byte block; 2047..2049 and 4096/4097
    // the 2048-byte reads; the last one is many reads with a short tail.
    const size_t sizes[] = {1, 55, 56, 63, 64, 65, 127, 128, 2047, 2048, 2049, 4095, 4096, 4097,
                            1024 * 1024 + 1234};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string name = "data" + std::to_string(size) + ".bin";
        writeFile(name, pseudoRandomBytes(size, seed++));
        const std::string expected = md5sumOf(name);
        ASSERT_TRUE(isLowerHexDigest(expected)) << "md5sum printed \"" << expected << "\"";
        EXPECT_EQ(MyExceptUtils::getFileMD5(name), expected);
    }
}

TEST_F(FileDigestTest, ResultIsAlwaysThirtyTwoLowercaseHexDigits) {
    // High bytes in the input push digest bytes of 0x80 and above; each must print as two digits.
    for (uint32_t seed = 1; seed <= 64; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        writeFile("sample.bin", pseudoRandomBytes(seed * 37, seed));
        const std::string digest = MyExceptUtils::getFileMD5("sample.bin");
        EXPECT_TRUE(isLowerHexDigest(digest)) << "\"" << digest << "\"";
    }
}

TEST_F(FileDigestTest, AcceptsBothSeparators) {
    stdfs::create_directories("CrashDump/slot");
    writeFile("CrashDump/slot/abc.txt", "abc");
    EXPECT_EQ(MyExceptUtils::getFileMD5("CrashDump/slot/abc.txt"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MyExceptUtils::getFileMD5("CrashDump\\slot\\abc.txt"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(MyExceptUtils::getFileMD5((root() / "CrashDump" / "slot" / "abc.txt").string()),
              "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(FileDigestTest, MissingFileGivesEmptyString) {
    EXPECT_EQ(MyExceptUtils::getFileMD5("missing.bin"), "");
    EXPECT_EQ(MyExceptUtils::getFileMD5("missing/dir/file.bin"), "");
    EXPECT_EQ(MyExceptUtils::getFileMD5(""), "");
}

TEST_F(FileDigestTest, DirectoryGivesEmptyString) {
    // Windows cannot open a directory as a file; Linux opens it but the first read fails,
    // and a failed read must not pass for the digest of an empty file.
    stdfs::create_directory("dir");
    EXPECT_EQ(MyExceptUtils::getFileMD5("dir"), "");
}

}  // namespace
