/*
 * Starts a session over a bare TCP stream, moving the limiter ticket, peer address and socket into
 * it.
 */
#include "http/http_session.h"

namespace wcrash::collector::http_detail {

void startPlainSession(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer,
                       tcp::socket socket) {
    startSession<beast::tcp_stream>(server, std::move(ticket), std::move(peer), std::move(socket));
}

}  // namespace wcrash::collector::http_detail
