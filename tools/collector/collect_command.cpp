#include "collect_command.h"

#include "server.h"
#include "store.h"
#include "token.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

namespace wcrash::collector {

namespace {

struct CollectOptions {
    CollectorSettings settings;
    std::string tokenFile;
    std::string viewTokenFile;
    bool quiet = false;
};

[[noreturn]] void failWith(const std::string& message) {
    std::cerr << "wcrash collect: " << message << std::endl;
    throw CLI::RuntimeError(1);
}

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

void runCollect(CollectOptions& options) {
    CollectorSettings& settings = options.settings;
    std::string error;
    if (!options.tokenFile.empty() && !readTokenFile(options.tokenFile, settings.uploadToken, error)) failWith(error);
    if (!options.viewTokenFile.empty() && !readTokenFile(options.viewTokenFile, settings.viewToken, error)) {
        failWith(error);
    }

    // SIGINT and SIGTERM go to one waiting thread; every server thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    struct MaskRestorer {
        sigset_t mask;
        ~MaskRestorer() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restorer{previous};

    auto log = [quiet = options.quiet](const std::string& line) {
        if (quiet) return;
        std::cout << line << std::endl;
    };
    Collector collector(settings, log);
    if (!collector.start(error)) failWith(error);

    const Store& store = collector.store();
    const ReconcileSummary& reconciled = store.reconciled();
    if (reconciled.indexed || reconciled.missing) {
        std::cout << "indexed " << reconciled.indexed << " stored file(s) that had no row; " << reconciled.missing
                  << " report(s) have no file" << std::endl;
    }
    const std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
    std::cout << "collecting reports on http://" << host << ":" << collector.port() << "/upload into "
              << settings.directory << "; web view at http://" << host << ":" << collector.port() << "/" << std::endl;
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
    std::thread waiter([&collector, &served, stopSignals] {
        const timespec interval{0, 200000000L};
        while (!served) {
            if (sigtimedwait(&stopSignals, nullptr, &interval) > 0) {
                collector.stop();
                return;
            }
        }
    });
    collector.run();
    served = true;
    waiter.join();
    std::cout << "collector stopped" << std::endl;
}

}  // namespace

void addCollectCommand(CLI::App& app) {
    auto options = std::make_shared<CollectOptions>();
    CollectorSettings& s = options->settings;
    CLI::App* collect = app.add_subcommand(
        "collect",
        "Run a report collection server: accepts the library's multipart POST at /upload, stores each archive with "
        "its form fields (NAME.fields) and an SQLite index (.wcrash-collect.db) in the directory, groups repeated "
        "errors, and serves a web view at / with a JSON API under /api/. Stops on Ctrl-C or SIGTERM.");
    collect->add_option("--host", s.host, "Address to listen on; loopback unless told otherwise")
        ->capture_default_str();
    collect->add_option("--port", s.port, "Port to listen on; 0 picks a free one (printed at start)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    collect->add_option("--dir", s.directory, "Directory that holds the stored reports and the database")
        ->capture_default_str();
    collect
        ->add_option("--max-body", s.maxBodyBytes,
                     "Largest request body accepted, in bytes or with a suffix (KiB or KB, MiB or MB, GiB or GB, all "
                     "powers of 1024); larger "
                     "uploads get 413")
        ->transform(CLI::AsSizeValue(false))
        ->default_str("64MiB");
    collect->add_option("--token-file", options->tokenFile,
                        "File holding the upload token; when given, an upload needs it as the form field named by "
                        "--token-field or as an \"Authorization: Bearer\" header, or gets 401 and nothing is stored")
        ->check(CLI::ExistingFile);
    collect->add_option("--view-token-file", options->viewTokenFile,
                        "File holding the token for reading the web view's API (/api/...), sent as an "
                        "\"Authorization: Bearer\" header; the page asks for it")
        ->check(CLI::ExistingFile);
    collect->add_option("--token-field", s.tokenField,
                        "Form field that carries the upload token; it is never stored")
        ->capture_default_str();
    collect->add_option("--version-field", s.versionField,
                        "Form field that carries the host program's version, listed per group")
        ->capture_default_str();
    collect->add_option("--group-cap", s.groupCap,
                        "Archives kept per group; beyond it an upload is answered 200 and counted but not kept")
        ->check(CLI::Range(0u, 100000000u))
        ->capture_default_str();
    collect->add_option("--rate", s.requestsPerSecond,
                        "Requests per second allowed from one client address on average; beyond it the answer is "
                        "429 with Retry-After; 0 turns the limit off")
        ->check(CLI::Range(0.0, 1e9))
        ->capture_default_str();
    collect->add_option("--burst", s.requestBurst, "Requests one client address may send at once before --rate applies")
        ->check(CLI::Range(1.0, 1e9))
        ->capture_default_str();
    collect->add_option("--threads", s.threads, "Requests served at the same time")
        ->check(CLI::Range(1u, 1024u))
        ->capture_default_str();
    collect->add_flag("--quiet", options->quiet, "Do not print a line per report");
    collect->callback([options] { runCollect(*options); });
}

}  // namespace wcrash::collector
