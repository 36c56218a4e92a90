// The signature a webhook receiver checks a body by: HMAC-SHA256 over the body's bytes
// with the shared secret, as "sha256=<hex>".
#ifndef WCRASH_COLLECTOR_ALERTS_WEBHOOK_SIGNER_H
#define WCRASH_COLLECTOR_ALERTS_WEBHOOK_SIGNER_H

#include <string>

namespace wcrash::collector {

constexpr const char* kSignatureHeader = "X-WCrash-Signature";
constexpr const char* kEventHeader = "X-WCrash-Event";

// Lower-case hex of HMAC-SHA256(secret, body).
std::string hmacSha256Hex(const std::string& secret, const std::string& body);

// The value of the signature header: "sha256=" and the hex digest.
std::string webhookSignature(const std::string& secret, const std::string& body);

}  // namespace wcrash::collector

#endif
