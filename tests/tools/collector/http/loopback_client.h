// A raw client of the collector's tests: a connection from a chosen 127.0.0.x address that
// sends what a test says, when it says, and reads what comes back.
#ifndef WCRASH_TEST_COLLECTOR_LOOPBACK_CLIENT_H
#define WCRASH_TEST_COLLECTOR_LOOPBACK_CLIENT_H

#include "collector_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

namespace wcrash_test {

using Clock = std::chrono::steady_clock;

// A client connection from a chosen loopback address, closed with the object.
class Client {
public:
    Client(int port, const std::string& from) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(static_cast<uint16_t>(port));
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until the server closes or `seconds` pass; `closed` says which.
    std::string receive(double seconds, bool& closed, const std::string& until = {}) {
        std::string got;
        closed = false;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(chunk, static_cast<size_t>(n));
            if (!until.empty() && got.find(until) != std::string::npos) break;
        }
        return got;
    }
    // Sends `length` filler bytes as fast as the connection takes them, stopping once an
    // answer is readable or `seconds` pass: the bytes sent by then.
    uint64_t sendUntilAnswered(uint64_t length, double seconds) {
        const int flags = ::fcntl(fd_, F_GETFL);
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        const std::string filler(64 * 1024, 'x');
        uint64_t sent = 0;
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (sent < length && Clock::now() < end) {
            pollfd p{fd_, POLLIN | POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) break;
            const size_t part = static_cast<size_t>(std::min<uint64_t>(filler.size(), length - sent));
            const ssize_t n = ::send(fd_, filler.data(), part, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (n > 0) sent += static_cast<uint64_t>(n);
        }
        ::fcntl(fd_, F_SETFL, flags);
        return sent;
    }
    // True when the server closed the connection within `seconds`.
    bool closedWithin(double seconds) {
        bool closed = false;
        receive(seconds, closed);
        return closed;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

inline std::string uploadHead(int port, size_t length, const std::string& extra = {}) {
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: multipart/form-data; boundary=" + kLibraryBoundary +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

inline double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace wcrash_test

#endif
