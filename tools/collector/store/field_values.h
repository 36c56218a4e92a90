// The values a free word finds a group by: its reports' form fields and device entries, each
// counted once a report in `group_fields` (how many of the group's reports hold it).
#ifndef WCRASH_COLLECTOR_FIELD_VALUES_H
#define WCRASH_COLLECTOR_FIELD_VALUES_H

#include "report/fields_codec.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace wcrash::collector {

// One report's searchable values, lower-cased (ASCII letters): empty ones, long ones (a log, a
// path list would swell the table) and volatile device entries left out.
std::set<std::string> searchableValues(const FieldMap& fields, const FieldMap& device);

// What leaves (or joins) groups: the number of reports per group and value.
using FieldValueCounts = std::map<std::pair<int64_t, std::string>, int64_t>;
void countValues(FieldValueCounts& counts, int64_t groupId, const FieldMap& fields, const FieldMap& device);

// Adds a report's values to `group_fields`, in both stores' SQL (placeholders `?N` in SQLite,
// `$N` in PostgreSQL, both read as `?N` here): the group is parameter 1, the values parameters
// 2 to n + 1. Empty when there are none.
std::string addFieldValuesSql(size_t values, bool postgres);

}  // namespace wcrash::collector

#endif
