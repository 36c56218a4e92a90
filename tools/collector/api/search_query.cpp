/*
 * Reads a search text from left to right and splits it into terms, stopping at the first malformed
 * one. Each turn of parseSearch's loop skips spaces, takes a leading minus and decides between
 * key:value and a plain word; readValue then takes the value and moves the position past it. After
 * an error the terms read so far stay in the result, so a caller has to look at the error before
 * using them. Built-in keys match in any letter case, while values are kept as written.
 */
#include "api/search_query.h"

namespace wcrash::collector {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A key is a field's name: letters, digits and "_.-" (so "std::vector" and "C:\x" stay words).
bool isKeyByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// A value as written: up to the next space, or a "quoted phrase" (no escapes inside).
bool readValue(const std::string& text, size_t& at, std::string& value, bool& quoted) {
    quoted = at < text.size() && text[at] == '"';
    if (quoted) {
        const size_t close = text.find('"', at + 1);
        if (close == std::string::npos) return false;
        value = text.substr(at + 1, close - at - 1);
        // Text right after the closing quote starts a term of its own: "a b"c gives the phrase a b
        // and the word c.
        at = close + 1;
        return true;
    }
    const size_t start = at;
    while (at < text.size() && !isSpace(text[at])) ++at;
    value = text.substr(start, at - start);
    return true;
}

}  // namespace

SearchParse parseSearch(const std::string& text) {
    SearchParse parse;
    size_t at = 0;
    while (at < text.size()) {
        if (isSpace(text[at])) {
            ++at;
            continue;
        }
        const size_t start = at;
        // The term as written, for a message naming it.
        auto written = [&text, start](size_t end) { return text.substr(start, end - start); };
        auto termEnd = [&text](size_t from) {
            while (from < text.size() && !isSpace(text[from])) ++from;
            return from;
        };
        SearchTerm term;
        // A minus alone or before a space is an ordinary word. Only one is taken as the sign, so
        // --x excludes the word -x.
        if (text[at] == '-' && at + 1 < text.size() && !isSpace(text[at + 1])) {
            term.negated = true;
            ++at;
        }
        size_t keyEnd = at;
        while (keyEnd < text.size() && isKeyByte(text[keyEnd])) ++keyEnd;
        // A single colon makes a key: app:1.2 is keyed, std::vector is not. A colon at the very
        // end counts as well, so that "app:" gets the message about its empty value and is not
        // searched as a word.
        const bool keyed = keyEnd > at && keyEnd < text.size() && text[keyEnd] == ':' &&
                           (keyEnd + 1 >= text.size() || text[keyEnd + 1] != ':');
        // ":value" (nothing before the colon) and "key:" (nothing after) are malformed;
        // "a::b" is a word.
        if (text[at] == ':' && (at + 1 >= text.size() || text[at + 1] != ':')) {
            // The sign has been taken by now, so -:x is refused here too, and written() still
            // quotes it with its minus.
            parse.error = "the term \"" + written(termEnd(at)) + "\" has an empty key";
            return parse;
        }
        if (keyed) {
            term.key = text.substr(at, keyEnd - at);
            size_t valueAt = keyEnd + 1;
            bool quoted = false;
            if (!readValue(text, valueAt, term.value, quoted)) {
                // An unclosed phrase runs to the end of the text, so the message quotes everything
                // from the term's start.
                parse.error = "the term \"" + written(text.size()) + "\" has an unclosed quote";
                return parse;
            }
            if (term.value.empty()) {
                parse.error = "the term \"" + written(valueAt) + "\" has an empty value";
                return parse;
            }
            at = valueAt;
            // Only this copy is lowered; a field's key keeps the letter case it was typed in.
            std::string lowered = term.key;
            for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            if (lowered == "version") term.kind = SearchTerm::Kind::version;
            else if (lowered == "type") term.kind = SearchTerm::Kind::type;
            else if (lowered == "owner") term.kind = SearchTerm::Kind::owner;
            else if (lowered == "is" || lowered == "has") {
                term.kind = lowered == "is" ? SearchTerm::Kind::is : SearchTerm::Kind::has;
                bool known = false;
                if (term.kind == SearchTerm::Kind::is) {
                    // Values are compared exactly, unlike the keys: IS:open passes and is:Open is
                    // refused.
                    for (const char* state : kSearchStates) known = known || term.value == state;
                } else {
                    known = term.value == "link";
                }
                if (!known) {
                    parse.error = "unknown " + lowered + ": value in \"" + written(at) + "\" (" +
                                  (term.kind == SearchTerm::Kind::is ? "is: takes new, regression, resolved, ignored or open"
                                                                     : "has: takes link") +
                                  ")";
                    return parse;
                }
            } else {
                term.kind = SearchTerm::Kind::field;
            }
            // For the built-in kinds the kind says it all. Without the key, version:1 and
            // VERSION:1 compare equal.
            if (term.kind != SearchTerm::Kind::field) term.key.clear();
            parse.terms.push_back(std::move(term));
            continue;
        }
        bool quoted = false;
        if (!readValue(text, at, term.value, quoted)) {
            parse.error = "the term \"" + written(text.size()) + "\" has an unclosed quote";
            return parse;
        }
        // A quote inside a word opens a phrase it never closes.
        if (!quoted && term.value.find('"') != std::string::npos) {
            parse.error = "the term \"" + written(at) + "\" has an unclosed quote";
            return parse;
        }
        // An unquoted word has at least one byte, so only an empty phrase ends here, negated or
        // not. `at` is already past its quotes, so the loop still moves on.
        if (term.value.empty()) continue;  // ""
        parse.terms.push_back(std::move(term));
    }
    return parse;
}

}  // namespace wcrash::collector
