// The queue's files and answers read from any bytes: the backoff state, the consent record,
// the salt, a Retry-After value and a slot archive's name. Nothing may crash, and what they give must be usable.
#include "fuzz_input.h"

#include "queue/archive_sender.h"
#include "queue/consent.h"
#include "queue/identifier_digest.h"
#include "queue/send_queue.h"
#include "report_folder/slot_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    namespace wq = wcrash::queue;

    const wq::BackoffState state = wq::parseBackoffState(text);
    FUZZ_CHECK(state.failures >= 0 && state.failures <= 64);
    FUZZ_CHECK(state.notBeforeMs >= 0);
    // What the queue writes reads back the same.
    const wq::BackoffState again = wq::parseBackoffState(wq::formatBackoffState(state));
    FUZZ_CHECK(again.failures == state.failures && again.notBeforeMs == state.notBeforeMs);
    FUZZ_CHECK(wq::backoffDelayMs(state.failures, static_cast<uint32_t>(size)) <= 3600 * 1000);

    const wq::Consent consent = wq::parseConsent(true, text);
    FUZZ_CHECK(consent == wq::Consent::Yes || consent == wq::Consent::No);

    std::string salt;
    if (wq::parseSalt(text, salt)) {
        FUZZ_CHECK(salt.size() == wq::kSaltBytes);
        std::string back;
        FUZZ_CHECK(wq::parseSalt(wq::formatSalt(salt), back) && back == salt);
    }

    const wq::RetryAfter retryAfter = wq::parseRetryAfter(text);
    const int64_t wait = wq::retryAfterWaitMs(retryAfter, 1798761600000LL);
    FUZZ_CHECK(wait <= 86400 * 1000);
    FUZZ_CHECK(retryAfter.kind == wq::RetryAfterKind::None ? wait == -1 : wait >= 0);

    int slot = 0;
    if (wcrash::report_folder::parseSlotArchiveName(text, slot)) {
        FUZZ_CHECK(slot >= 0 && slot <= 15);
        FUZZ_CHECK(text == "myscript" + std::to_string(slot) + ".zip");
    }
    return 0;
}
