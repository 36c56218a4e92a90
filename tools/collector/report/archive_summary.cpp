/*
 * Turns what was found in an archive into a status text and cuts entry texts into key-value pairs
 * or a short head.
 */
#include "report/archive_summary.h"

#include <algorithm>

namespace wcrash::collector {

// The order decides: damage hides missing entries, because an entry may seem missing only because
// it could not be read.
std::string ArchiveSummary::status() const {
    if (!isZip) return "not a zip archive";
    if (damaged) return "damaged archive";
    if (!hasDeviceInfo && !hasScript && !hasMinidump) return "no .di or .script entry";
    if (!hasDeviceInfo) return "no .di entry";
    // A native crash's report carries its minidump where a script error carries its text.
    if (!hasScript && !hasMinidump) return "no .script entry";
    return "ok";
}

// Splits at the first '=', so "a=b=c" gives "b=c" for "a". Lines without a key are skipped, and a
// repeated key keeps its last value.
std::map<std::string, std::string> parseKeyValueLines(const std::string& text) {
    std::map<std::string, std::string> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t equals = line.find('=');
        if (equals != std::string::npos && equals > 0) entries[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return entries;
}

// Line ends are kept; the byte limit may cut within a line.
std::string headLines(const std::string& text, size_t maxLines, size_t maxBytes) {
    size_t end = 0;
    for (size_t lines = 0; lines < maxLines && end < text.size(); ++lines) {
        const size_t lineEnd = text.find('\n', end);
        end = lineEnd == std::string::npos ? text.size() : lineEnd + 1;
    }
    return text.substr(0, std::min(end, maxBytes));
}

}  // namespace wcrash::collector
