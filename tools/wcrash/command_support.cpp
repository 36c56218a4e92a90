#include "commands.h"

#include <cstdio>

namespace wcrash {
namespace cli {

void fail(const std::string& command, const std::string& message, int exitCode) {
    std::fflush(stdout);
    std::fprintf(stderr, "wcrash %s: %s\n", command.c_str(), message.c_str());
    throw CLI::RuntimeError(exitCode);
}

CLI::Option* addKeyValueOption(CLI::App& command, const std::string& name, std::vector<std::string>& pairs,
                               const std::string& description) {
    return command.add_option(name, pairs, description)
        ->type_name("KEY=VALUE")
        ->check(CLI::Validator(
            [](std::string& pair) {
                return pair.find('=') == std::string::npos ? "expected KEY=VALUE, got \"" + pair + "\""
                                                           : std::string();
            },
            ""));
}

StringMap keyValueMap(const std::vector<std::string>& pairs) {
    StringMap map;
    for (const std::string& pair : pairs) {
        const std::string::size_type equals = pair.find('=');
        map[pair.substr(0, equals)] = pair.substr(equals + 1);
    }
    return map;
}

}  // namespace cli
}  // namespace wcrash
