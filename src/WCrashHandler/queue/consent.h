// The player's answer to "may reports be sent?", kept in CrashDump/myconsent.state.
#ifndef WCRASHHANDLER_QUEUE_CONSENT_H
#define WCRASHHANDLER_QUEUE_CONSENT_H

#include <string>

namespace wcrash {
namespace queue {

enum class Consent { No = 0, Yes = 1, Unasked = 2 };

// No file: Unasked. A file that holds no answer of ours reads as No: a damaged record of a
// refusal must not turn into sending.
Consent parseConsent(bool fileExists, const std::string& text);
std::string formatConsent(bool yes);
// Unasked sends, as the library always did.
inline bool allowsSending(Consent consent) {
    return consent != Consent::No;
}

}  // namespace queue
}  // namespace wcrash

#endif
