#include "handler/report_figures.h"

#include <climits>

namespace wcrash {
namespace handler {

int32_t millisecondStamp(int64_t counter, int64_t frequency) {
    if (frequency <= 0) return 0;
    // (counter * 1000) / frequency without forming the product: a nanosecond counter times
    // 1000 leaves 64 bits after 106 days of uptime. Both parts truncate toward zero, as the
    // single division does, and only the low 32 bits are kept, so the sum may wrap.
    const int64_t seconds = counter / frequency;
    const int64_t remainder = counter % frequency;
    const int64_t fraction = frequency <= INT64_MAX / 1000
                                 ? remainder * 1000 / frequency
                                 : static_cast<int64_t>(static_cast<long double>(remainder) * 1000 / frequency);
    const uint64_t milliseconds = static_cast<uint64_t>(seconds) * 1000u + static_cast<uint64_t>(fraction);
    return static_cast<int32_t>(static_cast<uint32_t>(milliseconds));
}

int32_t wholeMebibytes(uint64_t bytes) {
    return static_cast<int32_t>(static_cast<uint32_t>(bytes >> 20));
}

}  // namespace handler
}  // namespace wcrash
