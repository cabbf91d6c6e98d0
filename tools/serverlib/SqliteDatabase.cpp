// SQLite side of Database: one connection in WAL mode, statements prepared per call.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "Database.h"
#include "core/util/Errors.h"

namespace servers {

std::unique_ptr<Database> openPostgres(const std::string& conninfo);

namespace {

// The records name addresses and computers: a new database is its owner's alone, except in a
// folder with the set-group-ID bit, which is shared with its group (the broker's records with
// the repeater, which runs as a user of its own): there the group may read and write it too.
// SQLite gives its -wal and -shm files the database's mode.
bool inSharedFolder(const std::string& path) {
    // A bare file name such as "records.db" has an empty parent path, which stands for the current
    // folder.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    struct stat st {};
    return ::stat(folder.empty() ? "." : folder.c_str(), &st) == 0 && (st.st_mode & S_ISGID) != 0;
}

class SqliteDatabase : public Database {
public:
    explicit SqliteDatabase(const std::string& path) {
        struct stat existing {};
        // Has to be found out before the open, which creates the file. A database that already
        // exists keeps the mode it has.
        const bool created = ::stat(path.c_str(), &existing) != 0;
        // The umask belongs to the whole process, so it is narrowed for the open alone and put
        // back at once.
        const mode_t old = ::umask(077);
        // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection: two threads must not
        // use this object at the same time.
        const int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                           SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        ::umask(old);
        if (rc != SQLITE_OK) {
            // A failed open usually still yields a handle, which holds the message and has to be
            // closed. The text is copied first because closing frees it.
            const std::string why = m_db ? sqlite3_errmsg(m_db) : "out of memory";
            sqlite3_close(m_db);
            throw util::Error("Cannot open the record database " + path + ": " + why);
        }
        // Comes before the switch to WAL below, so that the -wal and -shm files take over the
        // group's access. The destructor does not run when a constructor throws, hence the close
        // by hand.
        if (created && inSharedFolder(path) && ::chmod(path.c_str(), 0660) != 0) {
            sqlite3_close(m_db);
            throw util::Error("Cannot share the record database " + path +
                              " with its folder's group: " + std::strerror(errno));
        }
        // Lets a statement wait up to 5 seconds for another connection's lock before it fails as
        // busy. It is set first so that the switch to WAL can wait too.
        sqlite3_busy_timeout(m_db, 5000);
        script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    }
    ~SqliteDatabase() override { sqlite3_close(m_db); }

    DbResult run(const std::string& sql, const std::vector<DbValue>& params) override {
        // $N placeholders become ?N, which SQLite binds by number.
        std::string text;
        text.reserve(sql.size());
        // "$1" becomes "?1" and "$12" becomes "?12": only the dollar sign is replaced, the digits
        // are copied as they come. A number used twice refers to the same parameter.
        for (size_t i = 0; i < sql.size(); ++i) {
            if (sql[i] == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])))
                text += '?';
            else
                text += sql[i];
        }
        sqlite3_stmt* statement = nullptr;
        // Compiles the first statement of the text only; several in one string are for script. On
        // failure statement stays null, so there is nothing to finalize.
        if (sqlite3_prepare_v2(m_db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK)
            fail("prepare");
        DbResult result;
        try {
            for (size_t i = 0; i < params.size(); ++i) {
                // SQLite counts parameters from 1, so params[0] goes to ?1. Values are bound as
                // text, an empty optional as NULL, and SQLITE_TRANSIENT makes SQLite keep its own
                // copy.
                const int rc = params[i] ? sqlite3_bind_text(statement, static_cast<int>(i + 1),
                                                             params[i]->data(),
                                                             static_cast<int>(params[i]->size()),
                                                             SQLITE_TRANSIENT)
                                         : sqlite3_bind_null(statement, static_cast<int>(i + 1));
                if (rc != SQLITE_OK) fail("bind");
            }
            for (;;) {
                const int rc = sqlite3_step(statement);
                if (rc == SQLITE_DONE) break;
                if (rc != SQLITE_ROW) fail("step");
                DbRow row;
                const int n = sqlite3_column_count(statement);
                for (int c = 0; c < n; ++c) {
                    // The type is asked before the text is fetched, since fetching may convert the
                    // value. NULL thus stays distinct from an empty string.
                    if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                        row.emplace_back(std::nullopt);
                    } else {
                        // Numbers are converted to text here, 42 to "42". The byte count is asked
                        // afterwards because it then refers to the converted text, and it keeps
                        // embedded zero bytes.
                        const auto* bytes = sqlite3_column_text(statement, c);
                        row.emplace_back(std::string(reinterpret_cast<const char*>(bytes),
                                                     sqlite3_column_bytes(statement, c)));
                    }
                }
                result.rows.push_back(std::move(row));
            }
        } catch (...) {
            // The exception already carries its copy of SQLite's message, so the statement can go.
            sqlite3_finalize(statement);
            throw;
        }
        sqlite3_finalize(statement);
        // A SELECT leaves the count of the previous write standing, so changes has a meaning only
        // after INSERT, UPDATE or DELETE.
        result.changes = sqlite3_changes(m_db);
        return result;
    }

    void script(const std::string& sql) override {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string why = error ? error : "unknown error";
            sqlite3_free(error);
            throw util::Error("Record database error: " + why);
        }
    }

    bool isPostgres() const override { return false; }

private:
    [[noreturn]] void fail(const char* step) {
        throw util::Error(std::string("Record database error (") + step +
                          "): " + sqlite3_errmsg(m_db));
    }

    sqlite3* m_db = nullptr;
};

}  // namespace

// SqliteDatabase overrides neither this nor awaitNotifications, so both throw for a SQLite
// database.
void Database::listen(const std::string&) {
    throw util::Error("Notifications need a PostgreSQL record database");
}

std::vector<std::string> Database::awaitNotifications(int) {
    throw util::Error("Notifications need a PostgreSQL record database");
}

std::unique_ptr<Database> openDatabase(const std::string& spec) {
    // The prefix without slashes is cut off: "postgresql:host=db" passes on "host=db". The URL
    // forms below are passed on whole.
    if (spec.starts_with("postgresql:") && !spec.starts_with("postgresql://"))
        return openPostgres(spec.substr(11));
    if (spec.starts_with("postgresql://") || spec.starts_with("postgres://"))
        return openPostgres(spec);
    // "sqlite:/tmp/r.db" and "/tmp/r.db" name the same file. "sqlite:" with nothing after it ends
    // in the error below.
    const std::string path = spec.starts_with("sqlite:") ? spec.substr(7) : spec;
    if (path.empty()) throw util::Error("The record database is not named (Database=)");
    return std::make_unique<SqliteDatabase>(path);
}

}  // namespace servers
