// SQL that both stores run as it stands: SQLite and PostgreSQL read these statements alike,
// so the two stores cannot drift apart in how they count groups or keep their marks.
#ifndef WCRASH_COLLECTOR_STORE_SQL_H
#define WCRASH_COLLECTOR_STORE_SQL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wcrash::collector {

// Raised whenever the rule that makes signatures changes; a store made under an older rule
// regroups its reports when it opens.
constexpr int64_t kSignatureRule = 2;

// Every group's figures from its reports (count, stored, first and last seen, versions, each
// version's first report), after reports moved between groups.
extern const char* const kRecountGroupsSql;

// The placeholders of a statement's parameters: "?1" in SQLite, "$1" in PostgreSQL.
enum class Placeholders { sqlite, postgres };

// What follows a report's move from one group to another (its row names the new one already):
// both groups' figures, versions, first reports of a version, days and latest report, at the
// cost of the two groups' rows that its version and day touch, and the old group gone when it
// is left empty. Each statement's `parameters` name what its placeholders take, in order:
// 'r' the report, 'f' the group it left, 't' the group it joined. The counts of the report's
// field values in either group and the search texts are the caller's to update.
struct MoveStatement {
    const char* sql;
    const char* parameters;
};
// The statements in their order, for SQLite's placeholders or PostgreSQL's.
const std::vector<std::string>& moveReportSql(Placeholders style);
extern const MoveStatement kMoveReportStatements[];
extern const size_t kMoveReportStatementCount;

// Sets the `meta` row whose key is parameter 1 to the value in parameter 2, whatever it held.
const char* metaUpsertSql(Placeholders style);

}  // namespace wcrash::collector

#endif
