// Reading what the binary tools print (nm, readelf, llvm-readobj, llvm-pdbutil), the
// independent readers that the debug-file and symbol tests compare with.
#ifndef WCRASH_TESTS_COLLECTOR_TOOL_OUTPUT_H
#define WCRASH_TESTS_COLLECTOR_TOOL_OUTPUT_H

#include "support/run_program.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace wcrash::collector::test {

// The text after the first `marker` (after `from`), up to the first of `stops`; empty when
// the marker is not there.
inline std::string valueAfter(const std::string& text, const std::string& marker, const std::string& stops,
                              size_t from = 0) {
    const size_t at = text.find(marker, from);
    if (at == std::string::npos) return {};
    const size_t start = at + marker.size();
    const size_t end = text.find_first_of(stops, start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Runs a tool of /usr/bin with its arguments.
inline wcrash_test::ProgramRun runTool(std::vector<std::string> command) {
    const std::string tool = "/usr/bin/" + command.front();
    command.erase(command.begin());
    return wcrash_test::runProgram(tool, command);
}

// The address that nm (or llvm-nm) lists for a code symbol; 0 when it lists none.
inline uint64_t symbolAddress(const std::string& nm, const std::string& file, const std::string& symbol) {
    std::istringstream lines(runTool({nm, file}).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        // Undefined symbols have no address: their lines hold two fields.
        if (!(fields >> address >> type >> name)) continue;
        if ((type == "T" || type == "t") && name == symbol) return std::stoull(address, nullptr, 16);
    }
    return 0;
}

}  // namespace wcrash::collector::test

#endif
