/*
 * Counts distinct users by their hashes, first exactly in a sorted list and then, past
 * kExactUsers, in registers that keep maxima. A sketch uses one of the two forms at a time, and a
 * non-empty registers_ tells which; the move to registers is one way. Adding a user twice changes
 * nothing in either form, so sketches can be merged in any order and with overlaps.
 */
#include "sessions/user_sketch.h"

#include <algorithm>
#include <cmath>

namespace wcrash::collector {

UserSketch UserSketch::fromBytes(const std::string& bytes) {
    UserSketch sketch;
    // The length alone tells the forms apart: registers take 4096 bytes, while 256 hashes take at
    // most 2048.
    if (bytes.size() == kRegisters) {
        sketch.registers_ = bytes;
    } else if (bytes.size() % 8 == 0 && bytes.size() / 8 <= kExactUsers) {
        for (size_t at = 0; at < bytes.size(); at += 8) {
            uint64_t hash = 0;
            for (size_t i = 0; i < 8; ++i) hash |= uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
            sketch.hashes_.push_back(hash);
        }
        // add searches by bisection, so order and uniqueness are restored here rather than assumed
        // of the stored bytes.
        std::sort(sketch.hashes_.begin(), sketch.hashes_.end());
        sketch.hashes_.erase(std::unique(sketch.hashes_.begin(), sketch.hashes_.end()), sketch.hashes_.end());
    }
    return sketch;
}

std::string UserSketch::bytes() const {
    if (!registers_.empty()) return registers_;
    std::string bytes;
    bytes.reserve(hashes_.size() * 8);
    for (const uint64_t hash : hashes_) {
        for (size_t i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((hash >> (8 * i)) & 0xFF));
    }
    return bytes;
}

uint64_t textHash64(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up from being sign-extended where char is signed. The
        // hashes end up in stored sketches, so a changed step here would make known users count as
        // new.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

void UserSketch::add(uint64_t userHash) {
    if (!registers_.empty()) {
        addToRegisters(userHash);
        return;
    }
    const auto at = std::lower_bound(hashes_.begin(), hashes_.end(), userHash);
    if (at == hashes_.end() || *at != userHash) hashes_.insert(at, userHash);
    spillIfMany();
}

void UserSketch::addToRegisters(uint64_t userHash) {
    if (registers_.empty()) registers_.assign(kRegisters, '\0');
    // The top 12 bits pick the register, so the index stays below 4096. If the bits after them
    // start 001, the rank is 3; if all 52 are zero, it is 53.
    const size_t index = static_cast<size_t>(userHash >> (64 - kIndexBits));
    const uint64_t rest = userHash << kIndexBits;
    // The position of the first set bit of what is left (1-based); all zero: past its end.
    unsigned rank = 1;
    for (uint64_t bit = uint64_t{1} << 63; rank <= 64 - kIndexBits && (rest & bit) == 0; bit >>= 1) ++rank;
    auto& slot = reinterpret_cast<unsigned char&>(registers_[index]);
    slot = std::max<unsigned char>(slot, static_cast<unsigned char>(rank));
}

void UserSketch::spillIfMany() {
    if (hashes_.size() <= kExactUsers) return;
    // addToRegisters creates the registers at the first hash; the list is emptied afterwards so
    // that one form remains.
    for (const uint64_t hash : hashes_) addToRegisters(hash);
    hashes_.clear();
    hashes_.shrink_to_fit();
}

void UserSketch::merge(const UserSketch& other) {
    if (other.registers_.empty()) {
        // add may spill halfway through and then carries on in the registers.
        for (const uint64_t hash : other.hashes_) add(hash);
        return;
    }
    if (registers_.empty()) {
        const std::vector<uint64_t> mine = std::move(hashes_);
        hashes_.clear();
        // Starts from the other's registers and replays the own hashes into them, which gives the
        // same registers as adding all users to one sketch.
        registers_ = other.registers_;
        for (const uint64_t hash : mine) addToRegisters(hash);
        return;
    }
    for (size_t i = 0; i < kRegisters; ++i) {
        registers_[i] = static_cast<char>(
            std::max(static_cast<unsigned char>(registers_[i]), static_cast<unsigned char>(other.registers_[i])));
    }
}

uint64_t UserSketch::estimate() const {
    if (registers_.empty()) return hashes_.size();
    const auto m = static_cast<double>(kRegisters);
    double sum = 0;
    size_t zeros = 0;
    for (const char c : registers_) {
        const auto value = static_cast<unsigned char>(c);
        sum += std::ldexp(1.0, -static_cast<int>(value));
        if (value == 0) ++zeros;
    }
    const double alpha = 0.7213 / (1 + 1.079 / m);
    double estimate = alpha * m * m / sum;
    // Few users: linear counting over the empty registers is the better estimate.
    if (estimate <= 2.5 * m && zeros > 0) estimate = m * std::log(m / static_cast<double>(zeros));
    return static_cast<uint64_t>(std::llround(estimate));
}

}  // namespace wcrash::collector
