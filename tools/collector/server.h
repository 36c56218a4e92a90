// The collection server: receives report uploads, stores them, and serves the web view
// and its JSON API.
#ifndef WCRASH_COLLECTOR_SERVER_H
#define WCRASH_COLLECTOR_SERVER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace wcrash::collector {

struct CollectorSettings {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::string directory = "reports";
    size_t maxBodyBytes = size_t{64} * 1024 * 1024;
    std::string uploadToken;  // empty: uploads need no token
    std::string viewToken;    // empty: the web view and its API need no token
    std::string tokenField = "token";
    std::string versionField = "version";
    unsigned groupCap = 100;
    uint64_t maxDiskBytes = 0;  // archives and their fields files kept; 0: no bound
    double requestsPerSecond = 10;  // per client address; 0 turns the limit off
    double requestBurst = 60;
    unsigned threads = 8;
    bool durable = true;
};

class Store;
class CollectorHttpServer;
class RateLimiter;

class Collector {
public:
    // `log` receives one line per report received or refused (without its line end).
    explicit Collector(CollectorSettings settings, std::function<void(const std::string&)> log = {});
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // Opens the store and binds the address; false with a message when either fails.
    bool start(std::string& error);
    int port() const { return port_; }
    const Store& store() const { return *store_; }
    // Serves until stop(); returns at once when stop() came first.
    void run();
    // Safe from any thread, also before run(); waits until run() has returned.
    void stop();

private:
    void installRoutes();
    void say(const std::string& line);

    CollectorSettings settings_;
    std::function<void(const std::string&)> log_;
    std::mutex logMutex_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<RateLimiter> limiter_;
    std::unique_ptr<CollectorHttpServer> http_;
    int port_ = -1;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
};

}  // namespace wcrash::collector

#endif
