// Plain sockets on 127.0.0.1 for the tests' hand-made HTTP peers, the same on both systems.
#ifndef WCRASH_TESTS_SUPPORT_LOOPBACK_SOCKET_H
#define WCRASH_TESTS_SUPPORT_LOOPBACK_SOCKET_H

#include <stdexcept>
#include <string>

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

#if defined(_WIN32)
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline void closeSocket(Socket s) { closesocket(s); }
inline void shutdownSocket(Socket s) { shutdown(s, SD_BOTH); }
inline bool waitReadable(Socket s, int milliseconds) {
    WSAPOLLFD entry = {s, POLLRDNORM, 0};
    return WSAPoll(&entry, 1, milliseconds) > 0;
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void closeSocket(Socket s) { ::close(s); }
inline void shutdownSocket(Socket s) { shutdown(s, SHUT_RDWR); }
inline bool waitReadable(Socket s, int milliseconds) {
    pollfd entry = {s, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}
#endif

// Sends all of text unless the peer goes away first.
inline void sendAll(Socket s, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        const int n = static_cast<int>(send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0));
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Appends what arrives next; false when nothing came within the wait or the peer closed.
inline bool receiveMore(Socket s, std::string& into, int milliseconds) {
    if (!waitReadable(s, milliseconds)) return false;
    char chunk[65536];
    const int n = static_cast<int>(recv(s, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    into.append(chunk, static_cast<size_t>(n));
    return true;
}

// A listening socket on 127.0.0.1 with a port the system picks; closed with the object.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog) {
#if defined(_WIN32)
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ == kNoSocket || bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(socket_, backlog) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close();
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    Socket get() const { return socket_; }
    int port() const { return port_; }
    // Wakes a thread that waits for a connection.
    // Wakes a thread that waits for a connection. Wine's shutdown of a listening socket wakes
    // no select(), so there a connection of our own does it (the waiter then finds it closed).
    void stop() const {
        shutdownSocket(socket_);
#if defined(_WIN32)
        const Socket wake = socket(AF_INET, SOCK_STREAM, 0);
        if (wake == kNoSocket) return;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<unsigned short>(port_));
        connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address);
        closeSocket(wake);
#endif
    }

private:
    void close() {
        if (socket_ != kNoSocket) closeSocket(socket_);
        socket_ = kNoSocket;
#if defined(_WIN32)
        WSACleanup();
#endif
    }

    Socket socket_ = kNoSocket;
    int    port_ = 0;
};

}  // namespace wcrash_test

#endif
