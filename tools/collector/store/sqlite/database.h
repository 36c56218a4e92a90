// Owners for the collector's SQLite handles: a prepared statement and a transaction.
#ifndef WCRASH_COLLECTOR_DATABASE_H
#define WCRASH_COLLECTOR_DATABASE_H

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace wcrash::collector {

class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool valid() const { return statement_ != nullptr; }
    Statement& bind(int index, const std::string& text);
    Statement& bindBlob(int index, const std::string& bytes);
    Statement& bind(int index, int64_t value);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    bool run() { return step() == SQLITE_DONE; }
    void reset();
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    std::string text(int column) const;
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string error() const { return sqlite3_errmsg(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Runs statements that return no rows; false with "database: ..." in `error`.
bool execute(sqlite3* db, const char* sql, std::string& error);

// "database: " and SQLite's message for the connection's last error.
std::string databaseError(sqlite3* db);

// Undoes a transaction unless it was committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool began() const { return began_; }
    bool commit();

private:
    sqlite3* db_;
    bool began_ = false;
    bool committed_ = false;
};

}  // namespace wcrash::collector

#endif
