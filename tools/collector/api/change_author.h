// Who makes a change through the API, told by the bearer token offered: its name goes into
// the log line of the change and into a note's author, never the token itself.
#ifndef WCRASH_COLLECTOR_CHANGE_AUTHOR_H
#define WCRASH_COLLECTOR_CHANGE_AUTHOR_H

#include "config/settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace wcrash::collector {

// Who signs when no token is needed.
constexpr const char* kAnonymousAuthor = "anonymous";

// A note, an owner or an issue link: an admin token or the upload token. When neither is
// set, the view token decides (no token at all: anyone may). None: the change is refused.
std::optional<std::string> teamChangeAuthor(const CollectorSettings& settings, std::string_view authorization);

// A group's state: an admin token or the view token (none set: anyone may).
std::optional<std::string> stateChangeAuthor(const CollectorSettings& settings, std::string_view authorization);

}  // namespace wcrash::collector

#endif
