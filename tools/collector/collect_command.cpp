/*
 * Defines the collect subcommand and runs the server behind it. addCollectCommand binds the
 * options to a shared CollectOptions, which CLI11 fills while it parses; the callback then passes
 * it to runCollect. That checks the host rule, reads the token files, sets up the signals, starts
 * the collector and blocks until it stops. The order matters, since threads inherit the signal
 * mask of the thread that creates them. Failures leave as CLI::RuntimeError with the exit status,
 * so whoever runs the parse has to catch it.
 */
#include "collect_command.h"

#include "alerts/webhook_client.h"
#include "migrate_command.h"
#include "server.h"
#include "store/store.h"
#include "http/token.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace wcrash::collector {

namespace {

// What the command line fills. Most options write straight into settings; the token and secret
// files stay paths here until runCollect reads them into settings.
struct CollectOptions {
    CollectorSettings settings;
    std::string tokenFile;
    std::string symbolsTokenFile;
    std::string viewTokenFile;
    std::string webhookSecretFile;
    std::string adminTokenFile;
    bool quiet = false;
    bool allowAnyHost = false;
};

// Prints the message itself, since the exception carries only the status. Throwing instead of
// calling exit lets destructors run, such as the one that restores the signal mask in runCollect.
[[noreturn]] void failWith(const std::string& message) {
    std::cerr << "wcrash collect: " << message << std::endl;
    throw CLI::RuntimeError(1);
}

// A byte count: digits with an optional suffix (B, K/KB/KiB, M/MB/MiB, G/GB/GiB, T/TB/TiB,
// any case, all powers of 1024). Zero, a sign, a fraction or an overflow is refused.
bool parseByteSize(const std::string& text, uint64_t& value) {
    size_t at = 0;
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t digitsStart = at;
    uint64_t number = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // Tested before the multiplication, because unsigned arithmetic would wrap without a sign
        // of it. The bound is exact: 18446744073709551615 still passes, and with a last digit of 6
        // the same number is refused.
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
        ++at;
    }
    // Catches an empty text, a sign and ".5". "1.5" gets past this point with the number 1, but
    // its ".5" then fails as an unknown suffix.
    if (at == digitsStart) return false;
    while (at < text.size() && text[at] == ' ') ++at;
    std::string suffix;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        suffix += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!suffix.empty() && suffix.back() == ' ') suffix.pop_back();
    // The units are kept as shift counts, 10 bits for each step of 1024: "64 MiB" gives 64 << 20,
    // which is 67108864.
    unsigned shift = 0;
    if (suffix.empty() || suffix == "b") shift = 0;
    else if (suffix == "k" || suffix == "kb" || suffix == "kib") shift = 10;
    else if (suffix == "m" || suffix == "mb" || suffix == "mib") shift = 20;
    else if (suffix == "g" || suffix == "gb" || suffix == "gib") shift = 30;
    else if (suffix == "t" || suffix == "tb" || suffix == "tib") shift = 40;
    else return false;
    // Shifts the limit down instead of the number up, so the test itself cannot overflow. For a
    // shift of 40 the limit is 16777215, so 16777215TiB passes and 16777216TiB is refused.
    if (number == 0 || number > (UINT64_MAX >> shift)) return false;
    // Written only on success; after a false result the caller's value is as it was.
    value = number << shift;
    return true;
}

// The option's text becomes its byte count; a usage error (exit 2) otherwise.
CLI::Validator byteSize() {
    // The validator rewrites the text in place, and CLI11 then converts the plain digits. It
    // therefore has to be attached with transform: check runs a validator on a copy, and the
    // conversion would meet the suffix. An empty string as the result means that the value is
    // accepted.
    return CLI::Validator(
        [](std::string& text) {
            uint64_t value = 0;
            if (!parseByteSize(text, value)) {
                return std::string("expected a positive size in bytes, optionally with a suffix such as KiB, MiB or GiB, "
                                   "not \"") + text + "\"";
            }
            text = std::to_string(value);
            return std::string();
        },
        "SIZE");
}

// A webhook's or the web view's address.
CLI::Validator httpUrl() {
    // Only judges the text and leaves it as typed, so check is enough for it. It uses the webhook
    // client's own test, so a URL accepted here is one that client holds valid.
    return CLI::Validator(
        [](std::string& text) {
            return webhookUrlValid(text) ? std::string() : "expected an http:// or https:// URL, not \"" + text + "\"";
        },
        "URL");
}

// 127.0.0.0/8, ::1 or localhost: only this machine can reach it.
bool isLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Blocks until the server has stopped. The host rule and the token files are checked before
// anything listens, so a mistake there ends the command without having opened the port. The
// options are changed on the way: the tokens read from files are put into settings, from which the
// collector is built.
void runCollect(CollectOptions& options) {
    CollectorSettings& settings = options.settings;
    // Beyond this machine, a page under any name (DNS rebinding) could reach the collector:
    // the names it answers to are given, or answering any is asked for.
    if (!isLoopback(settings.host) && settings.allowedHosts.empty() && !options.allowAnyHost) {
        std::cerr << "wcrash collect: --host " << settings.host
                  << " listens beyond this machine: give --allowed-host NAME for each name clients reach it by, or "
                     "--allow-any-host to answer requests naming any host"
                  << std::endl;
        // Status 2 tells a wrong use of the options from the failures that failWith ends with
        // status 1.
        throw CLI::RuntimeError(2);
    }
    std::string error;
    // A file is read only when its option was given. Otherwise the token stays as settings had it,
    // and an empty upload or view token leads to a note after the start. The other files below
    // follow the same pattern.
    if (!options.tokenFile.empty() && !readTokenFile(options.tokenFile, settings.uploadToken, error)) failWith(error);
    if (!options.viewTokenFile.empty() && !readTokenFile(options.viewTokenFile, settings.viewToken, error)) {
        failWith(error);
    }
    if (!options.symbolsTokenFile.empty() &&
        !readTokenFile(options.symbolsTokenFile, settings.symbolsToken, error)) {
        failWith(error);
    }
    if (!options.webhookSecretFile.empty() &&
        !readTokenFile(options.webhookSecretFile, settings.webhookSecret, error)) {
        failWith(error);
    }
    if (!options.adminTokenFile.empty() &&
        !readNamedTokenFile(options.adminTokenFile, "admin", settings.adminTokens, error)) {
        failWith(error);
    }
    // Can be true only where size_t is narrower than the 64-bit setting, as in a 32-bit build;
    // elsewhere each possible value passes.
    if (settings.maxBodyBytes > SIZE_MAX) failWith("--max-body is larger than this machine can address");

    // A reader of the log that goes away (`| head -1`, a closed log pipe) or a symbolizer that
    // dies before reading its input must cost a lost line, not the collector: writes then
    // fail with EPIPE instead. Sockets already send with MSG_NOSIGNAL.
    ::signal(SIGPIPE, SIG_IGN);

    // SIGINT and SIGTERM go to one waiting thread; every server thread inherits the mask.
    sigset_t stopSignals;
    // Must come before the collector starts. A thread created earlier would have the signals
    // unblocked and could take SIGINT's default action, which ends the process without an orderly
    // stop. sigtimedwait also needs its signals blocked in order to collect them.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    // Puts the old mask back on each way out, the exceptions thrown by failWith included. It is
    // declared before the collector and so destroyed after it: the signals are let through again
    // only when the server is gone. The SIGPIPE setting is not put back.
    struct MaskRestorer {
        sigset_t mask;
        ~MaskRestorer() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restorer{previous};

    // Holds its own copy of quiet, so it does not depend on how long options lives. Only lines
    // that go through this function are silenced; the start-up lines and notes below write to
    // std::cout directly and appear even with --quiet.
    auto log = [quiet = options.quiet](const std::string& line) {
        if (quiet) return;
        // endl flushes each line, so a reader at the other end of a pipe sees it at once and not
        // when a buffer fills.
        std::cout << line << std::endl;
    };
    Collector collector(settings, log);
    if (!collector.start(error)) failWith(error);
    const bool tls = !settings.tlsCertFile.empty();

    const Store& store = collector.store();
    const ReconcileSummary& reconciled = store.reconciled();
    // Says nothing when the directory and the index agreed, which keeps an ordinary start short.
    if (reconciled.indexed || reconciled.missing) {
        std::cout << "indexed " << reconciled.indexed << " stored file(s) that had no row; " << reconciled.missing
                  << " report(s) have no file" << std::endl;
    }
    const std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
    const std::string scheme = tls ? "https://" : "http://";
    // Asks the collector for the port, not settings, because --port 0 is settled only by the
    // start.
    std::cout << "collecting reports on " << scheme << host << ":" << collector.port() << "/upload into "
              << store.location() << "; web view at " << scheme << host << ":" << collector.port() << "/" << std::endl;
    // The collector's own list, since the one in settings holds only what the command line gave.
    // An empty one means that no host name is turned away.
    if (collector.allowedHosts().empty()) {
        std::cout << "note: listening on every address without --allowed-host: requests naming any host are answered"
                  << std::endl;
    }
    if (!settings.webhooks.empty()) {
        std::cout << "alerts to " << settings.webhooks.size() << " webhook(s)"
                  << (settings.webhookSecret.empty() ? ", unsigned (no --webhook-secret)" : ", signed") << std::endl;
    }
    // This and the next are notes only: without a token the collector still starts, whereas an
    // open host without names was refused at the top.
    if (!isLoopback(settings.host) && settings.uploadToken.empty()) {
        std::cout << "note: listening beyond this machine without --token-file: anyone who reaches it can upload"
                  << std::endl;
    }
    if (!isLoopback(settings.host) && settings.viewToken.empty()) {
        std::cout << "note: listening beyond this machine without --view-token-file: anyone who reaches it can read "
                     "the reports"
                  << std::endl;
    }

    // The waiter looks up now and then, so that it also ends when the server stopped on
    // its own.
    std::atomic<bool> served{false};
    // Holds references to collector and served, so it has to be joined before either goes out of
    // scope. The signal set is copied.
    std::thread waiter([&collector, &served, stopSignals] {
        // 200 ms, given in nanoseconds. It bounds how long the join below waits when the server
        // ended without a signal; a shorter interval would only wake the thread more often.
        const timespec interval{0, 200000000L};
        while (!served) {
            // Gives the signal's number, or -1 on a timeout or an interruption, and then the loop
            // just looks at served again. The signal is taken here as a value and no handler runs,
            // so stop() is an ordinary call and not bound by what a signal handler may do.
            if (sigtimedwait(&stopSignals, nullptr, &interval) > 0) {
                collector.stop();
                return;
            }
        }
    });
    // Returns after the waiter called stop(), or when the server ended on its own. In the second
    // case served is what lets the waiter leave its loop, so it has to be set before the join; the
    // other way round the join would wait until a signal came.
    collector.run();
    served = true;
    waiter.join();
    std::cout << "collector stopped" << std::endl;
}

}  // namespace

void addCollectCommand(CLI::App& app) {
    // Shared because parsing happens after this function has returned, while the options below
    // hold references into the object. The callback's copy of the pointer keeps it alive for as
    // long as the subcommand exists.
    auto options = std::make_shared<CollectOptions>();
    CollectorSettings& s = options->settings;
    CLI::App* collect = app.add_subcommand(
        "collect",
        "Run a report collection server: accepts the library's multipart POST at /upload, stores each archive with "
        "its form fields (NAME.fields) and an SQLite index (.wcrash-collect.db) in the directory, groups repeated "
        "errors, and serves a web view at / with a JSON API under /api/. Stops on Ctrl-C or SIGTERM.");
    // capture_default_str puts the value that the setting holds right now into the help text, so
    // such defaults are written in CollectorSettings alone.
    collect->add_option("--host", s.host,
                        "Address to listen on; loopback unless told otherwise (any other needs --allowed-host or "
                        "--allow-any-host)")
        ->capture_default_str();
    // Both ends of a Range are valid, so 0 and 65535 pass.
    collect->add_option("--port", s.port, "Port to listen on; 0 picks a free one (printed at start)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    collect->add_option("--dir", s.directory, "Directory that holds the stored reports and the database")
        ->capture_default_str();
    // The pointer is kept for needs() below, which makes --archives without --database a usage
    // error.
    auto* database = collect->add_option(
        "--database", s.database,
        "PostgreSQL database (postgresql://USER@HOST:PORT/NAME, or key=value pairs) that several collectors share "
        "for the reports and groups; the password comes from the URL, PGPASSWORD or ~/.pgpass and is never printed. "
        "--dir then holds only this collector's incoming uploads and symbols. Without it: the embedded store in --dir");
    collect
        ->add_option("--archives", s.archives,
                     "With --database: where the archives go, \"database\" (in PostgreSQL), a directory that every "
                     "collector shares, or s3://BUCKET/PREFIX (an S3-compatible bucket, with --s3-endpoint)")
        ->capture_default_str()
        ->needs(database);
    collect->add_option("--s3-endpoint", s.s3Endpoint,
                        "With --archives s3://...: the object store's URL, http://HOST:PORT or https://HOST[:PORT]; "
                        "buckets are addressed by path (ENDPOINT/BUCKET/KEY)");
    collect->add_option("--s3-region", s.s3Region, "With --archives s3://...: the region that requests are signed for")
        ->capture_default_str();
    collect
        ->add_option("--s3-credentials", s.s3Credentials,
                     "With --archives s3://...: a file of two lines, AWS_ACCESS_KEY_ID=... and "
                     "AWS_SECRET_ACCESS_KEY=...; without it those environment variables. Never printed")
        ->check(CLI::ExistingFile);
    // The setting is a plain byte count, so the default is shown as text. default_str changes only
    // the help and not the value, so "64MiB" must be kept equal to what the setting starts with.
    // The other sizes with a default_str carry the same duty.
    collect
        ->add_option("--max-body", s.maxBodyBytes,
                     "Largest request body accepted, in bytes or with a suffix (KiB or KB, MiB or MB, GiB or GB, all "
                     "powers of 1024); larger "
                     "uploads get 413")
        ->transform(byteSize())
        ->default_str("64MiB");
    collect
        ->add_option("--max-symbols-body", s.maxSymbolsBodyBytes,
                     "Largest debug-file upload to /api/symbols (a size as for --max-body); each is streamed to disk")
        ->transform(byteSize())
        ->default_str("16GiB");
    // Has no default_str because the help says in words what leaving it out means;
    // --max-held-fields does the same.
    collect
        ->add_option("--max-disk", s.maxDiskBytes,
                     "Disk the stored archives and their fields may take (a size as for --max-body); beyond it the "
                     "oldest archives are removed (their reports stay counted), and an upload that cannot be kept "
                     "within it gets 507; no budget unless given")
        ->transform(byteSize());
    collect->add_option("--max-fields", s.maxFields, "Form fields and files one upload may carry; more get 400")
        ->check(CLI::Range(size_t{1}, size_t{100000}))
        ->capture_default_str();
    collect
        ->add_option("--max-field-bytes", s.maxFieldBytes,
                     "Largest form field (its name or its value) of an upload, a size as for --max-body; larger get 413")
        ->transform(byteSize())
        ->default_str("64KiB");
    collect
        ->add_option("--max-connections-per-address", s.maxConnectionsPerAddress,
                     "Connections one client address may hold open at once; more are closed at once")
        ->check(CLI::Range(size_t{1}, size_t{1000000}))
        ->capture_default_str();
    collect->add_option("--max-connections", s.maxConnections, "Connections open at once from all clients")
        ->check(CLI::Range(size_t{1}, size_t{10000000}))
        ->capture_default_str();
    // The bounds are doubles, so fractions of a second such as 0.5 are accepted, down to a tenth.
    collect
        ->add_option("--head-timeout", s.headSeconds, "Seconds a request's head may take to arrive whole")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    collect
        ->add_option("--min-body-rate", s.minBodyBytesPerSecond,
                     "Slowest rate, in bytes a second (a size as for --max-body), at which a body is still received: "
                     "every --body-window must bring that much (or the rest of the body), whatever length it declared")
        ->transform(byteSize())
        ->default_str("64KiB");
    collect
        ->add_option("--body-window", s.bodyWindowSeconds,
                     "Seconds over which a body's rate is counted; a window short of --min-body-rate closes the "
                     "connection")
        ->check(CLI::Range(0.1, 3600.0))
        ->capture_default_str();
    collect
        ->add_option("--max-connection-time", s.maxConnectionSeconds,
                     "Seconds a connection may stay open, whatever it sends; at --max-connections the connection "
                     "that made no progress for longest is closed to make room")
        ->check(CLI::Range(1.0, 86400.0))
        ->capture_default_str();
    collect
        ->add_option("--max-held-fields", s.maxHeldFieldBytes,
                     "Form fields that all uploads in progress may hold in memory together, a size as for --max-body; "
                     "past it a new field gets 503 with Retry-After (default: 16 times --max-field-bytes)")
        ->transform(byteSize());
    // take_all gathers the values of each repetition into the list. Left empty together with a
    // host beyond loopback, it makes runCollect refuse to start unless --allow-any-host is given.
    collect
        ->add_option("--allowed-host", s.allowedHosts,
                     "Host name that requests may name in their Host header and browser uploads in their Origin "
                     "(repeat for more); default: the --host address and localhost")
        ->take_all();
    collect->add_flag("--allow-any-host", options->allowAnyHost,
                      "Listen beyond loopback without --allowed-host, answering requests that name any host; without "
                      "either, a --host other than loopback is refused at start");
    auto* cert = collect->add_option("--tls-cert", s.tlsCertFile, "PEM certificate chain: serve HTTPS (needs --tls-key)")
                     ->check(CLI::ExistingFile);
    auto* key = collect->add_option("--tls-key", s.tlsKeyFile, "PEM private key of --tls-cert")->check(CLI::ExistingFile);
    // needs works in one direction only, so it is stated both ways. Either file without the other
    // is a usage error, which lets runCollect tell HTTPS by the certificate's path alone.
    cert->needs(key);
    key->needs(cert);
    collect->add_option("--trusted-proxy", s.trustedProxy,
                        "Address of a reverse proxy whose X-Forwarded-For names the client, for the rate limit and the "
                        "log; connections from it are not bounded per address")
        ->check(CLI::Validator(
            [](std::string& text) {
                // Serves only to see whether the text parses; the bytes are thrown away. in6_addr
                // has 16 bytes, room enough for the 4 that an IPv4 address takes. Host names fail
                // both attempts and are refused.
                in6_addr address{};
                const bool ip = ::inet_pton(AF_INET, text.c_str(), &address) == 1 ||
                                ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
                return ip ? std::string() : "expected an IP address, not \"" + text + "\"";
            },
            "ADDRESS"));
    // ExistingFile only makes sure during the parse that the file is there. Its content is read
    // later in runCollect, where an unreadable file is a failure with status 1. The same goes for
    // the other token and secret files.
    collect->add_option("--token-file", options->tokenFile,
                        "File holding the upload token; when given, an upload needs it as the form field named by "
                        "--token-field or as an \"Authorization: Bearer\" header, or gets 401 and nothing is stored")
        ->check(CLI::ExistingFile);
    collect->add_option("--view-token-file", options->viewTokenFile,
                        "File holding the token for reading the web view's API (/api/...), sent as an "
                        "\"Authorization: Bearer\" header; the page asks for it")
        ->check(CLI::ExistingFile);
    collect->add_option("--symbols-token-file", options->symbolsTokenFile,
                        "File holding the token for posting debug files to /api/symbols (form field or "
                        "\"Authorization: Bearer\"); once given, the upload token no longer suffices there. A stored "
                        "debug file is replaced only by an upload with this token and replace=1")
        ->check(CLI::ExistingFile);
    collect->add_option("--token-field", s.tokenField,
                        "Form field that carries the upload token; it is never stored")
        ->capture_default_str();
    collect->add_option("--symbolizer", s.symbolizer,
                        "llvm-symbolizer program that resolves native crashes with the debug files posted to "
                        "/api/symbols (default: found in PATH)");
    // The setting counts MiB and takes a plain number, not a size with a suffix. The upper end, 1
    // << 20 MiB, is 1 TiB.
    collect->add_option("--symbolizer-memory", s.symbolizerMemoryMib,
                        "Address space one llvm-symbolizer run may take, in MiB; past it the frames stay unresolved")
        ->check(CLI::Range(uint64_t{64}, uint64_t{1} << 20))
        ->capture_default_str();
    collect->add_option("--symbolizer-cpu", s.symbolizerCpuSeconds,
                        "CPU seconds one llvm-symbolizer run may take; past them the frames stay unresolved")
        ->check(CLI::Range(1u, 3600u))
        ->capture_default_str();
    collect->add_option("--version-field", s.versionField,
                        "Form field that carries the host program's version, listed per group")
        ->capture_default_str();
    collect->add_option("--group-cap", s.groupCap,
                        "Archives kept per group; beyond it an upload is answered 200 and counted but not kept")
        ->check(CLI::Range(0u, 100000000u))
        ->capture_default_str();
    // Retention.
    collect->add_option("--keep-days", s.keepDays,
                        "Days a report is kept: reports received more than this many days ago are deleted with their "
                        "archives (at start and every 10 minutes), their groups keeping their counts, days and "
                        "versions; 0 keeps every report")
        ->check(CLI::Range(0u, 1000000u))
        ->capture_default_str();
    // 0 lies inside the range on purpose, as it is the value that turns the limit off.
    collect->add_option("--rate", s.requestsPerSecond,
                        "Requests per second allowed from one client address on average; beyond it the answer is "
                        "429 with Retry-After; 0 turns the limit off")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    // Starts at 1, because an allowance below one request would leave no room for even a single
    // one.
    collect->add_option("--burst", s.requestBurst, "Requests one client address may send at once before --rate applies")
        ->check(CLI::Range(1.0, 1e9))
        ->capture_default_str();
    // The team's changes and the reads' own limit.
    collect->add_option("--admin-token-file", options->adminTokenFile,
                        "File of tokens for the team's changes (notes, owner, issue link; states too), sent as an "
                        "\"Authorization: Bearer\" header: one a line, \"name:secret\" (the name signs the change), "
                        "or a lone secret named \"admin\". Without it, the upload token allows those changes")
        ->check(CLI::ExistingFile);
    // One rule for both token names below. The signing name ends up in the log line of a change,
    // and these characters hold no spaces or line ends that could blur it. An empty result accepts
    // the name.
    const auto tokenName = [](const std::string& name) {
        return plainTokenName(name) ? std::string() : "a name is letters, digits, \".\", \"_\" or \"-\" (at most 64)";
    };
    collect->add_option("--token-name", s.uploadTokenName, "Name that changes made with the upload token are signed with")
        ->check(tokenName)
        ->capture_default_str();
    collect->add_option("--view-token-name", s.viewTokenName,
                        "Name that state changes made with the view token are signed with")
        ->check(tokenName)
        ->capture_default_str();
    collect->add_option("--api-rate", s.apiRequestsPerSecond,
                        "Reads (GET /api/... and the web view's files) per second allowed from one client address on "
                        "average, apart from uploads; beyond it 429 with Retry-After; a client with the view token is "
                        "not limited; 0 turns the limit off")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    collect->add_option("--api-burst", s.apiRequestBurst, "Reads one client address may send at once before --api-rate applies")
        ->check(CLI::Range(1.0, 1e9))
        ->capture_default_str();
    collect->add_option("--threads", s.threads, "Threads that serve the connections (each connection costs none while it waits)")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    collect->add_option("--analysis-threads", s.analysisThreads,
                        "Threads that analyse native crashes, apart from those that serve the connections")
        ->check(CLI::Range(1u, 256u))
        ->capture_default_str();
    collect->add_option("--analysis-queue", s.analysisQueue,
                        "Crash reports that wait for their analysis in memory; more wait in the store")
        ->check(CLI::Range(size_t{1}, size_t{1} << 24))
        ->capture_default_str();
    collect->add_option("--analysis-frames", s.analysisFrames,
                        "Stack frames one minidump's analysis may find in all its threads; past them the walk stops "
                        "and the crash page says so")
        ->check(CLI::Range(size_t{64}, size_t{1} << 30))
        ->capture_default_str();
    // size_t{1} gives the shift a wide operand; a plain 1 << 40 would overflow int.
    collect->add_option("--analysis-words", s.analysisStackWords,
                        "Stack words one minidump's analysis may scan for return addresses in all its threads")
        ->check(CLI::Range(size_t{1024}, size_t{1} << 40))
        ->capture_default_str();
    collect->add_option("--analysis-bytes", s.analysisBytes,
                        "Bytes of the crashed process's memory and code one minidump's analysis may read, a size as "
                        "for --max-body")
        ->transform(byteSize())
        ->default_str("64MiB");
    collect->add_option("--oom-block", s.oomBlockBytes,
                        "A native crash whose largest free block of address space was smaller (a size as for "
                        "--max-body) is marked out of address space and grouped by its own rule")
        ->transform(byteSize())
        ->default_str("32MiB");
    // Alerts.
    collect
        ->add_option("--webhook", s.webhooks,
                     "URL (http:// or https://) that new groups, regressions and spikes are posted to as JSON "
                     "(repeat for more); sent from a queue of their own, retried with backoff, never delaying an upload")
        ->take_all()
        ->check(httpUrl());
    collect->add_option("--webhook-secret", options->webhookSecretFile,
                        "File holding the secret that signs every webhook body: HMAC-SHA256 of the body in the header "
                        "\"X-WCrash-Signature: sha256=<hex>\"; without it bodies go unsigned")
        ->check(CLI::ExistingFile);
    // Works together with --spike-min. With a factor of 10 and 168 reports over the seven days
    // before, the hourly mean is 1, so 10 reports in the last hour reach the factor; they are
    // still no spike while --spike-min is above 10.
    collect->add_option("--spike-factor", s.spikeFactor,
                        "A group's last hour is a spike at this many times its hourly mean over the seven days before")
        ->check(CLI::Range(1.0, 1e6))
        ->capture_default_str();
    collect->add_option("--spike-min", s.spikeMin, "Reports in a group's last hour below which it is never a spike")
        ->check(CLI::Range(int64_t{1}, int64_t{1} << 40))
        ->capture_default_str();
    collect->add_option("--alert-queue", s.alertQueue,
                        "Alerts that may wait to be sent; past it a new one is dropped and counted in /api/alerts")
        ->check(CLI::Range(size_t{1}, size_t{1} << 20))
        ->capture_default_str();
    collect->add_option("--public-url", s.publicUrl,
                        "The web view's address as the team reaches it (e.g. https://crashes.example.com), for the "
                        "links in alerts; default: the address the collector listens on")
        ->check(httpUrl());
    collect->add_option("--user-field", s.userField,
                        "The form field (or device entry) whose distinct values count as affected users, in the groups "
                        "and in release health")
        ->capture_default_str();
    // These fields add to the four that the help names and do not replace them; each repetition
    // adds one more.
    collect->add_option("--breakdown-field", s.breakdownFields,
                        "A form field or device entry whose top values a group's page shows besides version, "
                        "os_version, gpu_model and cpu_model (repeatable)")
        ->take_all();
    collect->add_flag("--quiet", options->quiet, "Do not print a line per report");
    // Nested under collect, so the command line reads "collect migrate", and collect's callback
    // has to tell the two apart.
    addMigrateCommand(*collect);
    // Captures the subcommand as a plain pointer. The app owns it and the callback is stored
    // inside it, so the pointer is valid whenever the callback runs.
    collect->callback([options, collect] {
        // CLI11 runs a parent's callback also when one of its subcommands was given; without this
        // test, migrating would start a server too.
        if (collect->got_subcommand("migrate")) return;
        runCollect(*options);
    });
}

}  // namespace wcrash::collector
