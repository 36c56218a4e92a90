// Distinct users per version and day in at most 4 KiB: up to 256 users their 64-bit hashes
// themselves (exact), beyond that a HyperLogLog sketch of 2^12 one-byte registers over the
// same hashes. A million sessions a day cost the same as a thousand; two sketches merge (days
// into a period) by a union of hashes or by taking each register's maximum. The estimate's
// standard error is about 1.6 %.
#ifndef WCRASH_COLLECTOR_USER_SKETCH_H
#define WCRASH_COLLECTOR_USER_SKETCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wcrash::collector {

// FNV-1a, then MurmurHash3's finaliser: FNV alone leaves the high bits poorly mixed for
// short, similar texts such as numbered ids.
uint64_t textHash64(std::string_view text);

class UserSketch {
public:
    static constexpr unsigned kIndexBits = 12;
    static constexpr size_t kRegisters = size_t{1} << kIndexBits;
    // Users counted exactly before the registers take over (their hashes take 2 KiB).
    static constexpr size_t kExactUsers = 256;

    UserSketch() = default;
    // A stored sketch; an empty or malformed one counts no user.
    static UserSketch fromBytes(const std::string& bytes);
    // As stored: the registers, or the sorted hashes (8 bytes each, little-endian) while
    // they are few; empty when no user was added.
    std::string bytes() const;

    static uint64_t hash(std::string_view user) { return textHash64(user); }
    void add(uint64_t userHash);
    void merge(const UserSketch& other);
    bool empty() const { return registers_.empty() && hashes_.empty(); }
    // The estimated number of distinct users, rounded.
    uint64_t estimate() const;

private:
    void addToRegisters(uint64_t userHash);
    // The hashes into registers, once there are more than kExactUsers.
    void spillIfMany();

    std::vector<uint64_t> hashes_;  // sorted, while no registers are used
    std::string registers_;         // kRegisters bytes once the hashes spilled
};

}  // namespace wcrash::collector

#endif
