/*
 * Checks webhook URLs, shortens them for messages and posts one JSON body to one of them through
 * libcurl. postWebhook() blocks its caller for a single try and reports whether the body was
 * delivered and whether another try makes sense; repeating is left to the caller. It drives the
 * transfer through the multi interface, so that the caller's stop flag can end it midway.
 */
#include "alerts/webhook_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace wcrash::collector {

namespace {

// One RAII owner per libcurl handle.
struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The receiver's answer is not read beyond what libcurl needs.
size_t discard(char* /*data*/, size_t size, size_t count, void* /*user*/) { return size * count; }

// The scheme's length ("http://" or "https://"), 0 for any other.
size_t schemeLength(const std::string& url) {
    // Compares without regard to ASCII case, as URL schemes are case-insensitive.
    auto starts = [&url](const char* prefix) {
        const std::string text(prefix);
        if (url.size() < text.size()) return false;
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = url[i];
            if (((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c) != text[i]) return false;
        }
        return true;
    };
    if (starts("http://")) return 7;
    if (starts("https://")) return 8;
    return 0;
}

}  // namespace

bool webhookUrlValid(const std::string& url) {
    const size_t scheme = schemeLength(url);
    // A bare scheme is refused, and the next test wants a host to start right after it.
    if (scheme == 0 || scheme == url.size()) return false;
    const char first = url[scheme];
    return first != '/' && first != '?' && first != '#' && url.find_first_of(" \t\r\n", 0) == std::string::npos;
}

std::string webhookDisplayName(const std::string& url) {
    const size_t scheme = schemeLength(url);
    if (scheme == 0) return "(not an http URL)";
    // The authority ends at the first slash, question mark or hash; without one, npos is brought
    // down to the URL's length.
    const size_t end = std::min(url.find_first_of("/?#", scheme), url.size());
    std::string authority = url.substr(scheme, end - scheme);
    // Path, query and user info can carry credentials, and this name ends up in messages, so only
    // scheme, host and port remain: "user:pw@host:8080/x?k=v" after a scheme leaves "host:8080".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    return url.substr(0, scheme) + authority;
}

WebhookOutcome postWebhook(const std::string& url, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers, int64_t timeoutMs,
                           const std::atomic<bool>& stop) {
    static std::once_flag initialised;
    // Global initialisation has to happen before any handle is made and is not thread-safe in
    // every libcurl build, so it runs once for the process.
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    WebhookOutcome outcome;
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) {
        outcome.error = "cannot make an HTTP request";
        return outcome;
    }
    curl_slist* raw = curl_slist_append(nullptr, "Content-Type: application/json");
    std::unique_ptr<curl_slist, ListDeleter> list(raw);
    // An empty Expect: the body goes with the head, not after a 100 Continue.
    raw = curl_slist_append(raw, "Expect:");
    for (const auto& [name, value] : headers) {
        std::string line = name;
        line.append(": ").append(value);
        raw = curl_slist_append(raw, line.c_str());
    }
    if (!raw) {
        outcome.error = "out of memory";
        return outcome;
    }
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
    // Newer libcurl takes the names as a string and deprecates the bit mask used in the other
    // branch. Either way, other schemes fail with an unsupported-protocol error.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    // A redirect is reported as a failure, so the body goes only to the configured URL.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which does not work well in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must outlive the transfer. The explicit
    // size on the next line spares it from looking for a terminating zero.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
    // Limits the whole request, connecting included; the connect limit of the same length does not
    // extend it.
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    // Without a write function libcurl would print the answer to stdout. discard() returns the
    // full size, as any other number would fail the transfer.
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "wcrash-collect");
    curl_multi_add_handle(multi.get(), handle);

    // Polled in short steps so that a stop is seen at once, whatever the receiver does.
    int running = 1;
    while (running != 0 && !stop) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        // Waits for socket activity for at most 50 ms, which bounds how long a stop goes unnoticed
        // here.
        if (running != 0) curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
    }
    // Stays in place when the loop ends with no finished message, after a stop or a multi error,
    // and so marks the try as not worth repeating.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
    // Has to come before the owners clean up: locals are destroyed in reverse order, so the multi
    // handle goes before the easy one.
    curl_multi_remove_handle(multi.get(), handle);
    if (code != CURLE_OK) {
        // A malformed URL or foreign scheme would fail the same way again, while timeouts and
        // refused connections may pass.
        outcome.retry = code != CURLE_ABORTED_BY_CALLBACK && code != CURLE_UNSUPPORTED_PROTOCOL &&
                        code != CURLE_URL_MALFORMAT;
        outcome.error = stop && running != 0 ? "stopped" : curl_easy_strerror(code);
        return outcome;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
    outcome.delivered = outcome.status >= 200 && outcome.status < 300;
    // Only server errors are worth another try: a 503 is repeated, a 404 or a redirect is final.
    outcome.retry = outcome.status >= 500;
    if (!outcome.delivered) {
        outcome.error = "HTTP " + std::to_string(outcome.status);
        if (outcome.status >= 300 && outcome.status < 400) outcome.error += " (a redirect, not followed)";
    }
    return outcome;
}

}  // namespace wcrash::collector
