// The fault sweep's switch: a countdown that makes the Nth file call of the platform layer, or
// the Nth allocation, fail. It exists only in the sweep's test program; the shipped library has
// no such thing (tests/CMakeLists.txt says how the program is put together).
#ifndef WCRASH_TESTS_FAULT_FAULT_SWITCH_H
#define WCRASH_TESTS_FAULT_FAULT_SWITCH_H

#include <atomic>

namespace wcrash_fault {

// One countdown. Disarmed it counts nothing and fails nothing.
class Countdown {
public:
    // The failing call is the nth one counted from now (n >= 1); persistent: it and every
    // later call fail, as on a disk that went away.
    void arm(long n, bool persistent) {
        seen_ = 0;
        hit_ = false;
        what_ = "";
        persistent_ = persistent;
        target_ = n;
    }
    void disarm() { target_ = 0; }

    // Counts one call; true when it is to fail. what names the call, for the report.
    bool failsNow(const char* what = "") {
        const long target = target_.load(std::memory_order_relaxed);
        if (target <= 0) return false;
        const long call = ++seen_;
        if (call < target || (call > target && !persistent_)) return false;
        if (!hit_) what_ = what;
        hit_ = true;
        return true;
    }

    long seen() const { return seen_; }
    bool hit() const { return hit_; }
    const char* what() const { return what_; }

private:
    std::atomic<long> target_{0};
    std::atomic<long> seen_{0};
    std::atomic<bool> hit_{false};
    bool              persistent_ = false;
    const char*       what_ = "";
};

// Open, read, write, rename, remove, create a directory, list a directory.
Countdown& fileCalls();
// operator new in every form.
Countdown& allocations();

}  // namespace wcrash_fault

#endif
