/*
 * Normalises an error line by replacing quoted strings, numbers and addresses with tags, and
 * builds the signature, title and example of a script report. These three are taken from the same
 * text, which signatureText chooses from the archive, and rest on the same picked line, so they
 * agree with each other. The signature and title are normalised, while the example keeps the line
 * as written. The scan goes left to right once, and the order of its branches decides what a byte
 * is taken for.
 */
#include "grouping/signature.h"

#include "grouping/script_signature.h"

namespace wcrash::collector {

namespace {

bool isSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7F; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Bytes of other scripts' letters (UTF-8 or a code page) count as word bytes.
bool isWordByte(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_' || c >= 0x80; }

// Converts to unsigned so that bytes from 0x80 up compare as large values, not negative ones; i
// must be below the size.
unsigned char at(std::string_view text, size_t i) { return static_cast<unsigned char>(text[i]); }

// Index of the quote that closes the one at `open`, or npos; a backslash escapes one byte.
size_t closingQuote(std::string_view line, size_t open) {
    const char quote = line[open];
    for (size_t i = open + 1; i < line.size(); ++i) {
        // A backslash at the very end moves i past the line, and the quote then counts as
        // unclosed.
        if (line[i] == '\\') ++i;
        else if (line[i] == quote) return i;
    }
    return std::string_view::npos;
}

// A word of hexadecimal digits long enough to be an address, with a digit in it
// (so that words such as "deadbeef" or "facade" stay words).
bool looksLikeBareAddress(std::string_view word) {
    // Words that begin with a digit are settled earlier by the caller, so this decides cases such
    // as "ff12ab34", which is taken as an address.
    if (word.size() < 8) return false;
    bool digit = false;
    for (size_t i = 0; i < word.size(); ++i) {
        if (!isHexDigit(at(word, i))) return false;
        digit = digit || isDigit(at(word, i));
    }
    return digit;
}

}  // namespace

// The result is a trimmed view into `text`, empty when each line holds only spaces or control
// bytes.
std::string_view firstNonEmptyLine(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        size_t first = 0;
        while (first < line.size() && isSpaceOrControl(at(line, first))) ++first;
        size_t last = line.size();
        while (last > first && isSpaceOrControl(at(line, last - 1))) --last;
        if (last > first) return line.substr(first, last - first);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

std::string normalizeErrorLine(std::string_view line) {
    // Limits the work on a huge line; the output has its own limit because tags can be longer than
    // what they replace.
    if (line.size() > kSignatureLineInput) line = line.substr(0, kSignatureLineInput);
    std::string out;
    out.reserve(line.size());
    auto emit = [&out](std::string_view piece) { out.append(piece); };

    size_t i = 0;
    while (i < line.size() && out.size() < kSignatureLineOutput) {
        const unsigned char c = at(line, i);
        // An apostrophe after a word byte belongs to the word, so "can't" stays whole and does not
        // open a string that would swallow the text up to the next apostrophe.
        const bool quote = c == '"' || (c == '\'' && (i == 0 || !isWordByte(at(line, i - 1))));
        if (quote) {
            const size_t close = closingQuote(line, i);
            if (close != std::string_view::npos) {
                emit("<str>");
                i = close + 1;
                continue;
            }
            // An unclosed quote is kept as an ordinary character and the rest of the line is still
            // normalised.
            out += static_cast<char>(c);
            ++i;
        } else if (c == '0' && i + 2 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X') &&
                   isHexDigit(at(line, i + 2))) {
            i += 2;
            while (i < line.size() && isHexDigit(at(line, i))) ++i;
            emit("<hex>");
        } else if (isDigit(c)) {
            // Looks at the whole word before deciding: "7ffe12ab" has only hexadecimal digits and
            // a letter, so it becomes "<hex>", while "12345678" has no letter and "10ms" has an
            // "m", so both go on as numbers. There is no minimum length here, so "3d" is "<hex>"
            // too.
            size_t end = i;
            while (end < line.size() && isWordByte(at(line, end))) ++end;
            const std::string_view word = line.substr(i, end - i);
            bool allHex = true;
            bool letter = false;
            for (size_t k = 0; k < word.size(); ++k) {
                allHex = allHex && isHexDigit(at(word, k));
                letter = letter || !isDigit(at(word, k));
            }
            if (allHex && letter) {
                emit("<hex>");
                i = end;
                continue;
            }
            // A number, with any fraction or further dotted parts ("1.2.3"); a unit or
            // suffix after it stays ("10ms" gives "<num>ms").
            while (i < line.size() && isDigit(at(line, i))) {
                ++i;
                if (i + 1 < line.size() && line[i] == '.' && isDigit(at(line, i + 1))) ++i;
            }
            emit("<num>");
        } else if (isWordByte(c)) {
            // The word is taken whole, so digits inside a name survive: "player12" is unchanged,
            // unlike in a traceback frame.
            size_t end = i;
            while (end < line.size() && isWordByte(at(line, end))) ++end;
            const std::string_view word = line.substr(i, end - i);
            if (looksLikeBareAddress(word)) emit("<hex>");
            else emit(word);
            i = end;
        } else if (isSpaceOrControl(c)) {
            while (i < line.size() && isSpaceOrControl(at(line, i))) ++i;
            // A run of spaces becomes one, and leading ones vanish because nothing has been
            // written yet.
            if (!out.empty()) out += ' ';
        } else {
            out += static_cast<char>(c);
            ++i;
        }
    }
    // Cut first and trimmed after, since the cut itself can leave a space at the end.
    if (out.size() > kSignatureLineOutput) out.resize(kSignatureLineOutput);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string reportSignature(std::string_view errorType, std::string_view scriptText) {
    return scriptErrorSignature(errorType, scriptText);
}

std::string reportTitle(std::string_view scriptText) {
    // Only the error line is used, so reports in different groups can share a title when their
    // types or frames differ.
    return normalizeScriptErrorLine(pickScriptErrorText(scriptText).errorLine);
}

std::string reportExample(std::string_view scriptText) {
    return std::string(pickScriptErrorText(scriptText).errorLine.substr(0, kSignatureLineInput));
}

std::string signatureText(const ArchiveSummary& archive) {
    // The head serves only when the full script text is empty.
    if (archive.hasScript) return archive.scriptText.empty() ? archive.scriptHead : archive.scriptText;
    // The bracketed text stands in for an error line: it goes through the same picking and
    // normalising, so "(no script text)" ends up after the error type and such reports form a
    // group per type.
    if (!archive.isZip || archive.damaged) return "(" + archive.status() + ")";
    return "(no script text)";
}

}  // namespace wcrash::collector
