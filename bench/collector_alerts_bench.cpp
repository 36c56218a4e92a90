// An upload's time with alerts to a webhook that never answers, against the same upload to a
// collector without webhooks, measured in turns in the same run: every upload opens a new
// group, so each raises a new_group alert that waits behind the hanging one. The hanging
// receiver is a listening socket that is never accepted from: connections complete in the
// kernel's backlog and no answer ever comes. Also the time a stop takes with alerts pending.
//   wcrash_collector_alerts_bench [UPLOADS]
// Works in a fresh folder below $WCRASH_BENCH_TMP (default /tmp) and removes it at the end.
#include "bench_scratch.h"
#include "bench_timing.h"
#include "collector_client.h"
#include "server.h"

#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "collector_alerts_bench: %s\n", what.c_str());
    std::exit(1);
}

// A socket listening on 127.0.0.1 that nothing accepts from.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4096) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            fail("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class RunningCollector {
public:
    RunningCollector(wcrash::collector::CollectorSettings settings) : collector_(std::move(settings)) {
        std::string error;
        if (!collector_.start(error)) fail(error);
        thread_ = std::thread([this] { collector_.run(); });
        base_ = "http://127.0.0.1:" + std::to_string(collector_.port());
    }
    ~RunningCollector() { stop(); }
    RunningCollector(const RunningCollector&) = delete;
    RunningCollector& operator=(const RunningCollector&) = delete;

    const std::string& base() const { return base_; }
    // Seconds the stop took.
    double stop() {
        if (!thread_.joinable()) return 0;
        const auto start = std::chrono::steady_clock::now();
        collector_.stop();
        thread_.join();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    wcrash::collector::Collector collector_;
    std::thread thread_;
    std::string base_;
};

wcrash::collector::CollectorSettings settingsIn(const std::string& directory) {
    wcrash::collector::CollectorSettings settings;
    settings.host = "127.0.0.1";
    settings.port = 0;
    settings.directory = directory;
    settings.requestsPerSecond = 0;
    settings.durable = false;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const int uploads = argc > 1 ? std::atoi(argv[1]) : 301;
    if (uploads < 1) fail("UPLOADS must be at least 1");
    wcrash_bench::ScratchFolder scratch("wcrash-alerts-bench-");
    if (!scratch.made()) fail("cannot make a scratch folder");
    const std::string root = scratch.path();

    SilentListener hanging;
    RunningCollector plain(settingsIn(root + "/plain"));
    wcrash::collector::CollectorSettings alerting = settingsIn(root + "/alerting");
    alerting.webhooks.push_back("http://127.0.0.1:" + std::to_string(hanging.port()) + "/hook");
    alerting.webhookSecret = "bench";
    RunningCollector alerted(alerting);

    int sent = 0;
    auto uploadTo = [&](const RunningCollector& collector) {
        // A new group every time: a new script error text.
        const std::string script = "bench" + std::to_string(sent++) + ".lua:1: boom\nstack traceback:\n";
        const wcrash_test::HttpAnswer answer = wcrash_test::postLikeLibrary(
            collector.base() + "/upload", {{"error_type", "SCRIPT_ERROR"}, {"version", "1.0"}}, "r.zip",
            wcrash_test::scriptReport(root, sent, script));
        if (answer.status != 200) fail("upload answered " + std::to_string(answer.status) + ": " + answer.body);
    };
    const std::vector<double> medians = wcrash_bench::medianMillisecondsEach(
        uploads, {[&] { uploadTo(plain); }, [&] { uploadTo(alerted); }});

    const wcrash_test::HttpAnswer stats = wcrash_test::get(alerted.base() + "/api/alerts");
    const nlohmann::json counts = nlohmann::json::parse(stats.body, nullptr, false);
    std::printf("alerts: upload with a hanging webhook median %.3f ms\n", medians[1]);
    std::printf("alerts: upload without webhooks median %.3f ms\n", medians[0]);
    std::printf("alerts: ratio %.2f\n", medians[1] / medians[0]);
    std::printf("alerts: %s after %d uploads\n", counts.dump().c_str(), uploads);
    std::printf("alerts: stop with alerts pending %.3f s\n", alerted.stop());
    return 0;
}
