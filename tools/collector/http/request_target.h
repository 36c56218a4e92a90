// A request target ("/api/groups?limit=20") split into its decoded path and query.
#ifndef WCRASH_COLLECTOR_REQUEST_TARGET_H
#define WCRASH_COLLECTOR_REQUEST_TARGET_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace wcrash::collector {

struct RequestTarget {
    std::string path;                          // percent-decoded
    std::map<std::string, std::string> query;  // decoded; "+" is a space; the first of a repeated key wins
};

// At most 64 query parameters are taken; the rest are ignored.
RequestTarget parseRequestTarget(std::string_view target);

// The parameter as a whole decimal number no larger than `limit`; `fallback` when absent or
// not a number.
size_t numberParameter(const RequestTarget& target, const std::string& name, size_t fallback, size_t limit);

// The number of "PREFIX<digits>" or "PREFIX<digits>SUFFIX" (1 to 18 digits), if `path` has that form.
std::optional<int64_t> idInPath(std::string_view path, std::string_view prefix, std::string_view suffix = {});

}  // namespace wcrash::collector

#endif
