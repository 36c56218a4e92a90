// Distinct users per version and day, in a fixed 4 KiB: a HyperLogLog sketch of 2^12 one-byte
// registers over a 64-bit hash of each user-field value. A million sessions a day cost the
// same as ten; two sketches merge (days into a period) by taking each register's maximum.
// The estimate's standard error is about 1.6 %; up to a few hundred users it is exact or
// off by one, through the small-range correction.
#ifndef WCRASH_COLLECTOR_USER_SKETCH_H
#define WCRASH_COLLECTOR_USER_SKETCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wcrash::collector {

// FNV-1a, then MurmurHash3's finaliser: FNV alone leaves the high bits poorly mixed for
// short, similar texts such as numbered ids.
uint64_t textHash64(std::string_view text);

class UserSketch {
public:
    static constexpr unsigned kIndexBits = 12;
    static constexpr size_t kRegisters = size_t{1} << kIndexBits;

    UserSketch() = default;
    // A stored sketch; an empty or malformed one counts no user.
    static UserSketch fromBytes(const std::string& bytes);
    // The registers as stored; empty when no user was added.
    std::string bytes() const { return registers_; }

    static uint64_t hash(std::string_view user) { return textHash64(user); }
    void add(uint64_t userHash);
    void merge(const UserSketch& other);
    bool empty() const { return registers_.empty(); }
    // The estimated number of distinct users, rounded.
    uint64_t estimate() const;

private:
    std::string registers_;  // kRegisters bytes once a user was added
};

}  // namespace wcrash::collector

#endif
