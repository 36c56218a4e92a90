// The bearer check: a header is accepted exactly when it is "Bearer" (any case), a space,
// and the expected token with only spaces around it.
#include "fuzz_input.h"

#include "http/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    using namespace wcrash::collector;
    FuzzedDataProvider input(bytes, size);
    const std::string expected = input.ConsumeRandomLengthString(24);
    const std::string header = input.ConsumeRemainingBytesAsString();
    const std::string_view offered = bearerToken(header);
    if (!offered.empty()) {
        FUZZ_CHECK(offered.data() >= header.data() && offered.data() + offered.size() <= header.data() + header.size());
        FUZZ_CHECK(offered.front() != ' ' && offered.back() != ' ');
    }
    const bool allowed = bearerAllowed(expected, header);
    if (expected.empty()) {
        FUZZ_CHECK(allowed);
        return 0;
    }
    FUZZ_CHECK(allowed == (!offered.empty() && offered == expected));
    // The same token in a well-formed header always passes, whatever case the scheme has.
    FUZZ_CHECK(bearerAllowed(expected, "bEaReR " + expected) == (expected.front() != ' ' && expected.back() != ' '));
    return 0;
}
