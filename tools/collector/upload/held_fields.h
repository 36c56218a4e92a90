// The bytes of form fields that uploads in progress hold in memory, bounded across all
// connections: a field is held until its upload ends, so many unfinished uploads would
// otherwise each keep their fields.
#ifndef WCRASH_COLLECTOR_UPLOAD_HELD_FIELDS_H
#define WCRASH_COLLECTOR_UPLOAD_HELD_FIELDS_H

#include <atomic>
#include <cstddef>

namespace wcrash::collector {

class HeldFieldBudget {
public:
    explicit HeldFieldBudget(size_t limit) : limit_(limit) {}
    HeldFieldBudget(const HeldFieldBudget&) = delete;
    HeldFieldBudget& operator=(const HeldFieldBudget&) = delete;

    // Takes `bytes` when they fit; false and nothing taken when they do not.
    bool take(size_t bytes);
    void give(size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t held() const { return held_.load(std::memory_order_relaxed); }
    size_t limit() const { return limit_; }

private:
    size_t limit_;
    std::atomic<size_t> held_{0};
};

// One upload's share of the budget, given back when the upload ends however it ends.
class HeldFieldShare {
public:
    explicit HeldFieldShare(HeldFieldBudget* budget) : budget_(budget) {}
    ~HeldFieldShare() {
        if (budget_) budget_->give(taken_);
    }
    HeldFieldShare(const HeldFieldShare&) = delete;
    HeldFieldShare& operator=(const HeldFieldShare&) = delete;

    // No budget: always true.
    bool take(size_t bytes) {
        if (!budget_) return true;
        if (!budget_->take(bytes)) return false;
        taken_ += bytes;
        return true;
    }

private:
    HeldFieldBudget* budget_;
    size_t taken_ = 0;
};

}  // namespace wcrash::collector

#endif
