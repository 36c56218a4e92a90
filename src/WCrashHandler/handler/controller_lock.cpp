#include "handler/controller_lock.h"

namespace wcrash {
namespace handler {

std::mutex& controllerLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace handler
}  // namespace wcrash
