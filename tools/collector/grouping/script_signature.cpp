/*
 * Reduces the text of a script error to a signature that stays the same when only numbers or
 * addresses differ. pickScriptErrorText looks for a Python traceback, then a line with a chunk
 * prefix, then the first line that is not a banner; scriptErrorSignature normalises the line and
 * frames it chose and joins them with bars. The chosen pieces are views into the caller's text,
 * which must outlive them. Messages go through normalizeErrorLine, while frames have a normaliser
 * of their own that keeps quoted names.
 */
#include "grouping/script_signature.h"

#include "grouping/signature.h"

#include <cctype>

namespace wcrash::collector {
namespace {

constexpr std::string_view kPythonTraceback = "Traceback (most recent call last):";
constexpr std::string_view kLuaTraceback = "stack traceback:";

// Control bytes count as space, so the carriage return of a CRLF line is trimmed too.
bool isSpace(unsigned char c) { return c <= 0x20 || c == 0x7f; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view line) {
    while (!line.empty() && isSpace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && isSpace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> lines(std::string_view text) {
    // Cuts before splitting, so the last line may be incomplete in a very long text.
    if (text.size() > kScriptScanBytes) text = text.substr(0, kScriptScanBytes);
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// The length of a "chunk:line:" prefix ("scripts/ui.lua:12:", "[string \"x.lua\"]:3:"), or 0.
size_t chunkPrefixLength(std::string_view line, size_t& chunkLength) {
    // For "scripts/ui.lua:12: x" the name ends at 14, which becomes chunkLength, the digits end at
    // 17 and the result is 18, just past the second colon.
    size_t i = 0;
    if (line.rfind("[string \"", 0) == 0) {
        const size_t close = line.find("\"]:", 9);
        if (close == std::string_view::npos) return 0;
        // Puts i on the colon after the bracket. The quoted form is searched for its end because
        // such a name may itself hold spaces and colons.
        i = close + 2;
    } else {
        while (i < line.size() && line[i] != ':' && !isSpace(static_cast<unsigned char>(line[i]))) ++i;
        if (i == 0 || i >= line.size() || line[i] != ':') return 0;
    }
    chunkLength = i;
    size_t digits = i + 1;
    while (digits < line.size() && isDigit(line[digits])) ++digits;
    // Both a digit and a closing colon are required, so "note: text" is no prefix.
    if (digits == i + 1 || digits >= line.size() || line[digits] != ':') return 0;
    return digits + 1;
}

bool hasChunkPrefix(std::string_view line) {
    size_t chunk = 0;
    // A longer name is refused here and in normalizeScriptErrorLine, which keeps the signature
    // within kMaxScriptSignature.
    return chunkPrefixLength(line, chunk) != 0 && chunk <= kMaxChunkName;
}

// A line that announces an error rather than telling it: no lower-case letter in it
// ("LUA ERROR", "=====", "*** SCRIPT ERROR ***"). Text in other scripts counts as words.
bool isBanner(std::string_view line) {
    for (char c : line)
        if ((c >= 'a' && c <= 'z') || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

ScriptErrorText pickScriptErrorText(std::string_view text) {
    const std::vector<std::string_view> all = lines(text);
    ScriptErrorText picked;
    // A Python traceback: the exception is its last line, the innermost frame its last "File".
    size_t traceback = all.size();
    // No break: the last traceback wins, which for chained Python exceptions is the one finally
    // raised.
    for (size_t i = 0; i < all.size(); ++i)
        if (trim(all[i]) == kPythonTraceback) traceback = i;
    if (traceback < all.size()) {
        // Walks from the bottom up to the line after the header, so the first unindented line met
        // is the exception and the frames come out innermost first.
        for (size_t i = all.size(); i-- > traceback + 1;) {
            const std::string_view line = all[i];
            if (picked.errorLine.empty() && !trim(line).empty() && !isSpace(static_cast<unsigned char>(line[0])))
                picked.errorLine = trim(line);
            if (trim(line).rfind("File \"", 0) == 0 && picked.frames.size() < kScriptSignatureFrames)
                picked.frames.push_back(trim(line));
        }
        if (!picked.errorLine.empty()) return picked;
        // No unindented line followed the header, so the frames are dropped before the other forms
        // are tried.
        picked.frames.clear();
    }
    // A Lua-style error: the first "chunk:line: message" line, and the frames after a
    // "stack traceback:" line below it, the runtime's own ("[C]: ...") left out.
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string_view line = trim(all[i]);
        if (!hasChunkPrefix(line)) continue;
        picked.errorLine = line;
        for (size_t k = i + 1; k < all.size(); ++k) {
            if (trim(all[k]) != kLuaTraceback) continue;
            for (size_t f = k + 1; f < all.size() && picked.frames.size() < kScriptSignatureFrames; ++f) {
                const std::string_view frame = trim(all[f]);
                // Skipped lines do not use up one of the kScriptSignatureFrames places.
                if (frame.empty() || frame.rfind("[C]:", 0) == 0) continue;
                if (!isSpace(static_cast<unsigned char>(all[f].empty() ? 'x' : all[f][0])) && !hasChunkPrefix(frame))
                    break;  // the traceback has ended
                picked.frames.push_back(frame);
            }
            break;
        }
        return picked;
    }
    // Else the first line that says something, banners passed over.
    std::string_view firstNonEmpty;
    for (std::string_view line : all) {
        line = trim(line);
        if (line.empty()) continue;
        // Kept so that a text made only of banners still yields its first line; a blank text
        // yields an empty one.
        if (firstNonEmpty.empty()) firstNonEmpty = line;
        if (!isBanner(line)) {
            picked.errorLine = line;
            return picked;
        }
    }
    picked.errorLine = firstNonEmpty;
    return picked;
}

std::string normalizeScriptErrorLine(std::string_view line) {
    size_t chunk = 0;
    const size_t prefix = chunkPrefixLength(line, chunk);
    // Without a usable prefix the whole line is normalised as plain text, chunk name included.
    if (prefix == 0 || chunk > kMaxChunkName) return normalizeErrorLine(line);
    std::string out(line.substr(0, chunk));
    // "scripts/ui.lua:12: bad key 'x7'" becomes "scripts/ui.lua:<num>: bad key <str>", so the
    // error keeps its group when lines shift in the file.
    out += ":<num>: ";
    out += normalizeErrorLine(line.substr(prefix));
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string normalizeTracebackFrame(std::string_view frame) {
    if (frame.size() > kSignatureLineInput) frame = frame.substr(0, kSignatureLineInput);
    std::string out;
    for (size_t i = 0; i < frame.size() && out.size() < kSignatureLineOutput;) {
        // Tested before plain digits, or "0x1f" would come out as "<num>x<num>f".
        if (frame[i] == '0' && i + 2 < frame.size() && (frame[i + 1] == 'x' || frame[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(frame[i + 2]))) {
            i += 2;
            while (i < frame.size() && std::isxdigit(static_cast<unsigned char>(frame[i]))) ++i;
            out += "<hex>";
        } else if (isDigit(frame[i])) {
            while (i < frame.size() && isDigit(frame[i])) ++i;
            out += "<num>";
        } else {
            out += isSpace(static_cast<unsigned char>(frame[i])) ? ' ' : frame[i];
            ++i;
        }
    }
    // The loop tests the length before it appends, so a last tag can run a few bytes past the
    // limit.
    if (out.size() > kSignatureLineOutput) out.resize(kSignatureLineOutput);
    return out;
}

std::string scriptErrorSignature(std::string_view errorType, std::string_view text) {
    const ScriptErrorText picked = pickScriptErrorText(text);
    std::string signature(errorType);
    signature += '|';
    signature += normalizeScriptErrorLine(picked.errorLine);
    for (std::string_view frame : picked.frames) {
        signature += '|';
        signature += normalizeTracebackFrame(frame);
    }
    return signature;
}

}  // namespace wcrash::collector
