// Shared by the fuzz targets: splits libFuzzer's bytes into the arguments of one call.
#ifndef WCRASH_FUZZ_INPUT_H
#define WCRASH_FUZZ_INPUT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

// Ends the run with a message that libFuzzer keeps next to the input.
#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// Short separators and trim sets make matches likely; the rest of the input is the text.
inline std::string shortPiece(FuzzedDataProvider& input, size_t maxLength = 4) {
    return input.ConsumeRandomLengthString(maxLength);
}

// Up to eight entries of short keys and values, as a query or a form carries them.
inline std::map<std::string, std::string> consumeStringMap(FuzzedDataProvider& input) {
    std::map<std::string, std::string> entries;
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        std::string key = input.ConsumeRandomLengthString(16);
        entries[key] = input.ConsumeRandomLengthString(32);
    }
    return entries;
}

#endif
