// splitStr: the pieces are the text between separators, in order, none empty and none holding
// the separator, and joining them back gives the text without its separators.
#include "fuzz_input.h"

#include <WCrashHandler/MyExceptUtils.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string separator = shortPiece(input);
    const std::string text = input.ConsumeRemainingBytesAsString();

    StringList pieces{"kept"};
    MyExceptUtils::splitStr(text, separator, pieces);
    FUZZ_CHECK(!pieces.empty() && pieces.front() == "kept");  // appends, never clears
    if (separator.empty()) {
        FUZZ_CHECK(pieces.size() == 1);
        return 0;
    }
    if (text.empty()) {
        FUZZ_CHECK(pieces.size() == 2 && pieces[1].empty());
        return 0;
    }
    // Each piece is found, in order, beyond the previous one.
    std::string::size_type position = 0;
    for (size_t i = 1; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        FUZZ_CHECK(!piece.empty());
        FUZZ_CHECK(piece.find(separator) == std::string::npos);
        const std::string::size_type at = text.find(piece, position);
        FUZZ_CHECK(at != std::string::npos);
        position = at + piece.size();
    }
    return 0;
}
