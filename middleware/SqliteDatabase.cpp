/*
 * Keeps records of the host's tables in an SQLite file, each record read and written inside one
 * write transaction. Opening a database sets the journal mode, prepares the shared statements and
 * creates missing tables; opening a table looks up its columns and prepares its statements. A
 * table then goes through OpenRecord, which takes the write lock and loads the row, field changes
 * in memory, and Save, which writes and commits, or Close, which rolls back. All tables of a
 * database share one connection, so only one of them can hold a record open at a time.
 */
#include "SqliteDatabase.h"

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "Failure.h"
#include "SqliteHandle.h"

namespace {

constexpr const char* kSourceConnection = "CVConnection";
constexpr const char* kSourceTable = "CVTable";

// The first column is the key: tables opened later find their records by column 0. IF NOT EXISTS
// matters because another host may create the tables between the lookup in Open() and the write
// lock.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS BuildControl_SAPCounter("
    "CounterKey TEXT PRIMARY KEY, CounterValue TEXT)",
    "CREATE TABLE IF NOT EXISTS BuildControl_Submitaplan("
    "SAPID TEXT PRIMARY KEY, MISRef TEXT, SAPXML TEXT, DateAccepted TEXT, AppType TEXT)",
};

// Folds A to Z only; all other bytes, UTF-8 sequences included, must match exactly.
bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The columns of one table and the statements that read and write its records, prepared once
// per connection and shared by every table object of that name.
struct TableShape {
    // In table order, so a field position is an index here and column 0 is the key.
    std::vector<std::string> columns;
    SqliteStatement select;
    SqliteStatement insert;
    SqliteStatement update;
};

}  // namespace

// The one sqlite3 connection of a database, shared with its tables.
struct SqliteSession {
    SqliteHandle db;  // first, so that it closes after every statement below is finalized
    std::string file;
    int busyTimeoutMs = 0;
    bool wal = false;
    int synchronous = -1;
    const void* recordHolder = nullptr;  // the table whose transaction is open
    SqliteStatement begin, commit, rollback, syncNormal, syncFull, findTable, tableColumns;
    // By table name. A shape that is replaced here lives on for the tables that still hold it.
    std::map<std::string, std::shared_ptr<TableShape>> shapes;

    SqliteStatement Prepare(std::string_view sql, const char* source, const std::string& context) {
        return SqliteStatement(db.get(), sql, source, context);
    }

    // Starts the write transaction, waiting for another writer up to the busy timeout.
    // sqlite3_busy_timeout() already waits inside BEGIN IMMEDIATE; the loop also covers the
    // cases in which SQLite answers SQLITE_BUSY without consulting the busy handler.
    void Begin(bool durable, const char* source, const std::string& context) {
        // Autocommit off means that a transaction is still open, and SQLite refuses a BEGIN inside
        // another, so the leftover is undone first.
        if (!sqlite3_get_autocommit(db.get())) Rollback();
        // 2 is FULL, 1 is NORMAL. NORMAL is used only for a non-durable table in WAL mode, where a
        // power cut may lose the latest commits but does not corrupt the file. The level has to
        // change before BEGIN, since SQLite does not allow it inside a transaction.
        int level = (durable || !wal) ? 2 : 1;
        if (level != synchronous) {
            (level == 2 ? syncFull : syncNormal).Run(source, context);
            synchronous = level;
        }
        // Time spent waiting inside BEGIN counts against this deadline too. With a timeout of 0
        // the first busy answer is already past it and throws.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
        for (;;) {
            int rc = begin.Step();
            if (rc == SQLITE_DONE) {
                begin.Reset();
                return;
            }
            // Copied before the reset, because later calls on the connection may overwrite the
            // message.
            std::string message = sqlite3_errmsg(db.get());
            begin.Reset();
            // Extended result codes are on, and the low byte holds the primary code:
            // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
            bool busy = (rc & 0xff) == SQLITE_BUSY;
            if (busy && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (busy)
                message += " (another writer held it for more than " +
                           std::to_string(busyTimeoutMs) + " ms)";
            throw Failure(rc, source, context + ": " + message);
        }
    }

    // A failed COMMIT can leave the transaction open, so it is rolled back to free the write lock
    // before the failure goes on to the caller.
    void Commit(const char* source, const std::string& context) {
        try {
            commit.Run(source, context);
        } catch (...) {
            Rollback();
            throw;
        }
    }

    void Rollback() noexcept {
        // SQLite ends the transaction by itself after some errors, such as a full disk; a ROLLBACK
        // would then fail. This test also lets callers roll back without knowing whether anything
        // is open.
        if (sqlite3_get_autocommit(db.get())) return;
        rollback.Step();
        rollback.Reset();
    }
};

namespace {

// One table's current record. Fields are edited in memory only, while the open transaction keeps
// other writers out; nothing reaches the file before Save(). After Save(), failed or not, a new
// OpenRecord() is needed.
class SqliteTable final : public CVTable {
public:
    SqliteTable(std::shared_ptr<SqliteSession> session, std::string name,
                std::shared_ptr<TableShape> shape)
        : m_session(std::move(session)),
          m_shape(std::move(shape)),
          m_name(std::move(name)),
          m_durable(m_name != kCounterTable) {}

    ~SqliteTable() override { Close(); }

    // The second and third arguments are ignored. Returns 0 or throws; a failure leaves no current
    // record and no transaction of this table.
    int32_t OpenRecord(const std::string& key, int32_t, const std::string&) override {
        if (m_closed) throw OutOfOrder("OpenRecord", "the table is closed");
        if (m_hasRecord)
            throw OutOfOrder("OpenRecord",
                             "the record \"" + m_key + "\" is still open; Save or Close it first");
        // Without this check Begin() would find the other table's transaction open and roll it
        // back.
        if (m_session->recordHolder)
            throw OutOfOrder("OpenRecord", "another table of this connection holds a record open");

        // The lock comes before the read, so no other connection can change the row between
        // reading it and Save(). A counter can therefore be read, raised and saved without two
        // hosts getting the same value.
        m_session->Begin(m_durable, kSourceTable,
                         "Cannot lock the record \"" + key + "\" of " + m_name);
        // Set only once the transaction is open, and before Load(), since EndTransaction() rolls
        // back only for the holder.
        m_session->recordHolder = this;
        try {
            Load(key);
        } catch (...) {
            EndTransaction();
            throw;
        }
        m_hasRecord = true;
        m_key = key;
        return 0;
    }

    std::string GetField(int32_t position) override {
        RequireRecord("GetField");
        // A NULL column reads as empty text, but stays NULL when saved unless it is set.
        return m_fields[CheckedPosition("GetField", position)].value_or(std::string());
    }

    void SetField(int32_t position, const std::string& text) override {
        RequireRecord("SetField");
        // Setting empty text stores an empty string, not NULL.
        m_fields[CheckedPosition("SetField", position)] = text;
    }

    void SetFieldByName(const std::string& name, const std::string& text) override {
        RequireRecord("SetFieldByName");
        const auto& columns = m_shape->columns;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (EqualsIgnoringCase(columns[i], name)) {
                m_fields[i] = text;
                return;
            }
        }
        throw Failure(kFailureOutOfRange, kSourceTable,
                      "SetFieldByName: the table " + m_name + " has no column \"" + name + "\"");
    }

    // Tells what the last successful load found; Save() does not change it, so it stays false
    // after an insert.
    bool RecordExists() const override { return m_exists; }

    int32_t Save(const std::string&) override {
        RequireRecord("Save");
        std::string context = "Cannot save the record \"" + m_key + "\" of " + m_name;
        try {
            // The row cannot have appeared or gone since OpenRecord(), because the write lock has
            // been held throughout.
            SqliteStatement& statement = m_exists ? m_shape->update : m_shape->insert;
            int index = 1;
            for (const auto& field : m_fields) Bind(statement, index++, field, context);
            // UPDATE takes one parameter more than INSERT: with five columns the fields are ?1 to
            // ?5 and the key as opened is ?6.
            if (m_exists) Bind(statement, index, m_key, context);
            statement.Run(kSourceTable, context);
            m_session->Commit(kSourceTable, context);
        } catch (...) {
            EndTransaction();
            throw;
        }
        // After a commit there is nothing to roll back; this only releases the connection for the
        // next record.
        EndTransaction();
        return 0;
    }

    // Drops unsaved changes. May be called repeatedly, but a closed table cannot be opened again.
    void Close() noexcept override {
        EndTransaction();
        m_closed = true;
    }

private:
    void Load(const std::string& key) {
        SqliteStatement& select = m_shape->select;
        SqliteStatementRun run(select);
        std::string context = "Cannot read the record \"" + key + "\" of " + m_name;
        Bind(select, 1, key, context);
        size_t count = m_shape->columns.size();
        // Starts with empty texts rather than NULLs, so fields left unset in a new record are
        // inserted as empty strings.
        m_fields.assign(count, std::string());
        int rc = select.Step();
        if (rc == SQLITE_ROW) {
            for (size_t i = 0; i < count; ++i) {
                int column = static_cast<int>(i);
                // NULL is kept apart from empty text so that saving an untouched field writes NULL
                // back.
                if (select.ColumnIsNull(column))
                    m_fields[i].reset();
                else
                    m_fields[i] = select.ColumnText(column);
            }
            m_exists = true;
        } else if (rc == SQLITE_DONE) {
            // No such row: the key is filled in, so a new record can be saved without setting
            // field 0.
            m_fields[0] = key;
            m_exists = false;
        } else {
            ThrowSqliteFailure(m_session->db.get(), rc, kSourceTable, context);
        }
    }

    void Bind(SqliteStatement& statement, int index, const std::optional<std::string>& value,
              const std::string& context) {
        int rc = value ? statement.BindText(index, *value) : statement.BindNull(index);
        if (rc != SQLITE_OK) {
            statement.Reset();
            ThrowSqliteFailure(m_session->db.get(), rc, kSourceTable, context);
        }
    }

    void EndTransaction() noexcept {
        // A table that holds no record may be closed while another has one open; it must not undo
        // that transaction.
        if (m_session->recordHolder == this) {
            m_session->Rollback();
            m_session->recordHolder = nullptr;
        }
        m_hasRecord = false;
    }

    Failure OutOfOrder(const char* call, const std::string& why) const {
        return Failure(kFailureNoCurrentRecord, kSourceTable,
                       std::string(call) + " on " + m_name + ": " + why);
    }

    void RequireRecord(const char* call) const {
        if (m_closed) throw OutOfOrder(call, "the table is closed");
        if (!m_hasRecord) throw OutOfOrder(call, "no current record (OpenRecord first)");
    }

    // Call after RequireRecord(), which ensures that the fields are loaded. Five columns give
    // positions 0 to 4.
    size_t CheckedPosition(const char* call, int32_t position) const {
        if (position < 0 || static_cast<size_t>(position) >= m_fields.size())
            throw Failure(kFailureOutOfRange, kSourceTable,
                          std::string(call) + ": field position " + std::to_string(position) +
                              " is outside the table " + m_name + " (0 to " +
                              std::to_string(m_fields.size() - 1) + ")");
        return static_cast<size_t>(position);
    }

    std::shared_ptr<SqliteSession> m_session;  // first, so that it outlives the statements
    std::shared_ptr<TableShape> m_shape;
    std::string m_name;
    bool m_durable;
    bool m_closed = false;
    bool m_hasRecord = false;
    bool m_exists = false;
    std::string m_key;  // as opened, so that a changed field 0 still updates the right row
    std::vector<std::optional<std::string>> m_fields;
};

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

SqliteDatabase::SqliteDatabase(std::filesystem::path path, std::shared_ptr<SqliteSession> session)
    : m_path(std::move(path)), m_session(std::move(session)) {}

SqliteDatabase::~SqliteDatabase() = default;

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::filesystem::path& path,
                                                     int busyTimeoutMs) {
    auto session = std::make_shared<SqliteSession>();
    session->file = path.string();
    session->busyTimeoutMs = busyTimeoutMs < 0 ? 0 : busyTimeoutMs;
    std::string context = "Cannot open the database file " + session->file;

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(session->file.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    session->db.reset(raw);  // closed on failure too
    if (rc != SQLITE_OK) ThrowSqliteFailure(raw, rc, kSourceConnection, context);
    // Set before the first statement, so that the change of journal mode also waits for other
    // connections.
    sqlite3_busy_timeout(raw, session->busyTimeoutMs);

    // The first statement reads the file, so a file that is no database fails here.
    SqliteStatement journal =
        session->Prepare("PRAGMA journal_mode=WAL", kSourceConnection, context);
    rc = journal.Step();
    if (rc != SQLITE_ROW) ThrowSqliteFailure(raw, rc, kSourceConnection, context);
    session->wal = EqualsIgnoringCase(journal.ColumnText(0), "wal");
    journal.Reset();

    session->begin = session->Prepare("BEGIN IMMEDIATE", kSourceConnection, context);
    session->commit = session->Prepare("COMMIT", kSourceConnection, context);
    session->rollback = session->Prepare("ROLLBACK", kSourceConnection, context);
    session->syncNormal = session->Prepare("PRAGMA synchronous=NORMAL", kSourceConnection, context);
    session->syncFull = session->Prepare("PRAGMA synchronous=FULL", kSourceConnection, context);
    // The comparison is case-sensitive, so a table must be asked for exactly as it was created.
    session->findTable =
        session->Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                         kSourceConnection, context);
    session->tableColumns = session->Prepare(
        "SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid", kSourceConnection, context);

    // Creating takes the write lock, so only when a table is missing: a host that starts while
    // another one holds a record need not wait for it.
    bool complete = true;
    for (const char* table : {kCounterTable, kSubmissionTable}) {
        SqliteStatementRun run(session->findTable);
        session->findTable.BindText(1, table);
        rc = session->findTable.Step();
        if (rc == SQLITE_DONE)
            complete = false;
        else if (rc != SQLITE_ROW)
            ThrowSqliteFailure(raw, rc, kSourceConnection, context);
    }
    if (!complete) CreateTables(*session);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(path, std::move(session)));
}

void SqliteDatabase::CreateTables(SqliteSession& session) {
    std::string createContext =
        "Cannot create the host's tables in the database file " + session.file;
    // Both tables are created in one transaction, so a failure leaves neither half of the work
    // behind.
    session.Begin(true, kSourceConnection, createContext);
    try {
        for (const char* sql : kCreateTables)
            session.Prepare(sql, kSourceConnection, createContext)
                .Run(kSourceConnection, createContext);
        session.Commit(kSourceConnection, createContext);
    } catch (...) {
        // Needed when a CREATE fails; after a failed Commit(), which has rolled back already, it
        // does nothing.
        session.Rollback();
        throw;
    }
}

// Reads the columns afresh on each call, then reuses the prepared statements if they still fit.
// Names are quoted into the SQL because SQLite takes parameters for values only, not for
// identifiers.
std::unique_ptr<CVTable> SqliteDatabase::OpenTable(const std::string& name) {
    SqliteSession& session = *m_session;
    std::string context =
        "Cannot open the table \"" + name + "\" of the database file " + session.file;
    auto bindName = [&](SqliteStatement& statement) {
        int rc = statement.BindText(1, name);
        if (rc != SQLITE_OK) ThrowSqliteFailure(session.db.get(), rc, kSourceConnection, context);
    };

    bool exists = false;
    // SQLite reserves this prefix for its internal tables; they are reported as missing.
    if (!StartsWithIgnoringCase(name, "sqlite_")) {
        SqliteStatementRun run(session.findTable);
        bindName(session.findTable);
        int rc = session.findTable.Step();
        if (rc == SQLITE_ROW)
            exists = true;
        else if (rc != SQLITE_DONE)
            ThrowSqliteFailure(session.db.get(), rc, kSourceConnection, context);
    }
    if (!exists)
        throw Failure(kFailureNoSuchTable, kSourceConnection,
                      context + ": there is no table of that name");

    std::vector<std::string> columns;
    {
        SqliteStatementRun run(session.tableColumns);
        bindName(session.tableColumns);
        int rc;
        while ((rc = session.tableColumns.Step()) == SQLITE_ROW)
            columns.push_back(session.tableColumns.ColumnText(0));
        if (rc != SQLITE_DONE) ThrowSqliteFailure(session.db.get(), rc, kSourceConnection, context);
    }
    if (columns.empty())
        throw Failure(kFailureNoSuchTable, kSourceConnection,
                      context + ": the table has no columns");

    // The lookup adds an empty entry for a new name. If a prepare below throws, the entry keeps
    // its old value and the next call tries again. Different columns mean that the table was
    // altered, so its statements are built anew.
    std::shared_ptr<TableShape>& shape = session.shapes[name];
    if (!shape || shape->columns != columns) {
        auto fresh = std::make_shared<TableShape>();
        std::string table = QuoteIdentifier(name);
        std::string key = QuoteIdentifier(columns[0]);
        std::string list, parameters, assignments;
        // Columns A and B give the list A, B, the parameters ?1, ?2 and the assignments A = ?1, B
        // = ?2; `last` is then ?3, the key in the UPDATE.
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string column = QuoteIdentifier(columns[i]);
            std::string parameter = "?" + std::to_string(i + 1);
            const char* comma = i ? ", " : "";
            list += comma + column;
            parameters += comma + parameter;
            assignments += comma + column + " = " + parameter;
        }
        std::string last = "?" + std::to_string(columns.size() + 1);
        fresh->select =
            session.Prepare("SELECT " + list + " FROM " + table + " WHERE " + key + " = ?1 LIMIT 1",
                            kSourceConnection, context);
        fresh->insert =
            session.Prepare("INSERT INTO " + table + " (" + list + ") VALUES (" + parameters + ")",
                            kSourceConnection, context);
        fresh->update = session.Prepare(
            "UPDATE " + table + " SET " + assignments + " WHERE " + key + " = " + last,
            kSourceConnection, context);
        fresh->columns = std::move(columns);
        shape = std::move(fresh);
    }
    // The table shares the session, so the connection stays open while a table lives, even after
    // the database object is gone.
    return std::make_unique<SqliteTable>(m_session, name, shape);
}

std::string SqliteDatabase::Describe() const {
    return "embedded SQLite database " + m_session->file;
}
