// The queue's calls of the C interface. No exception leaves them.
#include <WCrashHandler/wcrash.h>

#include "handler/crash_loop.h"
#include "queue/consent.h"
#include "queue/identifier_digest.h"
#include "queue/queue_settings.h"
#include "queue/send_queue.h"
#include "queue/system_queue.h"
#include "report_folder/key_value_file.h"
#include "report_folder/report_directory.h"
#include "report_folder/report_names.h"
#include "report_folder/slot_archive.h"
#include "session/live_session.h"

#include <WCrashHandler/MyCrashHandler.h>

#include <atomic>
#include <mutex>
#include <new>

namespace queue = wcrash::queue;

namespace {

std::atomic<unsigned long long> g_limitBytes{0};
// An answer that could not be written down still holds for this process.
std::atomic<int> g_consent{-1};
std::atomic<bool> g_requireReceipt{false};
// One run of the queue at a time: two would send the same archives.
std::mutex g_runMutex;

std::string consentPath() {
    return wcrash::report_folder::reportPath(wcrash::report_folder::reportDirectory(),
                                            wcrash::report_folder::kConsentName);
}

queue::Consent currentConsent() {
    const int given = g_consent.load();
    if (given >= 0) return static_cast<queue::Consent>(given);
    queue::SystemReportFolder folder;
    std::string text;
    const bool exists = folder.read(consentPath(), text);
    return queue::parseConsent(exists, text);
}

// Counted as the queue's run counts them: archives a failed listing hid count as one.
int countUnsent(queue::ReportFolder& folder) {
    return queue::countUnsentReports(folder, wcrash::report_folder::reportDirectory());
}

template <typename Body>
int guarded(Body body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return WCRASH_E_MEMORY;
    } catch (...) {
        return WCRASH_E_IO;
    }
}

}  // namespace

namespace wcrash {
namespace queue {

bool sendingAllowed() { return allowsSending(currentConsent()); }

bool receiptRequired() { return g_requireReceipt.load(); }

void applyDiskLimit() {
    const unsigned long long limit = g_limitBytes.load();
    if (limit == 0) return;
    SystemReportFolder folder;
    enforceDiskLimit(folder, report_folder::reportDirectory(), limit, archivesInFlight());
}

}  // namespace queue
}  // namespace wcrash

extern "C" {

int WCRASH_CALL wcrash_send_all(const char* url, const wcrash_field* fields, size_t field_count,
                                unsigned budget_ms, int* sent, int* left) {
    if (sent) *sent = 0;
    if (left) *left = 0;
    if ((url && !*url) || (field_count > 0 && !fields)) return WCRASH_E_ARGUMENT;
    for (size_t i = 0; i < field_count; ++i) {
        if (!fields[i].key || !fields[i].value) return WCRASH_E_ARGUMENT;
    }
    return guarded([&] {
        queue::QueueRequest request;
        request.directory = wcrash::report_folder::reportDirectory();
        request.url = url ? std::string(url) : MyCrashHandler::getInstance()->getUploadURL();
        for (size_t i = 0; i < field_count; ++i) request.fields[fields[i].key] = fields[i].value;
        request.budgetMs = budget_ms;
        request.limitBytes = g_limitBytes.load();
        request.consent = queue::allowsSending(currentConsent());
        request.requireReceipt = g_requireReceipt.load();

        queue::SystemReportFolder folder;
        const std::unique_lock<std::mutex> running(g_runMutex, std::try_to_lock);
        if (!running.owns_lock()) {
            if (left) *left = countUnsent(folder);
            return WCRASH_LATER;
        }
        request.busy = queue::archivesInFlight();
        queue::SystemClock clock;
        queue::SystemRandom random;
        queue::HttpArchiveSender sender;
        queue::ControllerPendingReport pending;
        const int64_t began = clock.steadyMs();
        const queue::QueueResult result = queue::SendQueue(clock, sender, folder, random, pending).run(request);
        // The session records after the reports, in what is left of the budget; their fate
        // changes nothing in the answer, which is the reports'.
        const int64_t spent = clock.steadyMs() - began;
        if (result.stop != queue::QueueStop::Busy && (budget_ms == 0 || spent < static_cast<int64_t>(budget_ms))) {
            wcrash::session::sendSessionRecords(request.url, request.fields,
                                                budget_ms == 0 ? 0u : budget_ms - static_cast<unsigned>(spent),
                                                request.consent, request.limitBytes);
        }
        if (sent) *sent = result.sent;
        if (left) *left = result.left;
        switch (result.stop) {
            case queue::QueueStop::Done: return WCRASH_OK;
            case queue::QueueStop::NoConsent: return WCRASH_NO_CONSENT;
            case queue::QueueStop::Later:
            case queue::QueueStop::Busy: break;
        }
        return WCRASH_LATER;
    });
}

int WCRASH_CALL wcrash_set_limit_bytes(wcrash_u64 limit_bytes) {
    return guarded([&] {
        g_limitBytes.store(limit_bytes);
        queue::SystemReportFolder folder;
        queue::enforceDiskLimit(folder, wcrash::report_folder::reportDirectory(), limit_bytes,
                                queue::archivesInFlight());
        return WCRASH_OK;
    });
}

int WCRASH_CALL wcrash_set_signature_limit(unsigned per_day) {
    wcrash::handler::setSignatureLimit(per_day);
    return WCRASH_OK;
}

int WCRASH_CALL wcrash_set_consent(int consent) {
    if (consent != WCRASH_CONSENT_NO && consent != WCRASH_CONSENT_YES) return WCRASH_E_ARGUMENT;
    return guarded([&] {
        queue::SystemReportFolder folder;
        wcrash::report_folder::createDirectoryWithParents(wcrash::report_folder::reportDirectory());
        const bool kept = folder.writeWhole(consentPath(), queue::formatConsent(consent == WCRASH_CONSENT_YES));
        g_consent.store(kept ? -1 : consent);
        return kept ? WCRASH_OK : WCRASH_E_IO;
    });
}

int WCRASH_CALL wcrash_get_consent(void) {
    return guarded([] { return static_cast<int>(currentConsent()); });
}

int WCRASH_CALL wcrash_set_require_receipt(int on) {
    if (on != 0 && on != 1) return WCRASH_E_ARGUMENT;
    g_requireReceipt.store(on == 1);
    return WCRASH_OK;
}

int WCRASH_CALL wcrash_set_hash_ids(int on) {
    if (on != 0 && on != 1) return WCRASH_E_ARGUMENT;
    return guarded([&] { return queue::setIdentifierHashing(on == 1) ? WCRASH_OK : WCRASH_E_IO; });
}

}  // extern "C"
