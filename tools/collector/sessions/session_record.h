// One run of a host as the collector counts it, and what the stores keep of many: counts per
// version and day, with sketches of the users seen.
#ifndef WCRASH_COLLECTOR_SESSION_RECORD_H
#define WCRASH_COLLECTOR_SESSION_RECORD_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace wcrash::collector {

enum class SessionOutcome { clean, crashed, abnormal, hung };

struct SessionRecord {
    std::string id;  // 32 lower-case hex digits
    int64_t idKey = 0;  // what the stores keep of it: a 64-bit hash of the id
    int64_t day = 0;  // of its start: days since 1970, UTC
    SessionOutcome outcome = SessionOutcome::clean;
    std::string version;
    std::optional<uint64_t> userHash;  // none: the record names no user
};

// The day of a version's row over all its days.
constexpr int64_t kAllDays = -1;

// A version's sessions on one day (or on all, kAllDays): counts, and the estimated users and
// users with a session that did not end clean, worked out from their sketches as each batch is
// counted, so that reading them needs no sketch.
struct HealthRow {
    std::string version;
    int64_t day = 0;
    int64_t sessions = 0;
    int64_t clean = 0;
    int64_t crashed = 0;
    int64_t abnormal = 0;
    int64_t hung = 0;
    int64_t users = 0;
    int64_t badUsers = 0;
};

struct SessionBatchResult {
    bool ok = false;
    bool unavailable = false;  // the database cannot be reached now: the client should retry
    size_t accepted = 0;
    size_t duplicates = 0;
    std::string error;
};

// The ids of sessions (their keys) are kept this many days past the day they started, so that a record
// sent again within them is known; one that started before is too old to be told from a
// resend and is not counted.
constexpr int64_t kSessionIdDays = 30;

}  // namespace wcrash::collector

#endif
