// A minimal HTTP/1.1 endpoint on 127.0.0.1 that keeps the request exactly as it arrived (head
// and body bytes), for checks that a parser would hide. One request per connection, answered
// "200 OK" with an empty body; every wait is bounded.
#ifndef WCRASH_TESTS_SUPPORT_RAW_HTTP_SINK_H
#define WCRASH_TESTS_SUPPORT_RAW_HTTP_SINK_H

#include "support/loopback_socket.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace wcrash_test {

struct RawRequest {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string body;
};

class RawHttpSink {
public:
    RawHttpSink() : listener_(4) { thread_ = std::thread([this] { serveOne(); }); }

    ~RawHttpSink() {
        listener_.stop();  // wakes a pending wait for a connection
        if (thread_.joinable()) thread_.join();
    }

    RawHttpSink(const RawHttpSink&) = delete;
    RawHttpSink& operator=(const RawHttpSink&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
    }

    RawRequest request() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
    // Bounded: gives up after ten seconds without a byte.
    static bool readMore(Socket s, std::string& into) { return receiveMore(s, into, 10000); }

    void serveOne() {
        if (!waitReadable(listener_.get(), 20000)) return;
        const Socket client = accept(listener_.get(), nullptr, nullptr);
        if (client == kNoSocket) return;
        std::string received;
        std::string::size_type headEnd;
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(client, received)) break;
        }
        if (headEnd != std::string::npos) {
            const std::string head = received.substr(0, headEnd + 4);
            size_t length = 0;
            const std::string::size_type field = head.find("\r\nContent-Length: ");
            if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
            if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
                sendAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
            }
            std::string body = received.substr(headEnd + 4);
            while (body.size() < length && readMore(client, body)) {
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                request_.head = head;
                request_.body = body;
            }
            sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
        closeSocket(client);
    }

    LoopbackListener   listener_;
    std::thread        thread_;
    mutable std::mutex mutex_;
    RawRequest         request_;
};

}  // namespace wcrash_test

#endif
