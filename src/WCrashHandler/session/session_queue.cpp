#include "session/session_queue.h"

#include "report_folder/key_value_file.h"
#include "report_folder/report_names.h"

#include <algorithm>
#include <set>

namespace wcrash {
namespace session {

namespace {

// The refused records' log keeps about this much, its newest lines.
const size_t kRefusedLogLimit = size_t{16} * 1024;
// A wait further off than this comes from a clock set back.
const int64_t kLongestWaitMs = int64_t{24} * 3600 * 1000;

bool endsWith(const std::string& text, const char* suffix) {
    const size_t length = std::char_traits<char>::length(suffix);
    return text.size() > length && text.compare(text.size() - length, length, suffix) == 0;
}

// The id of "<id><extension>", or empty.
std::string idOf(const std::string& name, const char* extension) {
    if (!endsWith(name, extension)) return std::string();
    const std::string id = name.substr(0, name.size() - std::char_traits<char>::length(extension));
    return isSessionId(id) ? id : std::string();
}

bool olderRecord(const StoredRecord& a, const StoredRecord& b) {
    return a.record.startedMs != b.record.startedMs ? a.record.startedMs < b.record.startedMs
                                                    : a.record.id < b.record.id;
}

std::string statePath(const std::string& directory) {
    return report_folder::reportPath(directory, report_folder::kSendQueueStateName);
}

std::string sessionsStatePath(const std::string& directory) {
    return sessionsDirectory(directory) + "/" + kSessionsStateName;
}

}  // namespace

std::string sessionsDirectory(const std::string& directory) {
    return directory + "/" + kSessionsFolder;
}

std::string liveDirectory(const std::string& directory) {
    return sessionsDirectory(directory) + "/" + kLiveFolder;
}

std::string recordPath(const std::string& directory, const std::string& id) {
    return sessionsDirectory(directory) + "/" + id + kRecordExtension;
}

std::string livePath(const std::string& directory, const std::string& id) {
    return liveDirectory(directory) + "/" + id + kLiveExtension;
}

std::string markPath(const std::string& directory, const std::string& id) {
    return liveDirectory(directory) + "/" + id + kMarkExtension;
}

int finishUnfinished(queue::ReportFolder& folder, const std::string& directory, const std::string& liveId,
                     bool finalOnly) {
    std::vector<std::string> names;
    folder.names(liveDirectory(directory), names);
    std::set<std::string> running;
    for (const std::string& name : names) {
        const std::string id = idOf(name, kLiveExtension);
        if (!id.empty()) running.insert(id);
    }
    int finished = 0;
    for (const std::string& id : running) {
        if (id == liveId) continue;
        queue::FolderFile ended;
        if (folder.status(recordPath(directory, id), ended)) {
            // The end was written; the process died before the live record went.
            folder.remove(livePath(directory, id));
            folder.remove(markPath(directory, id));
            continue;
        }
        std::string text;
        SessionRecord live;
        if (!folder.read(livePath(directory, id), text) || !parseRecord(text, live) || live.id != id ||
            live.outcome != Outcome::Unknown) {
            continue;
        }
        std::string markText;
        EndMark mark;
        const bool marked = folder.read(markPath(directory, id), markText) && parseEndMark(markText, mark);
        if (finalOnly && (!marked || !mark.final)) continue;
        if (!folder.writeWhole(recordPath(directory, id), formatRecord(finishRecord(live, marked ? &mark : nullptr)))) {
            continue;
        }
        folder.remove(livePath(directory, id));
        folder.remove(markPath(directory, id));
        ++finished;
    }
    // A mark whose live record is gone tells nothing any more.
    for (const std::string& name : names) {
        const std::string id = idOf(name, kMarkExtension);
        if (!id.empty() && id != liveId && running.count(id) == 0) folder.remove(markPath(directory, id));
    }
    return finished;
}

std::vector<StoredRecord> finishedRecords(queue::ReportFolder& folder, const std::string& directory) {
    std::vector<queue::FolderFile> files;
    folder.files(sessionsDirectory(directory), files);
    std::vector<StoredRecord> records;
    for (const queue::FolderFile& file : files) {
        const std::string id = idOf(file.name, kRecordExtension);
        if (id.empty()) continue;
        std::string text;
        StoredRecord stored;
        // The id is the file's: a record copied under another name is not taken for it.
        if (!folder.read(recordPath(directory, id), text) || !parseRecord(text, stored.record) ||
            stored.record.id != id || stored.record.outcome == Outcome::Unknown) {
            continue;
        }
        stored.size = file.size;
        records.push_back(stored);
    }
    std::sort(records.begin(), records.end(), olderRecord);
    return records;
}

SessionQueue::SessionQueue(queue::Clock& clock, SessionSender& sender, queue::ReportFolder& folder,
                           queue::RandomSource& random)
    : clock_(clock), sender_(sender), folder_(folder), random_(random) {}

void SessionQueue::dropOverLimit(const SessionRequest& request, std::vector<StoredRecord>& records,
                                 SessionResult& result) {
    if (request.limitBytes == 0 || records.empty()) return;
    std::vector<queue::FolderFile> files;
    std::vector<queue::FolderFile> rejected;
    std::vector<queue::FolderFile> sessions;
    // Sizes from a part of a listing say nothing: nothing goes on them.
    if (!folder_.files(request.directory, files) ||
        !folder_.files(report_folder::rejectedDirectory(request.directory), rejected) ||
        !folder_.files(sessionsDirectory(request.directory), sessions)) {
        return;
    }
    uint64_t total = 0;
    for (const auto* listing : {&files, &rejected, &sessions}) {
        for (const queue::FolderFile& file : *listing) total += file.size;
    }
    size_t kept = 0;
    for (; kept < records.size() && total > request.limitBytes; ++kept) {
        const StoredRecord& oldest = records[kept];
        if (!folder_.remove(recordPath(request.directory, oldest.record.id))) break;
        total -= std::min(total, oldest.size);
        ++result.dropped;
    }
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(kept));
}

void SessionQueue::logRefused(const std::string& directory, const SessionRecord& record, int status) {
    const std::string path = sessionsDirectory(directory) + "/" + kRefusedLogName;
    std::string text;
    folder_.read(path, text);
    text += std::to_string(clock_.wallMs()) + "\t" + record.id + "\t" + outcomeName(record.outcome) + "\t" +
            std::to_string(status) + "\n";
    if (text.size() > kRefusedLogLimit) {
        const size_t cut = text.find('\n', text.size() - kRefusedLogLimit);
        text.erase(0, cut == std::string::npos ? text.size() : cut + 1);
    }
    folder_.writeWhole(path, text);
}

SessionQueue::Verdict SessionQueue::post(const SessionRequest& request, const std::vector<StoredRecord>& batch,
                                         int64_t deadline, queue::BackoffState& state, int& status) {
    status = 0;
    long timeoutMs = queue::kRequestLimitMs;
    if (request.budgetMs > 0) {
        const int64_t remaining = deadline - clock_.steadyMs();
        if (remaining <= 0) return Verdict::Stop;
        timeoutMs = static_cast<long>(std::min<int64_t>(remaining, queue::kRequestLimitMs));
    }
    std::vector<SessionRecord> records;
    records.reserve(batch.size());
    for (const StoredRecord& stored : batch) records.push_back(stored.record);
    std::string gzip;
    if (!gzipBytes(sessionsJson(records), gzip)) return Verdict::Stop;

    const queue::PostOutcome outcome = sender_.send(request.url, gzip, request.fields, timeoutMs);
    const int64_t now = clock_.wallMs();
    const auto failed = [&] {
        state.failures = std::min(state.failures + 1, 64);
        state.notBeforeMs = now + queue::backoffDelayMs(state.failures, random_.next());
        return Verdict::Wait;
    };
    if (outcome.result == queue::PostResult::LocalFailure) return Verdict::Stop;
    if (outcome.result == queue::PostResult::NoAnswer) {
        // Cut short by this call's own budget: says nothing about the collector.
        if (outcome.timedOut && timeoutMs < queue::kRequestLimitMs) return Verdict::Stop;
        return failed();
    }
    status = outcome.status;
    if (status >= 200 && status < 300) return Verdict::Sent;
    if (status == 404) return Verdict::Unknown;
    if (status == 429 || status == 503) {
        const int64_t wait = queue::retryAfterWaitMs(outcome.retryAfter, now);
        if (wait < 0) return failed();
        state.notBeforeMs = now + wait;
        return Verdict::Wait;
    }
    if (status >= 400 && status < 500 && status != 408) return Verdict::Refused;
    return failed();
}

SessionResult SessionQueue::run(const SessionRequest& request) {
    SessionResult result;
    const std::string& directory = request.directory;
    finishUnfinished(folder_, directory, request.liveId, true);
    std::vector<StoredRecord> records = finishedRecords(folder_, directory);
    dropOverLimit(request, records, result);
    result.left = static_cast<int>(records.size());
    if (records.empty()) return result;
    if (!request.consent) {
        result.noConsent = true;
        return result;
    }

    const int64_t now = clock_.wallMs();
    std::string text;
    if (folder_.read(sessionsStatePath(directory), text)) {
        const int64_t notBefore = queue::parseBackoffState(text).notBeforeMs;
        if (notBefore > now && notBefore - now <= kLongestWaitMs) return result;
    }
    queue::BackoffState state;
    if (folder_.read(statePath(directory), text)) state = queue::parseBackoffState(text);
    if (state.notBeforeMs > now) return result;
    const int64_t deadline = clock_.steadyMs() + static_cast<int64_t>(request.budgetMs);

    const auto removeSent = [&](const StoredRecord& stored) {
        folder_.remove(recordPath(directory, stored.record.id));
        ++result.sent;
    };
    const auto drop = [&](const StoredRecord& stored, int status) {
        logRefused(directory, stored.record, status);
        folder_.remove(recordPath(directory, stored.record.id));
        ++result.dropped;
    };
    const queue::BackoffState before = state;
    // Ends the run: the collector knows no sessions, or asks for a wait.
    const auto stopFor = [&](Verdict verdict) {
        if (verdict == Verdict::Unknown) {
            queue::BackoffState wait;
            wait.notBeforeMs = clock_.wallMs() + kUnknownToCollectorWaitMs;
            folder_.makeDirectory(sessionsDirectory(directory));
            folder_.writeWhole(sessionsStatePath(directory), queue::formatBackoffState(wait));
        } else if (verdict == Verdict::Wait) {
            folder_.writeWhole(statePath(directory), queue::formatBackoffState(state));
        }
    };
    bool stopped = false;
    for (size_t at = 0; at < records.size() && !stopped;) {
        const size_t count = std::min(kBatchLimit, records.size() - at);
        const std::vector<StoredRecord> batch(records.begin() + static_cast<std::ptrdiff_t>(at),
                                              records.begin() + static_cast<std::ptrdiff_t>(at + count));
        int status = 0;
        const Verdict verdict = post(request, batch, deadline, state, status);
        if (verdict == Verdict::Sent) {
            for (const StoredRecord& stored : batch) removeSent(stored);
        } else if (verdict == Verdict::Refused && batch.size() == 1) {
            drop(batch.front(), status);
        } else if (verdict == Verdict::Refused) {
            // One record the collector cannot take must not hold back the others: each goes
            // alone, once, and one refused alone is dropped.
            for (const StoredRecord& stored : batch) {
                const Verdict alone = post(request, {stored}, deadline, state, status);
                if (alone == Verdict::Sent) {
                    removeSent(stored);
                } else if (alone == Verdict::Refused) {
                    drop(stored, status);
                } else {
                    stopFor(alone);
                    stopped = true;
                    break;
                }
            }
        } else {
            stopFor(verdict);
            stopped = true;
        }
        at += count;
    }
    // An answer on the records ends a backoff that came before.
    if (result.sent + result.dropped > 0 && (before.failures > 0 || before.notBeforeMs > 0) &&
        state.failures == before.failures) {
        folder_.writeWhole(statePath(directory), queue::formatBackoffState(queue::BackoffState()));
    }
    result.left = static_cast<int>(records.size()) - result.sent - result.dropped;
    return result;
}

}  // namespace session
}  // namespace wcrash
