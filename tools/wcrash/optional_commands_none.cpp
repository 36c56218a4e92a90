#include "commands.h"

namespace wcrash {
namespace cli {

// This build has no collection server.
void addOptionalCommands(CLI::App&) {}

}  // namespace cli
}  // namespace wcrash
