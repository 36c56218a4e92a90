// Hashed identifiers and the consent record: the digest engine against published vectors, the
// salt's life in CrashDump, what a device file carries with hashing on, and damaged files.
#include "queue/consent.h"
#include "queue/identifier_digest.h"

#include "device/device_info.h"
#include "platform/crypto.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

#include <WCrashHandler/MyCrashHandler.h>
#include <WCrashHandler/MyExceptUtils.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace wcrash_test;
namespace wq = wcrash::queue;

// Writes the high four bits, then the low four: 0xaf gives 10 and 15, so "af". The bytes are
// unsigned, which keeps the shifted value within 0 to 15 as an index.
std::string hex(const unsigned char* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Covers the lengths where padding differs: no input, a short one, 56 bytes, and a million bytes
// over many blocks. At 56 bytes the marker byte and the 8-byte length no longer fit in the 64-byte
// block (56 + 1 + 8 = 65), so a second block is needed.
TEST(Sha256, MatchesThePublishedVectors) {
    struct Vector {
        std::string input;
        const char* digest;
    };
    const Vector vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Vector& vector : vectors) {
        unsigned char digest[wcrash::platform::kSha256Bytes];
        ASSERT_TRUE(wcrash::platform::sha256(vector.input.data(), vector.input.size(), digest));
        // A failure names the input by its size, since printing the million-byte one would flood
        // the log.
        EXPECT_EQ(hex(digest, sizeof digest), vector.digest) << vector.input.size();
    }
}

TEST(SecureRandom, GivesDifferentBytesEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        // Zeroed on each round, so a call that claims success without writing gives the same text
        // again and leaves the set smaller than 8.
        unsigned char bytes[32] = {};
        ASSERT_TRUE(wcrash::platform::secureRandomBytes(bytes, sizeof bytes));
        seen.insert(hex(bytes, sizeof bytes));
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(IdentifierDigest, IsTheDigestOfSaltThenValue) {
    std::string salt;
    // The bytes 0 to 31. The first one is zero, so code that took the salt for a C string would
    // see it as empty and miss the expected digest.
    for (int i = 0; i < 32; ++i) salt += static_cast<char>(i);
    // hashlib.sha256(bytes(range(32)) + b"00:1a:2b:3c:4d:5e").hexdigest()
    EXPECT_EQ(wq::saltedDigest(salt, "00:1a:2b:3c:4d:5e"),
              "f29b51cfdf05fa05b1633917084646b90ad1bee896e8ace02626be3817339c81");
    EXPECT_EQ(wq::formatSalt(salt), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n");
}

// The form is 64 lowercase hex digits with an optional line end, LF or CRLF, and yields 32 bytes:
// each pair "aa" becomes 0xaa.
TEST(IdentifierDigest, ASaltFileIsTakenOnlyInItsOwnForm) {
    std::string salt;
    const std::string good = std::string(64, 'a');
    EXPECT_TRUE(wq::parseSalt(good + "\n", salt));
    EXPECT_EQ(salt, std::string(32, '\xaa'));
    EXPECT_TRUE(wq::parseSalt(good + "\r\n", salt));
    // One digit short, one too many, a letter past f, capitals, a leading space and zero bytes.
    // The last four have the right length of 64, so length alone is not enough to be accepted.
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(64, 'g'), std::string(64, 'A'), " " + std::string(63, 'a'),
                                   std::string(32, '\0') + std::string(32, 'a')}) {
        EXPECT_FALSE(wq::parseSalt(bad, salt)) << bad;
    }
}

class HashedIdentifiersTest : public ScratchDirTest {
protected:
    // Hashing is a setting of the whole process and outlives the fixture. It is switched off here
    // so that later tests in this program see plain identifiers.
    void TearDown() override {
        wq::setIdentifierHashing(false);
        ScratchDirTest::TearDown();
    }
};

// Walks one installation through off, on, off and on again, comparing each presented map with the
// plain or the hashed one.
TEST_F(HashedIdentifiersTest, DeviceFilesCarryDigestsUnderOneSaltKeptPerInstallation) {
    const StringMap plain = {{"cpu_vendor", "GenuineIntel"},
                             {"hd_serail", "WD-123 WDC WD10"},
                             {"mac_address", "1c:2b:3c:4d:5e:6f"}};
    EXPECT_EQ(wq::presentedDeviceInfo(plain), plain);  // off by default

    // Switching on also creates CrashDump and the salt file, which the next lines read back from
    // disk.
    ASSERT_TRUE(wq::setIdentifierHashing(true));
    std::string salt;
    ASSERT_TRUE(wq::parseSalt(readFile("CrashDump/mysalt.key"), salt));
    const StringMap hashed = wq::presentedDeviceInfo(plain);
    // Just the two values that identify a machine are replaced; the processor's vendor passes
    // through unchanged.
    EXPECT_EQ(hashed.at("cpu_vendor"), "GenuineIntel");
    EXPECT_EQ(hashed.at("mac_address"), wq::saltedDigest(salt, "1c:2b:3c:4d:5e:6f"));
    EXPECT_EQ(hashed.at("hd_serail"), wq::saltedDigest(salt, "WD-123 WDC WD10"));
    EXPECT_EQ(hashed.at("mac_address").size(), 64u);

    // An independent digest, where Python is at hand.
    const std::string python = WCRASH_TEST_PYTHON;
    if (!python.empty()) {
        // Python gets the salt as its 64 hex digits, cut before the newline that formatSalt adds,
        // and turns them back into bytes. Its print ends the line, hence the "\n" in the
        // comparison.
        const ProgramRun run = runProgram(
            python, {"-c", "import hashlib,sys; print(hashlib.sha256(bytes.fromhex(sys.argv[1]) + sys.argv[2].encode()).hexdigest())",
                     wq::formatSalt(salt).substr(0, 64), "1c:2b:3c:4d:5e:6f"});
        EXPECT_EQ(run.out, hashed.at("mac_address") + "\n");
    }

    // The next run finds the same salt: the collector still tells this machine apart.
    ASSERT_TRUE(wq::setIdentifierHashing(false));
    EXPECT_EQ(wq::presentedDeviceInfo(plain), plain);
    ASSERT_TRUE(wq::setIdentifierHashing(true));
    // A salt made anew would change both digests, so equal maps show that the file from the first
    // run was read again.
    EXPECT_EQ(wq::presentedDeviceInfo(plain), hashed);

    // An empty identifier stays empty: there is nothing to hide.
    EXPECT_EQ(wq::presentedDeviceInfo({{"mac_address", ""}}).at("mac_address"), "");
}

TEST_F(HashedIdentifiersTest, ADamagedSaltIsReplacedAndTheDumpCarriesNoIdentifier) {
    stdfs::create_directory("CrashDump");
    writeFile("CrashDump/mysalt.key", "not a salt");
    // The unreadable salt does not make the call fail: it is overwritten with a new one, which
    // must parse.
    ASSERT_TRUE(wq::setIdentifierHashing(true));
    std::string salt;
    ASSERT_TRUE(wq::parseSalt(readFile("CrashDump/mysalt.key"), salt));

    StringMap device;
    // The raw values of this machine, read past the hashing, serve as the reference for what the
    // dump must hide.
    wcrash::device::fillDeviceInfoMap(MyDeviceInfo::getInstance(), device);
    MyCrashHandler::getInstance()->dumpDeviceInfo("CrashDump/hashed.di");
    StringMap written;
    MyExceptUtils::getStringPair(readFile("CrashDump/hashed.di"), "\n", "=", written);
    for (const char* key : {"mac_address", "hd_serail"}) {
        if (device.at(key).empty()) continue;  // this machine has none to show
        EXPECT_EQ(written.at(key), wq::saltedDigest(salt, device.at(key))) << key;
        // Searches the whole file, so the raw value may not turn up under another key either.
        EXPECT_EQ(readFile("CrashDump/hashed.di").find(device.at(key)), std::string::npos) << key;
    }
    EXPECT_EQ(written.at("cpu_vendor"), device.at("cpu_vendor"));
}

TEST_F(HashedIdentifiersTest, WithoutAPlaceForTheSaltTheIdentifiersAreLeftOut) {
    // CrashDump cannot be made: a file holds its name.
    writeFile("CrashDump", "in the way");
    // The call reports failure, yet hashing stays in force: without a salt the identifier is
    // blanked instead of being shown plain. A caller that ignores the result therefore gives
    // nothing away, and other entries such as os_version remain.
    EXPECT_FALSE(wq::setIdentifierHashing(true));
    const StringMap shown = wq::presentedDeviceInfo({{"mac_address", "1c:2b:3c:4d:5e:6f"}, {"os_version", "X"}});
    EXPECT_EQ(shown, (StringMap{{"mac_address", ""}, {"os_version", "X"}}));
}

// The first argument tells whether a record exists. No record means Unasked, which still allows
// sending, while a record that cannot be read counts as No. An empty record is therefore a
// refusal, not a missing answer.
TEST(Consent, ReadsOnlyItsOwnAnswersAndADamagedOneWithholdsSending) {
    EXPECT_EQ(wq::parseConsent(false, ""), wq::Consent::Unasked);
    EXPECT_EQ(wq::parseConsent(true, wq::formatConsent(true)), wq::Consent::Yes);
    EXPECT_EQ(wq::parseConsent(true, wq::formatConsent(false)), wq::Consent::No);
    EXPECT_EQ(wq::parseConsent(true, "consent=1\r\n"), wq::Consent::Yes);
    for (const std::string& damaged : {std::string(), std::string("consent=yes"), std::string("consent=2"),
                                       std::string("\xff\xfe"), pseudoRandomBytes(512)}) {
        EXPECT_EQ(wq::parseConsent(true, damaged), wq::Consent::No);
    }
    EXPECT_TRUE(wq::allowsSending(wq::Consent::Unasked));
    EXPECT_TRUE(wq::allowsSending(wq::Consent::Yes));
    EXPECT_FALSE(wq::allowsSending(wq::Consent::No));
}

}  // namespace
