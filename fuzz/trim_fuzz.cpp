// trim, trimLeft and trimRight: the result is the middle of the text, with no trim character
// left at the trimmed ends, and trim is trimLeft followed by trimRight.
#include "fuzz_input.h"

#include <WCrashHandler/MyExceptUtils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string trimChars = shortPiece(input);
    const std::string text = input.ConsumeRemainingBytesAsString();
    const std::string set = trimChars.empty() ? std::string(" \r\n") : trimChars;

    std::string left = text, right = text, both = text;
    FUZZ_CHECK(MyExceptUtils::trimLeft(left, trimChars));
    FUZZ_CHECK(MyExceptUtils::trimRight(right, trimChars));
    FUZZ_CHECK(MyExceptUtils::trim(both, trimChars));

    FUZZ_CHECK(left.empty() || set.find(left.front()) == std::string::npos);
    FUZZ_CHECK(text.compare(text.size() - left.size(), left.size(), left) == 0);
    FUZZ_CHECK(right.empty() || set.find(right.back()) == std::string::npos);
    FUZZ_CHECK(text.compare(0, right.size(), right) == 0);

    std::string leftThenRight = left;
    MyExceptUtils::trimRight(leftThenRight, trimChars);
    FUZZ_CHECK(both == leftThenRight);
    FUZZ_CHECK(text.find(both) != std::string::npos);
    return 0;
}
