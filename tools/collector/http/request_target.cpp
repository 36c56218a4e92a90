/*
 * Splits a request target into a decoded path and query parameters, and reads bounded numbers and
 * numeric ids out of such parts. Splitting comes before decoding, so an escaped separator stays
 * inside its key or value. Bad input raises no error: broken escapes stay as text, bad numbers
 * give the fallback, and a path of another shape gives no id.
 */
#include "http/request_target.h"

#include <algorithm>
#include <charconv>

namespace wcrash::collector {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecoded(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both hex digits must be present, so "%4" and "%zz" stay as written. Decoded output is
        // not scanned again: "%2541" gives "%41".
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

constexpr size_t kMaxQueryParameters = 64;

}  // namespace

RequestTarget parseRequestTarget(std::string_view target) {
    RequestTarget result;
    const size_t question = target.find('?');
    result.path = percentDecoded(target.substr(0, question), false);
    if (question == std::string_view::npos) return result;
    std::string_view query = target.substr(question + 1);
    const size_t fragment = query.find('#');
    if (fragment != std::string_view::npos) query = query.substr(0, fragment);
    size_t taken = 0;
    while (!query.empty() && taken < kMaxQueryParameters) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pairs do not use up the limit: "a=1&&b=2" takes two. Pairs beyond the limit are
        // dropped silently.
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string key = percentDecoded(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1), true);
        result.query.emplace(std::move(key), std::move(value));
        ++taken;
    }
    return result;
}

size_t numberParameter(const RequestTarget& target, const std::string& name, size_t fallback, size_t limit) {
    const auto found = target.query.find(name);
    if (found == target.query.end()) return fallback;
    const std::string& text = found->second;
    size_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits size_t: "12x", "-1" or an overflow gives the
    // fallback, which is not clamped. "500" with a limit of 200 gives 200.
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) return fallback;
    return std::min(value, limit);
}

std::optional<int64_t> idInPath(std::string_view path, std::string_view prefix, std::string_view suffix) {
    // The length test must come first: it keeps the unsigned subtractions from wrapping and leaves
    // at least one character for the id.
    if (path.size() <= prefix.size() + suffix.size() || path.substr(0, prefix.size()) != prefix ||
        path.substr(path.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    const std::string_view digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    // Eighteen digits fit int64_t, so the conversion below cannot overflow and its result goes
    // unchecked. "/r/42/x" with prefix "/r/" and suffix "/x" gives 42.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    int64_t id = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), id);
    return id;
}

}  // namespace wcrash::collector
