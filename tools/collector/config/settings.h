// The collector's settings: what the command line fills in and every part of the server
// reads (limits, tokens, where the reports go).
#ifndef WCRASH_COLLECTOR_CONFIG_SETTINGS_H
#define WCRASH_COLLECTOR_CONFIG_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wcrash::collector {

struct CollectorSettings {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0 picks a free port
    std::string directory = "reports";
    // A PostgreSQL database (URL or key=value pairs) that several collectors share; empty:
    // the embedded store in `directory`. Archives then go into the database ("database") or
    // into a directory every collector shares; `directory` keeps this collector's incoming
    // uploads and symbols.
    std::string database;
    std::string archives = "database";
    size_t maxBodyBytes = size_t{64} * 1024 * 1024;
    // Debug files posted to /api/symbols: a large game's PDB passes 3 GiB, and an upload is
    // streamed to disk whatever its size.
    uint64_t maxSymbolsBodyBytes = uint64_t{16} << 30;
    std::string uploadToken;  // empty: uploads need no token
    std::string viewToken;    // empty: the web view and its API need no token
    // Debug files posted to /api/symbols: once set, the upload token that every game client
    // carries no longer suffices, and only this token may replace a stored debug file.
    std::string symbolsToken;
    std::string tokenField = "token";
    std::string versionField = "version";
    unsigned groupCap = 100;
    uint64_t maxDiskBytes = 0;  // archives and their fields files kept; 0: no bound
    double requestsPerSecond = 10;  // per client address; 0 turns the limit off
    double requestBurst = 60;
    unsigned threads = 8;
    bool durable = true;

    // Connections: open at once from one client address, and in all.
    size_t maxConnectionsPerAddress = 64;
    size_t maxConnections = 4096;
    // A request's head must arrive whole within this; its body within this plus its length
    // at the minimum rate (a chunked body: what has arrived so far, plus one second).
    double headSeconds = 10;
    double minBodyBytesPerSecond = 64 * 1024;

    // Host names the API, the web view and uploads answer to; empty: the listening address
    // and localhost (any name when listening on every address).
    std::vector<std::string> allowedHosts;
    std::string tlsCertFile;  // both set: HTTPS
    std::string tlsKeyFile;
    std::string trustedProxy;  // its X-Forwarded-For names the client

    size_t maxFields = 256;     // form fields and files per upload
    size_t maxFieldBytes = size_t{64} * 1024;
    std::string symbolizer;     // llvm-symbolizer's path; empty: found in PATH
    // One llvm-symbolizer run: its address space and CPU time; past them its frames stay
    // unresolved.
    uint64_t symbolizerMemoryMib = 2048;
    unsigned symbolizerCpuSeconds = 20;
};

// The folder of the debug files uploaded to /api/symbols, inside the store's directory.
constexpr const char* kSymbolsFolder = ".symbols";

}  // namespace wcrash::collector

#endif
