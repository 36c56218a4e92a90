// Pieces of a report's JSON that both stores build the same way.
#ifndef WCRASH_COLLECTOR_REPORT_JSON_H
#define WCRASH_COLLECTOR_REPORT_JSON_H

#include "report/fields_codec.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wcrash::collector {

// The fields as one JSON object, key by key.
nlohmann::json fieldsJson(const FieldMap& fields);

// The text's lines, without their line ends.
nlohmann::json splitLines(const std::string& text);

// A (text, report count) pair of a facet.
using FacetCount = std::pair<std::string, int64_t>;

// A version as the facets show it: its reports, first report's time (ms; 0: not known) and users.
struct VersionFacet {
    std::string version;
    int64_t count = 0;
    int64_t firstSeenMs = 0;
    int64_t users = 0;
};

// The facets answer: versions in version order, the newest of them with its first report's
// time (null when there is no version), error types as given.
nlohmann::json facetsJson(std::vector<VersionFacet> versions, const std::vector<FacetCount>& errorTypes);

// A group's note as the API shows it: {"id", "author", "time", "text"}.
nlohmann::json noteJson(int64_t id, const std::string& author, int64_t timeMs, const std::string& text);

}  // namespace wcrash::collector

#endif
