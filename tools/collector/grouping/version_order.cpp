/*
 * Walks two version strings in step, cutting one dotted part off each per round, and stops at the
 * first pair of parts that differs. Digit parts are compared as text after their leading zeros are
 * dropped, and the views point into the caller's strings, so nothing is copied.
 */
#include "grouping/version_order.h"

namespace wcrash::collector {

namespace {

bool allDigits(std::string_view part) {
    if (part.empty()) return false;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Numbers of any length, without converting them (no overflow).
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer number is the larger, and at equal length byte order is
    // number order: "10" beats "9" by two digits to one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string_view nextPart(std::string_view& rest) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return part;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    bool aLeft = !a.empty(), bLeft = !b.empty();
    while (aLeft || bLeft) {
        // Looked up before nextPart() cuts the strings: its empty rest cannot tell "1" from "1.",
        // which has a further, empty part that counts as text.
        const bool aMore = a.find('.') != std::string_view::npos, bMore = b.find('.') != std::string_view::npos;
        const std::string_view x = aLeft ? nextPart(a) : std::string_view("0");
        const std::string_view y = bLeft ? nextPart(b) : std::string_view("0");
        aLeft = aLeft && aMore;
        bLeft = bLeft && bMore;
        const bool xNumber = allDigits(x), yNumber = allDigits(y);
        int order = 0;
        if (xNumber && yNumber) order = compareNumbers(x, y);
        else if (xNumber != yNumber) order = xNumber ? -1 : 1;
        else order = x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
        if (order != 0) return order;
    }
    return 0;
}

}  // namespace wcrash::collector
