/*
 * Loads a key=value file by handing its whole text to the shared parser, and saves a map as plain
 * lines.
 */
#include "report_folder/key_value_file.h"

#include "platform/file_system.h"
#include "utils/file_helpers.h"

#include <cstdio>

namespace wcrash {
namespace report_folder {

StringMap readKeyValueFile(const std::string& path) {
    return parseKeyValueText(utils::getStringFromFile(path));
}

// Mode "w" empties an existing file, so entries missing from the map are gone afterwards.
void writeKeyValueFile(const std::string& path, const StringMap& entries) {
    platform::StdioFile file = platform::openStdioFile(path, "w");
    if (!file) return;
    for (const auto& entry : entries) std::fprintf(file.get(), "%s=%s\n", entry.first.c_str(), entry.second.c_str());
}

}  // namespace report_folder
}  // namespace wcrash
