/*
 * Starts a session over TLS; server.tls is dereferenced here, so it must be set before the first
 * such connection.
 */
#include "http/http_session.h"

namespace wcrash::collector::http_detail {

void startTlsSession(HttpServer::Impl& server, std::unique_ptr<ConnectionLimiter::Ticket> ticket, std::string peer,
                     tcp::socket socket) {
    startSession<TlsStream>(server, std::move(ticket), std::move(peer), std::move(socket), *server.tls);
}

}  // namespace wcrash::collector::http_detail
