// The group list's filters as SQL over the groups table, the same for both stores: the
// query's parameters and its search terms, each value a bound parameter in order.
#ifndef WCRASH_COLLECTOR_GROUP_FILTER_H
#define WCRASH_COLLECTOR_GROUP_FILTER_H

#include "store/group_summary.h"
#include "store/store.h"
#include "store/store_sql.h"

#include <functional>
#include <string>
#include <vector>

namespace wcrash::collector {

struct GroupFilterSql {
    std::vector<std::string> conditions;  // ANDed, over the groups table's columns
    std::vector<SqlValue> values;         // placeholder N takes values[N - 1]
    std::string order;                    // " ORDER BY ..."
    size_t conditionValues = 0;           // the values the conditions take; the order's come after
    bool onlyVersion = false;             // the one condition is the version= parameter's
    // The placeholder of a new value.
    std::string next(SqlValue value, Placeholders style);
    // " WHERE a AND b", or empty.
    std::string where() const;
};

// The condition that a group's search text holds `text` (letter case aside) or a value of its
// reports is `text`; `next` makes the placeholder of each value it binds.
using TextMatch =
    std::function<std::string(const std::string& text, const std::function<std::string(SqlValue)>& next)>;

// `newestVersion`: what is:new compares first versions with.
// version set as "+id IN (...)" (SQLite tests it per group along the sort order's index).
// `pageVersionByRow` writes the
GroupFilterSql groupFilter(const GroupQuery& query, const std::string& newestVersion, Placeholders style,
                           const TextMatch& textMatch, bool pageVersionByRow);

}  // namespace wcrash::collector

#endif
