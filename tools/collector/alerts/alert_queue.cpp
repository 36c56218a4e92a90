/*
 * Turns stored reports into webhook posts through queues drained by one worker thread. accepted()
 * and analysed() push notices, and accepted() also marks the group for a spike check. work() takes
 * one step per turn: a notice first, then a spike check, then a delivery that is due. handle() and
 * checkSpike() lead to raise(), which filters repeats and queues one delivery per webhook;
 * deliver() posts it or puts it back with a later due time. mutex_ guards the queues, maps and
 * counters, and the worker releases it around store reads and posts. stop_ is never cleared, so a
 * stopped queue cannot be started again.
 */
#include "alerts/alert_queue.h"

#include "alerts/webhook_client.h"
#include "alerts/webhook_signer.h"
#include "store/store.h"

#include <algorithm>
#include <chrono>

namespace wcrash::collector {

namespace {

// Due times, check times and repeat marks all use this clock, so a change of the system time
// neither delays nor repeats an alert.
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall time serves only as the moment from which the store counts recent reports; it must not be
// mixed with steadyMs() values.
int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing key or a value that is not a string gives an empty string, where a bare get would
// throw on the worker thread.
std::string textOf(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

AlertQueue::AlertQueue(Store& store, AlertSettings settings, std::function<void(const std::string&)> say)
    : store_(store), settings_(std::move(settings)), say_(std::move(say)) {}

AlertQueue::~AlertQueue() { stop(); }

// Takes no lock, and raise() reads the address on the worker thread, so this has to be called
// before start().
void AlertQueue::setOwnAddress(const std::string& base) { ownAddress_ = base; }

void AlertQueue::start() {
    // A second call while the thread exists does nothing, and without webhooks no thread is made.
    if (thread_.joinable() || settings_.webhooks.empty()) return;
    thread_ = std::thread([this] { work(); });
}

void AlertQueue::stop() {
    {
        // stop_ is atomic but still set under the lock: otherwise the worker could test its wait
        // condition, miss the notify that follows and sleep until its timeout.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, which the worker needs to finish. The joinable test lets the
    // destructor call stop() again. say_ runs on the worker, so it must not call stop(): a thread
    // cannot join itself.
    if (thread_.joinable()) thread_.join();
}

void AlertQueue::accepted(int64_t groupId, int64_t groupCount, const std::string& version, bool reopened,
                          const std::string& resolvedIn) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A full queue costs only the notice; the group is still watched for a spike below.
        auto push = [this](Notice notice) {
            if (notices_.size() >= settings_.capacity) {
                ++dropped_;
                return;
            }
            notices_.push_back(std::move(notice));
        };
        if (groupCount == 1) push({NoticeKind::newGroup, groupId, version, {}});
        if (reopened) push({NoticeKind::regression, groupId, version, resolvedIn});
        watch(groupId, version);
    }
    wake_.notify_one();
}

void AlertQueue::analysed(int64_t reportId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (notices_.size() >= settings_.capacity) {
            ++dropped_;
            return;
        }
        notices_.push_back({NoticeKind::analysed, reportId, {}, {}});
    }
    wake_.notify_one();
}

// Under the lock. A group is queued for its check once, however many reports it gets
// meanwhile; the thread defers one checked a moment ago.
void AlertQueue::watch(int64_t groupId, const std::string& version) {
    auto found = watched_.find(groupId);
    if (found == watched_.end()) {
        // With the table full a new group is passed over; a later report can add it once the sweep
        // in work() has freed an entry.
        if (watched_.size() >= settings_.watchedGroups) return;
        found = watched_.emplace(groupId, Watch{}).first;
    }
    Watch& watched = found->second;
    // The version is refreshed even when the group is already queued: ten reports before a check
    // leave one entry in due_ and the version of the tenth.
    watched.version = version;
    if (watched.queued) return;
    watched.queued = true;
    due_.push_back(groupId);
}

nlohmann::json AlertQueue::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {{"webhooks", settings_.webhooks.size()},
            {"sent", sent_},
            {"failed", failed_},
            {"dropped", dropped_},
            {"queued", notices_.size() + deliveries_.size()},
            {"last_error", lastError_}};
}

void AlertQueue::noteFailure(const std::string& line) {
    {
        // Takes mutex_ itself, so callers must not hold it. The lock is released before say_ runs,
        // which lets the callback call stats().
        std::lock_guard<std::mutex> lock(mutex_);
        lastError_ = line;
    }
    if (say_) say_("alert: " + line);
}

void AlertQueue::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        // Read again on every turn, because a step done with the lock released may take seconds.
        const int64_t now = steadyMs();
        // Groups checked a moment ago whose minute is up.
        while (!later_.empty() && later_.begin()->first <= now) {
            due_.push_back(later_.begin()->second);
            later_.erase(later_.begin());
        }
        // Deliveries wait for room before more notices become deliveries.
        if (!notices_.empty() && deliveries_.size() < settings_.capacity) {
            // Moved out before unlocking, since uploads may push to the deque while the notice is
            // handled.
            const Notice notice = std::move(notices_.front());
            notices_.pop_front();
            lock.unlock();
            handle(notice);
            lock.lock();
            continue;
        }
        // The bound is tested before a step, not per delivery: with 1023 waiting and three
        // webhooks, one alert brings the list to 1026.
        if (!due_.empty() && deliveries_.size() < settings_.capacity) {
            const int64_t groupId = due_.front();
            due_.pop_front();
            const auto found = watched_.find(groupId);
            if (found == watched_.end()) continue;
            Watch& watched = found->second;
            // With the default minute, a group checked at 100000 has its next check at 160000. A
            // report at 110000 puts it in due_, and this moves it to later_ under 160000. queued
            // stays true, so further reports add no second entry.
            if (watched.nextCheckMs > now) {
                later_.emplace(watched.nextCheckMs, groupId);
                continue;
            }
            watched.queued = false;
            watched.nextCheckMs = now + settings_.spikeCheckMs;
            // Copied under the lock, because accepted() may overwrite the watched version as soon
            // as it is released.
            const std::string version = watched.version;
            lock.unlock();
            checkSpike(groupId, version);
            lock.lock();
            continue;
        }
        // Retries are appended with later due times, so the deque is not sorted and the earliest
        // has to be searched for. Among equal times the first queued wins.
        const auto next = std::min_element(deliveries_.begin(), deliveries_.end(),
                                           [](const Delivery& a, const Delivery& b) { return a.dueMs < b.dueMs; });
        if (next != deliveries_.end() && next->dueMs <= now) {
            Delivery delivery = std::move(*next);
            deliveries_.erase(next);
            lock.unlock();
            deliver(std::move(delivery));
            lock.lock();
            continue;
        }
        // Now and then, watches of groups no report reached for a while make room for others,
        // and marks older than the repeat interval go.
        if (now - lastSweepMs_ >= settings_.spikeCheckMs) {
            lastSweepMs_ = now;
            for (auto it = watched_.begin(); it != watched_.end();) {
                // A queued entry must stay, as due_ or later_ still holds its id. An idle one can
                // go once its check time has passed: a new entry would be checked at once too.
                it = !it->second.queued && it->second.nextCheckMs <= now ? watched_.erase(it) : std::next(it);
            }
            for (auto it = lastRaised_.begin(); it != lastRaised_.end();) {
                it = now - it->second >= settings_.repeatMs ? lastRaised_.erase(it) : std::next(it);
            }
        }
        // Sleeps until the next retry or deferred check, at most a second. The wait condition also
        // asks for room in deliveries_; without that, waiting notices behind a full list would
        // make the loop spin.
        int64_t wakeAt = now + 1000;
        if (next != deliveries_.end()) wakeAt = std::min(wakeAt, next->dueMs);
        if (!later_.empty()) wakeAt = std::min(wakeAt, later_.begin()->first);
        wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(wakeAt - now, 1)), [this] {
            return stop_ || ((!notices_.empty() || !due_.empty()) && deliveries_.size() < settings_.capacity);
        });
    }
}

void AlertQueue::handle(const Notice& notice) {
    switch (notice.kind) {
    case NoticeKind::newGroup: raise(AlertKind::newGroup, notice.id, notice.version, {}, nullptr); return;
    case NoticeKind::regression:
        raise(AlertKind::regression, notice.id, notice.version, notice.resolvedIn, nullptr);
        return;
    case NoticeKind::analysed: break;
    }
    // A crash analysed into a group of its own: the group's first report is this one.
    const auto report = store_.report(notice.id);
    if (!report || !report->is_object()) return;
    const auto groupId = report->find("group_id");
    if (groupId == report->end() || !groupId->is_number_integer()) return;
    const int64_t id = groupId->get<int64_t>();
    const std::string version = textOf(*report, "version");
    const auto group = store_.group(id, 0, INT64_MAX);
    // The group counts as new when its first_seen text equals this report's received text.
    // Otherwise it already had an earlier report, and only the spike watch follows.
    if (group && group->is_object() && group->contains("group") &&
        textOf((*group)["group"], "first_seen") == textOf(*report, "received")) {
        raise(AlertKind::newGroup, id, version, {}, nullptr);
    }
    {
        // work() released the lock before calling handle(), so watch() needs it taken here. No
        // notify is needed, since this same thread goes back to the loop and finds due_ filled.
        std::lock_guard<std::mutex> lock(mutex_);
        watch(id, version);
    }
}

void AlertQueue::checkSpike(int64_t groupId, const std::string& version) {
    const auto counts = store_.recentCounts(groupId, wallMs());
    if (!counts || !isSpike(settings_.spike, *counts)) return;
    raise(AlertKind::spike, groupId, version, {}, &*counts);
}

void AlertQueue::raise(AlertKind kind, int64_t groupId, const std::string& version, const std::string& resolvedIn,
                       const RecentCounts* counts) {
    const int64_t now = steadyMs();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The kind is part of the key, so a spike is not held back by a recent new-group alert of
        // the same group.
        const auto key = std::make_pair(groupId, kind);
        const auto last = lastRaised_.find(key);
        // With the default hour, an event 59 minutes after the last mark is dropped and one
        // exactly 60 minutes after passes.
        if (last != lastRaised_.end() && now - last->second < settings_.repeatMs) return;
        lastRaised_[key] = now;
    }
    const auto page = store_.group(groupId, 0, INT64_MAX);
    if (!page || !page->is_object() || !page->contains("group")) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++failed_;
        }
        noteFailure(std::string(alertKindName(kind)) + " of group " + std::to_string(groupId) +
                    " not sent: the store cannot read the group now");
        return;
    }
    const nlohmann::json& group = (*page)["group"];
    AlertFacts facts;
    facts.kind = kind;
    facts.version = version;
    facts.resolvedIn = resolvedIn;
    // A spike brings the counts that met the rule, so the text shows the same numbers. Other kinds
    // read them here, and a failed read leaves zeros without holding the alert back.
    if (counts) {
        facts.counts = *counts;
    } else if (const auto recent = store_.recentCounts(groupId, wallMs())) {
        facts.counts = *recent;
    }
    const std::string base = settings_.publicUrl.empty() ? ownAddress_ : settings_.publicUrl;
    // Titles and versions come from reports and may hold invalid UTF-8. The replace handler
    // substitutes such bytes, where the default one would throw out of the worker thread. The body
    // is serialised once, so every webhook gets the same bytes.
    const std::string body =
        alertBody(facts, group, groupPageUrl(base, groupId)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < settings_.webhooks.size(); ++i) {
        deliveries_.push_back({i, alertKindName(kind), body, 0, now});
    }
}

void AlertQueue::deliver(Delivery delivery) {
    const std::string& url = settings_.webhooks[delivery.webhook];
    std::vector<std::pair<std::string, std::string>> headers{{kEventHeader, delivery.event}};
    // Computed over the very string that is posted; any change to the body after this would break
    // the signature.
    if (!settings_.secret.empty()) headers.emplace_back(kSignatureHeader, webhookSignature(settings_.secret, delivery.body));
    const WebhookOutcome outcome = postWebhook(url, delivery.body, headers, settings_.timeoutMs, stop_);
    ++delivery.tries;
    if (outcome.delivered) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++sent_;
        return;
    }
    // A post cut short by stop() counts as neither sent nor failed.
    if (stop_) return;
    const std::string name = "webhook " + std::to_string(delivery.webhook + 1) + " (" + webhookDisplayName(url) + ")";
    if (outcome.retry && delivery.tries < settings_.tries) {
        // With the defaults the waits are 1000, 2000, 4000 and 8000 ms, and the fifth failed try
        // is final.
        const int64_t wait = settings_.firstRetryMs << (delivery.tries - 1);
        noteFailure(delivery.event + " to " + name + ": " + outcome.error + "; trying again in " +
                    std::to_string(wait) + " ms");
        // The wait is only a due time, not a sleep, so other webhooks and notices go on meanwhile.
        delivery.dueMs = steadyMs() + wait;
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back(std::move(delivery));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++failed_;
    }
    noteFailure(delivery.event + " to " + name + " not delivered: " + outcome.error + " (" +
                std::to_string(delivery.tries) + (delivery.tries == 1 ? " try)" : " tries)"));
}

}  // namespace wcrash::collector
