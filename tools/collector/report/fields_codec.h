// The `.fields` file stored beside each report: its form fields as key=value lines.
#ifndef WCRASH_COLLECTOR_FIELDS_CODEC_H
#define WCRASH_COLLECTOR_FIELDS_CODEC_H

#include <map>
#include <string>

namespace wcrash::collector {

using FieldMap = std::map<std::string, std::string>;

// key=value lines; "\\", CR and LF are escaped (and "=" in keys), so any bytes come back.
std::string encodeFields(const FieldMap& fields);
FieldMap decodeFields(const std::string& text);

}  // namespace wcrash::collector

#endif
