// The `collect` subcommand: a report collection server with a web view.
#ifndef WCRASH_COLLECTOR_COLLECT_COMMAND_H
#define WCRASH_COLLECTOR_COLLECT_COMMAND_H

namespace CLI {
class App;
}

namespace wcrash::collector {

// Registers `collect` and its options on `app`. Its callback serves until SIGINT or
// SIGTERM and then returns; on a failure it prints one line to standard error and throws
// CLI::RuntimeError(1), which app.exit() turns into exit status 1 without printing more.
void addCollectCommand(CLI::App& app);

}  // namespace wcrash::collector

#endif
