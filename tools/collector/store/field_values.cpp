/*
 * Reduces a report's form fields and device entries to distinct lower-cased values, tallies them
 * per group, and builds the upsert that adds them to group_fields, so that a report adds one to a
 * value however many of its keys hold it.
 */
#include "store/field_values.h"

#include "store/group_summary.h"

namespace wcrash::collector {

namespace {

// In bytes: a value of 256 is still taken, one of 257 is left out.
constexpr size_t kMaxSearchableField = 256;

}  // namespace

std::set<std::string> searchableValues(const FieldMap& fields, const FieldMap& device) {
    std::set<std::string> values;
    for (const FieldMap* map : {&fields, &device}) {
        for (const auto& [key, value] : *map) {
            if (value.empty() || value.size() > kMaxSearchableField || (map == &device && isVolatileDeviceEntry(key)))
                continue;
            std::string lowered = value;
            for (char& c : lowered) {
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
            values.insert(std::move(lowered));
        }
    }
    return values;
}

void countValues(FieldValueCounts& counts, int64_t groupId, const FieldMap& fields, const FieldMap& device) {
    for (const std::string& value : searchableValues(fields, device)) ++counts[{groupId, value}];
}

// Two values give (?2, ?1, 1), (?3, ?1, 1) in SQLite. They must be distinct, as searchableValues
// returns them: PostgreSQL rejects an upsert that touches one row twice.
std::string addFieldValuesSql(size_t values, bool postgres) {
    if (values == 0) return {};
    const char mark = postgres ? '$' : '?';
    std::string sql = "INSERT INTO group_fields(value, group_id, count) VALUES ";
    for (size_t i = 0; i < values; ++i) {
        sql += std::string(i ? ", (" : "(") + mark + std::to_string(i + 2) + (postgres ? "::text, " : ", ") + mark + "1, 1)";
    }
    return sql + " ON CONFLICT(value, group_id) DO UPDATE SET count = group_fields.count + excluded.count";
}

}  // namespace wcrash::collector
