#include "queue/send_queue.h"

#include "report_folder/key_value_file.h"
#include "report_folder/pending_index.h"
#include "report_folder/report_names.h"
#include "report_folder/slot_archive.h"

#include <algorithm>
#include <limits>
#include <map>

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
const size_t kRejectedKept = 20;
const int64_t kRejectedKeptNs = int64_t{7} * 24 * 3600 * 1000 * 1000 * 1000;

using report_folder::reportPath;

std::string statePath(const std::string& directory) {
    return reportPath(directory, report_folder::kSendQueueStateName);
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
        // A date too far either way for milliseconds is held to what they can count: a far
        // future waits the longest, a far past not at all.
        const int64_t limitSeconds = std::numeric_limits<int64_t>::max() / 1000;
        const int64_t dateMs = std::max(-limitSeconds, std::min(retryAfter.value, limitSeconds)) * 1000;
        wait = dateMs > nowWallMs ? std::min(dateMs - nowWallMs, kRetryAfterCapMs) : 0;
    }
    return wait;
}

namespace {

// The files of one report as the folder holds them.
struct ReportFiles {
    std::vector<std::string> names;
    uint64_t    size = 0;
    int64_t     newestNs = 0;
    std::string archive;   // the name its archive has or will have when packed
    std::string keeper;    // a slot's archive name: its files go only while it is missing
    bool        unsent = false;
};

// The numbers of the pending reports an index names: the current index's, and those set aside.
std::vector<int> indexedNumbers(ReportFolder& folder, const std::string& directory,
                                const std::vector<FolderFile>& files) {
    std::vector<int> numbers;
    std::string text;
    int number = 0;
    if (folder.read(report_folder::pendingIndexPath(directory), text) &&
        report_folder::pendingReportNumber(report_folder::parseKeyValueText(text), number)) {
        numbers.push_back(number);
    }
    std::string extension;
    for (const FolderFile& file : files) {
        if (report_folder::parsePendingFileName(file.name, number, extension) &&
            extension == report_folder::kNotedIndexExtension) {
            numbers.push_back(number);
        }
    }
    return numbers;
}

// Every slot's and every report number's files, each as one report.
std::vector<ReportFiles> reportsOf(ReportFolder& folder, const std::string& directory,
                                   const std::vector<FolderFile>& files) {
    std::map<std::string, ReportFiles> reports;
    const std::vector<int> indexed = indexedNumbers(folder, directory, files);
    const std::string stackFile = report_folder::stackFileName();
    for (const FolderFile& file : files) {
        std::string key;
        int number = 0;
        std::string extension;
        if (report_folder::parsePendingFileName(file.name, number, extension)) {
            if (file.name == stackFile) continue;  // the next crash's, whatever report it holds now
            key = report_folder::numberedName(report_folder::kPendingStem, number, "zip");
            ReportFiles& report = reports[key];
            report.unsent = report.unsent || std::find(indexed.begin(), indexed.end(), number) != indexed.end();
        } else {
            const size_t dot = file.name.rfind('.');
            int slot = 0;
            if (dot == std::string::npos) continue;
            key = file.name.substr(0, dot) + ".zip";
            const std::string extensionOf = file.name.substr(dot);
            if (!report_folder::parseSlotArchiveName(key, slot) ||
                (extensionOf != ".zip" && extensionOf != ".di" && extensionOf != ".script" && extensionOf != ".log")) {
                continue;  // not a report's file: the queue's state, the counter, the host's own
            }
            ReportFiles& report = reports[key];
            report.keeper = key;
            report.unsent = report.unsent || extensionOf == ".zip";
        }
        ReportFiles& report = reports[key];
        report.archive = key;
        report.names.push_back(file.name);
        report.size += file.size;
        report.newestNs = std::max(report.newestNs, file.modifiedNs);
    }
    std::vector<ReportFiles> found;
    found.reserve(reports.size());
    for (auto& entry : reports) found.push_back(entry.second);
    return found;
}

bool olderReport(const ReportFiles& a, const ReportFiles& b) {
    return a.newestNs != b.newestNs ? a.newestNs < b.newestNs : a.archive < b.archive;
}

}  // namespace

int enforceDiskLimit(ReportFolder& folder, const std::string& directory, uint64_t limitBytes,
                     const std::vector<std::string>& busy) {
    if (limitBytes == 0) return 0;
    std::vector<FolderFile> files;
    std::vector<FolderFile> rejected;
    // A part of a listing could make a report look the newest, or the folder look smaller or
    // larger than it is: nothing is removed on that.
    if (!folder.files(directory, files) || !folder.files(report_folder::rejectedDirectory(directory), rejected)) {
        return 0;
    }
    uint64_t total = 0;
    for (const FolderFile& file : files) total += file.size;
    for (const FolderFile& file : rejected) total += file.size;
    if (total <= limitBytes) return 0;

    const auto isBusy = [&](const ReportFiles& report) {
        return std::find(busy.begin(), busy.end(), reportPath(directory, report.archive)) != busy.end();
    };
    const auto removeReport = [&](const ReportFiles& report, bool unsent) {
        for (const std::string& name : report.names) {
            const std::string path = reportPath(directory, name);
            // A leftover slot file may belong to a capture that is writing its archive right now.
            const bool removed = unsent || report.keeper.empty()
                                     ? folder.remove(path)
                                     : folder.removeUnless(path, reportPath(directory, report.keeper));
            if (!removed) continue;
            for (const FolderFile& file : files) {
                if (file.name == name) total -= std::min(total, file.size);
            }
        }
    };
    std::vector<ReportFiles> reports = reportsOf(folder, directory, files);
    std::sort(reports.begin(), reports.end(), olderReport);
    // What no unsent report needs goes first: nothing is lost with it.
    for (const ReportFiles& report : reports) {
        if (total <= limitBytes) return 0;
        if (!report.unsent && !isBusy(report)) removeReport(report, false);
    }
    std::sort(rejected.begin(), rejected.end(), byAge);
    for (const FolderFile& file : rejected) {
        if (total <= limitBytes) return 0;
        if (folder.remove(reportPath(report_folder::rejectedDirectory(directory), file.name))) {
            total -= std::min(total, file.size);
        }
    }
    std::vector<ReportFiles> unsent;
    for (const ReportFiles& report : reports) {
        if (report.unsent) unsent.push_back(report);
    }
    if (unsent.empty()) return 0;
    unsent.pop_back();  // the newest stays, whatever the limit
    int removed = 0;
    for (const ReportFiles& report : unsent) {
        if (total <= limitBytes) break;
        if (isBusy(report)) continue;
        removeReport(report, true);
        ++removed;
    }
    return removed;
}

int pruneRejected(ReportFolder& folder, const std::string& directory, int64_t nowWallMs,
                  const std::string& spared) {
    const std::string rejected = report_folder::rejectedDirectory(directory);
    std::vector<FolderFile> files;
    // Which are the newest is unknown from a part of the listing.
    if (!folder.files(rejected, files)) return 0;
    std::vector<FolderFile> archives;
    for (const FolderFile& file : files) {
        if (file.name.size() > 4 && file.name.compare(file.name.size() - 4, 4, ".zip") == 0) archives.push_back(file);
    }
    std::sort(archives.begin(), archives.end(), byAge);
    std::reverse(archives.begin(), archives.end());
    const int64_t oldestKeptNs = nowWallMs * 1000 * 1000 - kRejectedKeptNs;
    int removed = 0;
    // The spared one takes its place among the kept first, however old it is.
    size_t kept = static_cast<size_t>(
        std::count_if(archives.begin(), archives.end(), [&](const FolderFile& file) { return file.name == spared; }));
    for (const FolderFile& archive : archives) {
        if (archive.name == spared) continue;
        if (kept < kRejectedKept && archive.modifiedNs >= oldestKeptNs) {
            ++kept;
            continue;
        }
        if (!folder.remove(reportPath(rejected, archive.name))) continue;
        folder.remove(reportPath(rejected, withoutExtension(archive.name) + ".log"));
        ++removed;
    }
    return removed;
}

int countUnsentReports(ReportFolder& folder, const std::string& directory) {
    std::vector<FolderFile> files;
    // What a failed listing hid counts as one, as a run counts it.
    int count = folder.files(directory, files) ? 0 : 1;
    for (const ReportFiles& report : reportsOf(folder, directory, files)) {
        if (report.unsent) ++count;
    }
    return count;
}

SendQueue::SendQueue(Clock& clock, ArchiveSender& sender, ReportFolder& folder, RandomSource& random,
                     PendingReport& pending)
    : clock_(clock), sender_(sender), folder_(folder), random_(random), pending_(pending) {}

std::vector<SendQueue::Item> SendQueue::collect(const std::string& directory, bool& listed) {
    std::vector<Item> items;
    int number = 0;
    // Every pending report, each packed once; a pack that gives a number again ends the round.
    std::vector<int> numbers;
    while (pending_.pack(number) && std::find(numbers.begin(), numbers.end(), number) == numbers.end()) {
        numbers.push_back(number);
        Item item;
        item.archive = report_folder::pendingReportPath(directory, number, "zip");
        item.name = item.archive.substr(item.archive.rfind('/') + 1);
        FolderFile packed;
        if (folder_.status(item.archive, packed)) {
            item.size = packed.size;
            item.modifiedNs = packed.modifiedNs;
        }
        std::string text;
        if (folder_.read(report_folder::pendingReportPath(directory, number, "log"), text)) {
            item.ownFields = report_folder::parseKeyValueText(text);
        }
        item.pendingNumber = number;
        item.isPending = true;
        items.push_back(item);
    }
    // Names come from the listing only, and only names of our own form are taken. What a
    // failed listing did show is still sent.
    std::vector<FolderFile> files;
    listed = folder_.files(directory, files);
    for (const FolderFile& archive : slotArchives(files)) {
        int slot = 0;
        report_folder::parseSlotArchiveName(archive.name, slot);
        Item item;
        item.archive = reportPath(directory, archive.name);
        item.name = archive.name;
        item.size = archive.size;
        item.modifiedNs = archive.modifiedNs;
        std::string text;
        if (folder_.read(report_folder::scriptFilePath(directory, slot, "log"), text)) {
            item.ownFields = report_folder::parseKeyValueText(text);
        }
        items.push_back(item);
    }
    return items;
}

BackoffState SendQueue::loadState(const std::string& directory) {
    std::string text;
    if (!folder_.read(statePath(directory), text)) return BackoffState();
    return parseBackoffState(text);
}

void SendQueue::saveState(const std::string& directory, const BackoffState& state) {
    folder_.writeWhole(statePath(directory), formatBackoffState(state));
}

bool SendQueue::unchanged(const Item& item) {
    FolderFile now;
    return folder_.status(item.archive, now) && now.size == item.size && now.modifiedNs == item.modifiedNs;
}

void SendQueue::finishSent(const std::string& directory, const Item& item) {
    folder_.remove(item.archive);
    if (item.isPending) {
        pending_.finish(item.pendingNumber);
        return;
    }
    // The slot's own files are in the archive, and the next capture of the slot writes them
    // afresh; the slot counter stays. Only while no capture has made a new archive there.
    const std::string stem = withoutExtension(item.name);
    for (const char* extension : {".di", ".script", ".log"}) {
        folder_.removeUnless(reportPath(directory, stem + extension), item.archive);
    }
}

bool SendQueue::moveAside(const std::string& directory, const Item& item) {
    const std::string rejected = report_folder::rejectedDirectory(directory) + "/";
    folder_.makeDirectory(report_folder::rejectedDirectory(directory));
    const std::string stem = withoutExtension(item.name);
    const std::string parameters = item.isPending ? report_folder::pendingReportPath(directory, item.pendingNumber, "log")
                                                  : reportPath(directory, stem + ".log");
    for (int attempt = 0; attempt < kRejectedNameTries; ++attempt) {
        std::string target = rejected + stem;
        if (attempt) target += "-" + std::to_string(attempt);
        if (!folder_.moveNoReplace(item.archive, target + ".zip")) continue;
        // Its parameters go beside it, so the refused report stays whole.
        folder_.moveNoReplace(parameters, target + ".log");
        if (item.isPending) pending_.finish(item.pendingNumber);
        pruneRejected(folder_, directory, clock_.wallMs(), target.substr(rejected.size()) + ".zip");
        return true;
    }
    return false;
}

SendQueue::Verdict SendQueue::judge(const PostOutcome& outcome, long timeoutMs, bool requireReceipt,
                                    bool& retried408, BackoffState& state) {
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
    if (status >= 200 && status < 300) {
        // An empty 200 from a captive portal or a proxy is no proof that the report arrived.
        return acceptedByCollector(outcome, requireReceipt) ? Verdict::Sent : failed();
    }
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
    const std::string& directory = request.directory;
    enforceDiskLimit(folder_, directory, request.limitBytes, request.busy);
    bool listed = true;
    const std::vector<Item> items = collect(directory, listed);
    const bool pendingFirst = !items.empty() && items.front().isPending;
    // A pending report that could not be packed, and archives a failed listing hid, are not
    // known one by one; each counts as one left, so that the caller tries again.
    const int unseen = (!pendingFirst && pending_.waiting() ? 1 : 0) + (listed ? 0 : 1);
    if (!request.consent) {
        result.left = static_cast<int>(items.size()) + unseen;
        result.stop = result.left == 0 ? QueueStop::Done : QueueStop::NoConsent;
        return result;
    }

    BackoffState state = loadState(directory);
    // A time further off than any answer could ask for comes from a clock set back: held to
    // the longest wait and written down, so that it ends.
    if (state.notBeforeMs - clock_.wallMs() > kRetryAfterCapMs) {
        state.notBeforeMs = clock_.wallMs() + kRetryAfterCapMs;
        saveState(directory, state);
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
            const Verdict verdict = judge(outcome, timeoutMs, request.requireReceipt, retried408, state);
            if (verdict == Verdict::Retry) continue;
            if (verdict == Verdict::Stop) {
                stopped = true;
                break;
            }
            if (verdict == Verdict::Skip) break;  // left for a later call
            if (verdict == Verdict::Wait) {
                saveState(directory, state);
                continue;
            }
            // The collector answered about this report: whatever came before is over.
            state = BackoffState();
            saveState(directory, state);
            if (!unchanged(item)) {
                // A capture reused the slot while the old report was on its way: the file is a
                // new report now, and waits for the next call.
                ++replaced;
                if (verdict == Verdict::Sent) ++result.sent;
                else ++result.rejected;
            } else if (verdict == Verdict::Sent) {
                finishSent(directory, item);
                ++result.sent;
            } else if (moveAside(directory, item)) {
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
