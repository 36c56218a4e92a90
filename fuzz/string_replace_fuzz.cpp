// stringReplace against a plain reference: scan left to right, copy what does not match,
// substitute each match and continue after it.
#include "fuzz_input.h"

#include <WCrashHandler/MyExceptUtils.h>

namespace {

// Builds the expected text and count one byte or match at a time, and the fuzz entry requires the
// library to agree on both.
std::string referenceReplace(const std::string& text, const std::string& oldStr, const std::string& newStr,
                             unsigned int& count) {
    count = 0;
    // An empty oldStr would match everywhere without advancing i, so the loop would never end.
    if (oldStr.empty()) return text;
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // Near the end compare sees only the bytes left, so a shorter tail is unequal.
        if (text.compare(i, oldStr.size(), oldStr) == 0) {
            out += newStr;
            // Matches never overlap: "aaa" with "aa" replaced by "b" gives "ba", count 1.
            i += oldStr.size();
            ++count;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string oldStr = shortPiece(input);
    const std::string newStr = shortPiece(input, 8);
    const std::string text = input.ConsumeRemainingBytesAsString();

    unsigned int expectedCount = 0;
    const std::string expected = referenceReplace(text, oldStr, newStr, expectedCount);
    std::string actual = text;
    const unsigned int count = MyExceptUtils::stringReplace(actual, oldStr, newStr);
    FUZZ_CHECK(count == expectedCount);
    FUZZ_CHECK(actual == expected);
    return 0;
}
