// Inputs shared by the capture bench and its floor, so that both write the same bytes.
#ifndef WCRASH_BENCH_TEXTS_H
#define WCRASH_BENCH_TEXTS_H

#include <cstddef>
#include <string>

namespace wcrash_bench {

// Text as a script error carries it: messages and stack tracebacks.
inline std::string scriptText(size_t size) {
    std::string text;
    for (int line = 0; text.size() < size; ++line) {
        text += "[string \"scripts/ui/inventory.lua\"]:" + std::to_string(100 + line % 900) +
                ": attempt to index a nil value (field 'slot" + std::to_string(line) + "')\n";
    }
    text.resize(size);
    return text;
}

}  // namespace wcrash_bench

#endif
