// Inside the collector's HTTP transport: the server's state, shared by the acceptor and
// the connection sessions, which are compiled apart (plain and TLS) to keep each unit small.
#ifndef WCRASH_COLLECTOR_HTTP_SERVER_IMPL_H
#define WCRASH_COLLECTOR_HTTP_SERVER_IMPL_H

#include "http/connection_limiter.h"
#include "http/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace wcrash::collector {

namespace http_detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr size_t kBodyChunk = size_t{64} * 1024;
inline constexpr size_t kFirstBodyChunk = size_t{4} * 1024;
inline constexpr uint32_t kHeadLimit = 16 * 1024;
// A refused body may still be on its way; reading it for a while before closing keeps the
// kernel from resetting the connection, which would destroy the answer before it is read.
inline constexpr auto kLinger = std::chrono::seconds(3);

inline Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

inline bool equalsIgnoringCase(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

template <class Key>
std::string headerValue(const http::request_parser<http::buffer_body>::value_type& request, Key field) {
    const auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

}  // namespace http_detail

struct HttpServer::Impl {
    Impl(HttpServerSettings s, HttpService& svc)
        : settings(std::move(s)), service(svc) {}

    HttpServerSettings settings;
    HttpService& service;
    std::unique_ptr<ConnectionLimiter> limiter;
    std::unique_ptr<http_detail::net::ssl::context> tls;
    std::vector<std::unique_ptr<http_detail::net::io_context>> contexts;
    std::unique_ptr<http_detail::tcp::acceptor> acceptor;
    std::unique_ptr<http_detail::net::steady_timer> ticker;
    std::unique_ptr<http_detail::net::steady_timer> acceptPause;
    size_t nextContext = 0;
    int port = -1;

    void accept();
    void onAccept(const http_detail::beast::error_code& ec, http_detail::tcp::socket socket);
    void tick();
    void destroy() {
        // Sessions still queued hold tickets: the limiter outlives the contexts.
        ticker.reset();
        acceptPause.reset();
        acceptor.reset();
        // The acceptor's context goes first: its pending accept counts work on the others.
        for (auto& context : contexts) context.reset();
        contexts.clear();
    }
};

namespace http_detail {

// Serves one accepted connection until it ends; plain or over TLS.
void startPlainSession(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer,
                       tcp::socket socket);
void startTlsSession(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer,
                     tcp::socket socket);

}  // namespace http_detail

}  // namespace wcrash::collector

#endif
