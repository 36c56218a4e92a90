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

bool slotParameterFile(const std::string& archivePath, std::string& logPath) {
    static const char kStem[] = "myscript";
    static const char kArchiveExtension[] = ".zip";
    const size_t separator = archivePath.find_last_of("/\\");
    const size_t nameStart = separator == std::string::npos ? 0 : separator + 1;
    const std::string name = archivePath.substr(nameStart);
    const size_t stemLength = sizeof kStem - 1;
    const size_t extensionLength = sizeof kArchiveExtension - 1;
    if (name.size() <= stemLength + extensionLength || name.compare(0, stemLength, kStem) != 0 ||
        name.compare(name.size() - extensionLength, extensionLength, kArchiveExtension) != 0) {
        return false;
    }
    const std::string digits = name.substr(stemLength, name.size() - stemLength - extensionLength);
    if (digits.size() > 2 || (digits.size() == 2 && digits[0] == '0')) return false;
    int slot = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return false;
        slot = slot * 10 + (digit - '0');
    }
    if (slot > 15) return false;
    logPath = archivePath.substr(0, nameStart) + kStem + digits + ".log";
    return true;
}

}  // namespace capi
}  // namespace wcrash
