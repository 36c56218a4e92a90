// Upload and view tokens: read from a file given on the command line, never built in,
// never printed, compared without leaking through timing.
#ifndef WCRASH_COLLECTOR_TOKEN_H
#define WCRASH_COLLECTOR_TOKEN_H

#include "config/settings.h"

#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

// The token held in `path` without the line end and spaces around it. False, with a
// message that does not quote the file's content, when it cannot be read or is empty.
bool readTokenFile(const std::string& path, std::string& token, std::string& error);

// Compares digests of both texts, so the time taken depends on neither text.
bool tokensEqual(std::string_view expected, std::string_view offered);

// The token of an "Authorization: Bearer <token>" header value; empty otherwise.
std::string_view bearerToken(std::string_view authorization);

// The one check of a bearer header: true when `expected` is empty (no token needed) or the
// header carries exactly that token.
bool bearerAllowed(std::string_view expected, std::string_view authorization);

// A file of named tokens: one a line, "name:secret", or a lone secret that gets
// `defaultName`; blank lines are skipped. A name is letters, digits, ".", "_" and "-", at
// most 64 bytes. False, with a message that names the line but never quotes it, when a line
// is malformed, two tokens are alike, or the file holds none.
bool readNamedTokenFile(const std::string& path, const std::string& defaultName, std::vector<NamedToken>& tokens,
                        std::string& error);

// True when `name` may name a token: letters, digits, ".", "_" and "-", 1 to 64 bytes.
bool plainTokenName(std::string_view name);

// The name of the token among `tokens` that the bearer header carries; empty when none does.
// Every token is compared, each in constant time.
std::string bearerName(const std::vector<NamedToken>& tokens, std::string_view authorization);

}  // namespace wcrash::collector

#endif
