// The commands of the wcrash tool. Each add* function registers its commands on the app; a
// command that fails prints one clear line on standard error and throws
// CLI::RuntimeError(exit code), which main turns into the process's exit code.
#ifndef WCRASH_TOOLS_COMMANDS_H
#define WCRASH_TOOLS_COMMANDS_H

#include <WCrashHandler/WCrashTypes.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace wcrash {
namespace cli {

// md5, zip
void addUtilityCommands(CLI::App& app);
// send
void addSendCommand(CLI::App& app);
// symbols upload
void addSymbolsCommand(CLI::App& app);
// info, capture, pending: the report controller's commands.
void addReportCommands(CLI::App& app);
// collect, where this platform's build has the collection server.
void addOptionalCommands(CLI::App& app);

// The address reports go to when --url is not given.
std::string defaultUploadUrl();

// Standard input as bytes (no newline translation), for captures read from "-".
void setStdinBinary();

// Prints "wcrash <command>: <message>" on standard error and throws CLI::RuntimeError(exitCode).
[[noreturn]] void fail(const std::string& command, const std::string& message, int exitCode = 1);

// An option taking KEY=VALUE pairs, each checked for its "=" while the command line is read.
CLI::Option* addKeyValueOption(CLI::App& command, const std::string& name, std::vector<std::string>& pairs,
                               const std::string& description);
// The pairs as a map; a later KEY replaces an earlier one.
StringMap keyValueMap(const std::vector<std::string>& pairs);

// Why a file cannot be read, in the system's words ("No such file or directory", "Is a
// directory", "Permission denied"), as md5sum names it; empty when it opens for reading.
std::string unreadableReason(const std::string& path);

}  // namespace cli
}  // namespace wcrash

#endif
