#include "report/file_name_rule.h"

namespace wcrash::collector {

namespace {

constexpr std::string_view kFieldsSuffix = ".fields";
constexpr size_t kMaxKeptExtension = 16;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Splits before the last "." that is not the first byte: "a.tar.gz" -> "a.tar" + ".gz".
size_t extensionStart(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name.size();
    return dot;
}

// Cuts the stem so that the whole name fits, keeping a short extension.
std::string fitLength(const std::string& name, size_t limit) {
    if (name.size() <= limit) return name;
    size_t split = extensionStart(name);
    if (name.size() - split > kMaxKeptExtension) split = name.size();
    const std::string extension = name.substr(split);
    const size_t stemRoom = limit - extension.size();
    return name.substr(0, stemRoom) + extension;
}

// A cut can leave a space at the end or uncover ".fields"; the byte kept free for the
// marker keeps the name within its limit.
std::string finish(std::string name) {
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (endsWith(name, kFieldsSuffix)) name += '_';
    return name;
}

// `suffix` before the extension, the stem cut so that the whole fits.
std::string withSuffix(const std::string& storedName, const std::string& suffix) {
    const std::string fitted = fitLength(storedName, kMaxStoredNameLength - 1 - suffix.size());
    size_t split = extensionStart(fitted);
    if (fitted.size() - split > kMaxKeptExtension) split = fitted.size();
    return finish(fitted.substr(0, split) + suffix + fitted.substr(split));
}

}  // namespace

std::optional<std::string> storedFileName(std::string_view uploaded) {
    // A ".." component is an attempt to climb out, never a client's honest path: refused.
    for (size_t start = 0; start <= uploaded.size();) {
        size_t end = uploaded.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = uploaded.size();
        if (uploaded.substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    // Clients on Windows send either separator; only the last component counts.
    const size_t separator = uploaded.find_last_of("/\\");
    if (separator != std::string_view::npos) uploaded.remove_prefix(separator + 1);

    std::string name;
    name.reserve(uploaded.size());
    for (char c : uploaded) {
        const auto byte = static_cast<unsigned char>(c);
        name += (byte < 0x20 || byte == 0x7F) ? '_' : c;
    }

    const size_t first = name.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    name = name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (name == "." || name == "..") return std::nullopt;

    if (name.front() == '.') name.front() = '_';
    // The limit leaves one byte for the marker finish() may add; a stored name given again
    // comes back unchanged.
    std::string stored = finish(fitLength(name, kMaxStoredNameLength - 1));
    if (stored.size() > kMaxStoredNameLength - 1) stored = finish(fitLength(name, kMaxStoredNameLength - 2));
    return stored;
}

std::string numberedFileName(const std::string& storedName, unsigned number) {
    return withSuffix(storedName, "-" + std::to_string(number));
}

std::string contentFileName(const std::string& storedName, const std::string& md5, uint64_t size) {
    std::string identity = "-";
    // The digest is the collector's own hex; anything else is kept out of the name.
    for (char c : md5) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) identity += c;
    }
    return withSuffix(storedName, identity + "-" + std::to_string(size));
}

}  // namespace wcrash::collector
