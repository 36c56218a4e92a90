// Any error type and script text give a bounded signature, the same one every time.
#include "grouping/script_signature.h"
#include "grouping/signature.h"

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first byte gives the error type's length, the rest is the script text.
    const size_t typeLength = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
    const std::string errorType = input.substr(size == 0 ? 0 : 1, typeLength);
    const std::string script = input.substr(size == 0 ? 0 : 1 + typeLength);

    const std::string signature = wcrash::collector::reportSignature(errorType, script);
    if (signature != wcrash::collector::reportSignature(errorType, script)) std::abort();
    if (signature.size() > errorType.size() + 1 + wcrash::collector::kMaxScriptSignature) std::abort();
    if (signature.compare(0, errorType.size(), errorType) != 0 || signature[errorType.size()] != '|') std::abort();

    // What follows the error type is a single line.
    if (signature.find('\n', errorType.size()) != std::string::npos) std::abort();

    // The example is one bounded line of the text as written.
    const std::string example = wcrash::collector::reportExample(script);
    if (example.size() > wcrash::collector::kSignatureLineInput || example.find('\n') != std::string::npos) std::abort();
    if (!example.empty() && script.find(example) == std::string::npos) std::abort();
    return 0;
}
