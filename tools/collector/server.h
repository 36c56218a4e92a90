// The collection server: receives report uploads, stores them, and serves the web view
// and its JSON API.
#ifndef WCRASH_COLLECTOR_SERVER_H
#define WCRASH_COLLECTOR_SERVER_H

#include "config/settings.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wcrash::collector {

class Store;
class SymbolStore;
class Symbolizer;
class HttpServer;
class RateLimiter;
class RefusalLog;
class ApiRoutes;
class CollectorService;
class AnalysisQueue;
class HeldFieldBudget;
class AlertQueue;
class Retention;

// The store the settings name (the database, or else `settings.directory`) with their
// durability, version field and budget.
std::unique_ptr<Store> openStore(const CollectorSettings& settings, std::string& error);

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

    // Bytes of form fields that uploads in progress hold now.
    size_t heldFieldBytes() const;

    // The host names requests must carry (the default list filled in).
    const std::vector<std::string>& allowedHosts() const { return settings_.allowedHosts; }

private:
    void say(const std::string& line);

    CollectorSettings settings_;
    std::function<void(const std::string&)> log_;
    std::mutex logMutex_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<SymbolStore> symbols_;
    std::unique_ptr<Symbolizer> symbolizer_;
    std::atomic<bool> symbolizerStop_{false};  // set on stop: a symbolizer run under way is killed
    std::unique_ptr<AnalysisQueue> analysis_;  // goes before the store and the symbols it uses
    std::unique_ptr<AlertQueue> alerts_;       // none without webhooks; goes before the store
    std::unique_ptr<Retention> retention_;     // none without --keep-days; goes before the store
    std::unique_ptr<RateLimiter> limiter_;
    std::unique_ptr<RefusalLog> refusals_;
    std::unique_ptr<ApiRoutes> api_;
    std::unique_ptr<HeldFieldBudget> heldFields_;
    std::unique_ptr<CollectorService> service_;
    std::unique_ptr<HttpServer> http_;
    int port_ = -1;
    std::mutex runMutex_;
    std::condition_variable ran_;
    bool stopRequested_ = false;
    bool running_ = false;
};

}  // namespace wcrash::collector

#endif
