// Any two version texts (an upload's field and a person's "resolved in") compare as an order:
// each equal to itself, the two ways round opposite, and the same every time.
#include "grouping/version_order.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first byte gives the first version's length.
    const size_t split = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
    const std::string_view a = input.substr(size == 0 ? 0 : 1, split), b = input.substr(size == 0 ? 0 : 1 + split);
    const int ab = wcrash::collector::compareVersions(a, b), ba = wcrash::collector::compareVersions(b, a);
    if (ab < -1 || ab > 1 || ab != -ba) std::abort();
    if (wcrash::collector::compareVersions(a, a) != 0 || wcrash::collector::compareVersions(b, b) != 0) std::abort();
    if (ab != wcrash::collector::compareVersions(a, b)) std::abort();
    return 0;
}
