// Fakes for the send queue's interfaces: a clock that moves only when told (or when the queue
// sleeps), a random source that returns what it is given, a sender that answers by script,
// a report folder whose listings can be made to fail, and a pending report made of files in
// the scratch directory.
#ifndef WCRASH_TESTS_QUEUE_QUEUE_FAKES_H
#define WCRASH_TESTS_QUEUE_QUEUE_FAKES_H

#include "queue/send_queue.h"
#include "queue/system_queue.h"
#include "support/scratch_dir.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wcrash_test {

namespace wq = wcrash::queue;

// 2027-01-01T00:00:00Z, a whole second.
const int64_t kStartWallMs = 1798761600000LL;

class FakeClock : public wq::Clock {
public:
    int64_t wallMs() override { return wall; }
    int64_t steadyMs() override { return steady; }
    void sleepMs(int64_t milliseconds) override {
        sleeps.push_back(milliseconds);
        advance(milliseconds);
    }
    void advance(int64_t milliseconds) {
        wall += milliseconds;
        steady += milliseconds;
    }

    int64_t              wall = kStartWallMs;
    int64_t              steady = 1000;
    std::vector<int64_t> sleeps;
};

class FakeRandom : public wq::RandomSource {
public:
    uint32_t next() override { return value; }
    uint32_t value = 0;
};

struct SentRequest {
    std::string url;
    std::string archive;
    StringMap   fields;
    long        timeoutMs = 0;
};

// One scripted answer; `takesMs` is how long the exchange lasts on the fake clock.
struct FakeAnswer {
    wq::PostOutcome outcome;
    int64_t         takesMs = 0;
    bool            hangs = false;  // takes the whole time limit and ends as a timeout
};

inline FakeAnswer status(int code, wq::RetryAfter retryAfter = wq::RetryAfter()) {
    FakeAnswer answer;
    answer.outcome.result = wq::PostResult::Answered;
    answer.outcome.status = code;
    answer.outcome.retryAfter = retryAfter;
    return answer;
}
inline FakeAnswer noAnswer() {
    return FakeAnswer();
}
inline FakeAnswer hangs() {
    FakeAnswer answer;
    answer.hangs = true;
    return answer;
}
inline FakeAnswer unreadable() {
    FakeAnswer answer;
    answer.outcome.result = wq::PostResult::LocalFailure;
    return answer;
}
inline wq::RetryAfter afterSeconds(int64_t seconds) {
    return {wq::RetryAfterKind::Seconds, seconds};
}
inline wq::RetryAfter atDate(int64_t epochSeconds) {
    return {wq::RetryAfterKind::Date, epochSeconds};
}

// Answers by script (200 once the script is used up) and records every request.
class FakeSender : public wq::ArchiveSender {
public:
    explicit FakeSender(FakeClock& clock, std::vector<FakeAnswer> script = {})
        : clock_(clock), script_(script.begin(), script.end()) {}

    wq::PostOutcome send(const std::string& url, const std::string& archivePath, const StringMap& fields,
                         long timeoutMs) override {
        requests.push_back({url, archivePath, fields, timeoutMs});
        if (during) during();
        FakeAnswer answer = status(200);
        if (!script_.empty()) {
            answer = script_.front();
            script_.pop_front();
        }
        if (answer.hangs) {
            clock_.advance(timeoutMs);
            answer.outcome.result = wq::PostResult::NoAnswer;
            answer.outcome.timedOut = true;
        } else {
            clock_.advance(answer.takesMs);
        }
        return answer.outcome;
    }

    std::vector<std::string> archives() const {
        std::vector<std::string> names;
        for (const SentRequest& request : requests) names.push_back(request.archive);
        return names;
    }

    std::vector<SentRequest> requests;
    std::function<void()>    during;  // runs while a request is on its way

private:
    FakeClock&             clock_;
    std::deque<FakeAnswer> script_;
};

// The real folder in the scratch directory, except that the listing of a directory named in
// `failing` breaks off after that many of its files (in name order; 0: it cannot be opened).
class FakeReportFolder : public wq::SystemReportFolder {
public:
    bool files(const std::string& directory, std::vector<wq::FolderFile>& found) override {
        const bool listed = wq::SystemReportFolder::files(directory, found);
        const auto failure = failing.find(directory);
        if (failure == failing.end()) return listed;
        std::sort(found.begin(), found.end(),
                  [](const wq::FolderFile& a, const wq::FolderFile& b) { return a.name < b.name; });
        if (found.size() > failure->second) found.resize(failure->second);
        return false;
    }

    std::map<std::string, size_t> failing;
};

// CrashDump/mymaindump<N>.zip and .log, when the test made them; finish() records the number.
class FakePending : public wq::PendingReport {
public:
    bool pack(int& found) override {
        if (number < 0 || !stdfs::exists("CrashDump/mymaindump" + std::to_string(number) + ".zip")) return false;
        found = number;
        return true;
    }
    void finish(int done) override {
        finished.push_back(done);
        number = -1;
    }

    int              number = -1;
    std::vector<int> finished;
};

}  // namespace wcrash_test

#endif
