#include "queue/consent.h"

#include <WCrashHandler/MyExceptUtils.h>

namespace wcrash {
namespace queue {

Consent parseConsent(bool fileExists, const std::string& text) {
    if (!fileExists) return Consent::Unasked;
    StringMap entries;
    MyExceptUtils::getStringPair(text, "\n", "=", entries);
    const auto answer = entries.find("consent");
    if (answer != entries.end() && answer->second == "1") return Consent::Yes;
    return Consent::No;
}

std::string formatConsent(bool yes) {
    return yes ? "consent=1\n" : "consent=0\n";
}

}  // namespace queue
}  // namespace wcrash
