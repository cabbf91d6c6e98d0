// PostgreSQL side of Database through libpq: PQexecParams with text parameters.
#include <libpq-fe.h>
#include <poll.h>

#include <string>

#include "Database.h"
#include "core/util/Errors.h"

namespace servers {

namespace {

// Owns one libpq connection for its whole life. Results and messages belong to libpq, so each
// method copies what it needs before freeing them.
class PostgresDatabase : public Database {
public:
    explicit PostgresDatabase(const std::string& conninfo) : m_conn(PQconnectdb(conninfo.c_str())) {
        // A failed connection still yields an object that must be finished, and its message is
        // lost with it; PQfinish accepts null.
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            const std::string why = m_conn ? PQerrorMessage(m_conn) : "out of memory";
            PQfinish(m_conn);
            throw util::Error("Cannot open the PostgreSQL record database: " + trim(why));
        }
        // Keeps the server from sending notices, such as those for tables that already exist,
        // which libpq would print on stderr.
        PQclear(PQexec(m_conn, "SET client_min_messages TO WARNING"));
    }
    ~PostgresDatabase() override { PQfinish(m_conn); }

    DbResult run(const std::string& sql, const std::vector<DbValue>& params) override {
        // A database server that restarted is reached again on the next statement.
        if (PQstatus(m_conn) != CONNECTION_OK) PQreset(m_conn);
        // The pointers borrow from params, which outlives the call. A null pointer is sent as SQL
        // NULL, while an empty string stays an empty string.
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const DbValue& p : params) values.push_back(p ? p->c_str() : nullptr);
        // Without given types the server infers each parameter's type from the statement; the
        // final 0 asks for results as text.
        PGresult* r = PQexecParams(m_conn, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string why = PQresultErrorMessage(r);
            PQclear(r);
            throw util::Error("Record database error: " + trim(why));
        }
        DbResult result;
        const int rows = PQntuples(r);
        const int columns = PQnfields(r);
        for (int i = 0; i < rows; ++i) {
            DbRow row;
            for (int c = 0; c < columns; ++c) {
                // PQgetvalue gives an empty string for NULL as well, so only this test keeps the
                // two apart.
                if (PQgetisnull(r, i, c))
                    row.emplace_back(std::nullopt);
                else
                    row.emplace_back(std::string(PQgetvalue(r, i, c), PQgetlength(r, i, c)));
            }
            result.rows.push_back(std::move(row));
        }
        // The count comes as text: "3" after an UPDATE of three rows, but empty after a CREATE
        // TABLE, which stoll would reject. A SELECT reports the rows it returned.
        const char* affected = PQcmdTuples(r);
        result.changes = affected && *affected ? std::stoll(affected) : 0;
        PQclear(r);
        return result;
    }

    // PQexec takes several statements separated by semicolons, which PQexecParams refuses. Unless
    // the text has its own transaction commands they run as one transaction, so an error undoes
    // the earlier ones.
    void script(const std::string& sql) override {
        PGresult* r = PQexec(m_conn, sql.c_str());
        const ExecStatusType status = PQresultStatus(r);
        const std::string why = PQresultErrorMessage(r);
        PQclear(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            throw util::Error("Record database error: " + trim(why));
    }

    bool isPostgres() const override { return true; }

    void listen(const std::string& channel) override {
        // LISTEN takes an identifier, which cannot be a bound parameter. Quoting also preserves
        // upper case, so the sender's channel name must match exactly.
        char* quoted = PQescapeIdentifier(m_conn, channel.c_str(), channel.size());
        if (quoted == nullptr)
            throw util::Error("Record database error: " + trim(PQerrorMessage(m_conn)));
        const std::string sql = std::string("LISTEN ") + quoted;
        PQfreemem(quoted);
        script(sql);
    }

    std::vector<std::string> awaitNotifications(int timeoutMs) override {
        // Notifications may already have been read into libpq's queue, where poll on the socket
        // would not see them.
        std::vector<std::string> payloads = pending();
        if (!payloads.empty()) return payloads;
        pollfd p{PQsocket(m_conn), POLLIN, 0};
        if (p.fd < 0) throw util::Error("Record database error: the connection is closed");
        // Other traffic or an interrupted poll can also end the wait early with an empty list.
        if (::poll(&p, 1, timeoutMs) > 0) payloads = pending();
        return payloads;
    }

private:
    // Reads what the server has sent and takes the notifications that arrived.
    std::vector<std::string> pending() {
        if (PQconsumeInput(m_conn) == 0 || PQstatus(m_conn) != CONNECTION_OK)
            throw util::Error("Record database error: " + trim(PQerrorMessage(m_conn)));
        std::vector<std::string> payloads;
        // Each notification is handed over to the caller, and its payload lies in the same
        // allocation, hence the copy before freeing.
        while (PGnotify* n = PQnotifies(m_conn)) {
            payloads.emplace_back(n->extra);
            PQfreemem(n);
        }
        return payloads;
    }

    // libpq ends its messages with a newline, which would otherwise break the log line.
    static std::string trim(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }

    PGconn* m_conn;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& conninfo) {
    return std::make_unique<PostgresDatabase>(conninfo);
}

}  // namespace servers
