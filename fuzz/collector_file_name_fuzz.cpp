// Whatever file name an upload carries, the stored name is one plain component inside the
// collector's directory, and so is every numbered alternative of it.
#include "report/file_name_rule.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void checkStoredName(const std::string& name) {
    using wcrash::collector::kMaxStoredNameLength;
    const bool fieldsSuffix = name.size() >= 7 && name.compare(name.size() - 7, 7, ".fields") == 0;
    if (name.empty() || name.size() > kMaxStoredNameLength || name == "." || name == ".." || name[0] == '.' ||
        name.find_first_of("/\\") != std::string::npos || fieldsSuffix) {
        std::abort();
    }
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string uploaded(reinterpret_cast<const char*>(data), size);
    const auto stored = wcrash::collector::storedFileName(uploaded);
    if (!stored) return 0;
    checkStoredName(*stored);
    if (wcrash::collector::storedFileName(*stored) != stored) std::abort();  // a stored name stays as it is
    for (unsigned number : {1u, 9u, 4294967295u}) checkStoredName(wcrash::collector::numberedFileName(*stored, number));
    return 0;
}
