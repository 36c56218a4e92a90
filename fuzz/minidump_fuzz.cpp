// The collector's minidump reader and stack walker on any bytes: no read outside the
// input, and a walk that ends within its frame limit.
#include "fuzz_input.h"
#include "crash/minidump.h"
#include "crash/stack_walk.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wcrash::collector;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    std::vector<std::string> warnings;
    const auto dump = readMinidump(bytes, error, &warnings);
    if (!dump) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const DumpMemory memory(bytes, *dump);
    for (const MinidumpThread& thread : dump->threads) {
        if (!thread.context) continue;
        StackWalkOptions options;
        options.maxFrames = 16;
        FUZZ_CHECK(walkStack(*dump, memory, thread, *thread.context, options).size() <= 16);
    }
    for (const MinidumpModule& module : dump->modules) FUZZ_CHECK(module.identity.debugId.size() <= 41);
    return 0;
}
