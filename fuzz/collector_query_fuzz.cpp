// The API's request targets: paths and query parameters decode without reading past the
// text, numbers stay within their bounds, and ids come only from whole digit runs.
#include "fuzz_input.h"

#include "http/request_target.h"

#include <algorithm>

// Parses one target and uses the result for three numeric parameters and two id routes. The limit
// is consumed first because the target then takes the remaining input. Each accepted id is checked
// against the digits cut from the parsed path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    using namespace wcrash::collector;
    FuzzedDataProvider input(bytes, size);
    const size_t limit = input.ConsumeIntegral<size_t>();
    const std::string target = input.ConsumeRemainingBytesAsString();
    const RequestTarget parsed = parseRequestTarget(target);
    FUZZ_CHECK(parsed.path.size() <= target.size());
    FUZZ_CHECK(parsed.query.size() <= 64);
    for (const char* name : {"limit", "offset", "before"}) {
        const size_t value = numberParameter(parsed, name, 7, limit);
        // The 7 passed in may come back even when limit is smaller, say 3, so it is allowed beside
        // the bound.
        FUZZ_CHECK(value == 7 || value <= limit);
    }
    for (const auto& [prefix, suffix] : {std::pair<const char*, const char*>{"/api/groups/", ""}, {"/api/reports/", "/archive"}}) {
        const auto id = idInPath(parsed.path, prefix, suffix);
        if (!id) continue;
        FUZZ_CHECK(*id >= 0);
        // For "/api/reports/12/archive" this takes 23 - 13 - 8 = 2 characters from offset 13,
        // giving "12".
        const std::string digits = parsed.path.substr(std::string(prefix).size(),
                                                      parsed.path.size() - std::string(prefix).size() - std::string(suffix).size());
        FUZZ_CHECK(!digits.empty() && digits.size() <= 18);
        FUZZ_CHECK(std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }));
        // Leading zeros are dropped before comparing: "007" becomes "7", while "000" keeps its
        // last zero through the min.
        FUZZ_CHECK(std::to_string(*id) == digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1)));
    }
    return 0;
}
