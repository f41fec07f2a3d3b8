// SqliteHandle, SqliteStatement: owning wrappers of a sqlite3 connection and a prepared
// statement, so that every way out of a routine finalizes and closes what it opened.
//
// Neither adds behaviour of its own beyond ownership and turning SQLite's failures into Failure
// (number: SQLite's result code, extended where the connection asks for extended codes;
// description: the given context, ": " and SQLite's message). The database tables and the
// registry store both use them. A statement must be destroyed before the connection it was prepared
// on; the owner declares them in that order. Used from one thread at a time, like the connection.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/Failure.h"

struct SqliteCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// The failure SQLite reported last on `db`, with `context` saying what was being done.
// A system error that says this user may not use a file.
inline bool IsPermissionError(int error) {
    return error == EACCES || error == EPERM;
}

// A database file this user may not read: the one wording for every reader of it.
[[noreturn]] inline void ThrowReadDenied(const char* source, const std::filesystem::path& file,
                                         int error) {
    throw Failure(kFailurePermissionDenied, source,
                  "Permission denied: this user may not read the database " + file.string() + " (" +
                      std::generic_category().message(error) + ")");
}

[[noreturn]] inline void ThrowSqliteFailure(sqlite3* db, int rc, const char* source,
                                            const std::string& context) {
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Failure(rc, source, context + ": " + (message ? message : sqlite3_errstr(rc)));
}

class SqliteStatement {
public:
    SqliteStatement() = default;
    // Prepares `sql` (one statement) for repeated use; throws Failure when SQLite refuses it.
    SqliteStatement(sqlite3* db, std::string_view sql, const char* source,
                    const std::string& context)
        : m_db(db) {
        int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
        if (rc != SQLITE_OK) ThrowSqliteFailure(db, rc, source, context);
    }
    ~SqliteStatement() { sqlite3_finalize(m_stmt); }
    SqliteStatement(SqliteStatement&& other) noexcept : m_db(other.m_db), m_stmt(other.m_stmt) {
        other.m_stmt = nullptr;
    }
    SqliteStatement& operator=(SqliteStatement&& other) noexcept {
        if (this != &other) {
            sqlite3_finalize(m_stmt);
            m_db = other.m_db;
            m_stmt = other.m_stmt;
            other.m_stmt = nullptr;
        }
        return *this;
    }
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    explicit operator bool() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() const { return m_stmt; }

    // Binds `text` without copying it: the text must stay unchanged until Reset().
    int BindText(int index, std::string_view text) {
        return sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
    }
    int BindNull(int index) { return sqlite3_bind_null(m_stmt, index); }
    int BindInt64(int index, int64_t value) { return sqlite3_bind_int64(m_stmt, index, value); }
    // Binds a copy of `bytes` as a blob (a zero-length blob, never NULL, when empty).
    int BindBlob(int index, std::string_view bytes) {
        if (bytes.empty()) return sqlite3_bind_zeroblob(m_stmt, index, 0);
        return sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }

    // One step: SQLITE_ROW, SQLITE_DONE or a failure code (the statement still needs Reset()).
    int Step() { return sqlite3_step(m_stmt); }

    // Steps to the end and resets; throws Failure (after the reset) when a step fails.
    void Run(const char* source, const std::string& context) {
        int rc;
        while ((rc = Step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) {
            std::string message = sqlite3_errmsg(m_db);
            Reset();
            throw Failure(rc, source, context + ": " + message);
        }
        Reset();
    }

    std::string ColumnText(int column) const {
        const unsigned char* text = sqlite3_column_text(m_stmt, column);
        if (!text) return {};
        return std::string(reinterpret_cast<const char*>(text),
                           static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
    }
    int64_t ColumnInt64(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // The column's bytes as they are stored, whatever their type.
    std::string ColumnBlob(int column) const {
        const void* bytes = sqlite3_column_blob(m_stmt, column);
        if (!bytes) return {};
        return std::string(static_cast<const char*>(bytes),
                           static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)));
    }
    bool ColumnIsNull(int column) const {
        return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
    }

    // Ends the current run and drops the bindings, so that no bound text is referenced any more.
    void Reset() noexcept {
        if (!m_stmt) return;
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// A statement used for one run only: Reset() on every way out of the scope.
class SqliteStatementRun {
public:
    explicit SqliteStatementRun(SqliteStatement& statement) : m_statement(statement) {}
    ~SqliteStatementRun() { m_statement.Reset(); }
    SqliteStatementRun(const SqliteStatementRun&) = delete;
    SqliteStatementRun& operator=(const SqliteStatementRun&) = delete;

private:
    SqliteStatement& m_statement;
};
