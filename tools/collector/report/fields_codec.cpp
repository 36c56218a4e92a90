/*
 * Turns a map of form fields into one text line per field and back. Escaping leaves a raw LF only
 * at a line's end and makes the first raw "=" the one between key and value, so decoding splits
 * first and unescapes each piece afterwards.
 */
#include "report/fields_codec.h"

namespace wcrash::collector {

namespace {

void putEscaped(std::string& out, const std::string& text, bool isKey) {
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '=':
            // Key "a=b" with value "c=d" becomes a\eb=c=d, which still splits at the right "=".
            out += isKey ? "\\e" : "=";
            break;
        default: out += c;
        }
    }
}

std::string unescape(const std::string& piece) {
    std::string out;
    for (size_t i = 0; i < piece.size(); ++i) {
        // A backslash that ends the piece has nothing to escape and is kept.
        if (piece[i] != '\\' || i + 1 == piece.size()) {
            out += piece[i];
            continue;
        }
        const char next = piece[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 'e' ? '=' : next;
    }
    return out;
}

}  // namespace

std::string encodeFields(const FieldMap& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        putEscaped(out, key, true);
        out += '=';
        putEscaped(out, value, false);
        out += '\n';
    }
    return out;
}

FieldMap decodeFields(const std::string& text) {
    FieldMap fields;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        // A repeated key keeps its last value.
        fields[unescape(line.substr(0, equals))] = unescape(line.substr(equals + 1));
    }
    return fields;
}

}  // namespace wcrash::collector
