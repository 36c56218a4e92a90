/*
 * A few worker threads share one queue of report ids and two flags, one for a sweep of the store
 * and one for a pass over the stored crashes, all guarded by mutex_. The public calls only record
 * what is wanted and wake a thread; work() then takes queued ids first, a sweep next and a pass
 * last, and releases the lock while a task runs. Results go back through the store, so an id lost
 * from the queue costs nothing while its report is still pending there.
 */
#include "grouping/analysis_queue.h"

#include <fcntl.h>
#include <unistd.h>

namespace wcrash::collector {

AnalysisQueue::AnalysisQueue(Store& store, AnalysisQueueSettings settings, std::function<void(const std::string&)> say)
    : store_(store), settings_(std::move(settings)), say_(std::move(say)) {
    // The budget keeps a pointer into this object, so the queue has to stay at one address while
    // analyses run; copying is deleted in the header.
    settings_.crash.budget.stop = &stop_;
    if (settings_.threads == 0) settings_.threads = 1;
    // With no capacity a sweep would queue nothing and ask for itself again without end.
    if (settings_.capacity == 0) settings_.capacity = 1;
}

AnalysisQueue::~AnalysisQueue() { stop(); }

void AnalysisQueue::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mark's existence alone makes a pass due. The sweep needs no such test: sweepWanted_
        // starts true.
        passWanted_ = !settings_.passMark.empty() && ::access(settings_.passMark.c_str(), F_OK) == 0;
    }
    for (unsigned i = 0; i < settings_.threads; ++i) threads_.emplace_back([this] { work(); });
}

void AnalysisQueue::analyse(int64_t reportId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() < settings_.capacity) {
            queue_.push_back(reportId);
        } else {
            sweepWanted_ = true;  // it waits in the store, pending
        }
    }
    wake_.notify_one();
}

void AnalysisQueue::reanalyseAll() {
    // Marked on disk first, so that a stop before the pass's end leaves it due.
    if (!settings_.passMark.empty()) {
        // Only the file's existence counts, so nothing is written to it and one already there is
        // left as it is.
        const int fd = ::open(settings_.passMark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        passWanted_ = true;
    }
    wake_.notify_one();
}

void AnalysisQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex although it is atomic: otherwise a worker that had just found its
        // wait condition false could go to sleep after the notify and never be joined. It is
        // atomic because running analyses read it without the lock.
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    // An emptied list makes a second call harmless, as when the destructor follows an explicit
    // stop().
    threads_.clear();
}

bool AnalysisQueue::describe(ReportRecord& record) const {
    return describeReport(record, settings_.versionField, settings_.crash);
}

void AnalysisQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // passRunning_ keeps a second thread from starting a pass beside the one under way; that
        // thread still takes reports and sweeps.
        wake_.wait(lock, [this] { return stop_ || !queue_.empty() || sweepWanted_ || (passWanted_ && !passRunning_); });
        if (stop_) return;
        if (!queue_.empty()) {
            const int64_t id = queue_.front();
            queue_.pop_front();
            lock.unlock();
            analyseOne(id);
            lock.lock();
        } else if (sweepWanted_) {
            sweepWanted_ = false;
            lock.unlock();
            sweep();
            lock.lock();
        } else {
            // Cleared before the pass starts, so that a request made while it runs sets it again
            // and is not lost.
            passWanted_ = false;
            passRunning_ = true;
            lock.unlock();
            runPass();
            lock.lock();
            passRunning_ = false;
            // This thread may pick up a queued report next; the wake lets an idle one start the
            // pass that had to wait for passRunning_.
            if (passWanted_) wake_.notify_one();
        }
    }
}

void AnalysisQueue::analyseOne(int64_t reportId) {
    std::string error;
    auto row = store_.crashRow(reportId, error);
    // Analysed meanwhile (by a pass, or queued twice), pruned, or gone.
    if (!row || row->crash != kPendingCrash) {
        if (!error.empty()) say_("cannot analyse report " + std::to_string(reportId) + ": " + error);
        return;
    }
    ReportRecord analysed;
    analysed.fields = row->record.fields;
    // The archive is moved to avoid copying a dump, so the row handed to storeAnalysis below can
    // no longer be relied on for it; the fields are copied and stay in the row.
    analysed.archive = std::move(row->record.archive);
    if (!describe(analysed)) return;  // stopped: still pending, resumed at the next start
    bool moved = false;
    if (!store_.storeAnalysis(*row, analysed, settings_.groupCap, moved, error)) {
        say_("cannot store the analysis of report " + std::to_string(reportId) + ": " + error);
        return;
    }
    say_("report " + std::to_string(reportId) + " analysed: " + analysed.title);
    // Called on a worker thread with mutex_ released, so the callback may queue more work, but it
    // must not call stop(), which would join its own thread.
    if (settings_.analysed) settings_.analysed(reportId);
}

// The pending reports the queue had no room for, or that a stop left, as far as it has room.
void AnalysisQueue::sweep() {
    std::vector<int64_t> ids;
    std::string error;
    if (!store_.crashReports(true, ids, error)) {
        say_("cannot list the reports to analyse: " + error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const int64_t id : ids) {
            // With a capacity of 1024 and 3000 reports pending, an empty queue takes 1024 and the
            // flag brings a later sweep for more. An id another thread is still analysing can be
            // listed again; analyseOne drops it once its row is no longer pending.
            if (queue_.size() >= settings_.capacity) {
                sweepWanted_ = true;  // the rest once these are done
                break;
            }
            queue_.push_back(id);
        }
    }
    wake_.notify_all();
}

void AnalysisQueue::runPass() {
    size_t moved = 0;
    std::string error;
    const bool ok = store_.analyseCrashes(
        false, [this](ReportRecord& record) { return describe(record); }, settings_.groupCap, moved, error);
    if (!ok) say_("cannot analyse the crashes again: " + error);
    if (moved != 0) say_("symbols: " + std::to_string(moved) + " crash reports moved to their function's group");
    // After a failure or a stop the mark stays on disk, so the next start() finds the pass still
    // due.
    if (!ok || stop_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Done, unless another pass was asked for meanwhile.
    if (!passWanted_ && !settings_.passMark.empty()) ::unlink(settings_.passMark.c_str());
}

}  // namespace wcrash::collector
