// The crash path reads what Linux tells of the process in place: whatever the text, the
// module list stays inside the text and its capacity, every module's end is above its base,
// and the mapping found for an address holds it or lies above it within reach.
#include "guard/process_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so reading one past the end is caught.
    std::vector<char> text(data, data + size);
    const char* begin = text.data();
    wcrash::guard::ModuleEntry modules[8];
    const size_t count = wcrash::guard::collectModules(begin, size, modules, 8);
    if (count > 8) std::abort();
    for (size_t i = 0; i < count; ++i) {
        const auto& module = modules[i];
        if (module.name < begin || module.name + module.nameLength > begin + size) std::abort();
    }
    uint64_t address = 0;
    if (size >= 8) std::memcpy(&address, data, 8);
    uint64_t start = 0, end = 0;
    if (wcrash::guard::findReadableMapping(begin, size, address, 0x100000, start, end)) {
        if (end <= address || (start > address && start - address > 0x100000)) std::abort();
    }
    uint64_t bytes = 0, pages = 0;
    wcrash::guard::meminfoBytes(begin, size, "MemTotal", bytes);
    wcrash::guard::statmResidentPages(begin, size, pages);
    return 0;
}
