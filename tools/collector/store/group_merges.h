// Groups keep their identity through a regrouping (a symbols upload that renames crashes):
// every group that takes reports of another takes its triage state too when that state was
// set later than its own (the newest explicit state wins) and its owner and issue link when
// it has none, an emptied group's notes go where its reports went, and a group left without reports
// answers with the group that took them ("merged_into"; re-analysis moves one report at a
// time, so that is the group its last report went to). Both stores run the same
// statements, in their own placeholder style.
#ifndef WCRASH_COLLECTOR_GROUP_MERGES_H
#define WCRASH_COLLECTOR_GROUP_MERGES_H

#include "store/store_sql.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace wcrash::collector {

// Reports that a regrouping moved, counted by (from group, to group).
using GroupMoves = std::map<std::pair<int64_t, int64_t>, int64_t>;

// For each group that reports left: the group that took most of them (the lowest id of a tie).
std::map<int64_t, int64_t> mainDestinations(const GroupMoves& moves);

// Parameters: 1 the group reports left, 2 a group that took some of them.
// The state, its version and its time go over when they were set later.
std::string carryStateSql(Placeholders style);
// The merge is noted when the group has no report left; earlier merges into it follow.
std::string noteMergeSql(Placeholders style);
std::string followMergesSql(Placeholders style);

// The owner and issue link go over to a group that has none; the notes go with the
// group's last reports, to the group that took most of them.
std::string carryTeamSql(Placeholders style);
std::string moveNotesSql(Placeholders style);

// Runs them in order for every move, through the store's own `run`: after the reports
// moved, before the emptied groups go, in the same transaction. False when a statement failed.
using MergeStatement = std::function<bool(const std::string& sql, int64_t from, int64_t to)>;
bool carryGroupIdentity(const GroupMoves& moves, Placeholders style, const MergeStatement& run);

}  // namespace wcrash::collector

#endif
