// A forward HTTP proxy on 127.0.0.1 that counts what passes it. It takes absolute-form request
// lines ("POST http://127.0.0.1:PORT/upload HTTP/1.1"), forwards each request in origin form to
// that port of 127.0.0.1 and relays the answer; a request for any other host is answered 502
// and goes nowhere. One request per connection, every wait bounded.
#ifndef WCRASH_TESTS_SUPPORT_COUNTING_PROXY_H
#define WCRASH_TESTS_SUPPORT_COUNTING_PROXY_H

#include "support/loopback_socket.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wcrash_test {

class CountingProxy {
public:
    CountingProxy() : listener_(8) { thread_ = std::thread([this] { serve(); }); }
    ~CountingProxy() {
        stopping_ = true;
        listener_.stop();
        if (thread_.joinable()) thread_.join();
    }
    CountingProxy(const CountingProxy&) = delete;
    CountingProxy& operator=(const CountingProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
    int port() const { return listener_.port(); }

    // The request lines that came through, as they came.
    std::vector<std::string> requestLines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    // Bounded: gives up after ten seconds without a byte.
    static bool readMore(Socket s, std::string& into) { return receiveMore(s, into, 10000); }

    // At most 64 connections, each waited for at most 20 s.
    void serve() {
        for (int served = 0; served < 64 && !stopping_; ++served) {
            if (!waitReadable(listener_.get(), 20000) || stopping_) return;
            const Socket client = accept(listener_.get(), nullptr, nullptr);
            if (client == kNoSocket) return;
            relay(client);
            closeSocket(client);
        }
    }

    void relay(Socket client) {
        std::string received;
        std::string::size_type headEnd;
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(client, received)) return;
        }
        const std::string::size_type lineEnd = received.find("\r\n");
        const std::string line = received.substr(0, lineEnd);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        }
        // "METHOD http://127.0.0.1:PORT/path HTTP/1.1"
        const std::string prefix = "http://127.0.0.1:";
        const std::string::size_type target = line.find(' ');
        const std::string::size_type version = line.rfind(' ');
        if (target == std::string::npos || version <= target || line.compare(target + 1, prefix.size(), prefix) != 0) {
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        const std::string absolute = line.substr(target + 1, version - target - 1);
        const int port = std::atoi(absolute.c_str() + prefix.size());
        const std::string::size_type pathAt = absolute.find('/', prefix.size());
        const std::string path = pathAt == std::string::npos ? "/" : absolute.substr(pathAt);

        std::string head = received.substr(0, headEnd + 4);
        size_t length = 0;
        const std::string::size_type field = head.find("\r\nContent-Length: ");
        if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
        if (head.find("\r\nExpect: 100-continue\r\n") != std::string::npos) {
            sendAll(client, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        std::string body = received.substr(headEnd + 4);
        while (body.size() < length && readMore(client, body)) {
        }
        head = line.substr(0, target + 1) + path + line.substr(version) + head.substr(lineEnd);

        const Socket upstream = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<unsigned short>(port));
        if (upstream == kNoSocket || connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (upstream != kNoSocket) closeSocket(upstream);
            sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // The 100 Continue was given here already; the origin need not see the expectation.
        const std::string::size_type expect = head.find("\r\nExpect: 100-continue");
        if (expect != std::string::npos) head.erase(expect, std::strlen("\r\nExpect: 100-continue"));
        sendAll(upstream, head + body);
        std::string answer;
        while (readMore(upstream, answer)) {
        }
        closeSocket(upstream);
        // The origin's own 100 Continue, if any, is not passed on twice.
        if (answer.compare(0, 12, "HTTP/1.1 100") == 0) {
            const std::string::size_type end = answer.find("\r\n\r\n");
            if (end != std::string::npos) answer.erase(0, end + 4);
        }
        sendAll(client, answer);
    }

    LoopbackListener         listener_;
    std::thread              thread_;
    std::atomic<bool>        stopping_{false};
    mutable std::mutex       mutex_;
    std::vector<std::string> lines_;
};

}  // namespace wcrash_test

#endif
