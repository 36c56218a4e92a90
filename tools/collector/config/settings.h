// The collector's settings: what the command line fills in and every part of the server
// reads (limits, tokens, where the reports go).
#ifndef WCRASH_COLLECTOR_CONFIG_SETTINGS_H
#define WCRASH_COLLECTOR_CONFIG_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wcrash::collector {

// A token and the name its holder's changes are logged and signed with (never the secret).
struct NamedToken {
    std::string name;
    std::string secret;
};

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
    // With archives "s3://BUCKET/PREFIX": the object store's endpoint (http[s]://HOST[:PORT]),
    // its region, and a file of its credentials (empty: the AWS_ACCESS_KEY_ID and
    // AWS_SECRET_ACCESS_KEY environment variables).
    std::string s3Endpoint;
    std::string s3Region = "us-east-1";
    std::string s3Credentials;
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
    // Reports received more than this many days ago are deleted with their archives, their
    // groups keeping their counts; 0 keeps every report.
    unsigned keepDays = 0;
    uint64_t maxDiskBytes = 0;  // archives and their fields files kept; 0: no bound
    double requestsPerSecond = 10;  // per client address; 0 turns the limit off
    double requestBurst = 60;
    unsigned threads = 8;
    bool durable = true;

    // Connections: open at once from one client address, and in all.
    size_t maxConnectionsPerAddress = 64;
    size_t maxConnections = 4096;
    // A request's head must arrive whole within this.
    double headSeconds = 10;
    // A body must bring this rate's worth over every window of bodyWindowSeconds (or its
    // rest, when less is left), counted on the bytes that arrive, not the declared length.
    double minBodyBytesPerSecond = 64 * 1024;
    double bodyWindowSeconds = 5;
    // A connection is closed this long after it was accepted, whatever it is doing.
    double maxConnectionSeconds = 600;
    // Form fields that uploads in progress hold in memory, all connections together; past it
    // a new field gets 503 with Retry-After. 0: kHeldFieldsPerField times maxFieldBytes.
    size_t maxHeldFieldBytes = 0;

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
    // Native crashes are analysed by their own threads, from a bounded queue; one dump's stack
    // walks together take at most these frames, scanned stack words and bytes read.
    unsigned analysisThreads = 2;
    size_t analysisQueue = 1024;
    size_t analysisFrames = 32768;
    size_t analysisStackWords = size_t{4} << 20;
    size_t analysisBytes = size_t{64} << 20;
    // A native crash whose .di names a largest free block under this ran out of address space.
    uint64_t oomBlockBytes = uint64_t{32} << 20;

    // Alerts: new groups, regressions and spikes posted as JSON to each webhook, signed with
    // the secret (read from --webhook-secret's file) when one is given.
    std::vector<std::string> webhooks;
    std::string webhookSecret;
    double spikeFactor = 5;
    int64_t spikeMin = 20;
    // Alerts waiting to be sent (and, apart, deliveries waiting for their turn or retry);
    // past it a new one is dropped and counted.
    size_t alertQueue = 1024;
    // The web view's address as the team reaches it, for the alerts' links; empty: the
    // collector's own listening address.
    std::string publicUrl;

    // The team's changes (notes, owner, issue link) need an admin token or the upload token;
    // each is logged and signed with its token's name.
    std::vector<NamedToken> adminTokens;
    std::string uploadTokenName = "upload";
    std::string viewTokenName = "view";
    // Reads (GET /api/... and the web view's files) per client address, apart from uploads
    // and changes, which keep requestsPerSecond; a client holding the view token is not
    // limited. 0 turns the limit off.
    double apiRequestsPerSecond = 50;
    double apiRequestBurst = 200;

    // Affected users (of groups and of release health): the form field (or device entry) whose
    // distinct values count as users;
    // and the fields whose top values a group's page shows besides version, OS, GPU and CPU.
    std::string userField = "guid";
    std::vector<std::string> breakdownFields;
};

constexpr size_t kHeldFieldsPerField = 16;

inline size_t heldFieldLimit(const CollectorSettings& settings) {
    return settings.maxHeldFieldBytes != 0 ? settings.maxHeldFieldBytes : kHeldFieldsPerField * settings.maxFieldBytes;
}

// The folder of the debug files uploaded to /api/symbols, inside the store's directory.
constexpr const char* kSymbolsFolder = ".symbols";
// In the collector's directory while an analysis of every crash is due (after symbols arrive).
constexpr const char* kReanalysisMark = ".wcrash-reanalyse";

}  // namespace wcrash::collector

#endif
