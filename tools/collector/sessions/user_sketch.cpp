#include "sessions/user_sketch.h"

#include <algorithm>
#include <cmath>

namespace wcrash::collector {

UserSketch UserSketch::fromBytes(const std::string& bytes) {
    UserSketch sketch;
    if (bytes.size() == kRegisters) sketch.registers_ = bytes;
    return sketch;
}

uint64_t textHash64(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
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
    if (registers_.empty()) registers_.assign(kRegisters, '\0');
    const size_t index = static_cast<size_t>(userHash >> (64 - kIndexBits));
    const uint64_t rest = userHash << kIndexBits;
    // The position of the first set bit of what is left (1-based); all zero: past its end.
    unsigned rank = 1;
    for (uint64_t bit = uint64_t{1} << 63; rank <= 64 - kIndexBits && (rest & bit) == 0; bit >>= 1) ++rank;
    auto& slot = reinterpret_cast<unsigned char&>(registers_[index]);
    slot = std::max<unsigned char>(slot, static_cast<unsigned char>(rank));
}

void UserSketch::merge(const UserSketch& other) {
    if (other.registers_.empty()) return;
    if (registers_.empty()) {
        registers_ = other.registers_;
        return;
    }
    for (size_t i = 0; i < kRegisters; ++i) {
        registers_[i] = static_cast<char>(
            std::max(static_cast<unsigned char>(registers_[i]), static_cast<unsigned char>(other.registers_[i])));
    }
}

uint64_t UserSketch::estimate() const {
    if (registers_.empty()) return 0;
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
