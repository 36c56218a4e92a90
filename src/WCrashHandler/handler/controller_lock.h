// The one lock of the calls that come from any thread (the C interface, the send queue): it
// serialises what touches the controller's state and the report files in CrashDump, and is
// never held during a network transfer.
#ifndef WCRASHHANDLER_HANDLER_CONTROLLER_LOCK_H
#define WCRASHHANDLER_HANDLER_CONTROLLER_LOCK_H

#include <mutex>

namespace wcrash {
namespace handler {

std::mutex& controllerLock();

}  // namespace handler
}  // namespace wcrash

#endif
