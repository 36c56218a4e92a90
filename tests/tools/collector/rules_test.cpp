// The collector's rules as plain code: file names, signatures, tokens, the rate limit and
// the fields file format.
#include "report/file_name_rule.h"
#include "http/rate_limiter.h"
#include "http/request_checks.h"
#include "grouping/signature.h"
#include "store/store.h"
#include "http/token.h"

#include <gtest/gtest.h>

#include <optional>

namespace wcrash::collector {
namespace {

// Checks the collector's small rules by calling their functions directly with fixed inputs,
// without a running server. The file name tests follow one path: an uploaded name becomes a stored
// name, which then takes a number, or a digest and size, before its extension. The signature tests
// follow another, from an error's type and text to the string that groups reports. Token, origin
// and scheme checks work on header values passed as plain strings, and the rate limiter gets its
// time as an argument, so no test has to sleep. The tests share no state and can run in any order.
TEST(StoredFileName, KeepsPlainNamesDropsDirectoriesAndRefusesClimbing) {
    struct Case {
        std::string uploaded;
        std::optional<std::string> stored;
    };
    // Both kinds of slash end a directory. A ".." component refuses the whole name even in the
    // middle of a path, but "..a.zip" is no such component and only has its first dot replaced, so
    // a stored name does not start with a dot. A name ending in .fields gets an underscore,
    // because that ending belongs to the fields file kept beside an archive. The name with control
    // characters needs its explicit length of 10, as the literal holds a zero byte.
    const std::vector<Case> cases = {
        {"myscript3.zip", "myscript3.zip"},
        {"CrashDump/myscript3.zip", "myscript3.zip"},
        {"C:\\Games\\CrashDump\\mymaindump7.zip", "mymaindump7.zip"},
        {"/etc/passwd", "passwd"},
        {"./a.zip", "a.zip"},
        {"../a.zip", std::nullopt},
        {"x/../../a.zip", std::nullopt},
        {"..\\a.zip", std::nullopt},
        {"..", std::nullopt},
        {".", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"dir/", std::nullopt},
        {"...", "_.."},
        {"..a.zip", "_.a.zip"},
        {".wcrash-collect.db", "_wcrash-collect.db"},
        {"  spaced name.zip  ", "spaced name.zip"},
        {std::string("a\nb\0c\x7f.zip", 10), "a_b_c_.zip"},
        {"report.fields", "report.fields_"},
        {"report.zip.fields", "report.zip.fields_"},
    };
    for (const Case& c : cases) EXPECT_EQ(storedFileName(c.uploaded), c.stored) << c.uploaded;
}

TEST(StoredFileName, LongNamesKeepTheirExtensionAndFit) {
    const auto stored = storedFileName(std::string(400, 'a') + ".zip");
    ASSERT_TRUE(stored);
    // The cut comes out of the stem, not the extension, and stops one character short of the
    // limit.
    EXPECT_EQ(stored->size(), kMaxStoredNameLength - 1);
    EXPECT_EQ(stored->substr(stored->size() - 4), ".zip");
    // The number adds seven characters to a name that is already nearly full, so the stem has to
    // shrink again for the result to fit.
    const std::string numbered = numberedFileName(*stored, 123456);
    EXPECT_LE(numbered.size(), kMaxStoredNameLength);
    EXPECT_EQ(numbered.substr(numbered.size() - 11), "-123456.zip");
}

TEST(StoredFileName, ACutNameEndsNeitherInASpaceNorInFields) {
    // A cut after 179 characters would leave the 178 letters and the space; the trailing space has
    // to be trimmed after the cut, not only before it.
    EXPECT_EQ(storedFileName(std::string(178, 'a') + " " + std::string(30, 'b')), std::string(178, 'a'));
    // 172 letters and ".fields" make 179 characters, so the cut itself can produce the reserved
    // ending that the uploaded name did not have. The expected result drops one more character.
    const std::string full = std::string(172, 'a') + ".fields" + std::string(20, 'x');
    EXPECT_EQ(storedFileName(full), std::string(172, 'a') + ".field");
    // Storing a stored name again must change nothing, otherwise one file could go by two names.
    EXPECT_EQ(storedFileName(*storedFileName(full)), storedFileName(full));
    // Here the extension is what gets cut, from ".fields" and 17 letters down to the reserved
    // ending, so an underscore follows: 170 + 2 + 8 = 180 characters.
    EXPECT_EQ(numberedFileName(std::string(170, 'a') + ".fields" + std::string(17, 'y'), 1),
              std::string(170, 'a') + "-1.fields_");
}

TEST(StoredFileName, NumberedNamesGoBeforeTheExtension) {
    EXPECT_EQ(numberedFileName("myscript3.zip", 1), "myscript3-1.zip");
    // Only the part after the last dot counts as the extension, so the number lands after
    // "archive.tar".
    EXPECT_EQ(numberedFileName("archive.tar.gz", 2), "archive.tar-2.gz");
    EXPECT_EQ(numberedFileName("noext", 3), "noext-3");
    EXPECT_EQ(numberedFileName("report.fields_", 4), "report-4.fields_");
}

TEST(StoredFileName, ContentNamesCarryTheDigestAndSizeBeforeTheExtension) {
    const std::string md5 = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string stored, expected;
    };
    // The same split at the last dot as for numbered names; without a dot the digest and size
    // simply go at the end.
    const std::vector<Case> cases = {
        {"myscript.zip", "myscript-" + md5 + "-2048.zip"},
        {"archive.tar.gz", "archive.tar-" + md5 + "-2048.gz"},
        {"noext", "noext-" + md5 + "-2048"},
        {"report.fields_", "report-" + md5 + "-2048.fields_"},
    };
    for (const Case& c : cases) EXPECT_EQ(contentFileName(c.stored, md5, 2048), c.expected) << c.stored;
    // Long names still fit, and a digest that is not the collector's hex leaves the name alone.
    const std::string long_ = contentFileName(*storedFileName(std::string(400, 'a') + ".zip"), md5, 1u << 30);
    EXPECT_LE(long_.size(), kMaxStoredNameLength);
    // The tail is 48 characters: a hyphen, 32 digest digits, "-1073741824" with 11 and ".zip" with
    // 4. Shortening may only touch the stem, because the digest and size are what tell contents
    // apart.
    EXPECT_EQ(long_.substr(long_.size() - 48), "-" + md5 + "-1073741824.zip");
    // The unfit digest is dropped whole while both hyphens stay, so no slash or dot from it can
    // reach the file name.
    EXPECT_EQ(contentFileName("a.zip", "../x/", 1), "a--1.zip");
    // The size takes part in the name, so an equal digest with another size still gives another
    // name.
    EXPECT_NE(contentFileName("a.zip", md5, 1), contentFileName("a.zip", md5, 2));
}

TEST(Signature, ReplacesNumbersAddressesAndQuotedTexts) {
    struct Case {
        std::string line, normalized;
    };
    // Each row fixes one boundary. An apostrophe inside a word opens no quoted text, and an
    // escaped quote does not close one. Eight hex digits without 0x count as an address only if a
    // decimal digit is among them, so "deadbeef" stays a word. Digits that follow a letter belong
    // to the word: "vec3" is kept, and in "v1.2.3" the 1 stays while "2.3" is read as one number.
    // A quote that never closes is kept as it is, and the numbers after it are still replaced.
    const std::vector<Case> cases = {
        {"main.lua:42: attempt to index a nil value", "main.lua:<num>: attempt to index a nil value"},
        {"bad argument #1 to 'insert' (table expected)", "bad argument #<num> to <str> (table expected)"},
        {"can't open \"C:\\\\x\\\"y.txt\" now", "can't open <str> now"},
        {"fault at 0x0040AF10 reading 0XDEAD", "fault at <hex> reading <hex>"},
        {"ExceptionAddress=0040AF1C code 7ffe12ab", "ExceptionAddress=<hex> code <hex>"},
        {"frame DEADBEEF01 and word deadbeef", "frame <hex> and word deadbeef"},
        {"took 10ms, 3.25 s, v1.2.3, vec3", "took <num>ms, <num> s, v1.<num>, vec3"},
        {"  tabs\tand\r\n  runs   of  space  ", "tabs and runs of space"},
        {"unclosed \"quote 12", "unclosed \"quote <num>"},
        {"-5 items", "-<num> items"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalizeErrorLine(c.line), c.normalized) << c.line;
}

TEST(Signature, UsesTheErrorTypeAndTheFirstNonEmptyLine) {
    // Lines holding only spaces, tabs or a carriage return count as empty, and the line found
    // comes back trimmed.
    EXPECT_EQ(firstNonEmptyLine("\r\n \t\r\n  second line 2 \r\nthird"), "second line 2");
    EXPECT_EQ(firstNonEmptyLine(" \n\t\n"), "");
    // The traceback with its address lies on a later line and does not reach the signature.
    EXPECT_EQ(reportSignature("SCRIPT_ERROR", "\nui.lua:12: boom\nstack traceback: 0x1234"), "SCRIPT_ERROR|ui.lua:<num>: boom");
    EXPECT_EQ(reportSignature("SCRIPT_ERROR", "ui.lua:99: boom"), reportSignature("SCRIPT_ERROR", "ui.lua:12: boom"));
    EXPECT_NE(reportSignature("LUA", "ui.lua:99: boom"), reportSignature("SCRIPT_ERROR", "ui.lua:99: boom"));
    // The separator stays even when both parts are empty, so a report without type and text still
    // has a signature to be grouped under.
    EXPECT_EQ(reportSignature("", ""), "|");
}

TEST(Signature, IsBoundedForAnyInput) {
    // A mebibyte of quotes is the worst case for growth: if each pair became "<str>", two bytes
    // would turn into five. The limit therefore has to hold for the output, not just for the
    // input.
    const std::string huge(1 << 20, '"');
    EXPECT_LE(normalizeErrorLine(huge).size(), kSignatureLineOutput);
    const std::string digits(1 << 20, '7');
    // A run of digits longer than any line limit is still one number, with no digits left over at
    // the cut.
    EXPECT_EQ(normalizeErrorLine(digits), "<num>");
}

TEST(Token, ComparesWholeTokensOnly) {
    EXPECT_TRUE(tokensEqual("abc123", "abc123"));
    // A token that is only the beginning of the other must not match, whichever of the two is
    // shorter.
    EXPECT_FALSE(tokensEqual("abc123", "abc12"));
    EXPECT_FALSE(tokensEqual("abc123", "abc1234"));
    EXPECT_FALSE(tokensEqual("abc123", "ABC123"));
    EXPECT_FALSE(tokensEqual("abc123", ""));
    EXPECT_EQ(bearerToken("Bearer abc"), "abc");
    // The scheme name is compared without regard to case and the spaces around the token are
    // dropped; another scheme, or nothing after the scheme, gives an empty token.
    EXPECT_EQ(bearerToken("bearer  abc "), "abc");
    EXPECT_EQ(bearerToken("Basic abc"), "");
    EXPECT_EQ(bearerToken("Bearer "), "");
    EXPECT_EQ(bearerToken(""), "");
}

// A page may post to the collector only from the collector's own origin: scheme, host and
// port all the request's own.
TEST(HttpRequestChecks, AnOriginIsTheRequestsOwnOnlyWithTheSameSchemeHostAndPort) {
    struct Case {
        const char* origin;
        const char* scheme;
        const char* host;
        bool allowed;
    };
    // A missing port means the scheme's default, 80 for http and 443 for https, on either side of
    // the comparison. Host names ignore case and one trailing dot. A malformed origin is refused
    // even when its text equals the Host: port 80800 is beyond 65535 and "x" is no number, so
    // equal strings alone are not enough.
    const Case cases[] = {
        {"", "http", "127.0.0.1:8080", true},  // no Origin: the library, curl
        {"  ", "http", "127.0.0.1:8080", true},
        {"", "http", "", true},
        {"http://127.0.0.1:8080", "http", "127.0.0.1:8080", true},
        {"HTTP://LOCALHOST:8080", "http", "localhost:8080", true},
        {"http://[::1]:8080", "http", "[::1]:8080", true},
        {"http://crash.example.org", "http", "crash.example.org", true},
        {"http://crash.example.org:80", "http", "crash.example.org", true},
        {"https://crash.example.org", "https", "crash.example.org:443", true},
        {"https://crash.example.org", "https", "Crash.Example.Org.", true},
        // Another port of the same machine is another site.
        {"http://localhost:3000", "http", "127.0.0.1:8080", false},
        {"http://127.0.0.1:3000", "http", "127.0.0.1:8080", false},
        {"http://127.0.0.1", "http", "127.0.0.1:8080", false},
        {"http://crash.example.org:8080", "http", "crash.example.org", false},
        {"http://[::1]:3000", "http", "[::1]:8080", false},
        // Another scheme.
        {"https://127.0.0.1:8080", "http", "127.0.0.1:8080", false},
        {"http://crash.example.org", "https", "crash.example.org", false},
        {"https://crash.example.org", "http", "crash.example.org", false},
        {"ws://127.0.0.1:8080", "http", "127.0.0.1:8080", false},
        // Another host, or one that only starts like it.
        {"http://attacker.example:8080", "http", "127.0.0.1:8080", false},
        {"http://localhost:8080", "http", "127.0.0.1:8080", false},
        {"http://127.0.0.1.attacker.example:8080", "http", "127.0.0.1:8080", false},
        // Opaque, malformed, or no Host to compare with.
        {"null", "http", "127.0.0.1:8080", false},
        {"http://", "http", "127.0.0.1:8080", false},
        {"http://127.0.0.1:8080/page", "http", "127.0.0.1:8080", false},
        {"http://user@127.0.0.1:8080", "http", "127.0.0.1:8080", false},
        {"http://127.0.0.1:80800", "http", "127.0.0.1:80800", false},
        {"http://127.0.0.1:x", "http", "127.0.0.1:x", false},
        {"http://127.0.0.1:8080", "http", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(originAllowed(c.origin, c.scheme, c.host), c.allowed)
            << "Origin \"" << c.origin << "\" over " << c.scheme << " to Host \"" << c.host << "\"";
    }
}

TEST(HttpRequestChecks, TheSchemeIsTheProxysOnlyFromTheTrustedProxy) {
    // The arguments are whether the connection itself uses TLS, the peer's address, the forwarded
    // scheme and the trusted proxy's address. TLS on the connection settles the answer by itself.
    EXPECT_EQ(requestScheme(true, "10.0.0.1", "", ""), "https");
    EXPECT_EQ(requestScheme(false, "10.0.0.1", "https", ""), "http");
    EXPECT_EQ(requestScheme(false, "10.0.0.1", "https", "10.0.0.2"), "http");
    EXPECT_EQ(requestScheme(false, "10.0.0.2", " HTTPS ", "10.0.0.2"), "https");
    // A forwarded value other than the known schemes is ignored, even from the trusted proxy, and
    // the connection's own scheme counts.
    EXPECT_EQ(requestScheme(false, "10.0.0.2", "gopher", "10.0.0.2"), "http");
}

TEST(RateLimiter, AllowsABurstThenAsksToWait) {
    // Two tokens a second and a burst of three. The result of admit is 0 for yes, otherwise the
    // whole seconds to wait.
    RateLimiter limiter(2.0, 3.0);
    const auto start = RateLimiter::Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.admit("10.0.0.1", start), 0) << i;
    // The next token is half a second away, which is rounded up to 1.
    EXPECT_EQ(limiter.admit("10.0.0.1", start), 1);
    EXPECT_EQ(limiter.admit("10.0.0.2", start), 0);  // each address has its own bucket
    // 600 ms bring 1.2 tokens, enough for one request and not for two. The refused call before it
    // must not have cost a token, or only 0.2 would be there now.
    EXPECT_EQ(limiter.admit("10.0.0.1", start + std::chrono::milliseconds(600)), 0);
    EXPECT_EQ(limiter.admit("10.0.0.1", start + std::chrono::milliseconds(600)), 1);

    RateLimiter slow(0.1, 1.0);
    EXPECT_EQ(slow.admit("a", start), 0);
    // At a tenth of a token a second, an empty bucket needs 10 seconds for the next one.
    EXPECT_EQ(slow.admit("a", start), 10);

    // A rate of 0 turns the limit off; the burst of 1 then has no effect.
    RateLimiter off(0, 1);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(off.admit("a", start), 0);
}

TEST(RateLimiter, ForgetsAddressesToStayBounded) {
    // The third argument bounds how many addresses are remembered, here 4 against 100 callers.
    RateLimiter limiter(1.0, 1.0, 4);
    const auto start = RateLimiter::Clock::now();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter.admit("addr" + std::to_string(i), start), 0);
    // A recent address still drains its own bucket.
    EXPECT_EQ(limiter.admit("addr99", start), 1);
}

TEST(FieldsFile, AnyBytesComeBack) {
    // These are the characters the format itself uses: "=" in a key, line breaks in a value, and a
    // backslash followed by "n", which must not come back as a line break. The key with a zero
    // byte is built with its length so that the byte is part of it.
    const FieldMap fields = {{"a=b", "c=d"}, {"line", "one\r\ntwo\\n"}, {"empty", ""}, {std::string("nul\0", 4), "x"}};
    EXPECT_EQ(decodeFields(encodeFields(fields)), fields);
    // Plain values are written unescaped, one per line and in key order, so a fields file can be
    // read or written by hand.
    EXPECT_EQ(encodeFields({{"error_type", "SCRIPT_ERROR"}, {"version", "1.2"}}), "error_type=SCRIPT_ERROR\nversion=1.2\n");
}

}  // namespace
}  // namespace wcrash::collector
