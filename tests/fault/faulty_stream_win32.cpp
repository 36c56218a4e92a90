// The C runtime has no streams of one's own making, so a stream's reads and writes count as
// one file call, made at its open: when it fails, the library gets a stream on NUL opened the
// other way round, whose reads (or writes) all fail as a broken disk's would. A file opened for
// writing has then been created or cut to nothing already, as it would have been.
#include "fault/faulty_stream.h"

#include "fault/fault_switch.h"

#include <cstring>

namespace wcrash_fault {

std::FILE* wrapStream(std::FILE* opened, const char* mode) {
    if (!opened || !fileCalls().failsNow()) return opened;
    const bool writes = mode[0] != 'r' || std::strchr(mode, '+') != nullptr;
    std::fclose(opened);
    return std::fopen("NUL", writes ? "rb" : "wb");
}

std::FILE* systemStream(std::FILE* wrapped) {
    return wrapped;
}

}  // namespace wcrash_fault
