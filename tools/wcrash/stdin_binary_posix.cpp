#include "commands.h"

namespace wcrash {
namespace cli {

// POSIX streams never translate line ends.
void setStdinBinary() {}

}  // namespace cli
}  // namespace wcrash
