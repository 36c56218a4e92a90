// The test run's PostgreSQL server, started by CTest's fixture with
// scripts/postgres-test-server.sh, and a fresh database on it for each test.
#ifndef WCRASH_TESTS_SUPPORT_POSTGRES_SERVER_H
#define WCRASH_TESTS_SUPPORT_POSTGRES_SERVER_H

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace wcrash_test {

// What the fixture left: the file DIR/NAME's first line, or empty.
inline std::string postgresFixtureFile(const char* name) {
#if defined(WCRASH_TEST_POSTGRES_DIR)
    std::ifstream in(std::string(WCRASH_TEST_POSTGRES_DIR) + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
#else
    (void)name;
    return {};
#endif
}

// The server's URL (postgresql://wcrash@127.0.0.1:PORT/postgres), or empty when none runs:
// the file the fixture writes, or WCRASH_TEST_POSTGRES_URL.
inline std::string postgresServerUrl() {
    if (const char* url = std::getenv("WCRASH_TEST_POSTGRES_URL")) return url;
    std::string url = postgresFixtureFile("url");
    url.erase(std::min(url.find('\n'), url.size()));
    return url;
}

// CTest tells each collector test whether it runs with the server's fixture
// (WCRASH_TEST_POSTGRES=fixture, or the second pass on that store,
// WCRASH_TEST_COLLECTOR_STORE=postgres) or without it (=none); run by hand, neither.
inline std::string postgresTestRole() {
    const char* store = std::getenv("WCRASH_TEST_COLLECTOR_STORE");
    if (store && std::string(store) == "postgres") return "fixture";
    const char* role = std::getenv("WCRASH_TEST_POSTGRES");
    return role ? role : "";
}

// Why a test cannot have the server, or empty when it can. Under CTest a test that needs it
// fails with this reason (initdb's or pg_ctl's own message when the fixture could not start
// it); run by hand with no server, it skips (see skipWithoutPostgres).
inline std::string postgresServerProblem() {
    if (!postgresServerUrl().empty()) return {};
    if (postgresTestRole() == "none") {
        return "this test uses PostgreSQL but CTest runs it without the server: add it to the "
               "PostgreSQL tests' filter in tests/tools/collector/CMakeLists.txt";
    }
    const std::string error = postgresFixtureFile("error");
    if (!error.empty()) return "the PostgreSQL test server did not start:\n" + error;
    return "no PostgreSQL test server (ctest starts one: scripts/postgres-test-server.sh)";
}

// True when a test that needs the server should skip rather than fail: no server, and none
// was promised (the test program run by hand).
inline bool skipWithoutPostgres() {
    return postgresServerUrl().empty() && postgresTestRole().empty();
}

// A new, empty database on the server; its URL, or empty with `error`.
inline std::string freshPostgresDatabase(std::string& error) {
    const std::string server = postgresServerUrl();
    if (server.empty()) {
        error = postgresServerProblem();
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
