/*
 * Sets up the listening socket and a set of io_contexts, each run by one thread, and hands
 * accepted connections to them in turn. listen() must succeed before run(), which starts the
 * accept loop and the one-second tick and then blocks. Both loops live on the first context, so
 * their handlers share state such as nextContext without a lock. stop() ends the contexts' loops,
 * and the destructor then drops what is still queued in them.
 */
#include "http/http_server_impl.h"

#include <sys/resource.h>

#include <algorithm>
#include <thread>

namespace wcrash::collector {

using namespace http_detail;

namespace {

// The collector's own files besides connections: the store, its database, the log.
constexpr rlim_t kReservedFiles = 64;

}  // namespace

void HttpServer::Impl::accept() {
    if (!acceptor || !acceptor->is_open()) return;
    net::io_context& target = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    // The new socket belongs to the target context, but the handler runs on the acceptor's own,
    // the first. With three contexts connections go to 0, 1, 2, 0 and so on.
    acceptor->async_accept(target, [this](const beast::error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
    // The loop ends here once the acceptor is closed; the other paths each start exactly one new
    // accept, at once or after the pause.
    if (ec == net::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
    if (ec) {
        // Out of file descriptors or a client gone before its accept: try again shortly
        // instead of spinning.
        if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
            service.refused("connection refused: out of file descriptors", "-");
        }
        acceptPause->expires_after(std::chrono::milliseconds(50));
        acceptPause->async_wait([this](const beast::error_code& waitEc) {
            if (!waitEc) accept();
        });
        return;
    }
    beast::error_code peerEc;
    const tcp::endpoint remote = socket.remote_endpoint(peerEc);
    // A client already gone has no address; such connections are counted together under "-".
    std::string peer = peerEc ? std::string("-") : remote.address().to_string();
    // Connections through the trusted proxy are bounded in all, not per address.
    const bool fromProxy = !settings.trustedProxy.empty() && peer == settings.trustedProxy;
    ConnectionLimiter::Refusal refusal = ConnectionLimiter::Refusal::None;
    auto ticket = limiter->admit(peer, refusal, !fromProxy);
    // Over a bound the socket is closed without an HTTP answer, before any TLS handshake or read.
    if (!ticket) {
        service.refused(refusal == ConnectionLimiter::Refusal::TooManyInAll ? "connection refused: too many connections"
                                                                             : "connection refused: too many from one address",
                        peer);
        beast::error_code ignored;
        socket.close(ignored);
        accept();
        return;
    }
    // Small answers go out without waiting for earlier data to be acknowledged. A failure is
    // ignored, as the connection works without the option.
    socket.set_option(tcp::no_delay(true), peerEc);
    // The ticket moves into the session, so the connection counts for as long as the session
    // lives.
    if (tls) startTlsSession(*this, std::move(ticket), std::move(peer), std::move(socket));
    else startPlainSession(*this, std::move(ticket), std::move(peer), std::move(socket));
    accept();
}

void HttpServer::Impl::tick() {
    ticker->expires_after(std::chrono::seconds(1));
    ticker->async_wait([this](const beast::error_code& ec) {
        if (ec) return;
        // Runs on the accepting thread, so a slow service tick holds up new connections. The timer
        // is set again only afterwards, so ticks do not overlap.
        service.tick();
        tick();
    });
}

HttpServer::HttpServer(HttpServerSettings settings, HttpService& service)
    : impl_(std::make_unique<Impl>(std::move(settings), service)) {}

// stop() does not wait, so run() must have returned before the server is destroyed.
HttpServer::~HttpServer() {
    stop();
    impl_->destroy();
}

bool HttpServer::listen(std::string& error, std::string& note) {
    Impl& d = *impl_;
    const unsigned threads = std::max(1u, d.settings.threads);

    // Each connection is a file descriptor: take all the process may have.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        if (limit.rlim_cur < limit.rlim_max) {
            // A process may raise its soft limit up to the hard one without privileges. The limit
            // is read back afterwards, so that what follows rests on what was really granted.
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        const rlim_t wanted = static_cast<rlim_t>(d.settings.maxConnections) + kReservedFiles;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            // With a limit of 1024 and 4096 connections asked for, 4160 files are wanted and 1024
            // - 64 = 960 connections remain. A limit of 64 or less still leaves one.
            const size_t usable = limit.rlim_cur > kReservedFiles ? static_cast<size_t>(limit.rlim_cur - kReservedFiles) : 1;
            note = "note: the open-file limit (" + std::to_string(limit.rlim_cur) + ") allows about " +
                   std::to_string(usable) + " connections, fewer than --max-connections " +
                   std::to_string(d.settings.maxConnections) + "; raise it with ulimit -n";
            d.settings.maxConnections = usable;
        }
    }
    // Made only now, because it takes the bound that may just have been lowered.
    d.limiter = std::make_unique<ConnectionLimiter>(d.settings.maxConnectionsPerAddress, d.settings.maxConnections);

    // Either name alone turns TLS on, so that leaving one out ends in an error instead of a plain
    // server.
    if (!d.settings.tlsCertFile.empty() || !d.settings.tlsKeyFile.empty()) {
        try {
            d.tls = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
            d.tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                               net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
            d.tls->use_certificate_chain_file(d.settings.tlsCertFile);
            d.tls->use_private_key_file(d.settings.tlsKeyFile, net::ssl::context::pem);
        } catch (const std::exception& e) {
            error = "cannot use the TLS certificate " + d.settings.tlsCertFile + " and key " + d.settings.tlsKeyFile + ": " +
                    e.what();
            d.tls.reset();
            return false;
        }
    }

    // One thread per context means that handlers of one connection do not run at the same time.
    // The hint of 1 still lets other threads post to it, as an eviction does.
    for (unsigned i = 0; i < threads; ++i) d.contexts.push_back(std::make_unique<net::io_context>(1));
    beast::error_code ec;
    // Only numeric addresses are parsed, with no name lookup; "localhost" is the one name taken,
    // as IPv4 loopback.
    const net::ip::address address = net::ip::make_address(d.settings.host == "localhost" ? "127.0.0.1" : d.settings.host, ec);
    if (ec) {
        error = "cannot listen on " + d.settings.host + ":" + std::to_string(d.settings.port) + ": not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(d.settings.port));
    d.acceptor = std::make_unique<tcp::acceptor>(*d.contexts[0]);
    // SO_REUSEADDR only: a second collector must not share the port and take half the uploads.
    d.acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if those before it worked, so the message gives the first failure.
    if (!ec) d.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) d.acceptor->bind(endpoint, ec);
    if (!ec) d.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + d.settings.host + ":" + std::to_string(d.settings.port) + ": " + ec.message();
        d.acceptor.reset();
        return false;
    }
    // Read back from the socket, because with port 0 the system picks a free one.
    d.port = d.acceptor->local_endpoint().port();
    d.ticker = std::make_unique<net::steady_timer>(*d.contexts[0]);
    d.acceptPause = std::make_unique<net::steady_timer>(*d.contexts[0]);
    return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::run() {
    Impl& d = *impl_;
    if (!d.acceptor) return;
    d.accept();
    d.tick();
    std::vector<std::thread> others;
    for (size_t i = 1; i < d.contexts.size(); ++i) {
        others.emplace_back([context = d.contexts[i].get()] {
            // A context without connections has no work, and run() would return at once without
            // this guard.
            auto guard = net::make_work_guard(*context);
            context->run();
        });
    }
    {
        auto guard = net::make_work_guard(*d.contexts[0]);
        d.contexts[0]->run();
    }
    // The threads' guards keep their contexts running, so a join without this could wait for ever.
    // Stopping a context twice does no harm.
    for (auto& context : d.contexts) context->stop();
    for (auto& thread : others) thread.join();
}

// Connections are not drained: their handlers stay queued until the contexts are destroyed. The
// contexts are never restarted, so a stop() between listen() and run() makes run() return at once.
// It reads the list without a lock and must not overlap listen().
void HttpServer::stop() {
    for (auto& context : impl_->contexts) {
        if (context) context->stop();
    }
}

}  // namespace wcrash::collector
