#include "http/connection_limiter.h"

namespace wcrash::collector {

ConnectionLimiter::Ticket::~Ticket() { owner_.release(address_); }

std::unique_ptr<ConnectionLimiter::Ticket> ConnectionLimiter::admit(const std::string& address, Refusal& refusal,
                                                                    bool perAddressBound) {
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
    ++mine;
    ++open_;
    refusal = Refusal::None;
    return std::unique_ptr<Ticket>(new Ticket(*this, address));
}

size_t ConnectionLimiter::open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

void ConnectionLimiter::release(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    --open_;
    const auto found = perAddressOpen_.find(address);
    if (found != perAddressOpen_.end() && --found->second == 0) perAddressOpen_.erase(found);
}

}  // namespace wcrash::collector
