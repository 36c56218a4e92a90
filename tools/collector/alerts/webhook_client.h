// One POST of an alert to a webhook, through libcurl: bounded in time, no redirect
// followed, http and https only, given up at once when the collector stops.
#ifndef WCRASH_COLLECTOR_ALERTS_WEBHOOK_CLIENT_H
#define WCRASH_COLLECTOR_ALERTS_WEBHOOK_CLIENT_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wcrash::collector {

struct WebhookOutcome {
    bool delivered = false;  // a 2xx answer
    bool retry = false;      // worth another try: no connection, a timeout, a 5xx
    long status = 0;         // the HTTP status, 0 when none came
    std::string error;       // why not delivered, for the log
};

// Posts `body` as application/json with `headers` (name, value); the whole request takes at
// most `timeoutMs`, and ends within a few dozen milliseconds of `stop` being set.
WebhookOutcome postWebhook(const std::string& url, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers, int64_t timeoutMs,
                           const std::atomic<bool>& stop);

// The URL as logged and counted: scheme, host and port only, since a webhook's user, path
// and query often carry its secret.
std::string webhookDisplayName(const std::string& url);

// True for an http:// or https:// URL with a host.
bool webhookUrlValid(const std::string& url);

}  // namespace wcrash::collector

#endif
