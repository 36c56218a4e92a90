/*
 * Reserves bytes against a limit shared by concurrent uploads, without a lock.
 */
#include "upload/held_fields.h"

namespace wcrash::collector {

bool HeldFieldBudget::take(size_t bytes) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
        // The first test keeps `limit_ - bytes` from wrapping; adding to `held` instead could
        // overflow.
        if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

}  // namespace wcrash::collector
