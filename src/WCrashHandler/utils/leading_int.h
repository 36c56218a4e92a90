// The one rule for numbers read from report files and URLs: the C library's atoi and "%d" as
// far as they are defined (leading white space, one optional sign, decimal digits up to the
// first other character), with text beyond the int range clamped to INT_MIN or INT_MAX, as
// the Windows C runtime's atoi does, where atoi itself would be undefined.
//
// Header only, with nothing but the standard library behind it, so that the wcrash tool,
// which links only the library's public interface, reads the files the library wrote with
// the same rule.
#ifndef WCRASHHANDLER_UTILS_LEADING_INT_H
#define WCRASHHANDLER_UTILS_LEADING_INT_H

#include <climits>
#include <cstdint>
#include <string>

namespace wcrash {
namespace utils {

// False when no number starts the text (value untouched); otherwise the clamped value.
inline bool parseLeadingInt(const std::string& text, int& value) {
    const auto isCSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    std::string::size_type i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    // Digits past one beyond INT_MAX cannot change the clamped result; stop growing there so
    // the magnitude never overflows however long the text is.
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (magnitude <= static_cast<int64_t>(INT_MAX) + 1) magnitude = magnitude * 10 + (text[i] - '0');
    }
    const int64_t signedValue = negative ? -magnitude : magnitude;
    value = signedValue > INT_MAX ? INT_MAX : signedValue < INT_MIN ? INT_MIN : static_cast<int>(signedValue);
    return true;
}

// As atoi: 0 when no number starts the text.
inline int leadingIntOr0(const std::string& text) {
    int value = 0;
    return parseLeadingInt(text, value) ? value : 0;
}

}  // namespace utils
}  // namespace wcrash

#endif
