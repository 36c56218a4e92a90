/*
 * Free functions that build JSON values from their arguments alone. They share no state, so calls
 * need no order, and times enter as milliseconds and leave as isoTime text.
 */
#include "store/report_json.h"

#include "grouping/version_order.h"
#include "store/store.h"

#include <algorithm>

namespace wcrash::collector {

nlohmann::json fieldsJson(const FieldMap& fields) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : fields) object[key] = value;
    return object;
}

nlohmann::json splitLines(const std::string& text) {
    // Starting from an explicit array makes an empty text give [] instead of null.
    nlohmann::json list = nlohmann::json::array();
    size_t start = 0;
    // "a\n\nb\n" gives "a", "", "b": blank lines inside count, but the final line end adds no
    // empty entry.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        list.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

nlohmann::json facetsJson(std::vector<VersionFacet> versions, const std::vector<FacetCount>& errorTypes) {
    // Versions that compare equal but are spelled differently fall back to text order, so the list
    // and its last entry don't depend on the input order.
    std::sort(versions.begin(), versions.end(), [](const VersionFacet& a, const VersionFacet& b) {
        const int order = compareVersions(a.version, b.version);
        return order != 0 ? order < 0 : a.version < b.version;
    });
    // A time of 0 becomes null, so an unknown time isn't shown as 1970.
    auto seen = [](int64_t ms) { return ms == 0 ? nlohmann::json(nullptr) : nlohmann::json(isoTime(ms)); };
    nlohmann::json versionList = nlohmann::json::array();
    for (const VersionFacet& v : versions) {
        versionList.push_back({{"version", v.version}, {"count", v.count}, {"first_seen", seen(v.firstSeenMs)},
                               {"users", v.users}});
    }
    nlohmann::json newest = nullptr;
    // back() is the newest only because of the sort above, and needs a list that isn't empty.
    if (!versions.empty()) {
        newest = {{"version", versions.back().version}, {"first_seen", seen(versions.back().firstSeenMs)}};
    }
    nlohmann::json types = nlohmann::json::array();
    for (const auto& [type, count] : errorTypes) types.push_back({{"error_type", type}, {"count", count}});
    return {{"versions", versionList}, {"error_types", types}, {"newest_version", newest}};
}

nlohmann::json noteJson(int64_t id, const std::string& author, int64_t timeMs, const std::string& text) {
    return {{"id", id}, {"author", author}, {"time", isoTime(timeMs)}, {"text", text}};
}

}  // namespace wcrash::collector
