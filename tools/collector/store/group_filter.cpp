/*
 * Builds the WHERE conditions and the ORDER BY of the group list from a query. One numbering
 * function serves both and is handed to the text matcher too, so they share a single list of bound
 * values. The conditions must be complete before the order is built, because the order may bind a
 * value of its own after theirs.
 */
#include "store/group_filter.h"

namespace wcrash::collector {

// The value is stored first, so the list's new size is its 1-based number. As text and value are
// tied by that number, two calls within one expression may run in either order.
std::string GroupFilterSql::next(SqlValue value, Placeholders style) {
    values.push_back(std::move(value));
    return (style == Placeholders::sqlite ? "?" : "$") + std::to_string(values.size());
}

// The conditions are joined by a bare AND, so one with an OR at its top level has to bring its own
// parentheses.
std::string GroupFilterSql::where() const {
    std::string text;
    for (const std::string& condition : conditions) text += (text.empty() ? " WHERE " : " AND ") + condition;
    return text;
}

GroupFilterSql groupFilter(const GroupQuery& query, const std::string& newestVersion, Placeholders style,
                           const TextMatch& textMatch, bool pageVersionByRow) {
    GroupFilterSql sql;
    const std::function<std::string(SqlValue)> next = [&sql, style](SqlValue value) {
        return sql.next(std::move(value), style);
    };
    auto text = [&next, &textMatch](const std::string& value) { return textMatch(value, next); };
    const std::string versionSet = "SELECT group_id FROM group_versions WHERE version = ";
    // In SQLite the unary plus bars an index on id from serving this test, which leaves the
    // planner free to walk the sort order's index.
    if (!query.version.empty()) {
        sql.conditions.push_back(std::string(pageVersionByRow ? "+id" : "id") + " IN (" + versionSet +
                                 next(query.version) + ")");
    }
    if (!query.newIn.empty()) sql.conditions.push_back("first_version = " + next(query.newIn));
    if (!query.errorType.empty()) sql.conditions.push_back("error_type = " + next(query.errorType));
    if (query.state == "open") sql.conditions.push_back("state IN ('open', 'regression')");
    else if (!query.state.empty() && query.state != "all") sql.conditions.push_back("state = " + next(query.state));
    if (!query.text.empty()) sql.conditions.push_back(text(query.text));
    for (const SearchTerm& term : query.terms) {
        std::string condition;
        switch (term.kind) {
        case SearchTerm::Kind::text: condition = text(term.value); break;
        case SearchTerm::Kind::field: {
            // The typed value is put into the form summaryEntries gives it before it is compared;
            // when that yields no entry, it is compared as typed.
            const auto entries = summaryEntries({{term.key, term.value}}, {});
            const std::string value = entries.empty() ? term.value : entries[0].value;
            // Tested per group on the summary's key, after the cheaper tests: a value's rows over
            // every group and version are many more than the groups a search leaves, and as an
            // EXISTS the shared store's planner read them all (LIMIT keeps it a test per group).
            condition = "(SELECT 1 FROM group_values WHERE group_id = groups.id AND name = " + next(term.key) +
                        " AND value = " + next(value) + " LIMIT 1) IS NOT NULL";
            break;
        }
        case SearchTerm::Kind::version: condition = "id IN (" + versionSet + next(term.value) + ")"; break;
        case SearchTerm::Kind::type: condition = "error_type = " + next(term.value); break;
        case SearchTerm::Kind::owner: condition = "owner = " + next(term.value); break;
        case SearchTerm::Kind::has: condition = "issue_link <> ''"; break;
        case SearchTerm::Kind::is:
            // A group without a first version is never new, so an empty newestVersion matches no
            // group instead of all those without one.
            if (term.value == "new") condition = "(first_version <> '' AND first_version = " + next(newestVersion) + ")";
            else if (term.value == "open") condition = "state IN ('open', 'regression')";
            else condition = "state = " + next(term.value);
            break;
        }
        sql.conditions.push_back(term.negated ? "NOT (" + condition + ")" : condition);
    }
    // The version parameter's condition is pushed first, so if it is set and there is just one
    // condition, that is the one.
    sql.onlyVersion = sql.conditions.size() == 1 && !query.version.empty();
    // Taken before the order binds anything. With version 2.0, newIn 2.1 and the count sort, the
    // values are 2.0, 2.1, 2.1 and this is 2: a statement without the order binds the first two.
    sql.conditionValues = sql.values.size();
    // Each order ends with id, so groups with equal keys keep the same sequence from page to page.
    switch (query.sort) {
    case GroupQuery::Sort::lastSeen: sql.order = " ORDER BY last_seen DESC, id"; break;
    case GroupQuery::Sort::firstSeen: sql.order = " ORDER BY first_seen DESC, id"; break;
    case GroupQuery::Sort::count:
        // New in a version: the most reports of that version first.
        sql.order = query.newIn.empty() ? " ORDER BY count DESC, id"
                                        : " ORDER BY coalesce((SELECT count FROM group_versions WHERE group_id = id"
                                          " AND version = " +
                                              next(query.newIn) + "), 0) DESC, id";
        break;
    }
    return sql;
}

}  // namespace wcrash::collector
