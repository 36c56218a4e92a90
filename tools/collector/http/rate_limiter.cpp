/*
 * Holds each client address to a token bucket that refills lazily: no timer runs, and admit works
 * out the refill from the time since the bucket's last update. One mutex guards the bucket table,
 * which is pruned before a new address is added once it has reached its maximum size. A refused
 * request costs no token.
 */
#include "http/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace wcrash::collector {

RateLimiter::RateLimiter(double perSecond, double burst, size_t maxAddresses)
    : perSecond_(perSecond), burst_(std::max(1.0, burst)), maxAddresses_(std::max<size_t>(1, maxAddresses)) {}

long RateLimiter::admit(const std::string& address, Clock::time_point now) {
    if (!enabled()) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = buckets_.find(address);
    if (found == buckets_.end()) {
        if (buckets_.size() >= maxAddresses_) forgetFullBuckets(now);
        // A new address starts with a full burst, at least 1, so its first request passes.
        found = buckets_.emplace(address, Bucket{burst_, now}).first;
    }
    Bucket& bucket = found->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
    if (elapsed > 0) {
        bucket.tokens = std::min(burst_, bucket.tokens + elapsed * perSecond_);
        bucket.updated = now;
    }
    if (bucket.tokens >= 1.0) {
        bucket.tokens -= 1.0;
        return 0;
    }
    // Rounded up to whole seconds: with 0.25 tokens at 0.5 a second, 0.75 is lacking, so 1.5
    // seconds become 2.
    const double wait = (1.0 - bucket.tokens) / perSecond_;
    return std::max(1L, static_cast<long>(std::ceil(wait)));
}

// A bucket that has refilled is the same as no bucket; dropping those bounds the memory
// that many addresses can take. If every bucket is still draining, the oldest half goes.
void RateLimiter::forgetFullBuckets(Clock::time_point now) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        const double elapsed = std::chrono::duration<double>(now - it->second.updated).count();
        if (it->second.tokens + elapsed * perSecond_ >= burst_) it = buckets_.erase(it);
        else ++it;
    }
    if (buckets_.size() < maxAddresses_) return;
    std::vector<Clock::time_point> times;
    times.reserve(buckets_.size());
    for (const auto& entry : buckets_) times.push_back(entry.second.updated);
    auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
    std::nth_element(times.begin(), middle, times.end());
    // Update times 1, 2, 3 and 4 give a cut of 3, and three buckets go; the cut's own bucket goes
    // too, so there is room afterwards.
    const Clock::time_point cut = *middle;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        if (it->second.updated <= cut) it = buckets_.erase(it);
        else ++it;
    }
}

}  // namespace wcrash::collector
