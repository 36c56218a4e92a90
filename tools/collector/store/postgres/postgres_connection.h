// Owners for the collector's libpq handles: a result, a connection, a transaction, and a
// small pool of connections that the server's threads share. Every statement goes with its
// values as parameters, never built into the SQL text.
#ifndef WCRASH_COLLECTOR_POSTGRES_CONNECTION_H
#define WCRASH_COLLECTOR_POSTGRES_CONNECTION_H

#include <libpq-fe.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace wcrash::collector {

class PgResult {
public:
    explicit PgResult(PGresult* result = nullptr) : result_(result) {}
    ~PgResult() { PQclear(result_); }
    PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    // The statement ran (with or without rows).
    bool ok() const;
    int rows() const { return result_ ? PQntuples(result_) : 0; }
    const PGresult* get() const { return result_; }
    bool isNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    std::string text(int row, int column) const;
    int64_t integer(int row, int column) const;
    // A bytea column: as sent in binary results, decoded from text results.
    std::string bytes(int row, int column) const;
    // The five-character SQLSTATE, empty when there is none.
    std::string state() const;
    std::string error() const;

private:
    PGresult* result_;
};

// A statement's values: text (made valid UTF-8), bytes (bytea) or integers.
class PgParams {
public:
    PgParams& text(const std::string& value);
    PgParams& bytes(std::string value);
    PgParams& integer(int64_t value);
    // An array of integers ("{1,2,3}"), for `= ANY($n::bigint[])` and unnest().
    PgParams& integers(const std::vector<int64_t>& values);

    int count() const { return static_cast<int>(values_.size()); }
    std::vector<const char*> pointers() const;
    const int* lengths() const { return lengths_.data(); }
    const int* formats() const { return formats_.data(); }

private:
    std::vector<std::string> values_;
    std::vector<int> lengths_;
    std::vector<int> formats_;
};

// `text` with every byte that is not part of valid UTF-8, and every NUL, as U+FFFD: what a
// PostgreSQL text column can hold (JSON answers show such bytes the same way).
std::string validUtf8(const std::string& text);

// Errors (a serialization failure, a deadlock) after which the same transaction may succeed
// when run again.
bool retryableState(const std::string& state);

// A URL's or a key=value string's password replaced by "****", for logs and messages.
std::string maskPassword(const std::string& conninfo);

class PgConnection {
public:
    // Connects with `conninfo` (a postgresql:// URL or key=value pairs); passwords come from
    // it, PGPASSWORD or ~/.pgpass as libpq finds them.
    static std::unique_ptr<PgConnection> open(const std::string& conninfo, std::string& error);
    ~PgConnection() { PQfinish(conn_); }
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* get() const { return conn_; }
    bool healthy() const { return PQstatus(conn_) == CONNECTION_OK; }
    // Connects again after the server ended the session; false when it still cannot.
    bool reconnect();
    // Runs one statement; `binaryResults` asks for bytea columns as raw bytes.
    PgResult run(const char* sql, const PgParams& params = PgParams(), bool binaryResults = false);
    // Runs statements that take no parameters (the schema); false with the server's message.
    bool runScript(const char* sql, std::string& error);
    // "database: " and the connection's last message.
    std::string error() const;
    // The SQLSTATE of the last statement that `run` ran, empty when it had none.
    const std::string& lastState() const { return lastState_; }

private:
    static constexpr size_t kMaxPrepared = 256;
    // "cached plan must not change result type"
    static constexpr const char* kCachedPlanChanged = "0A000";
    // "prepared statement does not exist"
    static constexpr const char* kNoSuchPrepared = "26000";
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    // The name of `sql` prepared on this connection; none when it runs unprepared.
    const std::string* prepared(const char* sql, int parameters);
    PGconn* conn_;
    std::string lastState_;
    std::unordered_map<std::string, std::string> prepared_;  // SQL text → statement name
    uint64_t preparedSerial_ = 0;
    bool preparing_ = true;
};

// Ends with ROLLBACK unless committed; the connection stays usable either way.
class PgTransaction {
public:
    explicit PgTransaction(PgConnection& connection);
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;
    bool began() const { return began_; }
    // False with the server's message; `state` holds its SQLSTATE.
    bool commit(std::string& error, std::string& state);

private:
    PgConnection& connection_;
    bool began_ = false;
    bool done_ = false;
};

// A COPY ... FROM STDIN (FORMAT binary) under way on a connection: rows are added field by
// field and sent in large pieces; finish() ends it and gives the server's answer. One that
// is not finished is ended with an error, so that its statement (and its transaction) fails.
class PgCopy {
public:
    PgCopy(PgConnection& connection, const char* sql);
    ~PgCopy();
    PgCopy(const PgCopy&) = delete;
    PgCopy& operator=(const PgCopy&) = delete;

    bool started() const { return started_; }
    // A row of `fields` fields, each then added in the table's column order.
    PgCopy& row(int fields);
    PgCopy& integer(int64_t value);   // a bigint column
    PgCopy& integer4(int32_t value);  // an integer column
    PgCopy& text(const std::string& value);  // made valid UTF-8
    PgCopy& bytes(const std::string& value);
    // False with the server's message (or the one of a piece that could not be sent).
    bool finish(std::string& error);

private:
    void putBigEndian(uint64_t value, int bytes);
    void send();

    PgConnection& connection_;
    bool started_ = false;
    bool failed_ = false;
    bool finished_ = false;
    std::string buffer_;
    std::string error_;
};

// Connections made when first needed, each used by one thread at a time; a broken one is
// made again on its next use, so that a database back after an outage is used again.
class PgPool {
public:
    PgPool(std::string conninfo, size_t size) : conninfo_(std::move(conninfo)), size_(size) {}
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;

    class Lease {
    public:
        Lease(PgPool& pool, std::unique_ptr<PgConnection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        PgConnection& operator*() const { return *connection_; }
        PgConnection* operator->() const { return connection_.get(); }

    private:
        PgPool* pool_;
        std::unique_ptr<PgConnection> connection_;
    };

    // A healthy connection, or none with a message.
    std::unique_ptr<Lease> lease(std::string& error);

private:
    void giveBack(std::unique_ptr<PgConnection> connection);

    std::string conninfo_;
    size_t size_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    size_t out_ = 0;  // connections leased or being made
};

}  // namespace wcrash::collector

#endif
