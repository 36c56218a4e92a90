/*
 * Trims and replaces within the caller's string, and splits text into the caller's containers,
 * adding to what they already hold. getStringPair builds on the others: splitStr cuts the text
 * into lines and each line into pieces, and trim strips the key and the value.
 */
#include <WCrashHandler/MyExceptUtils.h>

namespace {

const char kDefaultTrimChars[] = " \r\n";

// The result may refer to the argument itself, so it must not outlive it.
const std::string& trimSet(const std::string& trimChars) {
    static const std::string defaultSet(kDefaultTrimChars);
    return trimChars.empty() ? defaultSet : trimChars;
}

}  // namespace

MyExceptUtils::MyExceptUtils() = default;
MyExceptUtils::~MyExceptUtils() = default;

bool MyExceptUtils::trimLeft(std::string& text, const std::string& trimChars) {
    const std::string::size_type first = text.find_first_not_of(trimSet(trimChars));
    text.erase(0, first);  // npos erases everything
    return true;
}

bool MyExceptUtils::trimRight(std::string& text, const std::string& trimChars) {
    const std::string::size_type last = text.find_last_not_of(trimSet(trimChars));
    // npos means that the text holds nothing but trim characters, so all of it goes.
    text.erase(last == std::string::npos ? 0 : last + 1);
    return true;
}

bool MyExceptUtils::trim(std::string& text, const std::string& trimChars) {
    return trimLeft(text, trimChars) && trimRight(text, trimChars);
}

unsigned int MyExceptUtils::stringReplace(std::string& text, const std::string& oldStr, const std::string& newStr) {
    if (oldStr.empty()) return 0;  // an empty pattern would match everywhere, forever
    unsigned int count = 0;
    std::string::size_type position = text.find(oldStr);
    while (position != std::string::npos) {
        ++count;
        text.replace(position, oldStr.size(), newStr);
        // Searching on behind the inserted text keeps a newStr that contains oldStr from being
        // matched again: replacing "a" with "aa" comes to an end.
        position = text.find(oldStr, position + newStr.size());
    }
    return count;
}

// Empty pieces are dropped, so "a,,b," split at "," gives "a" and "b"; an empty text, though,
// gives one empty piece. An empty separator adds nothing.
StringList& MyExceptUtils::splitStr(const std::string& text, const std::string& separator, StringList& result) {
    if (separator.empty()) return result;
    std::string::size_type position = 0;
    do {
        const std::string::size_type found = text.find(separator, position);
        if (found == std::string::npos) {
            result.push_back(text.substr(position));
            break;
        }
        if (found > position) result.push_back(text.substr(position, found - position));
        position = found + separator.size();
    } while (position < text.size());
    return result;
}

StringMap& MyExceptUtils::getStringPair(const std::string& text, const std::string& lineSeparator,
                                        const std::string& pairSeparator, StringMap& result) {
    StringList lines;
    splitStr(text, lineSeparator, lines);
    if (lineSeparator == pairSeparator) {
        // One separator for both: the pieces alternate between keys and values, untrimmed.
        for (StringList::size_type i = 0; i + 1 < lines.size(); i += 2) {
            // The loop's bound drops a last key that has no value after it.
            result[lines[i]] = lines[i + 1];
        }
        return result;
    }
    for (const std::string& line : lines) {
        StringList pieces;
        splitStr(line, pairSeparator, pieces);
        // "k=" split at "=" yields one piece, so a key with an empty value is not entered.
        if (pieces.size() < 2) continue;
        std::string key = pieces[0];
        std::string value = pieces[1];
        trim(key);
        trim(value);
        // A repeated key keeps its last value.
        result[key] = value;
    }
    return result;
}
