/*
 * Carries what people attached to a group over to the groups its reports moved to: state, owner,
 * issue link, notes and the record of the merge. State and team data go along each route, while
 * notes and the merge record follow the one destination that took the most reports. The reports
 * must have been moved already and the source group's row must still exist, since the statements
 * test the first and read the second.
 */
#include "store/group_merges.h"

namespace wcrash::collector {
namespace {

// The statements are written with SQLite's "?N"; PostgreSQL numbers them "$N".
std::string styled(std::string sql, Placeholders style) {
    // Each question mark is replaced, so a statement must hold none outside its placeholders.
    if (style == Placeholders::postgres)
        for (char& c : sql)
            if (c == '?') c = '$';
    return sql;
}

}  // namespace

// With 3 reports going from group 1 to 2 and 5 from 1 to 7, group 1 maps to 7.
std::map<int64_t, int64_t> mainDestinations(const GroupMoves& moves) {
    std::map<int64_t, std::pair<int64_t, int64_t>> best;  // from -> (reports, to)
    for (const auto& [route, reports] : moves) {
        const auto [from, to] = route;
        auto it = best.find(from);
        // The map is in (from, to) order, so a tie keeps the lower id.
        if (it == best.end() || reports > it->second.first) best[from] = {reports, to};
    }
    std::map<int64_t, int64_t> destinations;
    for (const auto& [from, chosen] : best) destinations[from] = chosen.second;
    return destinations;
}

// Stops at the first statement that fails and undoes nothing, so the caller has to roll back what
// ran before it.
bool carryGroupIdentity(const GroupMoves& moves, Placeholders style, const MergeStatement& run) {
    const std::string carry = carryStateSql(style), note = noteMergeSql(style), follow = followMergesSql(style);
    const std::string team = carryTeamSql(style), notes = moveNotesSql(style);
    for (const auto& [route, reports] : moves)
        if (!run(carry, route.first, route.second) || !run(team, route.first, route.second)) return false;
    for (const auto& [from, to] : mainDestinations(moves))
        if (!run(note, from, to) || !run(follow, from, to) || !run(notes, from, to)) return false;
    return true;
}

// Fills blanks only: an owner or link the destination has stays. When several sources lead to one
// group, the first with a value wins, in the order of the moves.
std::string carryTeamSql(Placeholders style) {
    return styled(R"sql(
        UPDATE groups SET
            owner = CASE WHEN owner = '' THEN coalesce((SELECT owner FROM groups AS source WHERE source.id = ?1), '')
                         ELSE owner END,
            issue_link = CASE WHEN issue_link = ''
                              THEN coalesce((SELECT issue_link FROM groups AS source WHERE source.id = ?1), '')
                              ELSE issue_link END
        WHERE id = ?2 AND id <> ?1)sql",
                  style);
}

std::string moveNotesSql(Placeholders style) {
    return styled(R"sql(
        UPDATE group_notes SET group_id = CAST(?2 AS BIGINT)
        WHERE group_id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE reports.group_id = ?1))sql",
                  style);
}

// The later state change wins, and its three columns move together. A tie or a missing source row
// (its NULL fails the comparison) leaves the destination as it is.
std::string carryStateSql(Placeholders style) {
    return styled(R"sql(
        UPDATE groups SET
            state = (SELECT state FROM groups AS source WHERE source.id = ?1),
            resolved_in = (SELECT resolved_in FROM groups AS source WHERE source.id = ?1),
            state_changed = (SELECT state_changed FROM groups AS source WHERE source.id = ?1)
        WHERE id = ?2 AND (SELECT state_changed FROM groups AS source WHERE source.id = ?1) > state_changed)sql",
                  style);
}

// Writes nothing while the source still has reports, so a group that was merely split is not
// recorded as merged.
std::string noteMergeSql(Placeholders style) {
    return styled(R"sql(
        INSERT INTO group_merges(old_id, new_id)
        SELECT id, CAST(?2 AS BIGINT) FROM groups
        WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM reports WHERE reports.group_id = ?1)
        ON CONFLICT(old_id) DO UPDATE SET new_id = excluded.new_id)sql",
                  style);
}

// Keeps chains one step long: with 4 -> 7 on record and 7 now merged into 9, the row becomes 4 ->
// 9. The old_id test keeps a row from pointing at itself.
std::string followMergesSql(Placeholders style) {
    return styled(R"sql(
        UPDATE group_merges SET new_id = CAST(?2 AS BIGINT)
        WHERE new_id = ?1 AND old_id <> ?2 AND NOT EXISTS(SELECT 1 FROM reports WHERE reports.group_id = ?1))sql",
                  style);
}

}  // namespace wcrash::collector
