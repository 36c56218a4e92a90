// One connection of the collector's HTTP transport: reads each request's head within its
// deadline, hands it to the service, streams the body to the service's sink while it keeps
// the minimum rate over every window, writes the answer, and closes with a linger when the
// body was refused. The connection ends at its total time bound whatever it is doing, or
// when the limiter picks it as the idlest near the connection bound.
#ifndef WCRASH_COLLECTOR_HTTP_SESSION_H
#define WCRASH_COLLECTOR_HTTP_SESSION_H

#include "http/http_server_impl.h"
#include "http/request_checks.h"

#include <boost/asio/dispatch.hpp>

#include <unistd.h>

#include <type_traits>

namespace wcrash::collector::http_detail {

inline tcp::socket& lowest(beast::tcp_stream& stream) { return stream.socket(); }
inline tcp::socket& lowest(TlsStream& stream) { return stream.next_layer().socket(); }
inline beast::tcp_stream& timed(beast::tcp_stream& stream) { return stream; }
inline beast::tcp_stream& timed(TlsStream& stream) { return stream.next_layer(); }

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer, Args&&... args)
        : server_(server), ticket_(std::move(ticket)), peer_(std::move(peer)), stream_(std::forward<Args>(args)...),
          closeAt_(Clock::now() + seconds(server_.settings.maxConnectionSeconds)) {}

    void start() {
        // The limiter may call this from any thread: the close runs on this connection's own.
        ticket_->whenEvicted([weak = this->weak_from_this(), executor = stream_.get_executor()] {
            net::post(executor, [weak] {
                if (auto self = weak.lock()) self->evict();
            });
        });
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
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(server_.settings.maxBodyBytes);
        body_.reset();
        if (Clock::now() >= closeAt_) {
            // A keep-alive connection past its bound gets no further request.
            closeGracefully();
            return;
        }
        expireBy(Clock::now() + seconds(server_.settings.headSeconds));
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
            if (buffer_.size() > 0) server_.service.refused(timedOut("request head not complete in time"), peer_);
            return;
        }
        if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset ||
            ec == net::error::operation_aborted) {
            return;
        }
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::partial_message) {
                server_.service.refused("400 malformed request head", peer_);
                sendRefusal(400, "bad request");
            }
            return;
        }

        ticket_->progressed();
        const auto& request = parser_->get();
        RequestHead head;
        head.method = std::string(request.method_string());
        head.target = std::string(request.target());
        head.client = clientAddress(peer_, headerValue(request, "X-Forwarded-For"), server_.settings.trustedProxy);
        head.contentType = headerValue(request, http::field::content_type);
        head.authorization = headerValue(request, http::field::authorization);
        head.host = headerValue(request, http::field::host);
        head.origin = headerValue(request, http::field::origin);
        head.scheme = requestScheme(std::is_same_v<Stream, TlsStream>, peer_, headerValue(request, "X-Forwarded-Proto"),
                                    server_.settings.trustedProxy);
        if (const auto length = parser_->content_length()) head.contentLength = *length;
        headOnly_ = request.method() == http::verb::head;
        keepAlive_ = request.keep_alive();
        const bool hasBody = !parser_->is_done();

        std::optional<Answer> answer;
        try {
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
        startWindow();
        bodyReceived_ = 0;
        if (equalsIgnoringCase(headerValue(request, http::field::expect), "100-continue")) {
            // Beast leaves this to the server: the client waits for it before its body.
            auto reply = std::make_shared<http::response<http::empty_body>>(http::status::continue_, request.version());
            expireBy(Clock::now() + seconds(server_.settings.headSeconds));
            http::async_write(stream_, *reply, [self = this->shared_from_this(), reply](const beast::error_code& writeEc, size_t) {
                if (writeEc) return;
                self->startWindow();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        // A body that has not brought a chunk's worth yet gets a small one: thousands of
        // connections that declare a body and send none then hold little memory.
        readSize_ = bodyReceived_ >= kBodyChunk ? kBodyChunk : kFirstBodyChunk;
        auto& body = parser_->get().body();
        body.data = chunk(readSize_);
        body.size = readSize_;
        body.more = true;
        // Each window must bring the minimum rate's worth (or the rest of the body), whatever
        // length the head declared.
        expireBy(windowStart_ + seconds(server_.settings.bodyWindowSeconds));
        http::async_read_some(stream_, buffer_, *parser_,
                              [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
    }

    void onBody(beast::error_code ec) {
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::body_limit) {
            server_.service.refused("413 body too large", peer_);
            body_.reset();
            sendRefusal(413, "body too large");
            return;
        }
        if (ec) {
            if (ec == beast::error::timeout) server_.service.refused(timedOut("request body below the minimum rate"), peer_);
            body_.reset();  // drops what was received of the upload
            return;
        }
        const size_t got = readSize_ - parser_->get().body().size;
        bodyReceived_ += got;
        windowBytes_ += got;
        // Any bytes count as progress: a slow but sufficient upload is not the idlest, and
        // one too slow is ended by its window.
        if (got > 0) ticket_->progressed();
        if (static_cast<double>(windowBytes_) >= server_.settings.minBodyBytesPerSecond * server_.settings.bodyWindowSeconds) {
            startWindow();
        }
        try {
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
                chunk_.reset();
                chunkSize_ = 0;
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
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        response.keep_alive(keepAlive_ && !answer.close);
    }

    template <class Body>
    void write(std::shared_ptr<http::response<Body>> response, uint64_t size) {
        const bool close = !response->keep_alive();
        expireBy(Clock::now() +
                 seconds(server_.settings.headSeconds + static_cast<double>(size) / server_.settings.minBodyBytesPerSecond));
        http::async_write(stream_, *response, [self = this->shared_from_this(), response, close](const beast::error_code& ec, size_t) {
            if (ec) return;
            self->ticket_->progressed();
            if (close) self->closeGracefully();
            else self->readHead();
        });
    }

    void send(Answer answer) {
        const unsigned version = parser_ ? parser_->get().version() : 11;
        const auto status = static_cast<http::status>(answer.status);
        if (answer.stream) {
            sendStream(std::move(answer), status, version);
            return;
        }
        if (!answer.filePath.empty()) {
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(answer.filePath.c_str(), beast::file_mode::scan, ec);
            // An open file stays readable once its name is gone.
            if (answer.removeFileOnceOpen) ::unlink(answer.filePath.c_str());
            if (ec) {
                send(Answer::text(404, "no stored archive for this report"));
                return;
            }
            const uint64_t size = file.size();
            if (headOnly_) {
                auto response = std::make_shared<http::response<http::empty_body>>(status, version);
                decorate(*response, answer);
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

    // A streamed answer: its head, then each piece as one chunk once the one before it was
    // written, so that a slow reader holds one piece, not the body.
    struct Streamed {
        http::response<http::buffer_body> response;
        std::optional<http::response_serializer<http::buffer_body>> serializer;
        std::shared_ptr<BodySource> source;
        std::string piece;
        bool lastTaken = false;
    };

    void sendStream(Answer answer, http::status status, unsigned version) {
        if (headOnly_) {
            // The length is known only by making the body: the head goes alone, and the
            // connection ends after it.
            auto response = std::make_shared<http::response<http::empty_body>>(status, version);
            answer.close = true;
            decorate(*response, answer);
            write(response, 0);
            return;
        }
        auto streamed = std::make_shared<Streamed>();
        streamed->source = std::move(answer.stream);
        streamed->response.result(status);
        streamed->response.version(version);
        decorate(streamed->response, answer);
        // HTTP/1.0 knows no chunks: there the body ends with the connection.
        if (version < 11) streamed->response.keep_alive(false);
        else streamed->response.chunked(true);
        streamed->response.body().data = nullptr;
        streamed->response.body().more = true;
        streamed->serializer.emplace(streamed->response);
        expireBy(Clock::now() + seconds(server_.settings.headSeconds));
        http::async_write_header(stream_, *streamed->serializer,
                                 [self = this->shared_from_this(), streamed](const beast::error_code& ec, size_t) {
                                     if (ec) return;
                                     self->ticket_->progressed();
                                     self->writePiece(streamed);
                                 });
    }

    void writePiece(const std::shared_ptr<Streamed>& streamed) {
        auto& body = streamed->response.body();
        streamed->piece.clear();
        if (streamed->lastTaken) {
            body.data = nullptr;
            body.size = 0;
            body.more = false;
        } else {
            BodySource::Piece kind = BodySource::Piece::failed;
            try {
                kind = streamed->source->next(streamed->piece);
            } catch (const std::exception&) {
                kind = BodySource::Piece::failed;
            }
            if (kind == BodySource::Piece::failed) {
                // Without the last chunk the client knows the body is not whole.
                timed(stream_).close();
                return;
            }
            streamed->lastTaken = kind == BodySource::Piece::last;
            if (streamed->piece.empty()) {
                // A source that read without writing yet (a first pass) lets the other
                // connections of this thread go before its next piece.
                net::post(stream_.get_executor(), [self = this->shared_from_this(), streamed] { self->writePiece(streamed); });
                return;
            }
            body.data = streamed->piece.data();
            body.size = streamed->piece.size();
            body.more = true;
        }
        expireBy(Clock::now() + seconds(server_.settings.headSeconds +
                                        static_cast<double>(streamed->piece.size()) / server_.settings.minBodyBytesPerSecond));
        http::async_write(stream_, *streamed->serializer,
                          [self = this->shared_from_this(), streamed](beast::error_code ec, size_t) {
                              if (ec == http::error::need_buffer) ec = {};
                              if (ec) return;
                              self->ticket_->progressed();
                              if (!streamed->serializer->is_done()) {
                                  self->writePiece(streamed);
                                  return;
                              }
                              if (!streamed->response.keep_alive()) self->closeGracefully();
                              else self->readHead();
                          });
    }

    void closeGracefully() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            timed(stream_).expires_after(kLinger);
            stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {
                beast::error_code ignored;
                lowest(self->stream_).shutdown(tcp::socket::shutdown_both, ignored);
            });
        } else {
            beast::error_code ignored;
            lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
            timed(stream_).expires_after(kLinger);
            discard();
        }
    }

    char* chunk(size_t size) {
        if (chunkSize_ < size) {
            chunk_ = std::make_unique<char[]>(size);
            chunkSize_ = size;
        }
        return chunk_.get();
    }

    void startWindow() {
        windowStart_ = Clock::now();
        windowBytes_ = 0;
    }

    // Every deadline also stops at the connection's total bound.
    void expireBy(Clock::time_point deadline) { timed(stream_).expires_at(std::min(deadline, closeAt_)); }

    std::string timedOut(const std::string& cause) const {
        return Clock::now() >= closeAt_ ? "connection open longer than its time limit" : cause;
    }

    // Chosen as the idlest near the connection bound: closed at once, whatever it was doing.
    void evict() {
        server_.service.refused("connection closed: the idlest near the connection limit", peer_);
        body_.reset();
        timed(stream_).close();
    }

    // Reads and drops what the client still sends until it closes or the linger ends.
    void discard() {
        timed(stream_).async_read_some(net::buffer(chunk(kBodyChunk), kBodyChunk),
                                       [self = this->shared_from_this()](const beast::error_code& ec, size_t) {
                                           if (!ec) self->discard();
                                       });
    }

    HttpServer::Impl& server_;
    std::unique_ptr<ConnectionLimiter::Ticket> ticket_;
    std::string peer_;
    Stream stream_;
    beast::flat_buffer buffer_{kHeadLimit + kBodyChunk};
    std::optional<Parser> parser_;
    std::unique_ptr<BodySink> body_;
    std::unique_ptr<char[]> chunk_;
    size_t chunkSize_ = 0;
    size_t readSize_ = 0;  // of the read in progress
    uint64_t bodyReceived_ = 0;
    Clock::time_point closeAt_;
    Clock::time_point windowStart_;
    uint64_t windowBytes_ = 0;
    bool headOnly_ = false;
    bool keepAlive_ = true;
};

template <class Stream, class... Args>
void startSession(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer,
                  tcp::socket socket, Args&&... args) {
    auto executor = socket.get_executor();
    auto session = std::make_shared<Session<Stream>>(server, std::move(ticket), std::move(peer), std::move(socket),
                                                     std::forward<Args>(args)...);
    net::dispatch(executor, [session] { session->start(); });
}

}  // namespace wcrash::collector::http_detail

#endif
