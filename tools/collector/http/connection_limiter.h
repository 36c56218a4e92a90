// Bounds the connections open at once: per client address and in all.
#ifndef WCRASH_COLLECTOR_CONNECTION_LIMITER_H
#define WCRASH_COLLECTOR_CONNECTION_LIMITER_H

#include <cstddef>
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

    private:
        friend class ConnectionLimiter;
        Ticket(ConnectionLimiter& owner, std::string address) : owner_(owner), address_(std::move(address)) {}
        ConnectionLimiter& owner_;
        std::string address_;
    };

    enum class Refusal { None, TooManyFromAddress, TooManyInAll };

    ConnectionLimiter(size_t perAddress, size_t total) : perAddress_(perAddress), total_(total) {}
    ConnectionLimiter(const ConnectionLimiter&) = delete;
    ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

    // A ticket, or null with the reason in `refusal`. `perAddressBound` false: only the
    // total applies (a trusted proxy speaks for many clients).
    std::unique_ptr<Ticket> admit(const std::string& address, Refusal& refusal, bool perAddressBound = true);
    size_t open() const;

private:
    void release(const std::string& address);

    size_t perAddress_;
    size_t total_;
    mutable std::mutex mutex_;
    size_t open_ = 0;
    std::unordered_map<std::string, size_t> perAddressOpen_;
};

}  // namespace wcrash::collector

#endif
