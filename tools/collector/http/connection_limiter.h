// Bounds the connections open at once: per client address and in all. At the total bound a
// new connection has the one that has gone longest without progress closed in its place, so
// that a crowd of idle or slow connections cannot keep an honest client out.
#ifndef WCRASH_COLLECTOR_CONNECTION_LIMITER_H
#define WCRASH_COLLECTOR_CONNECTION_LIMITER_H

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace wcrash::collector {

class ConnectionLimiter {
public:
    // While a ticket lives its connection counts; tickets may end on any thread.
    class Ticket {
    public:
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // The connection moved on (a head arrived whole, body bytes arrived, an answer went out).
        void progressed();
        // How to close the connection when it is the idlest at the bound; until this is set it
        // is not closed. `close` may run on any thread.
        void whenEvicted(std::function<void()> close);

    private:
        friend class ConnectionLimiter;
        Ticket(ConnectionLimiter& owner, std::string address) : owner_(owner), address_(std::move(address)) {}
        ConnectionLimiter& owner_;
        std::string address_;
        // Under the owner's mutex: the place in its list, the way to close, whether closing.
        std::list<Ticket*>::iterator place_;
        std::function<void()> close_;
        bool evicted_ = false;
    };

    enum class Refusal { None, TooManyFromAddress, TooManyInAll };

    ConnectionLimiter(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total), aliveLimit_(total + total / 16 + 1) {}
    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

    // A ticket, or null with the reason in `refusal`. `perAddressBound` false: only the
    // total applies (a trusted proxy speaks for many clients). At the total bound the idlest
    // connection is closed and the new one takes its place.
    std::unique_ptr<Ticket> admit(const std::string& address, Refusal& refusal, bool perAddressBound = true);
    // Connections that count against the bound (those being closed do not).
    size_t open() const;

private:
    void release(Ticket& ticket);

    size_t perAddress_;
    size_t total_;
    // Connections told to close may take a moment to end; past this many in all, also
    // counting them, new ones are refused.
    size_t aliveLimit_;
    mutable std::mutex mutex_;
    size_t alive_ = 0;
    std::unordered_map<std::string, size_t> perAddressOpen_;
    // The counted connections, the one without progress for longest first.
    std::list<Ticket*> byProgress_;
};

}  // namespace wcrash::collector

#endif
