// A minimal HTTP/1.1 endpoint on 127.0.0.1 that keeps the request exactly as it arrived (head
// and body bytes), for checks that a parser would hide. One request per connection, answered
// "200 OK" with an empty body; every wait is bounded.
#ifndef WCRASH_TESTS_SUPPORT_RAW_HTTP_SINK_H
#define WCRASH_TESTS_SUPPORT_RAW_HTTP_SINK_H

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#if defined(_WIN32)
#  include <winsock2.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

namespace wcrash_test {

struct RawRequest {
    std::string head;  // request line and header lines, up to and including the empty line
    std::string body;
};

class RawHttpSink {
public:
    RawHttpSink() {
#if defined(_WIN32)
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_ == kInvalid || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }

    ~RawHttpSink() {
        stopListening(listener_);  // wakes a pending wait for a connection
        if (thread_.joinable()) thread_.join();
        closeSocket(listener_);
#if defined(_WIN32)
        WSACleanup();
#endif
    }

    RawHttpSink(const RawHttpSink&) = delete;
    RawHttpSink& operator=(const RawHttpSink&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    RawRequest request() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

private:
#if defined(_WIN32)
    using Socket = SOCKET;
    static constexpr Socket kInvalid = INVALID_SOCKET;
    static void closeSocket(Socket s) { closesocket(s); }
    static void stopListening(Socket s) { shutdown(s, SD_BOTH); }
    static bool readable(Socket s, int milliseconds) {
        WSAPOLLFD entry = {s, POLLRDNORM, 0};
        return WSAPoll(&entry, 1, milliseconds) > 0;
    }
#else
    using Socket = int;
    static constexpr Socket kInvalid = -1;
    static void closeSocket(Socket s) { ::close(s); }
    static void stopListening(Socket s) { shutdown(s, SHUT_RDWR); }
    static bool readable(Socket s, int milliseconds) {
        pollfd entry = {s, POLLIN, 0};
        return poll(&entry, 1, milliseconds) > 0;
    }
#endif

    static void sendAll(Socket s, const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            const int n = static_cast<int>(send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0));
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    // Bounded: gives up after ten seconds without a byte.
    static bool readMore(Socket s, std::string& into) {
        if (!readable(s, 10000)) return false;
        char chunk[65536];
        const int n = static_cast<int>(recv(s, chunk, sizeof chunk, 0));
        if (n <= 0) return false;
        into.append(chunk, static_cast<size_t>(n));
        return true;
    }

    void serveOne() {
        if (!readable(listener_, 20000)) return;
        const Socket client = accept(listener_, nullptr, nullptr);
        if (client == kInvalid) return;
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

    Socket             listener_ = kInvalid;
    int                port_ = 0;
    std::thread        thread_;
    mutable std::mutex mutex_;
    RawRequest         request_;
};

}  // namespace wcrash_test

#endif
