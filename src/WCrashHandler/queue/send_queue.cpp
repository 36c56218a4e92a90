#include "queue/send_queue.h"

#include "report_folder/key_value_file.h"
#include "report_folder/report_names.h"
#include "report_folder/slot_archive.h"

#include <algorithm>

namespace wcrash {
namespace queue {

const long kRequestLimitMs = 5000;

namespace {

const int64_t kFirstStepMs = 1000;
const int64_t kBackoffCapMs = int64_t{3600} * 1000;
const int64_t kRetryAfterCapMs = int64_t{24} * 3600 * 1000;
const int kMaxFailures = 64;
// Requests for one archive in one call: a server that keeps saying "again now" cannot hold
// the call forever.
const int kAttemptsPerArchive = 3;
// Names tried in CrashDump/rejected before the move gives up.
const int kRejectedNameTries = 1000;

using report_folder::reportPath;

std::string statePath() {
    return reportPath(report_folder::kSendQueueStateName);
}

// Only plain decimal digits, as the queue itself writes them; false for anything else.
bool parseDecimal(const std::string& text, int64_t& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = 0;
    for (const char c : text) value = value * 10 + (c - '0');
    return true;
}

bool byAge(const FolderFile& a, const FolderFile& b) {
    return a.modifiedNs != b.modifiedNs ? a.modifiedNs < b.modifiedNs : a.name < b.name;
}

// The slot archives of a listing, oldest first.
std::vector<FolderFile> slotArchives(const std::vector<FolderFile>& files) {
    std::vector<FolderFile> archives;
    int slot = 0;
    for (const FolderFile& file : files) {
        if (report_folder::parseSlotArchiveName(file.name, slot)) archives.push_back(file);
    }
    std::sort(archives.begin(), archives.end(), byAge);
    return archives;
}

std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

BackoffState parseBackoffState(const std::string& text) {
    BackoffState state;
    const StringMap entries = report_folder::parseKeyValueText(text);
    int64_t value = 0;
    const auto failures = entries.find("failures");
    if (failures != entries.end() && parseDecimal(failures->second, value)) {
        state.failures = static_cast<int>(std::min<int64_t>(value, kMaxFailures));
    }
    const auto notBefore = entries.find("not_before_ms");
    if (notBefore != entries.end() && parseDecimal(notBefore->second, value)) state.notBeforeMs = value;
    return state;
}

std::string formatBackoffState(const BackoffState& state) {
    return "failures=" + std::to_string(state.failures) + "\nnot_before_ms=" + std::to_string(state.notBeforeMs) +
           "\n";
}

int64_t backoffDelayMs(int failures, uint32_t random) {
    if (failures <= 0) return 0;
    int64_t step = kFirstStepMs;
    for (int i = 1; i < failures && step < kBackoffCapMs; ++i) step *= 2;
    step = std::min(step, kBackoffCapMs);
    const int64_t half = step / 2;
    return half + static_cast<int64_t>(random % static_cast<uint32_t>(step - half + 1));
}

int64_t retryAfterWaitMs(const RetryAfter& retryAfter, int64_t nowWallMs) {
    int64_t wait = -1;
    if (retryAfter.kind == RetryAfterKind::Seconds) {
        wait = std::min<int64_t>(retryAfter.value, kRetryAfterCapMs / 1000) * 1000;
    } else if (retryAfter.kind == RetryAfterKind::Date) {
        const int64_t dateMs = retryAfter.value * 1000;
        wait = dateMs > nowWallMs ? std::min(dateMs - nowWallMs, kRetryAfterCapMs) : 0;
    }
    return wait;
}

int enforceDiskLimit(ReportFolder& folder, uint64_t limitBytes, const std::vector<std::string>& busy) {
    if (limitBytes == 0) return 0;
    std::vector<FolderFile> files;
    std::vector<FolderFile> rejected;
    // A part of a listing could make an archive look the newest, or the folder look smaller or
    // larger than it is: nothing is removed on that.
    if (!folder.files(report_folder::kReportDirectory, files) ||
        !folder.files(report_folder::rejectedDirectory(), rejected)) {
        return 0;
    }
    uint64_t total = 0;
    for (const FolderFile& file : files) total += file.size;
    for (const FolderFile& file : rejected) total += file.size;
    if (total <= limitBytes) return 0;

    std::vector<FolderFile> archives = slotArchives(files);
    if (archives.empty()) return 0;
    archives.pop_back();  // the newest stays, whatever the limit
    int removed = 0;
    for (const FolderFile& archive : archives) {
        if (total <= limitBytes) break;
        const std::string path = reportPath(archive.name);
        if (std::find(busy.begin(), busy.end(), path) != busy.end()) continue;
        if (!folder.remove(path)) continue;
        total -= std::min(total, archive.size);
        ++removed;
        // The slot's own files go with it; they are of no use without the archive.
        const std::string stem = withoutExtension(archive.name);
        for (const char* extension : {".di", ".script", ".log"}) {
            const std::string companion = stem + extension;
            for (const FolderFile& file : files) {
                if (file.name == companion && folder.remove(reportPath(companion))) {
                    total -= std::min(total, file.size);
                }
            }
        }
    }
    return removed;
}

SendQueue::SendQueue(Clock& clock, ArchiveSender& sender, ReportFolder& folder, RandomSource& random,
                     PendingReport& pending)
    : clock_(clock), sender_(sender), folder_(folder), random_(random), pending_(pending) {}

std::vector<SendQueue::Item> SendQueue::collect(bool packPending, bool& listed) {
    std::vector<Item> items;
    int number = 0;
    if (packPending && pending_.pack(number)) {
        Item item;
        item.archive = report_folder::pendingReportPath(number, "zip");
        item.name = item.archive.substr(item.archive.rfind('/') + 1);
        FolderFile packed;
        if (folder_.status(item.archive, packed)) {
            item.size = packed.size;
            item.modifiedNs = packed.modifiedNs;
        }
        std::string text;
        if (folder_.read(report_folder::pendingReportPath(number, "log"), text)) {
            item.ownFields = report_folder::parseKeyValueText(text);
        }
        item.pendingNumber = number;
        item.isPending = true;
        items.push_back(item);
    }
    // Names come from the listing only, and only names of our own form are taken. What a
    // failed listing did show is still sent.
    std::vector<FolderFile> files;
    listed = folder_.files(report_folder::kReportDirectory, files);
    for (const FolderFile& archive : slotArchives(files)) {
        int slot = 0;
        report_folder::parseSlotArchiveName(archive.name, slot);
        Item item;
        item.archive = reportPath(archive.name);
        item.name = archive.name;
        item.size = archive.size;
        item.modifiedNs = archive.modifiedNs;
        std::string text;
        if (folder_.read(report_folder::scriptFilePath(slot, "log"), text)) {
            item.ownFields = report_folder::parseKeyValueText(text);
        }
        items.push_back(item);
    }
    return items;
}

BackoffState SendQueue::loadState() {
    std::string text;
    if (!folder_.read(statePath(), text)) return BackoffState();
    return parseBackoffState(text);
}

void SendQueue::saveState(const BackoffState& state) {
    folder_.writeWhole(statePath(), formatBackoffState(state));
}

bool SendQueue::unchanged(const Item& item) {
    FolderFile now;
    return folder_.status(item.archive, now) && now.size == item.size && now.modifiedNs == item.modifiedNs;
}

void SendQueue::finishSent(const Item& item) {
    folder_.remove(item.archive);
    if (item.isPending) pending_.finish(item.pendingNumber);
}

bool SendQueue::moveAside(const Item& item) {
    const std::string rejected = report_folder::rejectedDirectory() + "/";
    folder_.makeDirectory(report_folder::rejectedDirectory());
    const std::string stem = withoutExtension(item.name);
    const std::string parameters =
        item.isPending ? report_folder::pendingReportPath(item.pendingNumber, "log") : reportPath(stem + ".log");
    for (int attempt = 0; attempt < kRejectedNameTries; ++attempt) {
        std::string target = rejected + stem;
        if (attempt) target += "-" + std::to_string(attempt);
        if (!folder_.moveNoReplace(item.archive, target + ".zip")) continue;
        // Its parameters go beside it, so the refused report stays whole.
        folder_.moveNoReplace(parameters, target + ".log");
        if (item.isPending) pending_.finish(item.pendingNumber);
        return true;
    }
    return false;
}

SendQueue::Verdict SendQueue::judge(const PostOutcome& outcome, long timeoutMs, bool& retried408,
                                    BackoffState& state) {
    const int64_t now = clock_.wallMs();
    const auto failed = [&] {
        state.failures = std::min(state.failures + 1, kMaxFailures);
        state.notBeforeMs = now + backoffDelayMs(state.failures, random_.next());
        return Verdict::Wait;
    };
    if (outcome.result == PostResult::LocalFailure) return Verdict::Skip;
    if (outcome.result == PostResult::NoAnswer) {
        // Cut short by this call's own budget: says nothing about the server.
        if (outcome.timedOut && timeoutMs < kRequestLimitMs) return Verdict::Stop;
        return failed();
    }
    const int status = outcome.status;
    if (status >= 200 && status < 300) return Verdict::Sent;
    if (status == 408) {
        if (retried408) return failed();
        retried408 = true;
        return Verdict::Retry;
    }
    if (status == 429 || status == 503) {
        const int64_t wait = retryAfterWaitMs(outcome.retryAfter, now);
        if (wait < 0) return failed();
        state.notBeforeMs = now + wait;
        return Verdict::Wait;
    }
    if (status >= 400 && status < 500) return Verdict::Rejected;
    return failed();  // 5xx, and answers that are no verdict on the report (1xx, 3xx)
}

QueueResult SendQueue::run(const QueueRequest& request) {
    QueueResult result;
    enforceDiskLimit(folder_, request.limitBytes, request.busy);
    bool listed = true;
    const std::vector<Item> items = collect(true, listed);
    const bool pendingFirst = !items.empty() && items.front().isPending;
    // A pending report that could not be packed, and archives a failed listing hid, are not
    // known one by one; each counts as one left, so that the caller tries again.
    const int unseen = (!pendingFirst && pending_.waiting() ? 1 : 0) + (listed ? 0 : 1);
    if (!request.consent) {
        result.left = static_cast<int>(items.size()) + unseen;
        result.stop = result.left == 0 ? QueueStop::Done : QueueStop::NoConsent;
        return result;
    }

    BackoffState state = loadState();
    // A time further off than any answer could ask for comes from a clock set back: held to
    // the longest wait and written down, so that it ends.
    if (state.notBeforeMs - clock_.wallMs() > kRetryAfterCapMs) {
        state.notBeforeMs = clock_.wallMs() + kRetryAfterCapMs;
        saveState(state);
    }
    const bool limited = request.budgetMs > 0;
    const int64_t deadline = clock_.steadyMs() + static_cast<int64_t>(request.budgetMs);
    bool stopped = false;
    int replaced = 0;
    for (size_t i = 0; i < items.size() && !stopped; ++i) {
        const Item& item = items[i];
        bool retried408 = false;
        for (int attempt = 0;; ++attempt) {
            if (attempt >= kAttemptsPerArchive) {
                stopped = true;
                break;
            }
            const int64_t now = clock_.wallMs();
            if (state.notBeforeMs > now) {
                const int64_t wait = state.notBeforeMs - now;
                if (!limited || clock_.steadyMs() + wait >= deadline) {
                    stopped = true;
                    break;
                }
                clock_.sleepMs(wait);
                state.notBeforeMs = 0;
            }
            long timeoutMs = kRequestLimitMs;
            if (limited) {
                const int64_t remaining = deadline - clock_.steadyMs();
                if (remaining <= 0) {
                    stopped = true;
                    break;
                }
                timeoutMs = static_cast<long>(std::min<int64_t>(remaining, kRequestLimitMs));
            }
            StringMap fields = request.fields;
            fields.insert(item.ownFields.begin(), item.ownFields.end());  // the given ones win
            const PostOutcome outcome = sender_.send(request.url, item.archive, fields, timeoutMs);
            const Verdict verdict = judge(outcome, timeoutMs, retried408, state);
            if (verdict == Verdict::Retry) continue;
            if (verdict == Verdict::Stop) {
                stopped = true;
                break;
            }
            if (verdict == Verdict::Skip) break;  // left for a later call
            if (verdict == Verdict::Wait) {
                saveState(state);
                continue;
            }
            // The collector answered about this report: whatever came before is over.
            state = BackoffState();
            saveState(state);
            if (!unchanged(item)) {
                // A capture reused the slot while the old report was on its way: the file is a
                // new report now, and waits for the next call.
                ++replaced;
                if (verdict == Verdict::Sent) ++result.sent;
                else ++result.rejected;
            } else if (verdict == Verdict::Sent) {
                finishSent(item);
                ++result.sent;
            } else if (moveAside(item)) {
                ++result.rejected;
            }
            break;
        }
    }
    result.left = static_cast<int>(items.size()) - result.sent - result.rejected + replaced + unseen;
    result.stop = result.left > 0 ? QueueStop::Later : QueueStop::Done;
    return result;
}

}  // namespace queue
}  // namespace wcrash
