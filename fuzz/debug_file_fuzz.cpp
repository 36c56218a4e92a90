// The symbol store's reader of debug files (ELF, PE, PDB) on any bytes: no read outside the
// input, identities of bounded length, and no allocation larger than the input allows (the
// target runs with -malloc_limit_mb, so a size the input merely claims fails it).
#include "fuzz_input.h"
#include "crash/debug_file.h"
#include "crash/file_sections.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace wcrash::collector;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto info = readDebugFile(bytes, error);
    if (!info) {
        FUZZ_CHECK(!error.empty());
    } else {
        FUZZ_CHECK(info->debugId.size() <= 41);
        FUZZ_CHECK(info->buildId.size() <= 2 * size);
        FUZZ_CHECK(info->debugLink.size() <= size);
        // A link with a path is never accepted.
        if (info->debugLink.find('/') != std::string::npos) FUZZ_CHECK(!outsideReference(*info).empty());
    }
    FileSections sections;
    if (readFileSections(bytes, sections, error)) {
        for (const CodeRange& range : sections.code) FUZZ_CHECK(range.bytes.size() <= size);
    }
    return 0;
}
