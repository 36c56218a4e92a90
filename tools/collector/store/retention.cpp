/*
 * Deletes reports received before a cutoff, in batches whose size follows the time each one takes.
 * start() launches a thread where loop() alternates runPass() with a wait for the interval.
 * stopping_ is guarded by mutex_, and wake_ serves as timer for both the pause between batches and
 * the wait between passes, so stop() cuts either short.
 */
#include "store/retention.h"

#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace wcrash::collector {

namespace {

constexpr int64_t kDayMs = 86400000;
// Between two batches of a pass: the uploads and requests that waited for the first go ahead.
constexpr auto kBatchPause = std::chrono::milliseconds(2);
constexpr size_t kSmallestBatch = 10;
constexpr size_t kFirstBatch = 50;

int64_t systemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

}  // namespace

Retention::Retention(Store& store, RetentionSettings settings, std::function<void(const std::string&)> say)
    : store_(store), settings_(std::move(settings)), say_(std::move(say)) {
    if (!settings_.nowMs) settings_.nowMs = systemNowMs;
    // With a batch of 0, deleted < batch could not become true and a pass would not end by itself.
    settings_.batch = std::max<size_t>(settings_.batch, 1);
}

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
Retention::~Retention() { stop(); }

void Retention::start() {
    // Zero kept days means no thread, not a cutoff of now. The joinable check keeps a second call
    // from assigning over a running thread, which would terminate the process.
    if (settings_.keepDays == 0 || thread_.joinable()) return;
    thread_ = std::thread([this] { loop(); });
}

void Retention::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing sets this back, so a thread started after stop() returns without a pass.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Retention::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

RetentionPass Retention::runPass() {
    using Clock = std::chrono::steady_clock;
    RetentionPass pass;
    const auto began = Clock::now();
    // Taken once, so the cutoff doesn't move while the pass runs.
    const int64_t before = settings_.nowMs() - static_cast<int64_t>(settings_.keepDays) * kDayMs;
    // Small first: the first batch shows what a batch costs on this store.
    size_t batch = std::min(settings_.batch, kFirstBatch);
    pass.smallestBatch = batch;
    for (;;) {
        const auto batchBegan = Clock::now();
        size_t deleted = 0;
        const bool good = store_.deleteReportsBefore(before, batch, deleted, pass.error);
        const double took = std::chrono::duration<double>(Clock::now() - batchBegan).count();
        pass.longestBatchSeconds = std::max(pass.longestBatchSeconds, took);
        pass.deleted += deleted;
        ++pass.batches;
        if (!good) break;
        // A batch that comes back short has found the last old report; a full one may have left
        // more.
        if (deleted < batch) {
            pass.completed = true;
            break;
        }
        // With batchSeconds 0.05, slow batches go 50, 25, 12, 10, and ones under 0.0125 s go 50,
        // 100, 200, 400, 500. The inner min keeps a configured batch below 10 from being raised to
        // 10.
        if (took > settings_.batchSeconds) batch = std::max(std::min(kSmallestBatch, settings_.batch), batch / 2);
        else if (took < settings_.batchSeconds / 4) batch = std::min(settings_.batch, batch * 2);
        pass.smallestBatch = std::min(pass.smallestBatch, batch);
        // Locked only for the pause, not during the delete, so stop() can set the flag while a
        // batch runs.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, kBatchPause, [this] { return stopping_; })) break;
    }
    pass.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // A failed or stopped pass still reports what it deleted. The error text itself is left to
    // loop().
    if (pass.deleted > 0 && say_) {
        say_("retention: " + std::to_string(pass.deleted) + (pass.deleted == 1 ? " report" : " reports") +
             " received before " + isoTime(before) + " deleted in " + seconds(pass.seconds) + " s (" +
             std::to_string(pass.batches) + (pass.batches == 1 ? " batch" : " batches") + ", the longest " +
             seconds(pass.longestBatchSeconds) + " s)" + (pass.completed || !pass.error.empty() ? "" : "; stopped"));
    }
    return pass;
}

void Retention::loop() {
    const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(settings_.intervalSeconds));
    bool failing = false;
    for (;;) {
        if (stopping()) return;
        const RetentionPass pass = runPass();
        // One line when passes start failing and one when they work again, not one a try.
        if (!pass.error.empty() && !failing && say_) {
            say_("retention: old reports stay until the next pass, in " + seconds(settings_.intervalSeconds) +
                 " s: " + pass.error);
        } else if (pass.error.empty() && failing && say_) {
            say_("retention: old reports are deleted again");
        }
        failing = !pass.error.empty();
        // The interval counts from the end of a pass, so a long pass delays the next one and they
        // don't overlap.
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
    }
}

}  // namespace wcrash::collector
