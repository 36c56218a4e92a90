// A PostgreSQL database for a collector bench, on the server that scripts/postgres-test-server.sh
// started.
#ifndef WCRASH_BENCH_POSTGRES_H
#define WCRASH_BENCH_POSTGRES_H

#include "store/postgres/postgres_connection.h"

#include <string>

namespace wcrash_bench {

// A fresh database `name` on the server of `url` (its last path part replaced), and its URL;
// empty with `error` when it cannot be made.
inline std::string freshPostgresDatabase(const std::string& url, const std::string& name, std::string& error) {
    const size_t slash = url.rfind('/');
    if (slash == std::string::npos || slash < url.find("://") + 3) {
        error = "not a database URL: " + url;
        return {};
    }
    const auto server = wcrash::collector::PgConnection::open(url, error);
    if (!server || !server->runScript(("CREATE DATABASE " + name).c_str(), error)) return {};
    return url.substr(0, slash + 1) + name;
}

}  // namespace wcrash_bench

#endif
