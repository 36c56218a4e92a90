#include "session/session_record.h"

#include <zlib.h>

#include <cstring>

namespace wcrash {
namespace session {

namespace {

const char* const kOutcomeNames[] = {"unknown", "clean", "crashed", "abnormal", "hung"};
const char kFieldPrefix[] = "field.";

// A key's "=" too, which would end it.
std::string escaped(const std::string& text, bool key) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '%') out += "%25";
        else if (c == '=' && key) out += "%3D";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::string unescaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string code = text.substr(i + 1, 2);
            if (code == "25" || code == "0D" || code == "0A" || code == "3D") {
                out += code == "25" ? '%' : code == "0D" ? '\r' : code == "0A" ? '\n' : '=';
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The text's lines split at the first "="; CR before LF dropped.
std::vector<std::pair<std::string, std::string>> entriesOf(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> entries;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t equals = line.find('=');
        if (equals != std::string::npos) entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    return entries;
}

bool parseMilliseconds(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return true;
}

// The length of the UTF-8 sequence at text[i], or 0 when none starts there.
size_t utf8Length(const std::string& text, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned minimum = 0;
    unsigned value = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1Fu;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0Fu;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07u;
        minimum = 0x10000;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3Fu);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

void appendJsonString(std::string& out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = utf8Length(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    out += '"';
}

}  // namespace

const char* outcomeName(Outcome outcome) {
    return kOutcomeNames[static_cast<int>(outcome)];
}

bool parseOutcome(const std::string& name, Outcome& outcome) {
    for (int i = 0; i < 5; ++i) {
        if (name == kOutcomeNames[i]) {
            outcome = static_cast<Outcome>(i);
            return true;
        }
    }
    return false;
}

bool isSessionId(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string formatRecord(const SessionRecord& record) {
    std::string text = "id=" + record.id + "\nstarted=" + std::to_string(record.startedMs) +
                       "\nduration_ms=" + std::to_string(record.durationMs) + "\noutcome=" +
                       outcomeName(record.outcome) + "\n";
    for (const auto& field : record.fields) {
        text += kFieldPrefix + escaped(field.first, true) + "=" + escaped(field.second, false) + "\n";
    }
    return text;
}

bool parseRecord(const std::string& text, SessionRecord& record) {
    SessionRecord parsed;
    bool started = false, outcome = false;
    for (const auto& entry : entriesOf(text)) {
        const std::string& key = entry.first;
        if (key.compare(0, sizeof kFieldPrefix - 1, kFieldPrefix) == 0) {
            parsed.fields[unescaped(key.substr(sizeof kFieldPrefix - 1))] = unescaped(entry.second);
        } else if (key == "id") {
            parsed.id = entry.second;
        } else if (key == "started") {
            started = parseMilliseconds(entry.second, parsed.startedMs);
        } else if (key == "duration_ms") {
            if (!parseMilliseconds(entry.second, parsed.durationMs)) parsed.durationMs = 0;
        } else if (key == "outcome") {
            outcome = parseOutcome(entry.second, parsed.outcome);
        }
    }
    if (!isSessionId(parsed.id) || !started || !outcome) return false;
    record = parsed;
    return true;
}

bool parseEndMark(const std::string& text, EndMark& mark) {
    EndMark parsed;
    bool outcome = false, duration = false, final = false;
    for (const auto& entry : entriesOf(text)) {
        if (entry.first == "outcome") outcome = parseOutcome(entry.second, parsed.outcome);
        else if (entry.first == "duration_ms") duration = parseMilliseconds(entry.second, parsed.durationMs);
        else if (entry.first == "final" && (entry.second == "0" || entry.second == "1")) {
            final = true;
            parsed.final = entry.second == "1";
        }
    }
    if (!outcome || !duration || !final) return false;
    if (parsed.outcome != Outcome::Crashed && parsed.outcome != Outcome::Abnormal && parsed.outcome != Outcome::Hung) {
        return false;
    }
    mark = parsed;
    return true;
}

SessionRecord finishRecord(const SessionRecord& live, const EndMark* mark) {
    SessionRecord finished = live;
    finished.outcome = mark ? mark->outcome : Outcome::Crashed;
    finished.durationMs = mark ? mark->durationMs : 0;
    return finished;
}

std::string sessionsJson(const std::vector<SessionRecord>& records) {
    std::string json = "{\"sessions\": [";
    for (size_t i = 0; i < records.size(); ++i) {
        const SessionRecord& record = records[i];
        if (i) json += ", ";
        json += "{\"id\": ";
        appendJsonString(json, record.id);
        json += ", \"started\": " + std::to_string(record.startedMs);
        json += ", \"duration_ms\": " + std::to_string(record.durationMs);
        json += ", \"outcome\": ";
        appendJsonString(json, outcomeName(record.outcome));
        json += ", \"fields\": {";
        bool first = true;
        for (const auto& field : record.fields) {
            if (!first) json += ", ";
            first = false;
            appendJsonString(json, field.first);
            json += ": ";
            appendJsonString(json, field.second);
        }
        json += "}}";
    }
    json += "]}";
    return json;
}

bool gzipBytes(const std::string& bytes, std::string& gzip) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    // 15 window bits plus 16: the gzip wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;
    out.resize(written);
    gzip.swap(out);
    return true;
}

std::string sessionsUrl(const std::string& uploadUrl) {
    const size_t scheme = uploadUrl.find("://");
    const size_t pathStart = uploadUrl.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    size_t queryStart = uploadUrl.find_first_of("?#", scheme == std::string::npos ? 0 : scheme + 3);
    if (queryStart == std::string::npos) queryStart = uploadUrl.size();
    const std::string query = uploadUrl.substr(queryStart);
    if (pathStart == std::string::npos || pathStart > queryStart) {
        return uploadUrl.substr(0, queryStart) + "/api/sessions" + query;
    }
    const size_t lastSlash = uploadUrl.rfind('/', queryStart - 1);
    return uploadUrl.substr(0, lastSlash + 1) + "api/sessions" + query;
}

}  // namespace session
}  // namespace wcrash
