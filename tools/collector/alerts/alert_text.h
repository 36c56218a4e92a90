// What an alert says: the one line a chat tool shows as it is, and the JSON body posted to
// every webhook.
#ifndef WCRASH_COLLECTOR_ALERTS_ALERT_TEXT_H
#define WCRASH_COLLECTOR_ALERTS_ALERT_TEXT_H

#include "alerts/spike_rule.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace wcrash::collector {

enum class AlertKind { newGroup, regression, spike };

// "new_group", "regression" or "spike": the body's "event" and the X-WCrash-Event header.
const char* alertKindName(AlertKind kind);

// What the alert thread found out about the event before it is told.
struct AlertFacts {
    AlertKind kind = AlertKind::newGroup;
    std::string version;     // of the report that raised it
    std::string resolvedIn;  // a regression's: the version the group was resolved in
    RecentCounts counts;     // the group's reports in the last hour and the week before
};

// One line, with the group's title and counts, e.g. "New crash in 1.3.0: access violation
// in foo() — 3 reports (3 this hour)". Control characters of the title become spaces.
std::string alertText(const AlertFacts& facts, const nlohmann::json& group);

// {"event", "text", "group", "version", "url"}.
nlohmann::json alertBody(const AlertFacts& facts, const nlohmann::json& group, const std::string& url);

// The group's page in the web view under `base` (scheme, host and port, perhaps a path).
std::string groupPageUrl(const std::string& base, int64_t groupId);

}  // namespace wcrash::collector

#endif
