/*
 * Loads secrets from files and checks bearer headers against them. readNamedTokenFile() reads
 * through readTokenFile(), splits the text into lines and hands back a list that bearerName()
 * later searches, while bearerAllowed() checks against a single secret. Both checks get the
 * offered secret from bearerToken() and compare it through tokensEqual(). The two readers fill
 * their output argument only on success, so a failed load leaves the caller's earlier value as it
 * was.
 */
#include "http/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace wcrash::collector {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view text) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool readTokenFile(const std::string& path, std::string& token, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the ends are trimmed; line breaks inside stay, and readNamedTokenFile() relies on them.
    // For "\n abc\r\n" first stops at 2 and last at 5, which leaves "abc".
    size_t first = 0;
    while (first < text.size() && isBlank(text[first])) ++first;
    size_t last = text.size();
    while (last > first && isBlank(text[last - 1])) --last;
    if (last == first) {
        error = "the token file " + path + " holds no token";
        return false;
    }
    token = text.substr(first, last - first);
    return true;
}

bool plainTokenName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

bool readNamedTokenFile(const std::string& path, const std::string& defaultName, std::vector<NamedToken>& tokens,
                        std::string& error) {
    std::string text;
    if (!readTokenFile(path, text, error)) return false;
    std::vector<NamedToken> read;
    size_t start = 0;
    size_t lineNumber = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++lineNumber;
        size_t first = start;
        size_t last = end;
        while (first < last && isBlank(text[first])) ++first;
        while (last > first && isBlank(text[last - 1])) --last;
        // Set before the blank-line skip, so that continue still moves on. At the last line end is
        // text.size(), and start lands one past it, which ends the loop.
        start = end + 1;
        if (first == last) continue;
        const std::string line = text.substr(first, last - first);
        const size_t colon = line.find(':');
        NamedToken token{defaultName, line};
        // The first colon splits, so a secret may hold colons itself: "ci:ab:cd" gives the name
        // "ci" and the secret "ab:cd".
        if (colon != std::string::npos) {
            token.name = line.substr(0, colon);
            token.secret = line.substr(colon + 1);
        }
        const std::string where = "the token file " + path + ", line " + std::to_string(lineNumber);
        if (!plainTokenName(token.name)) {
            error = where + ": the name before \":\" must be letters, digits, \".\", \"_\" or \"-\" (at most 64)";
            return false;
        }
        if (token.secret.empty()) {
            error = where + ": no secret after the name";
            return false;
        }
        // Two names for one secret would leave bearerName() able to report only the earlier of
        // them.
        for (const NamedToken& earlier : read) {
            if (earlier.secret == token.secret) {
                error = where + ": the same secret as an earlier line";
                return false;
            }
        }
        read.push_back(std::move(token));
    }
    tokens = std::move(read);
    return true;
}

std::string bearerName(const std::vector<NamedToken>& tokens, std::string_view authorization) {
    const std::string_view offered = bearerToken(authorization);
    std::string name;
    if (offered.empty()) return name;
    for (const NamedToken& token : tokens) {
        // The comparison stands before name.empty(), so a match does not cut short the work on the
        // tokens after it.
        if (tokensEqual(token.secret, offered) && name.empty()) name = token.name;
    }
    return name;
}

bool tokensEqual(std::string_view expected, std::string_view offered) {
    // Both digests are 32 bytes whatever the lengths of the texts, which gives CRYPTO_memcmp equal
    // sizes to compare.
    const Digest a = sha256(expected);
    const Digest b = sha256(offered);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The result is a view into the caller's header text and lives no longer than it. The scheme
// matches in either case, so "bearer  abc " gives "abc".
std::string_view bearerToken(std::string_view authorization) {
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.size() <= scheme.size()) return {};
    for (size_t i = 0; i < scheme.size(); ++i) {
        const char c = authorization[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        const char want = (scheme[i] >= 'A' && scheme[i] <= 'Z') ? static_cast<char>(scheme[i] - 'A' + 'a') : scheme[i];
        if (lower != want) return {};
    }
    authorization.remove_prefix(scheme.size());
    while (!authorization.empty() && authorization.front() == ' ') authorization.remove_prefix(1);
    while (!authorization.empty() && authorization.back() == ' ') authorization.remove_suffix(1);
    return authorization;
}

bool bearerAllowed(std::string_view expected, std::string_view authorization) {
    if (expected.empty()) return true;
    const std::string_view offered = bearerToken(authorization);
    return !offered.empty() && tokensEqual(expected, offered);
}

}  // namespace wcrash::collector
