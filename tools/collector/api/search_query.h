// The group list's search language, as `q=` takes it: free words that must all be present,
// "quoted phrases", key:value for a form field or device entry, version:, type:, is:,
// owner:, has:link, and -term to exclude any of them.
#ifndef WCRASH_COLLECTOR_SEARCH_QUERY_H
#define WCRASH_COLLECTOR_SEARCH_QUERY_H

#include <string>
#include <vector>

namespace wcrash::collector {

struct SearchTerm {
    enum class Kind { text, field, version, type, is, owner, has };
    Kind kind = Kind::text;
    std::string key;    // a field's or device entry's name (Kind::field)
    std::string value;  // the word or phrase, the value, or the is:/has: name
    bool negated = false;
    bool operator==(const SearchTerm& other) const {
        return kind == other.kind && key == other.key && value == other.value && negated == other.negated;
    }
};

struct SearchParse {
    std::vector<SearchTerm> terms;
    std::string error;  // names the term that is wrong; empty when the whole text parsed
};

// The names is: takes.
constexpr const char* kSearchStates[] = {"new", "regression", "resolved", "ignored", "open"};

SearchParse parseSearch(const std::string& text);

}  // namespace wcrash::collector

#endif
