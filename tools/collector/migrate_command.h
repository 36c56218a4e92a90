// `collect migrate`: moves an embedded store (its rows and archives) into a PostgreSQL
// database that collectors share.
#ifndef WCRASH_COLLECTOR_MIGRATE_COMMAND_H
#define WCRASH_COLLECTOR_MIGRATE_COMMAND_H

namespace CLI {
class App;
}

namespace wcrash::collector {

// Registers `migrate` on the `collect` subcommand; on a failure it prints one line to
// standard error and throws CLI::RuntimeError(1).
void addMigrateCommand(CLI::App& collect);

}  // namespace wcrash::collector

#endif
