// Retention in the running collector: a thread that deletes the reports older than the kept
// days, at start and then every interval, a batch at a time, so that uploads and the API wait
// for one short transaction at most.
#ifndef WCRASH_COLLECTOR_RETENTION_H
#define WCRASH_COLLECTOR_RETENTION_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wcrash::collector {

class Store;

struct RetentionSettings {
    unsigned keepDays = 0;         // reports received more than this many days ago go
    size_t batch = 500;            // reports a transaction at the most
    // The first batch takes 50 reports; one that takes longer than this is halved for the next
    // (down to 10), one that takes under a quarter of it doubled (up to `batch`): where the
    // store's pages are not all in memory, uploads wait for no more than about this.
    double batchSeconds = 0.05;
    double intervalSeconds = 600;  // between passes
    // Milliseconds since 1970 now (the system clock when unset).
    std::function<int64_t()> nowMs;
};

// What one pass did.
struct RetentionPass {
    size_t deleted = 0;
    size_t batches = 0;
    size_t smallestBatch = 0;        // the fewest reports a batch was allowed
    double seconds = 0;
    double longestBatchSeconds = 0;  // the longest single transaction
    bool completed = false;          // no older report is left (not stopped, no error)
    std::string error;
};

class Retention {
public:
    Retention(Store& store, RetentionSettings settings, std::function<void(const std::string&)> say);
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    // The thread: a pass at once, then one every interval; a line for each pass that deleted
    // something and for each error (once until a pass works again).
    void start();
    // Ends the thread after the batch under way.
    void stop();
    // One pass in the caller's thread: batches until none older than the kept days is left.
    RetentionPass runPass();

private:
    void loop();
    bool stopping();

    Store& store_;
    RetentionSettings settings_;
    std::function<void(const std::string&)> say_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace wcrash::collector

#endif
