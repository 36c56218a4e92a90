#include "commands.h"

#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace wcrash {
namespace cli {

// Text mode would turn CR LF into LF and stop at a Ctrl-Z byte.
void setStdinBinary() {
    _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace cli
}  // namespace wcrash
