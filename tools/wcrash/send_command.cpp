/*
 * Sends reports to a collection server, either one named archive or whatever the library's send
 * queue still holds. CLI11 fills a shared SendOptions while parsing, then the callback hands it to
 * runSend, which checks the combination of arguments and passes --all on to runSendAll. Both paths
 * turn the given fields into an array for the library's C interface and translate its result code
 * into printed lines and a call to fail, which must not return.
 */
#include "commands.h"

#include <WCrashHandler/wcrash.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wcrash {
namespace cli {

namespace {

struct SendOptions {
    std::string              url;
    std::vector<std::string> fields;
    std::string              archive;
    bool                     all = false;
    // Read only on the --all path; a single archive is sent without regard to it.
    unsigned                 budgetMs = 0;
};

// Every unsent report in ./CrashDump through the send queue, which keeps its backoff, its
// rejected folder and the player's consent in CrashDump.
void runSendAll(const SendOptions& options) {
    // The wcrash_field entries point into this map's strings, so it must stay alive and unchanged
    // until the send call returns.
    const StringMap given = keyValueMap(options.fields);
    std::vector<wcrash_field> fields;
    for (const auto& field : given) fields.push_back({field.first.c_str(), field.second.c_str()});
    int sent = 0, left = 0;
    // An empty address is passed as null here, whereas runSend fills in defaultUploadUrl() itself.
    const int result = wcrash_send_all(options.url.empty() ? nullptr : options.url.c_str(), fields.data(),
                                       fields.size(), options.budgetMs, &sent, &left);
    // Printed before the result is looked at, so the counts appear on failure too; they start at 0
    // in case the call sets neither.
    std::printf("sent: %d\nleft: %d\n", sent, left);
    if (result == WCRASH_NO_CONSENT) fail("send", "the player has not agreed to sending reports; nothing sent");
    if (result < 0) fail("send", "the send queue failed (" + std::to_string(result) + ")");
    // A partial success still fails: 3 sent and 2 left prints both counts, then ends with "2 left
    // for a later try".
    if (left > 0) fail("send", std::to_string(left) + " left for a later try");
}

void runSend(const SendOptions& options) {
    if (options.all) {
        // Exit code 2 marks a usage error, the same code main returns for a parse error.
        if (!options.archive.empty()) fail("send", "--all takes no ARCHIVE", 2);
        return runSendAll(options);
    }
    if (options.archive.empty()) fail("send", "an ARCHIVE or --all is needed", 2);
    const std::string reason = unreadableReason(options.archive);
    if (!reason.empty()) fail("send", options.archive + ": " + reason);
    const std::string url = options.url.empty() ? defaultUploadUrl() : options.url;
    const StringMap given = keyValueMap(options.fields);
    std::vector<wcrash_field> fields;
    for (const auto& field : given) fields.push_back({field.first.c_str(), field.second.c_str()});

    // The library streams the archive from its file, adds a script-error slot's parameters
    // (CrashDump/myscriptN.log) as fields under the given ones, and removes the archive only
    // once the server has answered 2xx; any other outcome leaves it in place for another try.
    int status = 0;
    const int result = wcrash_send(url.c_str(), options.archive.c_str(), fields.data(), fields.size(), &status);
    if (result == WCRASH_NO_CONSENT) fail("send", "the player has not agreed to sending reports; nothing sent");
    if (result == WCRASH_E_IO) fail("send", "cannot read " + options.archive);
    if (result == WCRASH_E_NETWORK) fail("send", "no answer from " + url + "; " + options.archive + " kept");
    // WCRASH_E_HTTP is let through because the server did answer, and its status is printed first:
    // a 503 gives "status: 503" and then the failure.
    if (result != WCRASH_OK && result != WCRASH_E_HTTP) {
        fail("send", "the send failed (" + std::to_string(result) + "); " + options.archive + " kept");
    }
    std::printf("status: %d\n", status);
    if (result == WCRASH_E_HTTP) {
        fail("send", "the server answered " + std::to_string(status) + "; " + options.archive + " kept");
    }
}

}  // namespace

void addSendCommand(CLI::App& app) {
    auto options = std::make_shared<SendOptions>();
    CLI::App* send = app.add_subcommand(
        "send", "Post an archive with form fields to a collection server; it is removed once the server "
                "answers 2xx. Exits 0 only for a 2xx answer. A script error's archive CrashDump/myscriptN.zip "
                "is sent with the parameters in CrashDump/myscriptN.log as fields; --field overrides them.");
    send->add_option("--url", options->url, "where to post (default: the library's upload address)");
    addKeyValueOption(*send, "--field", options->fields, "a form field sent with the archive (repeatable)");
    send->add_flag("--all", options->all,
                   "send every unsent report in ./CrashDump (the pending one first, then the oldest), with "
                   "backoff after failures kept across runs; refused ones go to CrashDump/rejected/");
    // The upper limit, 86400000 ms, is 24 hours.
    send->add_option("--budget", options->budgetMs, "with --all: return within this many milliseconds (0: none)")
        ->check(CLI::Range(0u, 86400000u));
    // Not marked required, because --all runs without it; runSend makes that check instead.
    send->add_option("ARCHIVE", options->archive, "the archive to send");
    send->callback([options] { runSend(*options); });
}

}  // namespace cli
}  // namespace wcrash
