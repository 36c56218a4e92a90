// Bounds the connections open at once: per client address and in all. Near the total bound
// it closes the connection that has gone longest without progress, so that a crowd of idle or
// slow connections cannot keep an honest client out.
#ifndef WCRASH_COLLECTOR_CONNECTION_LIMITER_H
#define WCRASH_COLLECTOR_CONNECTION_LIMITER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wcrash::collector {

class ConnectionLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // While a ticket lives its connection counts; tickets may end on any thread.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // The connection moved on (a head arrived, its body kept the rate, an answer went out).
        void progressed() { lastProgress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
        // How to close the connection when it is the idlest near the bound; until this is set
        // it is not closed. `close` may run on any thread.
        void whenEvicted(std::function<void()> close);

    private:
        friend class ConnectionLimiter;
        Ticket(ConnectionLimiter& owner, std::string address);
        ConnectionLimiter& owner_;
        std::string address_;
        std::atomic<Clock::rep> lastProgress_;
        std::function<void()> close_;  // under the owner's mutex
        size_t slot_ = 0;              // in the owner's list of open connections
        bool evicted_ = false;
    };

    enum class Refusal { None, TooManyFromAddress, TooManyInAll };

    ConnectionLimiter(size_t perAddress, size_t total);
    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

    // A ticket, or null with the reason in `refusal`. `perAddressBound` false: only the
    // total applies (a trusted proxy speaks for many clients). Past the eviction mark each
    // admitted connection has the idlest other one closed.
    std::unique_ptr<Ticket> admit(const std::string& address, Refusal& refusal, bool perAddressBound = true);
    size_t open() const;
    // From this many open connections on, admitting one closes the idlest.
    size_t evictionMark() const { return evictFrom_; }
    size_t evicted() const;

private:
    void release(Ticket& ticket);
    // The open connection with the oldest progress that can be closed, marked; null if none.
    Ticket* idlest();

    size_t perAddress_;
    size_t total_;
    size_t evictFrom_;
    mutable std::mutex mutex_;
    size_t open_ = 0;
    size_t evicted_ = 0;
    std::unordered_map<std::string, size_t> perAddressOpen_;
    std::vector<Ticket*> live_;
};

}  // namespace wcrash::collector

#endif
