// A cpp-httplib server on 127.0.0.1 with a port the system picks, run on a thread of the test
// process. It records every request it is sent, with the multipart parts as cpp-httplib's own
// parser reads them, and answers with the status and body it is told.
#ifndef WCRASH_TESTS_SUPPORT_LOOPBACK_SERVER_H
#define WCRASH_TESTS_SUPPORT_LOOPBACK_SERVER_H

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace wcrash_test {

struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

struct ReceivedRequest {
    std::string                        method;
    std::string                        path;
    httplib::Params                    query;
    std::string                        contentType;
    std::string                        userAgent;
    std::string                        contentLength;
    bool                               multipart = false;
    bool                               parsed = false;  // the parser accepted the whole body
    std::vector<ReceivedPart>          parts;           // in the order they arrived
    size_t                             bodyBytes = 0;   // raw bytes, for a body that is not multipart
};

class LoopbackServer {
public:
    // keepContent false: parts are recorded without their bytes (for large benchmark bodies).
    explicit LoopbackServer(bool keepContent = true) : keepContent_(keepContent) {
        server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) { handle(request, response, reader); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only ends a server that already runs; bounded wait for it to start.
        for (int i = 0; i < 1000 && !server_.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~LoopbackServer() {
        release();
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    void answer(int status, std::string body = std::string()) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }

    // Requests are read but not answered until release() or the server's end; a bounded wait.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }

    std::vector<ReceivedRequest> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // The requests so far, forgotten by the server (for long runs).
    std::vector<ReceivedRequest> takeRequests() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ReceivedRequest> taken;
        taken.swap(requests_);
        return taken;
    }

private:
    void handle(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
        ReceivedRequest received;
        received.method = request.method;
        received.path = request.path;
        received.query = request.params;
        received.contentType = request.get_header_value("Content-Type");
        received.userAgent = request.get_header_value("User-Agent");
        received.contentLength = request.get_header_value("Content-Length");
        received.multipart = request.is_multipart_form_data();
        if (received.multipart) {
            received.parsed = reader(
                [&](const httplib::MultipartFormData& header) {
                    received.parts.push_back({header.name, header.filename, header.content_type, std::string()});
                    return true;
                },
                [&](const char* data, size_t length) {
                    if (keepContent_) received.parts.back().content.append(data, length);
                    return true;
                });
        } else {
            received.parsed = reader([&](const char*, size_t length) {
                received.bodyBytes += length;
                return true;
            });
        }

        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(std::move(received));
        released_.wait_for(lock, std::chrono::seconds(20), [this] { return !holding_; });
        response.status = status_;
        response.set_content(body_, "text/plain");
    }

    const bool              keepContent_;
    httplib::Server         server_;
    std::thread             thread_;
    int                     port_ = -1;
    mutable std::mutex      mutex_;
    std::condition_variable released_;
    bool                    holding_ = false;
    int                     status_ = 200;
    std::string             body_;
    std::vector<ReceivedRequest> requests_;
};

}  // namespace wcrash_test

#endif
