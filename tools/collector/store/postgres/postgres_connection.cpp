#include "store/postgres/postgres_connection.h"

#include <cstdlib>
#include <cstring>

namespace wcrash::collector {

namespace {

// libpq's messages may run over lines (a detail or a hint after a tab): one line for the log.
std::string oneLine(const char* message) {
    std::string text;
    for (const char* at = message; *at; ++at) {
        const bool space = *at == '\n' || *at == '\t' || *at == '\r';
        if (!space) text += *at;
        else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace

PgResult& PgResult::operator=(PgResult&& other) noexcept {
    if (this != &other) {
        PQclear(result_);
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool PgResult::ok() const {
    if (!result_) return false;
    const ExecStatusType status = PQresultStatus(result_);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

std::string PgResult::text(int row, int column) const {
    if (!result_ || row >= rows() || isNull(row, column)) return {};
    return std::string(PQgetvalue(result_, row, column), static_cast<size_t>(PQgetlength(result_, row, column)));
}

int64_t PgResult::integer(int row, int column) const {
    const std::string value = text(row, column);
    if (value == "t") return 1;
    if (value == "f") return 0;
    return value.empty() ? 0 : std::strtoll(value.c_str(), nullptr, 10);
}

std::string PgResult::bytes(int row, int column) const {
    if (!result_ || row >= rows() || isNull(row, column)) return {};
    if (PQfformat(result_, column) == 1) return text(row, column);
    size_t size = 0;
    unsigned char* decoded =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_, row, column)), &size);
    if (!decoded) return {};
    std::string out(reinterpret_cast<const char*>(decoded), size);
    PQfreemem(decoded);
    return out;
}

std::string PgResult::state() const {
    const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

std::string PgResult::error() const {
    const char* message = result_ ? PQresultErrorMessage(result_) : nullptr;
    return "database: " + oneLine(message && *message ? message : "no answer from the server");
}

PgParams& PgParams::text(const std::string& value) {
    values_.push_back(validUtf8(value));
    lengths_.push_back(static_cast<int>(values_.back().size()));
    formats_.push_back(0);
    return *this;
}

PgParams& PgParams::bytes(std::string value) {
    values_.push_back(std::move(value));
    lengths_.push_back(static_cast<int>(values_.back().size()));
    formats_.push_back(1);
    return *this;
}

PgParams& PgParams::integer(int64_t value) {
    values_.push_back(std::to_string(value));
    lengths_.push_back(static_cast<int>(values_.back().size()));
    formats_.push_back(0);
    return *this;
}

PgParams& PgParams::integers(const std::vector<int64_t>& values) {
    std::string text = "{";
    for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + std::to_string(values[i]);
    values_.push_back(text + "}");
    lengths_.push_back(static_cast<int>(values_.back().size()));
    formats_.push_back(0);
    return *this;
}

bool retryableState(const std::string& state) { return state == "40001" || state == "40P01"; }

std::vector<const char*> PgParams::pointers() const {
    std::vector<const char*> pointers;
    pointers.reserve(values_.size());
    for (const std::string& value : values_) pointers.push_back(value.data());
    return pointers;
}

std::string validUtf8(const std::string& text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t at = 0;
    while (at < size) {
        const unsigned char lead = bytes[at];
        size_t length = 0;
        uint32_t code = 0;
        if (lead >= 0x01 && lead < 0x80) length = 1, code = lead;
        else if (lead >= 0xC2 && lead < 0xE0) length = 2, code = lead & 0x1Fu;
        else if (lead >= 0xE0 && lead < 0xF0) length = 3, code = lead & 0x0Fu;
        else if (lead >= 0xF0 && lead < 0xF5) length = 4, code = lead & 0x07u;
        bool valid = length != 0 && at + length <= size;
        for (size_t i = 1; valid && i < length; ++i) {
            valid = (bytes[at + i] & 0xC0u) == 0x80u;
            code = (code << 6) | (bytes[at + i] & 0x3Fu);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (valid && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
                      (length == 4 && (code < 0x10000 || code > 0x10FFFF)))) {
            valid = false;
        }
        if (valid) {
            out.append(text, at, length);
            at += length;
        } else {
            out += kReplacement;
            ++at;
        }
    }
    return out;
}

std::string maskPassword(const std::string& conninfo) {
    std::string out = conninfo;
    const bool url = out.rfind("postgresql://", 0) == 0 || out.rfind("postgres://", 0) == 0;
    if (url) {
        const size_t start = out.find("://") + 3;
        size_t end = out.find_first_of("/?", start);
        if (end == std::string::npos) end = out.size();
        const size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start) {
            const size_t colon = out.find(':', start);
            if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "****");
        }
    }
    // password=... as a URL's parameter or a key=value pair (quoted or not).
    size_t from = 0;
    while ((from = out.find("password", from)) != std::string::npos) {
        size_t value = from + 8;
        while (value < out.size() && out[value] == ' ') ++value;
        const bool keyStart = from == 0 || out[from - 1] == ' ' || out[from - 1] == '?' || out[from - 1] == '&';
        if (!keyStart || value >= out.size() || out[value] != '=') {
            from += 8;
            continue;
        }
        ++value;
        while (!url && value < out.size() && out[value] == ' ') ++value;
        size_t end = value;
        if (!url && end < out.size() && out[end] == '\'') {
            ++end;
            while (end < out.size() && out[end] != '\'') end += out[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, out.size());
        } else {
            while (end < out.size() && out[end] != (url ? '&' : ' ')) ++end;
        }
        out.replace(value, end - value, "****");
        from = value + 4;
    }
    return out;
}

std::unique_ptr<PgConnection> PgConnection::open(const std::string& conninfo, std::string& error) {
    // Defaults first: the URL or pairs expand after them and override what they set. A
    // connection waits at most 10 s for a server, and one that stops answering is found
    // within about half a minute (TCP keepalives, a timeout on unacknowledged data), so that
    // an upload gets its 503 instead of hanging.
    const char* keys[] = {"connect_timeout",     "application_name", "keepalives", "keepalives_idle",
                          "keepalives_interval", "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
    const char* values[] = {"10", "wcrash-collect", "1", "10", "5", "3", "30000", conninfo.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (!conn) {
        error = "database: out of memory";
        return nullptr;
    }
    std::unique_ptr<PgConnection> connection(new PgConnection(conn));
    if (!connection->healthy()) {
        error = "cannot connect to the database " + maskPassword(conninfo) + ": " + connection->error().substr(10);
        return nullptr;
    }
    // Quiet notices ("relation already exists, skipping") that would go to stderr.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    return connection;
}

// A statement with values is parsed and planned once per connection (an upload's few
// statements, run thousands of times, were 18% of the server's work in parsing alone). Built
// texts (the list's filters) can be many: beyond the bound they run as they come.
const std::string* PgConnection::prepared(const char* sql, int parameters) {
    if (parameters == 0 || !preparing_) return nullptr;
    const auto found = prepared_.find(sql);
    if (found != prepared_.end()) return &found->second;
    if (prepared_.size() >= kMaxPrepared) return nullptr;
    std::string name = "wcrash" + std::to_string(preparedSerial_++);
    const PgResult made(PQprepare(conn_, name.c_str(), sql, parameters, nullptr));
    if (!made.ok()) return nullptr;  // run as it comes, to report the statement's own error
    return &prepared_.emplace(sql, std::move(name)).first->second;
}

bool PgConnection::reconnect() {
    PQreset(conn_);
    // A new session knows none of the statements the old one prepared.
    prepared_.clear();
    return healthy();
}

PgResult PgConnection::run(const char* sql, const PgParams& params, bool binaryResults) {
    const std::vector<const char*> values = params.pointers();
    const int resultFormat = binaryResults ? 1 : 0;
    if (const std::string* name = prepared(sql, params.count())) {
        PgResult result(PQexecPrepared(conn_, name->c_str(), params.count(), values.data(), params.lengths(),
                                       params.formats(), resultFormat));
        lastState_ = result.state();
        if (lastState_ == kCachedPlanChanged) {
            // Another collector changed a table since this one planned: planned again next
            // time (the old name is never used again).
            prepared_.erase(sql);
        } else if (lastState_ == kNoSuchPrepared) {
            // A pooler between us and the server that hands each transaction another session:
            // nothing prepared lasts there, so this connection stops preparing.
            prepared_.clear();
            preparing_ = false;
        } else {
            return result;
        }
        // Run again at once when no transaction was spoilt.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return result;
    }
    PgResult result(PQexecParams(conn_, sql, params.count(), nullptr, values.data(), params.lengths(),
                                 params.formats(), resultFormat));
    lastState_ = result.state();
    return result;
}

bool PgConnection::runScript(const char* sql, std::string& error) {
    const PgResult result(PQexec(conn_, sql));
    if (result.ok()) return true;
    error = result.error();
    return false;
}

std::string PgConnection::error() const { return "database: " + oneLine(PQerrorMessage(conn_)); }

PgTransaction::PgTransaction(PgConnection& connection) : connection_(connection) {
    began_ = connection_.run("BEGIN").ok();
}

PgTransaction::~PgTransaction() {
    if (began_ && !done_) connection_.run("ROLLBACK");
}

bool PgTransaction::commit(std::string& error, std::string& state) {
    done_ = true;
    const PgResult result = connection_.run("COMMIT");
    if (result.ok()) return true;
    error = result.error();
    state = result.state();
    return false;
}

namespace {

// The binary COPY format's signature, flags and header extension length.
const char kCopyHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
constexpr size_t kCopySendBytes = size_t{1} << 20;

}  // namespace

PgCopy::PgCopy(PgConnection& connection, const char* sql) : connection_(connection) {
    const PgResult result(PQexec(connection_.get(), sql));
    started_ = PQresultStatus(result.get()) == PGRES_COPY_IN;
    if (!started_) {
        error_ = result.get() ? result.error() : connection_.error();
        return;
    }
    buffer_.assign(kCopyHeader, sizeof kCopyHeader - 1);
}

PgCopy::~PgCopy() {
    if (!started_ || finished_) return;
    // The server gives the statement up; its results are read so that the connection is free.
    PQputCopyEnd(connection_.get(), "the copy was abandoned");
    while (PGresult* result = PQgetResult(connection_.get())) PQclear(result);
}

void PgCopy::putBigEndian(uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) buffer_ += static_cast<char>((value >> shift) & 0xFF);
}

void PgCopy::send() {
    if (failed_ || buffer_.empty()) return;
    if (PQputCopyData(connection_.get(), buffer_.data(), static_cast<int>(buffer_.size())) != 1) {
        failed_ = true;
        error_ = connection_.error();
    }
    buffer_.clear();
}

PgCopy& PgCopy::row(int fields) {
    if (buffer_.size() >= kCopySendBytes) send();
    putBigEndian(static_cast<uint64_t>(fields), 2);
    return *this;
}

PgCopy& PgCopy::integer(int64_t value) {
    putBigEndian(8, 4);
    putBigEndian(static_cast<uint64_t>(value), 8);
    return *this;
}

PgCopy& PgCopy::integer4(int32_t value) {
    putBigEndian(4, 4);
    putBigEndian(static_cast<uint32_t>(value), 4);
    return *this;
}

PgCopy& PgCopy::text(const std::string& value) { return bytes(validUtf8(value)); }

PgCopy& PgCopy::bytes(const std::string& value) {
    putBigEndian(value.size(), 4);
    // A large value goes on its own rather than through the buffer.
    if (value.size() >= kCopySendBytes) {
        send();
        if (!failed_ && PQputCopyData(connection_.get(), value.data(), static_cast<int>(value.size())) != 1) {
            failed_ = true;
            error_ = connection_.error();
        }
        return *this;
    }
    buffer_ += value;
    return *this;
}

bool PgCopy::finish(std::string& error) {
    if (!started_) {
        error = error_;
        return false;
    }
    putBigEndian(0xFFFF, 2);  // the trailer
    send();
    finished_ = true;
    const bool ended = PQputCopyEnd(connection_.get(), failed_ ? "a piece could not be sent" : nullptr) == 1;
    bool ok = ended && !failed_;
    std::string message = failed_ ? error_ : ended ? std::string() : connection_.error();
    while (PGresult* raw = PQgetResult(connection_.get())) {
        const PgResult result(raw);
        if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
            if (ok || message.empty()) message = result.error();
            ok = false;
        }
    }
    if (!ok) error = message.empty() ? connection_.error() : message;
    return ok;
}

PgPool::Lease::~Lease() {
    if (connection_) pool_->giveBack(std::move(connection_));
}

std::unique_ptr<PgPool::Lease> PgPool::lease(std::string& error) {
    std::unique_ptr<PgConnection> connection;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [this] { return !idle_.empty() || out_ < size_; });
        if (!idle_.empty()) {
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        ++out_;
    }
    if (connection && !connection->healthy() && !connection->reconnect()) connection.reset();
    if (!connection) connection = PgConnection::open(conninfo_, error);
    if (!connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        --out_;
        freed_.notify_one();
        return nullptr;
    }
    return std::make_unique<Lease>(*this, std::move(connection));
}

void PgPool::giveBack(std::unique_ptr<PgConnection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    --out_;
    // A connection left inside a transaction (an error between BEGIN and its end) is not reused.
    if (connection->healthy() && PQtransactionStatus(connection->get()) == PQTRANS_IDLE) {
        idle_.push_back(std::move(connection));
    }
    freed_.notify_one();
}

}  // namespace wcrash::collector
