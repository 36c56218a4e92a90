// The search language's parser: each kind of term, negation, quoting, the words that only
// look like keys, and the malformed terms it names.
#include "api/search_query.h"

#include <gtest/gtest.h>

namespace wcrash_test {
namespace {

using wcrash::collector::parseSearch;
using wcrash::collector::SearchTerm;
using Kind = SearchTerm::Kind;

SearchTerm term(Kind kind, std::string value, std::string key = {}, bool negated = false) {
    SearchTerm t;
    t.kind = kind;
    t.value = std::move(value);
    t.key = std::move(key);
    t.negated = negated;
    return t;
}

std::string describe(const std::vector<SearchTerm>& terms) {
    std::string text;
    for (const SearchTerm& t : terms) {
        text += "[" + std::to_string(static_cast<int>(t.kind)) + (t.negated ? " -" : " ") + t.key + "|" + t.value + "]";
    }
    return text;
}

TEST(SearchQueryTest, ParsesEveryKindOfTerm) {
    struct Case {
        const char* text;
        std::vector<SearchTerm> terms;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"nil", {term(Kind::text, "nil")}},
        {"attempt  nil\tvalue", {term(Kind::text, "attempt"), term(Kind::text, "nil"), term(Kind::text, "value")}},
        {"\"two words\"", {term(Kind::text, "two words")}},
        {"\"\"", {}},
        {"-word", {term(Kind::text, "word", "", true)}},
        {"-\"two words\"", {term(Kind::text, "two words", "", true)}},
        {"-", {term(Kind::text, "-")}},
        {"a-b", {term(Kind::text, "a-b")}},
        {"gpu_model:GTX", {term(Kind::field, "GTX", "gpu_model")}},
        {"gpu_model:\"GeForce GTX 1060\"", {term(Kind::field, "GeForce GTX 1060", "gpu_model")}},
        {"-os_version:WV_WIN7", {term(Kind::field, "WV_WIN7", "os_version", true)}},
        {"version:1.3.0", {term(Kind::version, "1.3.0")}},
        {"VERSION:1.3.0", {term(Kind::version, "1.3.0")}},
        {"type:SCRIPT_ERROR", {term(Kind::type, "SCRIPT_ERROR")}},
        {"owner:ana", {term(Kind::owner, "ana")}},
        {"has:link", {term(Kind::has, "link")}},
        {"-has:link", {term(Kind::has, "link", "", true)}},
        {"is:new is:regression is:resolved is:ignored is:open",
         {term(Kind::is, "new"), term(Kind::is, "regression"), term(Kind::is, "resolved"), term(Kind::is, "ignored"),
          term(Kind::is, "open")}},
        {"-is:resolved", {term(Kind::is, "resolved", "", true)}},
        // Words that hold a colon without being key:value.
        {"std::vector", {term(Kind::text, "std::vector")}},
        {"a::b:c", {term(Kind::text, "a::b:c")}},
        {"url:http://x", {term(Kind::field, "http://x", "url")}},
        {"version:1.3.0 is:new \"disk full\" -timeout",
         {term(Kind::version, "1.3.0"), term(Kind::is, "new"), term(Kind::text, "disk full"),
          term(Kind::text, "timeout", "", true)}},
    };
    for (const Case& c : cases) {
        const auto parse = parseSearch(c.text);
        EXPECT_EQ(parse.error, "") << c.text;
        EXPECT_EQ(describe(parse.terms), describe(c.terms)) << c.text;
    }
}

TEST(SearchQueryTest, NamesTheMalformedTerm) {
    struct Case {
        const char* text;
        const char* named;
    };
    const Case cases[] = {
        {"is:fresh", "is:fresh"},
        {"nil is:New", "is:New"},
        {"has:notes", "has:notes"},
        {"\"disk full", "\"disk full"},
        {"ok \"disk", "\"disk"},
        {"gpu_model:\"GeForce", "gpu_model:\"GeForce"},
        {"ab\"c", "ab\"c"},
        {":value", ":value"},
        {"-:value", ":value"},
        {"gpu_model:", "gpu_model:"},
        {"version: 1.3", "version:"},
        {"gpu_model:\"\"", "gpu_model:\"\""},
    };
    for (const Case& c : cases) {
        const auto parse = parseSearch(c.text);
        EXPECT_NE(parse.error.find(c.named), std::string::npos) << c.text << ": " << parse.error;
    }
}

}  // namespace
}  // namespace wcrash_test
