#include "commands.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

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
        // One pair a --field, so that a positional argument after it is never taken for one.
        ->allow_extra_args(false)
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

std::string unreadableReason(const std::string& path) {
    // Opening a directory succeeds on Linux and fails with "Permission denied" on Windows, and
    // opening a pipe may wait for a writer, so the kind of file is asked first.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::is_directory(status)) return std::make_error_code(std::errc::is_a_directory).message();
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        return "Not a regular file";
    }
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        const int reason = errno;
        return reason != 0 ? std::generic_category().message(reason) : std::string("cannot be opened");
    }
    std::fclose(file);
    return std::string();
}

}  // namespace cli
}  // namespace wcrash
