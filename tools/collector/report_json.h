// Pieces of a report's JSON that both stores build the same way.
#ifndef WCRASH_COLLECTOR_REPORT_JSON_H
#define WCRASH_COLLECTOR_REPORT_JSON_H

#include "fields_codec.h"

#include <nlohmann/json.hpp>

#include <string>

namespace wcrash::collector {

// The fields as one JSON object, key by key.
nlohmann::json fieldsJson(const FieldMap& fields);

// The text's lines, without their line ends.
nlohmann::json splitLines(const std::string& text);

}  // namespace wcrash::collector

#endif
