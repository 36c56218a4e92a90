// The answers of /api/health and /api/health/daily from the stores' rows of counts and
// sketches per version and day: summed, the sketches merged, the rates worked out.
#ifndef WCRASH_COLLECTOR_RELEASE_HEALTH_H
#define WCRASH_COLLECTOR_RELEASE_HEALTH_H

#include "sessions/session_record.h"
#include "sessions/user_sketch.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wcrash::collector {

// What new records add to a version's day: counts, and the sketches of their users and of
// those with a session that did not end clean.
struct HealthDelta {
    int64_t sessions = 0;
    int64_t clean = 0;
    int64_t crashed = 0;
    int64_t abnormal = 0;
    int64_t hung = 0;
    UserSketch users;
    UserSketch badUsers;
};
// By version and day, in that order: the order in which a store locks their rows.
using HealthDeltas = std::map<std::pair<std::string, int64_t>, HealthDelta>;
// Counts a record in its version's day and in its version's row of all days.
void tallySession(const SessionRecord& record, HealthDeltas& deltas);
// A stored sketch with `added` merged in, as it is stored again, and its estimate.
struct MergedSketch {
    std::string bytes;
    int64_t estimate = 0;
};
MergedSketch mergedSketch(const std::string& stored, const UserSketch& added);

// The figures of a row (none: no sessions): {"sessions", "clean", ..., "users",
// "crash_free_users"}, the rates from 0 to 1 and null without sessions.
nlohmann::json healthFigures(const HealthRow* row);

// /api/health: the rows of all days, of one version ({"version": V, ...}, zeros when it has
// none) or of every version in version order ({"versions": [...]}).
nlohmann::json healthAnswer(const std::vector<HealthRow>& rows, const std::optional<std::string>& version);

// /api/health/daily: the `days` days that end with `today` (days since 1970, UTC), each
// listed, of one version ({"version": V, "days": [...]}) or of each ({"versions": [...]}).
nlohmann::json healthDailyAnswer(const std::vector<HealthRow>& rows, const std::optional<std::string>& version,
                                 size_t days, int64_t today);

// "2027-01-03" for a day since 1970.
std::string dayText(int64_t day);

}  // namespace wcrash::collector

#endif
