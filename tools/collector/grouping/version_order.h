// The order of version strings: dotted parts compared one by one, parts of digits as numbers
// and other parts as text, so that "1.10" comes after "1.9" and a regression can be told.
#ifndef WCRASH_COLLECTOR_VERSION_ORDER_H
#define WCRASH_COLLECTOR_VERSION_ORDER_H

#include <string_view>

namespace wcrash::collector {

// Negative, zero or positive as `a` is older than, the same as or newer than `b`. Two parts
// of digits compare by value ("010" equals "10"); a digit part is older than a text part;
// text parts compare byte by byte; a missing part counts as 0 ("1.2" equals "1.2.0").
int compareVersions(std::string_view a, std::string_view b);

inline bool versionIsNewer(std::string_view candidate, std::string_view than) { return compareVersions(candidate, than) > 0; }

}  // namespace wcrash::collector

#endif
