// The test run's PostgreSQL server, started by CTest's fixture with
// scripts/postgres-test-server.sh, and a fresh database on it for each test.
#ifndef WCRASH_TESTS_SUPPORT_POSTGRES_SERVER_H
#define WCRASH_TESTS_SUPPORT_POSTGRES_SERVER_H

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace wcrash_test {

// The server's URL (postgresql://wcrash@127.0.0.1:PORT/postgres), or empty when none runs:
// the file the fixture writes, or WCRASH_TEST_POSTGRES_URL.
inline std::string postgresServerUrl() {
    if (const char* url = std::getenv("WCRASH_TEST_POSTGRES_URL")) return url;
#if defined(WCRASH_TEST_POSTGRES_DIR)
    std::ifstream in(std::string(WCRASH_TEST_POSTGRES_DIR) + "/url");
    std::string url;
    std::getline(in, url);
    return url;
#else
    return {};
#endif
}

// A new, empty database on the server; its URL, or empty with `error`.
inline std::string freshPostgresDatabase(std::string& error) {
    const std::string server = postgresServerUrl();
    if (server.empty()) {
        error = "no PostgreSQL test server (ctest starts one: scripts/postgres-test-server.sh)";
        return {};
    }
    static std::atomic<unsigned> counter{0};
    const std::string name = "wcrash_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    PGconn* conn = PQconnectdb(server.c_str());
    bool made = false;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, ("CREATE DATABASE " + name).c_str());
        made = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!made) error = PQresultErrorMessage(result);
        PQclear(result);
    } else {
        error = PQerrorMessage(conn);
    }
    PQfinish(conn);
    if (!made) return {};
    return server.substr(0, server.rfind('/') + 1) + name;
}

}  // namespace wcrash_test

#endif
