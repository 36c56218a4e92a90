#include "commands.h"

#include "collect_command.h"

namespace wcrash {
namespace cli {

void addOptionalCommands(CLI::App& app) {
    wcrash::collector::addCollectCommand(app);
}

}  // namespace cli
}  // namespace wcrash
