// A connection to the broker's record database: SQLite (one file, the default) or PostgreSQL
// (shared by several broker instances). Statements are written with $1, $2, ... placeholders
// and every value travels as a bound parameter, never inside the statement text.
// Not thread-safe: ConnectionRecords serialises every use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace servers {

using DbValue = std::optional<std::string>;  // nullopt is SQL NULL
using DbRow = std::vector<DbValue>;

struct DbResult {
    std::vector<DbRow> rows;
    int64_t changes = 0;  // rows inserted, updated or deleted by the statement
};

class Database {
public:
    virtual ~Database() = default;
    // Runs one statement with its parameters bound in order ($1 is params[0]). Throws
    // util::Error with the database's own text on failure.
    virtual DbResult run(const std::string& sql, const std::vector<DbValue>& params = {}) = 0;
    // Runs several statements without parameters (the schema). Throws util::Error.
    virtual void script(const std::string& sql) = 0;
    virtual bool isPostgres() const = 0;

    // Notifications between brokers sharing one PostgreSQL database; SQLite, which no other
    // broker shares, throws util::Error for both. listen subscribes this connection to a
    // channel; awaitNotifications waits up to timeoutMs for notifications on the subscribed
    // channels and returns their payloads (empty on time-out). Both throw util::Error when the
    // connection to the database is lost.
    virtual void listen(const std::string& channel);
    virtual std::vector<std::string> awaitNotifications(int timeoutMs);
};

// "postgresql:" + a libpq connection string ("host=... dbname=...") or a "postgresql://" URI
// opens PostgreSQL; "sqlite:" + path, a plain path or ":memory:" opens SQLite (the file is
// created with mode 0600 when missing). Throws util::Error naming the database when it cannot.
std::unique_ptr<Database> openDatabase(const std::string& spec);

}  // namespace servers
