// Alerts to the team's webhooks, sent by a thread of their own. The upload path only hands
// over what it learnt (a group's first report, a regression, a report counted): a push
// under a lock, no store read, no network, so an upload never waits for a webhook. The
// thread reads the group from the store, builds the body, signs it and posts it to every
// webhook, retrying with backoff. The notices wait in a bounded queue: past it a notice is
// dropped and counted. Each kind of event is sent at most once per group within the repeat
// interval (an hour).
#ifndef WCRASH_COLLECTOR_ALERTS_ALERT_QUEUE_H
#define WCRASH_COLLECTOR_ALERTS_ALERT_QUEUE_H

#include "alerts/alert_text.h"
#include "alerts/spike_rule.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace wcrash::collector {

class Store;

struct AlertSettings {
    std::vector<std::string> webhooks;  // http:// or https:// URLs
    std::string secret;                 // signs every body; empty: bodies go unsigned
    SpikeRule spike;
    std::string publicUrl;              // the web view's address in the bodies; empty: the collector's own
    size_t capacity = 1024;             // notices waiting, and deliveries waiting for their turn or retry
    int64_t timeoutMs = 5000;           // one request, connecting included
    int64_t firstRetryMs = 1000;        // doubled after every failed try
    unsigned tries = 5;
    int64_t spikeCheckMs = 60000;       // one group's hourly counts are read at most this often
    int64_t repeatMs = kHourMs;         // one event per group and kind within this
    size_t watchedGroups = 65536;       // groups watched for a spike at once; more wait for room
};

class AlertQueue {
public:
    AlertQueue(Store& store, AlertSettings settings, std::function<void(const std::string&)> say);
    ~AlertQueue();
    AlertQueue(const AlertQueue&) = delete;
    AlertQueue& operator=(const AlertQueue&) = delete;

    // The collector's own address, for the bodies' links when no public URL is set.
    void setOwnAddress(const std::string& base);
    void start();
    // Ends the thread; a request under way is abandoned within a few dozen milliseconds.
    void stop();

    // From the upload path, once a report is stored and counted in its group.
    void accepted(int64_t groupId, int64_t groupCount, const std::string& version, bool reopened,
                  const std::string& resolvedIn);
    // From the analysis: a native crash was moved to the group of its analysis.
    void analysed(int64_t reportId);

    // {"webhooks", "sent", "failed", "dropped", "queued", "last_error"}.
    nlohmann::json stats() const;

private:
    enum class NoticeKind { newGroup, regression, analysed };
    struct Notice {
        NoticeKind kind = NoticeKind::newGroup;
        int64_t id = 0;  // the group, or for `analysed` the report
        std::string version;
        std::string resolvedIn;
    };
    struct Delivery {
        size_t webhook = 0;
        std::string event;
        std::string body;
        unsigned tries = 0;
        int64_t dueMs = 0;  // steady clock
    };
    struct Watch {
        std::string version;   // of the last report counted
        int64_t nextCheckMs = 0;
        bool queued = false;   // in due_ or later_
    };

    void work();
    void handle(const Notice& notice);
    void checkSpike(int64_t groupId, const std::string& version);
    // Builds the event's body and queues one delivery per webhook, unless the same event of
    // the group was sent within the repeat interval.
    void raise(AlertKind kind, int64_t groupId, const std::string& version, const std::string& resolvedIn,
               const RecentCounts* counts);
    void deliver(Delivery delivery);
    void watch(int64_t groupId, const std::string& version);
    void noteFailure(const std::string& line);

    Store& store_;
    AlertSettings settings_;
    std::function<void(const std::string&)> say_;
    std::string ownAddress_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Notice> notices_;
    std::deque<Delivery> deliveries_;               // in the order they are due
    std::unordered_map<int64_t, Watch> watched_;
    std::deque<int64_t> due_;                       // watched groups to check now
    std::multimap<int64_t, int64_t> later_;         // (check time, group) for groups checked a moment ago
    std::map<std::pair<int64_t, AlertKind>, int64_t> lastRaised_;  // steady clock
    int64_t lastSweepMs_ = 0;
    uint64_t sent_ = 0;
    uint64_t failed_ = 0;
    uint64_t dropped_ = 0;
    std::string lastError_;
    std::thread thread_;
};

}  // namespace wcrash::collector

#endif
