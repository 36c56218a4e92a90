// getStringPair over any text: with the "\n" / "=" separators that report files use, and with
// separators taken from the input. Every parsed pair must come from the text.
#include "fuzz_input.h"

#include <WCrashHandler/MyExceptUtils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool reportSeparators = input.ConsumeBool();
    std::string lineSeparator = "\n";
    std::string pairSeparator = "=";
    if (!reportSeparators) {
        lineSeparator = shortPiece(input);
        pairSeparator = shortPiece(input);
    }
    const std::string text = input.ConsumeRemainingBytesAsString();

    StringMap pairs;
    MyExceptUtils::getStringPair(text, lineSeparator, pairSeparator, pairs);
    // Searching the text for every pair would make each run quadratic; a few pairs show it.
    size_t checked = 0;
    for (const auto& pair : pairs) {
        if (++checked > 16) break;
        FUZZ_CHECK(pair.first.size() <= text.size() && pair.second.size() <= text.size());
        FUZZ_CHECK(text.find(pair.first) != std::string::npos);
        FUZZ_CHECK(text.find(pair.second) != std::string::npos);
    }
    if (reportSeparators) {
        for (const auto& pair : pairs) {
            FUZZ_CHECK(pair.first.find('\n') == std::string::npos);
            FUZZ_CHECK(pair.second.find('\n') == std::string::npos);
        }
    }
    return 0;
}
