#include "capi/c_support.h"

#include <climits>
#include <cstring>

namespace wcrash {
namespace capi {

int copyText(const std::string& text, char* buffer, size_t size) {
    if (!buffer && size > 0) return WCRASH_E_ARGUMENT;
    if (text.size() > static_cast<size_t>(INT_MAX)) return WCRASH_E_MEMORY;
    if (size > 0) {
        const size_t copied = text.size() < size ? text.size() : size - 1;
        std::memcpy(buffer, text.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<int>(text.size());
}

bool readFields(const wcrash_field* fields, size_t count, StringMap& into) {
    if (count > 0 && !fields) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!fields[i].key || !fields[i].value) return false;
    }
    for (size_t i = 0; i < count; ++i) into[fields[i].key] = fields[i].value;
    return true;
}

}  // namespace capi
}  // namespace wcrash
