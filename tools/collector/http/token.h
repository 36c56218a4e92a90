// Upload and view tokens: read from a file given on the command line, never built in,
// never printed, compared without leaking through timing.
#ifndef WCRASH_COLLECTOR_TOKEN_H
#define WCRASH_COLLECTOR_TOKEN_H

#include <string>
#include <string_view>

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

}  // namespace wcrash::collector

#endif
