// The collector's HTTP transport on Boost.Beast: asynchronous connections on one io_context
// per thread, so that idle, slow and stalled clients hold no thread. A request's head must
// arrive whole within a deadline and its body at a minimum rate over every window; connections
// are bounded in time, per client address and in all, the idlest closed near the bound. What the requests mean is the service's business.
#ifndef WCRASH_COLLECTOR_HTTP_SERVER_H
#define WCRASH_COLLECTOR_HTTP_SERVER_H

#include "http/http_answer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace wcrash::collector {

class HttpService {
public:
    virtual ~HttpService() = default;
    // Called once a request's head has arrived. Returns the answer, or sets `body` to the
    // sink that takes the request's body (and then answers).
    virtual std::optional<Answer> answerHead(const RequestHead& head, bool hasBody, std::unique_ptr<BodySink>& body) = 0;
    // A connection or request refused before any handler saw it (limits, deadlines, bad heads).
    virtual void refused(const std::string& cause, const std::string& client) = 0;
    // Once a second on one of the server's threads.
    virtual void tick() = 0;
};

struct HttpServerSettings {
    std::string host = "127.0.0.1";
    int port = 0;
    unsigned threads = 8;
    size_t maxConnectionsPerAddress = 64;
    size_t maxConnections = 4096;
    double headSeconds = 10;
    double minBodyBytesPerSecond = 64 * 1024;
    double bodyWindowSeconds = 5;
    double maxConnectionSeconds = 600;
    uint64_t maxBodyBytes = uint64_t{64} * 1024 * 1024;
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::string trustedProxy;
};

class HttpServer {
public:
    HttpServer(HttpServerSettings settings, HttpService& service);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Raises the open-file limit, loads the TLS files and binds; false with a message when
    // that fails. `note` gets a line when the open-file limit is below what the settings need.
    bool listen(std::string& error, std::string& note);
    int port() const;
    // Serves on the settings' threads (this one among them) until stop().
    void run();
    // Safe from any thread; run() then returns soon.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace wcrash::collector

#endif
