/*
 * Keeps two counts under one mutex: byProgress_ lists the tickets that count against the total,
 * while alive_ also includes evicted ones that have not ended yet. admit() puts a ticket at the
 * back of the list and progressed() moves it there again, so the idlest is in front. A ticket's
 * end calls release(), so the limiter must outlive its tickets.
 */
#include "http/connection_limiter.h"

namespace wcrash::collector {

ConnectionLimiter::Ticket::~Ticket() { owner_.release(*this); }

void ConnectionLimiter::Ticket::progressed() {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // splice() relinks the node and keeps place_ valid; an evicted ticket has no node left to
    // move.
    if (!evicted_) owner_.byProgress_.splice(owner_.byProgress_.end(), owner_.byProgress_, place_);
}

void ConnectionLimiter::Ticket::whenEvicted(std::function<void()> close) {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    close_ = std::move(close);
}

std::unique_ptr<ConnectionLimiter::Ticket> ConnectionLimiter::admit(const std::string& address, Refusal& refusal,
                                                                    bool perAddressBound) {
    std::function<void()> close;
    std::unique_ptr<Ticket> ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refusal = Refusal::TooManyInAll;
        // With a total of 16 the limit is 16 + 1 + 1 = 18, so two evicted connections may still be
        // ending while 16 count.
        if (alive_ >= aliveLimit_) return nullptr;
        size_t& mine = perAddressOpen_[address];
        if (perAddressBound && mine >= perAddress_) {
            refusal = Refusal::TooManyFromAddress;
            return nullptr;
        }
        if (byProgress_.size() >= total_) {
            // The idlest that can be closed yet; one just accepted cannot until its session runs.
            auto victim = byProgress_.begin();
            while (victim != byProgress_.end() && !(*victim)->close_) ++victim;
            if (victim == byProgress_.end()) {
                // The lookup above made an entry for a new address; it goes again, or refused
                // addresses would pile up in the map.
                if (mine == 0) perAddressOpen_.erase(address);
                return nullptr;
            }
            (*victim)->evicted_ = true;
            // Copied under the lock, as the victim's ticket may end on another thread once the
            // mutex is free.
            close = (*victim)->close_;
            byProgress_.erase(victim);
        }
        ++mine;
        ++alive_;
        refusal = Refusal::None;
        ticket.reset(new Ticket(*this, address));
        ticket->place_ = byProgress_.insert(byProgress_.end(), ticket.get());
    }
    // It only asks the connection's own thread to close it; its ticket ends there.
    if (close) close();
    return ticket;
}

size_t ConnectionLimiter::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return byProgress_.size();
}

void ConnectionLimiter::release(Ticket& ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    --alive_;
    // admit() has already erased an evicted ticket's node, so place_ is no longer valid; its
    // address stays charged until here.
    if (!ticket.evicted_) byProgress_.erase(ticket.place_);
    const auto found = perAddressOpen_.find(ticket.address_);
    if (found != perAddressOpen_.end() && --found->second == 0) perAddressOpen_.erase(found);
}

}  // namespace wcrash::collector
