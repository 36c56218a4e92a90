#include "http/connection_limiter.h"

#include <algorithm>

namespace wcrash::collector {

ConnectionLimiter::Ticket::Ticket(ConnectionLimiter& owner, std::string address)
    : owner_(owner), address_(std::move(address)), lastProgress_(Clock::now().time_since_epoch().count()) {}

ConnectionLimiter::Ticket::~Ticket() { owner_.release(*this); }

void ConnectionLimiter::Ticket::whenEvicted(std::function<void()> close) {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    close_ = std::move(close);
}

// A sixteenth of the bound (at least one place) stays free for new clients while the idlest
// connections are closed.
ConnectionLimiter::ConnectionLimiter(size_t perAddress, size_t total)
    : perAddress_(perAddress), total_(total), evictFrom_(total - std::min(total, std::max<size_t>(1, total / 16))) {}

std::unique_ptr<ConnectionLimiter::Ticket> ConnectionLimiter::admit(const std::string& address, Refusal& refusal,
                                                                    bool perAddressBound) {
    std::function<void()> close;
    std::unique_ptr<Ticket> ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (open_ >= total_) {
            refusal = Refusal::TooManyInAll;
            return nullptr;
        }
        size_t& mine = perAddressOpen_[address];
        if (perAddressBound && mine >= perAddress_) {
            refusal = Refusal::TooManyFromAddress;
            return nullptr;
        }
        if (open_ >= evictFrom_) {
            if (Ticket* victim = idlest()) close = victim->close_;
        }
        ++mine;
        ++open_;
        refusal = Refusal::None;
        ticket.reset(new Ticket(*this, address));
        ticket->slot_ = live_.size();
        live_.push_back(ticket.get());
    }
    // It only asks the connection's own thread to close it; its ticket ends there.
    if (close) close();
    return ticket;
}

ConnectionLimiter::Ticket* ConnectionLimiter::idlest() {
    Ticket* found = nullptr;
    Clock::rep oldest = 0;
    for (Ticket* ticket : live_) {
        if (ticket->evicted_ || !ticket->close_) continue;
        const Clock::rep progress = ticket->lastProgress_.load(std::memory_order_relaxed);
        if (!found || progress < oldest) {
            found = ticket;
            oldest = progress;
        }
    }
    if (found) {
        found->evicted_ = true;
        ++evicted_;
    }
    return found;
}

size_t ConnectionLimiter::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

size_t ConnectionLimiter::evicted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return evicted_;
}

void ConnectionLimiter::release(Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    live_[ticket.slot_] = live_.back();
    live_[ticket.slot_]->slot_ = ticket.slot_;
    live_.pop_back();
    const auto found = perAddressOpen_.find(ticket.address_);
    if (found != perAddressOpen_.end() && --found->second == 0) perAddressOpen_.erase(found);
}

}  // namespace wcrash::collector
