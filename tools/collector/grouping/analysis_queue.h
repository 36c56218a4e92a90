// Native crashes are analysed here, on a few threads of their own, never on a connection's:
// an upload is answered once it is stored, and its analysis follows. The queue is bounded;
// a report it has no room for stays pending in the store and is picked up again from there,
// as are those a stop left unanalysed, at the next start. A pass over every crash (after
// symbols arrive) is one task, asked for again by a mark file until it has run to its end.
#ifndef WCRASH_COLLECTOR_ANALYSIS_QUEUE_H
#define WCRASH_COLLECTOR_ANALYSIS_QUEUE_H

#include "grouping/describe_report.h"
#include "store/store.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wcrash::collector {

struct AnalysisQueueSettings {
    unsigned threads = 2;
    size_t capacity = 1024;  // reports waiting; beyond it they wait in the store
    unsigned groupCap = 100;
    std::string versionField = "version";
    CrashAnalysisSettings crash;  // its budget's `stop` is the queue's own flag
    std::string passMark;         // the file that says a pass is due; empty: none kept
    std::function<void(int64_t)> analysed;  // told each report whose analysis was stored
};

class AnalysisQueue {
public:
    AnalysisQueue(Store& store, AnalysisQueueSettings settings, std::function<void(const std::string&)> say);
    ~AnalysisQueue();
    AnalysisQueue(const AnalysisQueue&) = delete;
    AnalysisQueue& operator=(const AnalysisQueue&) = delete;

    // Starts the threads; the store's pending reports are queued, and a pass left due is run.
    void start();
    // A report stored before its analysis.
    void analyse(int64_t reportId);
    // Every stored crash again; asked for while a pass runs, one more follows it.
    void reanalyseAll();
    // Ends the analyses under way at their next step (the symbolizer killed) and the threads.
    void stop();
    // Set once stop() is called: the walks and the symbolizer look at it.
    const std::atomic<bool>& stopFlag() const { return stop_; }

private:
    void work();
    void analyseOne(int64_t reportId);
    void sweep();
    void runPass();
    bool describe(ReportRecord& record) const;

    Store& store_;
    AnalysisQueueSettings settings_;
    std::function<void(const std::string&)> say_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int64_t> queue_;
    bool sweepWanted_ = true;  // pending reports may wait in the store
    bool passWanted_ = false;
    bool passRunning_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace wcrash::collector

#endif
