/*
 * Serves HTTP, plain or over TLS, and hands request heads and bodies to an HttpService. listen()
 * prepares the limiter, the optional TLS context, one io_context per thread and the acceptor;
 * run() then drives them until stop(). Accepted sockets go to the contexts in turn, and a session
 * stays on its context's single thread, so its own state needs no lock, while the service can be
 * called from several threads at once. A session loops through reading a head, perhaps a body, and
 * writing an answer until an error, a timeout or a closing answer ends it.
 */
#include "http_server.h"

#include "connection_limiter.h"
#include "request_checks.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <vector>

namespace wcrash::collector {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr size_t kBodyChunk = size_t{64} * 1024;
constexpr uint32_t kHeadLimit = 16 * 1024;
// A refused body may still be on its way; reading it for a while before closing keeps the
// kernel from resetting the connection, which would destroy the answer before it is read.
constexpr auto kLinger = std::chrono::seconds(3);
// The collector's own files besides connections: the store, its database, the log.
constexpr rlim_t kReservedFiles = 64;

Clock::duration seconds(double value) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

bool equalsIgnoringCase(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

template <class Key>
std::string headerValue(const http::request_parser<http::buffer_body>::value_type& request, Key field) {
    const auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

}  // namespace

struct HttpServer::Impl {
    Impl(HttpServerSettings s, HttpService& svc)
        : settings(std::move(s)), service(svc) {}

    HttpServerSettings settings;
    // Not owned, so it must outlive the server.
    HttpService& service;
    std::unique_ptr<ConnectionLimiter> limiter;
    std::unique_ptr<net::ssl::context> tls;
    std::vector<std::unique_ptr<net::io_context>> contexts;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> ticker;
    std::unique_ptr<net::steady_timer> acceptPause;
    // Touched only by accept(), which runs on the first context's thread once run() has started
    // it.
    size_t nextContext = 0;
    int port = -1;

    void accept();
    void onAccept(const beast::error_code& ec, tcp::socket socket);
    void tick();
    // Call only once no thread runs the contexts. Freeing a context destroys its pending handlers,
    // and with them the last references to their sessions; the timers and the acceptor belong to
    // the first context and so go before it.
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

namespace {

// These overloads let Session treat both stream types alike: lowest() reaches the socket for
// shutdown, timed() the tcp_stream layer, which is where Beast keeps the timeout.
tcp::socket& lowest(beast::tcp_stream& stream) { return stream.socket(); }
tcp::socket& lowest(TlsStream& stream) { return stream.next_layer().socket(); }
beast::tcp_stream& timed(beast::tcp_stream& stream) { return stream; }
beast::tcp_stream& timed(TlsStream& stream) { return stream.next_layer(); }

// Each pending operation's handler holds a shared_ptr to the session, and at most one operation is
// pending. A handler that returns without starting another therefore ends the connection: the last
// reference goes, and the destructor closes the socket and gives up the ticket.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer, Args&&... args)
        : server_(server), ticket_(std::move(ticket)), peer_(std::move(peer)), stream_(std::forward<Args>(args)...) {}

    void start() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            timed(stream_).expires_after(seconds(server_.settings.headSeconds));
            stream_.async_handshake(net::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const beast::error_code& ec) {
                                        if (ec) {
                                            if (ec == beast::error::timeout) self->server_.service.refused("TLS handshake not complete in time", self->peer_);
                                            return;
                                        }
                                        self->readHead();
                                    });
        } else {
            readHead();
        }
    }

private:
    using Parser = http::request_parser<http::buffer_body>;

    void readHead() {
        // A Beast parser serves one message, so each request gets a new one. buffer_ is kept,
        // since it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(server_.settings.maxBodyBytes);
        body_.reset();
        // On a kept-alive connection this is also the longest idle wait between requests.
        timed(stream_).expires_after(seconds(server_.settings.headSeconds));
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = this->shared_from_this()](const beast::error_code& ec, size_t) { self->onHead(ec); });
    }

    void onHead(const beast::error_code& ec) {
        if (ec == http::error::body_limit) {
            server_.service.refused("413 body too large", peer_);
            sendRefusal(413, "body too large");
            return;
        }
        if (ec == http::error::header_limit) {
            server_.service.refused("431 request head too large", peer_);
            sendRefusal(431, "request head too large");
            return;
        }
        if (ec == beast::error::timeout) {
            // A head that started but never finished is a slow client; an idle keep-alive
            // connection that sends nothing more just ends.
            if (buffer_.size() > 0) server_.service.refused("request head not complete in time", peer_);
            return;
        }
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Only parse errors, which share Beast's HTTP error category, earn a 400.
            // partial_message means that the client left in the middle of the head; socket and TLS
            // errors end the session unanswered as well.
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::partial_message) {
                server_.service.refused("400 malformed request head", peer_);
                sendRefusal(400, "bad request");
            }
            return;
        }

        const auto& request = parser_->get();
        RequestHead head;
        head.method = std::string(request.method_string());
        head.target = std::string(request.target());
        head.client = clientAddress(peer_, headerValue(request, "X-Forwarded-For"), server_.settings.trustedProxy);
        head.contentType = headerValue(request, http::field::content_type);
        head.authorization = headerValue(request, http::field::authorization);
        head.host = headerValue(request, http::field::host);
        head.origin = headerValue(request, http::field::origin);
        if (const auto length = parser_->content_length()) head.contentLength = *length;
        headOnly_ = request.method() == http::verb::head;
        keepAlive_ = request.keep_alive();
        const bool hasBody = !parser_->is_done();

        std::optional<Answer> answer;
        try {
            // Either the service answers from the head alone, or it returns nothing and puts a
            // sink into body_ for the upload. An exception becomes a 500 here, as it would
            // otherwise escape through io_context::run().
            answer = server_.service.answerHead(head, hasBody, body_);
        } catch (const std::exception&) {
            answer = Answer::text(500, "internal error");
        }
        if (answer) {
            body_.reset();
            // A body that was not asked for is not read.
            if (hasBody) answer->close = true;
            send(std::move(*answer));
            return;
        }
        if (!body_) {
            send(Answer::text(500, "internal error"));
            return;
        }
        bodyStart_ = Clock::now();
        received_ = 0;
        if (equalsIgnoringCase(headerValue(request, http::field::expect), "100-continue")) {
            // Beast leaves this to the server: the client waits for it before its body.
            auto reply = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
            timed(stream_).expires_after(seconds(server_.settings.headSeconds));
            http::async_write(stream_, *reply, [self = this->shared_from_this(), reply](const beast::error_code& writeEc, size_t) {
                if (!writeEc) self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
        // The parser writes straight into chunk_ and lowers body.size to the space left, from
        // which onBody() works out how much came.
        auto& body = parser_->get().body();
        body.data = chunk_.get();
        body.size = kBodyChunk;
        body.more = true;
        // The whole body is due at the minimum rate after a grace period; a chunked one, whose
        // length is unknown, by what has arrived plus one chunk.
        const auto length = parser_->content_length();
        const double due = static_cast<double>(length ? *length : received_ + kBodyChunk);
        // Worked out from bodyStart_, so small steady reads do not push a known deadline back.
        // With headSeconds 10, a rate of 1024 and a Content-Length of 1048576 the body is due 1034
        // seconds after the start; a chunked body with 131072 bytes received has until 10 + 196608
        // / 1024 = 202 seconds.
        timed(stream_).expires_at(bodyStart_ + seconds(server_.settings.headSeconds + due / server_.settings.minBodyBytesPerSecond));
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        // Not a failure: the chunk is full and is emptied below before readBody() offers it again.
        if (ec == http::error::need_buffer) ec = {};
        // A chunked body announces no total, so passing the limit shows only here.
        if (ec == http::error::body_limit) {
            server_.service.refused("413 body too large", peer_);
            body_.reset();
            sendRefusal(413, "body too large");
            return;
        }
        if (ec) {
            if (ec == beast::error::timeout) server_.service.refused("request body not complete in time", peer_);
            body_.reset();  // drops what was received of the upload
            return;
        }
        // With 61440 of the 65536 bytes still free, got is 4096. It can be 0, when a read brought
        // only chunk framing.
        const size_t got = kBodyChunk - parser_->get().body().size;
        received_ += got;
        try {
            // A sink that refuses more data still supplies the answer, through finish(false). The
            // rest of the body stays unread, so the connection has to close.
            if (got > 0 && !body_->write(chunk_.get(), got)) {
                Answer answer = body_->finish(false);
                answer.close = true;
                body_.reset();
                send(std::move(answer));
                return;
            }
            if (parser_->is_done()) {
                Answer answer = body_->finish(true);
                body_.reset();
                // Frees the 64 KiB while the answer goes out and the connection idles; readBody()
                // and discard() allocate it again when needed.
                chunk_.reset();
                send(std::move(answer));
                return;
            }
        } catch (const std::exception&) {
            body_.reset();
            send(Answer::text(500, "internal error"));
            return;
        }
        readBody();
    }

    void sendRefusal(int status, const std::string& text) {
        // After a failed head both flags still describe the previous request on this connection,
        // and a stale headOnly_ would strip the text from the answer.
        headOnly_ = false;
        keepAlive_ = false;
        Answer answer = Answer::text(status, text);
        answer.close = true;
        send(std::move(answer));
    }

    template <class Body>
    void decorate(http::response<Body>& response, const Answer& answer) {
        response.set(http::field::content_type, answer.contentType);
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
        // set() replaces, so the answer's own headers override the ones above, and of a repeated
        // name only the last is sent.
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        // Comes last, as it may rewrite the Connection field; both the client and the answer must
        // agree to keep the connection.
        response.keep_alive(keepAlive_ && !answer.close);
    }

    // The handler holds the response because Beast reads from it until the write ends. The time
    // allowed grows with size: with headSeconds 10 and a rate of 1024, 10240 bytes get 20 seconds.
    template <class Body>
    void write(std::shared_ptr<http::response<Body>> response, uint64_t size) {
        const bool close = !response->keep_alive();
        timed(stream_).expires_after(
            seconds(server_.settings.headSeconds + static_cast<double>(size) / server_.settings.minBodyBytesPerSecond));
        http::async_write(stream_, *response, [self = this->shared_from_this(), response, close](const beast::error_code& ec, size_t) {
            if (ec) return;
            if (close) self->closeGracefully();
            else self->readHead();
        });
    }

    void send(Answer answer) {
        const unsigned version = parser_ ? parser_->get().version() : 11;
        const auto status = static_cast<http::status>(answer.status);
        if (!answer.filePath.empty()) {
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(answer.filePath.c_str(), beast::file_mode::scan, ec);
            if (ec) {
                send(Answer::text(404, "no stored archive for this report"));
                return;
            }
            const uint64_t size = file.size();
            if (headOnly_) {
                auto response = std::make_shared<http::response<http::empty_body>>(status, version);
                decorate(*response, answer);
                // A HEAD answer states the length of the file but carries no body, hence the 0
                // passed to write().
                response->content_length(size);
                write(response, 0);
                return;
            }
            auto response = std::make_shared<http::response<http::file_body>>(
                std::piecewise_construct, std::make_tuple(std::move(file)), std::make_tuple(status, version));
            decorate(*response, answer);
            response->prepare_payload();
            write(response, size);
            return;
        }
        if (headOnly_) {
            auto response = std::make_shared<http::response<http::empty_body>>(status, version);
            decorate(*response, answer);
            response->content_length(answer.body.size());
            write(response, 0);
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>(status, version);
        decorate(*response, answer);
        const uint64_t size = answer.body.size();
        response->body() = std::move(answer.body);
        response->prepare_payload();
        write(response, size);
    }

    void closeGracefully() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            // async_shutdown sends the TLS close notice and waits for the client's; the limit ends
            // that wait if none comes.
            timed(stream_).expires_after(kLinger);
            stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
                beast::error_code ignored;
                lowest(self->stream_).shutdown(tcp::socket::shutdown_both, ignored);
            });
        } else {
            beast::error_code ignored;
            lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
            // Set once: discard() never renews it, so a client that keeps sending is cut off after
            // kLinger.
            timed(stream_).expires_after(kLinger);
            discard();
        }
    }

    // Reads and drops what the client still sends until it closes or the linger ends.
    void discard() {
        if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
        timed(stream_).async_read_some(net::buffer(chunk_.get(), kBodyChunk),
                                       [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                                           if (!ec) self->discard();
                                       });
    }

    HttpServer::Impl& server_;
    // Held for the session's whole life, so the connection counts until the session is destroyed.
    std::unique_ptr<ConnectionLimiter::Ticket> ticket_;
    std::string peer_;
    Stream stream_;
    // Room for a full head plus one chunk, 81920 bytes; bytes read past one request wait here for
    // the next.
    beast::flat_buffer buffer_{kHeadLimit + kBodyChunk};
    std::optional<Parser> parser_;
    std::unique_ptr<BodySink> body_;
    std::unique_ptr<char[]> chunk_;
    Clock::time_point bodyStart_;
    uint64_t received_ = 0;
    bool headOnly_ = false;
    bool keepAlive_ = true;
};

}  // namespace

void HttpServer::Impl::accept() {
    if (!acceptor || !acceptor->is_open()) return;
    // The new socket is bound to the chosen context, not the acceptor's. With three contexts the
    // order is 0, 1, 2, 0.
    net::io_context& target = *contexts[nextContext];
    nextContext = (nextContext + 1) % contexts.size();
    acceptor->async_accept(target, [this](const beast::error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

// Past the shutdown check, each way out starts another accept, directly or after the pause;
// without that no further client would be let in.
void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket) {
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
    std::string peer = peerEc ? std::string("-") : remote.address().to_string();
    // Connections through the trusted proxy are bounded in all, not per address.
    const bool fromProxy = !settings.trustedProxy.empty() && peer == settings.trustedProxy;
    ConnectionLimiter::Refusal refusal = ConnectionLimiter::Refusal::None;
    auto ticket = limiter->admit(peer, refusal, !fromProxy);
    if (!ticket) {
        service.refused(refusal == ConnectionLimiter::Refusal::TooManyInAll ? "connection refused: too many connections"
                                                                             : "connection refused: too many from one address",
                        peer);
        beast::error_code ignored;
        socket.close(ignored);
        accept();
        return;
    }
    socket.set_option(tcp::no_delay(true), peerEc);
    // Copied before the socket is moved into the session.
    auto executor = socket.get_executor();
    if (tls) {
        auto session = std::make_shared<Session<TlsStream>>(*this, std::move(ticket), std::move(peer), std::move(socket), *tls);
        // This runs on the first context's thread; dispatch moves the start to the session's own.
        net::dispatch(executor, [session] { session->start(); });
    } else {
        auto session = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(ticket), std::move(peer), std::move(socket));
        net::dispatch(executor, [session] { session->start(); });
    }
    accept();
}

void HttpServer::Impl::tick() {
    ticker->expires_after(std::chrono::seconds(1));
    ticker->async_wait([this](const beast::error_code& ec) {
        if (ec) return;
        // The next second is counted from the end of this call, so ticks cannot overlap; a slow
        // one holds up accepting and the sessions that share this context.
        service.tick();
        tick();
    });
}

HttpServer::HttpServer(HttpServerSettings settings, HttpService& service)
    : impl_(std::make_unique<Impl>(std::move(settings), service)) {}

HttpServer::~HttpServer() {
    // stop() only signals, so run() must have returned before the server is destroyed.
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
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        const rlim_t wanted = static_cast<rlim_t>(d.settings.maxConnections) + kReservedFiles;
        if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
            // With a limit of 256 and 1000 connections set, wanted is 1064 and usable 192; a limit
            // of 64 or less still allows one.
            const size_t usable = limit.rlim_cur > kReservedFiles ? static_cast<size_t>(limit.rlim_cur - kReservedFiles) : 1;
            note = "note: the open-file limit (" + std::to_string(limit.rlim_cur) + ") allows about " +
                   std::to_string(usable) + " connections, fewer than --max-connections " +
                   std::to_string(d.settings.maxConnections) + "; raise it with ulimit -n";
            // Lowered before the limiter is built, which takes its total from here.
            d.settings.maxConnections = usable;
        }
    }
    d.limiter = std::make_unique<ConnectionLimiter>(d.settings.maxConnectionsPerAddress, d.settings.maxConnections);

    // One name alone is enough to take the TLS path, so a half-filled setting does not quietly
    // fall back to plain HTTP.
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

    for (unsigned i = 0; i < threads; ++i) d.contexts.push_back(std::make_unique<net::io_context>(1));
    beast::error_code ec;
    // make_address parses numeric addresses and looks up no names, so "localhost" is translated by
    // hand.
    const net::ip::address address = net::ip::make_address(d.settings.host == "localhost" ? "127.0.0.1" : d.settings.host, ec);
    if (ec) {
        error = "cannot listen on " + d.settings.host + ":" + std::to_string(d.settings.port) + ": not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(d.settings.port));
    d.acceptor = std::make_unique<tcp::acceptor>(*d.contexts[0]);
    // SO_REUSEADDR only: a second collector must not share the port and take half the uploads.
    d.acceptor->open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec keeps the first failure for the
    // message.
    if (!ec) d.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) d.acceptor->bind(endpoint, ec);
    if (!ec) d.acceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + d.settings.host + ":" + std::to_string(d.settings.port) + ": " + ec.message();
        d.acceptor.reset();
        return false;
    }
    // Asks the socket, since with port 0 the system picks the number.
    d.port = d.acceptor->local_endpoint().port();
    // On the acceptor's context, so timer handlers and accepts run one at a time on the same
    // thread.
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
            // Without the guard a context with no connection yet would run out of work and its
            // thread would end.
            auto guard = net::make_work_guard(*context);
            context->run();
        });
    }
    {
        auto guard = net::make_work_guard(*d.contexts[0]);
        d.contexts[0]->run();
    }
    // The guards keep the other contexts running, so they must be stopped before the joins.
    for (auto& context : d.contexts) context->stop();
    for (auto& thread : others) thread.join();
}

// May be called from another thread, as io_context::stop() allows it. It does not wait, and
// unfinished requests are dropped rather than completed. A call between listen() and run() is not
// lost: a stopped context returns from run() at once.
void HttpServer::stop() {
    for (auto& context : impl_->contexts) {
        if (context) context->stop();
    }
}

}  // namespace wcrash::collector
