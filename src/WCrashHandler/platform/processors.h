// How many processors this process may run on. One implementation per system:
// processors_posix.cpp and processors_win32.cpp.
#ifndef WCRASHHANDLER_PLATFORM_PROCESSORS_H
#define WCRASHHANDLER_PLATFORM_PROCESSORS_H

namespace wcrash {
namespace platform {

// The processors in the process's affinity; 1 when the system does not say.
int usableProcessorCount();

}  // namespace platform
}  // namespace wcrash

#endif
