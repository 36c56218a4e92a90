// SQL that both stores run as it stands: SQLite and PostgreSQL read these statements alike,
// so the two stores cannot drift apart in how they count groups or keep their marks.
#ifndef WCRASH_COLLECTOR_STORE_SQL_H
#define WCRASH_COLLECTOR_STORE_SQL_H

#include <cstdint>

namespace wcrash::collector {

// Raised whenever the rule that makes signatures changes; a store made under an older rule
// regroups its reports when it opens.
constexpr int64_t kSignatureRule = 2;

// Every group's figures from its reports (count, stored, first and last seen, versions, each
// version's first report), after reports moved between groups.
extern const char* const kRecountGroupsSql;

// The placeholders of a statement's parameters: "?1" in SQLite, "$1" in PostgreSQL.
enum class Placeholders { sqlite, postgres };

// Sets the `meta` row whose key is parameter 1 to the value in parameter 2, whatever it held.
const char* metaUpsertSql(Placeholders style);

}  // namespace wcrash::collector

#endif
