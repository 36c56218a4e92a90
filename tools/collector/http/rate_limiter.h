// Per-address request rate limit: a token bucket per client address.
#ifndef WCRASH_COLLECTOR_RATE_LIMITER_H
#define WCRASH_COLLECTOR_RATE_LIMITER_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wcrash::collector {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // `perSecond` requests a second on average, bursts of up to `burst`; a rate of 0 turns
    // the limit off. At most `maxAddresses` idle buckets are remembered.
    RateLimiter(double perSecond, double burst, size_t maxAddresses = 100000);

    // 0 when the request may go ahead; otherwise the whole seconds after which it would
    // (the Retry-After value), at least 1.
    long admit(const std::string& address, Clock::time_point now = Clock::now());

    bool enabled() const { return perSecond_ > 0; }

private:
    struct Bucket {
        double tokens;
        Clock::time_point updated;
    };
    void forgetFullBuckets(Clock::time_point now);

    double perSecond_;
    double burst_;
    size_t maxAddresses_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace wcrash::collector

#endif
