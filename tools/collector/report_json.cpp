/*
 * Builds JSON values from a field map and from text.
 */
#include "report_json.h"

namespace wcrash::collector {

nlohmann::json fieldsJson(const FieldMap& fields) {
    // Made an object explicitly, so that no fields give {} and not null.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : fields) object[key] = value;
    return object;
}

nlohmann::json splitLines(const std::string& text) {
    nlohmann::json list = nlohmann::json::array();
    size_t start = 0;
    // "a\n\nb\n" gives "a", "", "b": the final LF adds no empty line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

}  // namespace wcrash::collector
