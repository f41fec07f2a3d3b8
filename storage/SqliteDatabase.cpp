#include "storage/SqliteDatabase.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Failure.h"
#include "platform/SqliteHandle.h"
#include "platform/Text.h"
#include "storage/DatabaseFileGuard.h"
#include "storage/RecordTable.h"
#include "storage/Schema.h"
#include "storage/SqliteCheckpointer.h"
#include "storage/SqliteWriterLock.h"

namespace {

constexpr const char* kSourceConnection = "CVConnection";
constexpr const char* kSourceTable = "CVTable";

// The columns of one table and the statements that read and write its records, prepared once
// per connection and shared by every table object of that name. Checked against the schema's
// version under each record's write lock, so a table changed by someone else is read anew.
struct TableShape {
    std::vector<std::string> columns;
    int64_t schemaVersion = -1;  // of the schema the columns were read from
    SqliteStatement select;
    SqliteStatement insert;
    SqliteStatement update;
};

}  // namespace

// The one sqlite3 connection of a database, shared with its tables.
struct SqliteSession {
    SqliteHandle db;  // first, so that it closes after every statement below is finalized
    std::unique_ptr<SqliteWriterLock> writerLock;      // null: SQLite's lock alone
    std::unique_ptr<SqliteCheckpointer> checkpointer;  // null: SQLite checkpoints in commits
    int busyHandlerMs = 0;                             // what sqlite3_busy_timeout() was given
    std::string file;
    int busyTimeoutMs = 0;
    bool wal = false;
    int synchronous = -1;
    const void* recordHolder = nullptr;  // the table whose transaction is open
    // A JoinsNext record written in the open transaction, whose commit waits for the next
    // record's (see CVConnection.h); what it wrote, so that a transaction that SQLite rolled back
    // as a whole (an I/O error, a full disk, a trigger's RAISE(ROLLBACK)) can write it again and
    // the number it spent stays spent.
    struct JoinedWrite {
        std::shared_ptr<TableShape> shape;
        std::string key;
        bool existed = false;
        std::vector<std::optional<std::string>> before, after;
    };
    std::optional<JoinedWrite> joined;
    SqliteStatement begin, commit, rollback, findTable, tableColumns, schemaVersion;
    SqliteStatement savepoint, rollbackToSavepoint, releaseSavepoint;
    std::map<std::string, std::shared_ptr<TableShape>> shapes;
    std::unique_ptr<DatabaseFileGuard> guard;  // the file is still the one at its path

    ~SqliteSession() {
        if (db && checkpointer) sqlite3_wal_hook(db.get(), nullptr, nullptr);
    }

    SqliteStatement Prepare(std::string_view sql, const char* source, const std::string& context) {
        return SqliteStatement(db.get(), sql, source, context);
    }

    // Starts the write transaction, waiting for another writer up to the busy timeout.
    // sqlite3_busy_timeout() already waits inside BEGIN IMMEDIATE; the loop also covers the
    // cases in which SQLite answers SQLITE_BUSY without consulting the busy handler.
    void Begin(bool durable, const char* source, const std::string& context) {
        if (!sqlite3_get_autocommit(db.get())) Rollback();
        int level = (durable || !wal) ? 2 : 1;
        if (level != synchronous) {
            // Not a cached statement: SQLite applies PRAGMA synchronous when the statement is
            // prepared, so re-running a prepared one would keep the last level prepared.
            const char* sql = level == 2 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
            int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) ThrowSqliteFailure(db.get(), rc, source, context);
            synchronous = level;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
        QueueForTheLock(deadline, source, context);
        for (;;) {
            int rc = begin.Step();
            if (rc == SQLITE_DONE) {
                begin.Reset();
                return;
            }
            std::string message = sqlite3_errmsg(db.get());
            begin.Reset();
            if (writerLock) writerLock->Release();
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

    // Waits in the writers' queue (SqliteWriterLock.h) up to `deadline`; SQLite's busy handler
    // gets what is left of the busy timeout.
    void QueueForTheLock(std::chrono::steady_clock::time_point deadline, const char* source,
                         const std::string& context) {
        if (!writerLock) return;
        if (writerLock->Acquire(deadline) == SqliteWriterLock::Outcome::kTimedOut)
            throw Failure(SQLITE_BUSY, source,
                          context + ": database is locked (another writer held it for more than " +
                              std::to_string(busyTimeoutMs) + " ms)");
        int64_t left = std::chrono::ceil<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
        int ms = left >= busyTimeoutMs - 1 ? busyTimeoutMs
                                           : static_cast<int>(std::max<int64_t>(left, 0));
        if (ms != busyHandlerMs) {
            sqlite3_busy_timeout(db.get(), ms);
            busyHandlerMs = ms;
        }
    }

    void Commit(const char* source, const std::string& context) {
        try {
            commit.Run(source, context);
        } catch (...) {
            Rollback();
            throw;
        }
        // A commit without its own sync is followed by the one that syncs it (the row's after
        // the counter's): the writers' turn lasts until then.
        if (writerLock) writerLock->Release(synchronous == 1);
    }

    void Rollback() noexcept {
        const bool open = !sqlite3_get_autocommit(db.get());
        if (open) {
            rollback.Step();
            rollback.Reset();
        }
        // With no transaction open (a failed BEGIN, one SQLite rolled back itself, the end of
        // a saved record) the turn is dropped unless a commit left it lingering for the next.
        if (writerLock && (open || !writerLock->Lingering())) writerLock->Release();
    }

    // Commits the joined record alone (its row was not stored). Never throws: when the
    // transaction is gone, or its commit fails, or it was begun for a durable commit, the record
    // is written again in one of its own if it is still as it was read (else another writer has
    // moved it on, and nothing of this transaction was stored).
    void CommitJoined() noexcept {
        if (!joined) return;
        JoinedWrite write = std::move(*joined);
        joined.reset();
        const std::string context = "Cannot save the record \"" + write.key + "\"";
        if (!sqlite3_get_autocommit(db.get())) {
            if (synchronous != 2) {
                try {
                    Commit(kSourceTable, context);
                    return;
                } catch (...) {  // rolled back by Commit(): written again below
                }
            } else {
                // Begun for a durable commit, which would sync for the counter alone: rolled
                // back instead (the writers' turn is kept) and written again without a sync.
                rollback.Step();
                rollback.Reset();
            }
        }
        try {
            Begin(false, kSourceTable, context);
            std::vector<std::optional<std::string>> now;
            bool exists = false;
            {
                SqliteStatementRun run(write.shape->select);
                write.shape->select.BindText(1, write.key);
                int rc = write.shape->select.Step();
                exists = rc == SQLITE_ROW;
                for (size_t i = 0; exists && i < write.shape->columns.size(); ++i) {
                    int column = static_cast<int>(i);
                    if (write.shape->select.ColumnIsNull(column))
                        now.emplace_back();
                    else
                        now.emplace_back(write.shape->select.ColumnText(column));
                }
                if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw Failure(rc, kSourceTable, context);
            }
            if (exists != write.existed || (exists && now != write.before)) {
                Rollback();
                return;
            }
            SqliteStatement& statement = exists ? write.shape->update : write.shape->insert;
            int index = 1;
            for (const auto& field : write.after) {
                if (field)
                    statement.BindText(index++, *field);
                else
                    statement.BindNull(index++);
            }
            if (exists) statement.BindText(index, write.key);
            statement.Run(kSourceTable, context);
            Commit(kSourceTable, context);
        } catch (...) {
            Rollback();
        }
    }

    // One sync of the WAL, which makes every commit before it durable.
    void SyncLog() {
        if (!wal) return;
        const std::string context = "Cannot flush the database file " + file;
        sqlite3_file* log = nullptr;
        int rc = sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
        if (rc != SQLITE_OK) ThrowSqliteFailure(db.get(), rc, kSourceConnection, context);
        // No WAL open yet: nothing has been committed through this connection.
        if (!log || !log->pMethods) return;
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
        if (rc != SQLITE_OK)
            throw Failure(rc, kSourceConnection, context + ": " + sqlite3_errstr(rc));
    }

    int64_t SchemaVersion(const char* source, const std::string& context) {
        SqliteStatementRun run(schemaVersion);
        int rc = schemaVersion.Step();
        if (rc != SQLITE_ROW) ThrowSqliteFailure(db.get(), rc, source, context);
        return sqlite3_column_int64(schemaVersion.get(), 0);
    }

    // The shape of the table `name` as the schema has it now (cached while its columns stay
    // the same); null when there is no such table. SQLite's own tables count as none.
    std::shared_ptr<TableShape> LookUp(const std::string& name, const char* source,
                                       const std::string& context) {
        if (cvb::StartsWithIgnoringAsciiCase(name, "sqlite_")) return nullptr;
        std::vector<std::string> columns;
        int64_t version = 0;
        {
            SqliteStatementRun run(tableColumns);
            int rc = tableColumns.BindText(1, name);
            if (rc != SQLITE_OK) ThrowSqliteFailure(db.get(), rc, source, context);
            while ((rc = tableColumns.Step()) == SQLITE_ROW) {
                columns.push_back(tableColumns.ColumnText(0));
                version = sqlite3_column_int64(tableColumns.get(), 1);
            }
            if (rc != SQLITE_DONE) ThrowSqliteFailure(db.get(), rc, source, context);
        }
        if (columns.empty()) {
            shapes.erase(name);
            return nullptr;
        }
        std::shared_ptr<TableShape>& shape = shapes[name];
        if (!shape || shape->columns != columns)
            shape = Prepared(name, std::move(columns), source, context);
        shape->schemaVersion = version;
        return shape;
    }

    std::shared_ptr<TableShape> Prepared(const std::string& name, std::vector<std::string> columns,
                                         const char* source, const std::string& context) {
        auto shape = std::make_shared<TableShape>();
        std::string table = QuoteIdentifier(name);
        std::string key = QuoteIdentifier(columns[0]);
        std::string list, parameters, assignments;
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string column = QuoteIdentifier(columns[i]);
            std::string parameter = "?" + std::to_string(i + 1);
            const char* comma = i ? ", " : "";
            list += comma + column;
            parameters += comma + parameter;
            assignments += comma + column + " = " + parameter;
        }
        std::string last = "?" + std::to_string(columns.size() + 1);
        shape->select =
            Prepare("SELECT " + list + " FROM " + table + " WHERE " + key + " = ?1 LIMIT 1", source,
                    context);
        shape->insert =
            Prepare("INSERT INTO " + table + " (" + list + ") VALUES (" + parameters + ")", source,
                    context);
        shape->update =
            Prepare("UPDATE " + table + " SET " + assignments + " WHERE " + key + " = " + last,
                    source, context);
        shape->columns = std::move(columns);
        return shape;
    }
};

namespace {

class SqliteTable final : public RecordTable {
public:
    SqliteTable(std::shared_ptr<SqliteSession> session, std::string name,
                std::shared_ptr<TableShape> shape, CommitDurability durability)
        : RecordTable(std::move(name)),
          m_session(std::move(session)),
          m_shape(std::move(shape)),
          m_durable(durability == CommitDurability::Flush ||
                    durability == CommitDurability::JoinsNext),
          m_joinsNext(durability == CommitDurability::JoinsNext ||
                      durability == CommitDurability::JoinsNextCovered) {}

    ~SqliteTable() override { Close(); }

    int32_t OpenRecord(const std::string& key, int32_t flags, const std::string&) override {
        CheckOpenRecord();
        if (flags & kJoinTransaction) {
            // The holder's BEGIN IMMEDIATE has the write lock: the record is locked already.
            RequireHolder("OpenRecord");
            Refresh(key);
            Load(key);
            m_joined = true;
            m_hasRecord = true;
            m_key = key;
            return 0;
        }
        if (m_session->recordHolder)
            throw OutOfOrder("OpenRecord", "another table of this connection holds a record open");

        const std::string context = "Cannot lock the record \"" + key + "\" of " + m_name;
        // A joined record that no row followed (EndJoin() was not called) is committed first.
        if (m_joinsNext) m_session->CommitJoined();
        if (m_session->joined) {
            // The transaction of the record saved before it goes on; a savepoint keeps that
            // record's write when this one's is rolled back.
            try {
                m_session->savepoint.Run(kSourceTable, context);
            } catch (...) {
                m_session->CommitJoined();
                throw;
            }
            m_joining = true;
        } else {
            m_session->Begin(m_durable, kSourceTable, context);
        }
        m_session->recordHolder = this;
        try {
            Refresh(key);
            Load(key);
        } catch (...) {
            EndTransaction();
            throw;
        }
        m_hasRecord = true;
        m_key = key;
        return 0;
    }

    int32_t Save(const std::string&) override {
        RequireRecord("Save");
        std::string context = "Cannot save the record \"" + m_key + "\" of " + m_name;
        if (m_joined) {
            // Written, not committed: the holder's Save() commits it, its Close() rolls it back.
            RequireHolder("Save");
            m_hasRecord = false;
            m_joined = false;
            Write(context);
            return 0;
        }
        try {
            // Checked once per transaction: a record that joins one was checked with it, so a
            // number is never spent while the file is gone.
            if (m_session->guard && !m_joining) m_session->guard->Check();
            Write(context);
            if (m_joinsNext) {
                m_session->joined = SqliteSession::JoinedWrite{m_shape, m_key, m_exists,
                                                               std::move(m_loaded), m_fields};
                m_session->recordHolder = nullptr;
                m_hasRecord = false;
                return 0;
            }
            if (m_joining) m_session->releaseSavepoint.Run(kSourceTable, context);
            const bool synced = m_session->synchronous == 2;
            m_session->Commit(kSourceTable, context);
            m_session->joined.reset();  // committed with this record
            m_joining = false;
            // Begun by a joined record for a covered commit: this one's durability still holds.
            if (m_durable && !synced && m_session->wal) m_session->SyncLog();
        } catch (...) {
            EndTransaction();
            throw;
        }
        EndTransaction();
        return 0;
    }

    void Close() noexcept override {
        EndTransaction();
        m_closed = true;
    }

private:
    void Write(const std::string& context) {
        SqliteStatement& statement = m_exists ? m_shape->update : m_shape->insert;
        int index = 1;
        for (const auto& field : m_fields) Bind(statement, index++, field, context);
        if (m_exists) Bind(statement, index, std::string_view(m_key), context);
        statement.Run(kSourceTable, context);
    }

    // A joined record needs another table's open transaction; without it a write would commit
    // on its own.
    void RequireHolder(const char* call) const {
        if (!m_session->recordHolder || m_session->recordHolder == this ||
            sqlite3_get_autocommit(m_session->db.get()))
            throw OutOfOrder(call, "no record of another table of this connection is open to join");
    }

    // Under the write lock the schema cannot change, so this check holds until Save().
    void Refresh(const std::string& key) {
        std::string context = "Cannot read the record \"" + key + "\" of " + m_name;
        if (m_session->SchemaVersion(kSourceTable, context) == m_shape->schemaVersion) return;
        auto shape = m_session->LookUp(m_name, kSourceTable, context);
        if (!shape)
            throw Failure(kFailureNoSuchTable, kSourceTable,
                          context + ": there is no table of that name any more");
        m_shape = std::move(shape);
    }

    void Load(const std::string& key) {
        SqliteStatement& select = m_shape->select;
        SqliteStatementRun run(select);
        std::string context = "Cannot read the record \"" + key + "\" of " + m_name;
        Bind(select, 1, std::string_view(key), context);
        size_t count = m_shape->columns.size();
        m_fields.assign(count, std::string());
        int rc = select.Step();
        if (rc == SQLITE_ROW) {
            for (size_t i = 0; i < count; ++i) {
                int column = static_cast<int>(i);
                if (select.ColumnIsNull(column))
                    m_fields[i].reset();
                else
                    m_fields[i] = select.ColumnText(column);
            }
            m_exists = true;
            if (m_joinsNext) m_loaded = m_fields;
        } else if (rc == SQLITE_DONE) {
            m_fields[0] = key;
            m_exists = false;
        } else {
            ThrowSqliteFailure(m_session->db.get(), rc, kSourceTable, context);
        }
    }

    // Bound without a copy: `value` must outlive the statement's run. (Taking the text as an
    // optional would bind a temporary copy that is gone before the step.)
    void Bind(SqliteStatement& statement, int index, const std::optional<std::string>& value,
              const std::string& context) {
        if (value)
            Bind(statement, index, std::string_view(*value), context);
        else
            Check(statement, statement.BindNull(index), context);
    }
    void Bind(SqliteStatement& statement, int index, std::string_view value,
              const std::string& context) {
        Check(statement, statement.BindText(index, value), context);
    }
    void Check(SqliteStatement& statement, int rc, const std::string& context) {
        if (rc != SQLITE_OK) {
            statement.Reset();
            ThrowSqliteFailure(m_session->db.get(), rc, kSourceTable, context);
        }
    }

    void EndTransaction() noexcept {
        if (m_session->recordHolder == this) {
            m_session->recordHolder = nullptr;
            if (m_joining && m_session->joined) {
                // Only this record's part goes; the joined record's is committed alone (or, in a
                // transaction begun for a durable commit, written again: CommitJoined()).
                if (!sqlite3_get_autocommit(m_session->db.get()) && m_session->synchronous != 2) {
                    m_session->rollbackToSavepoint.Step();
                    m_session->rollbackToSavepoint.Reset();
                    m_session->releaseSavepoint.Step();
                    m_session->releaseSavepoint.Reset();
                }
                m_session->CommitJoined();
            } else {
                m_session->Rollback();
            }
        }
        m_joining = false;
        m_hasRecord = false;
        m_joined = false;
    }

    const std::vector<std::string>& Columns() const override { return m_shape->columns; }

    std::shared_ptr<SqliteSession> m_session;  // first, so that it outlives the statements
    std::shared_ptr<TableShape> m_shape;
    bool m_durable;
    bool m_joinsNext;        // Save() leaves the commit to the next record (CommitDurability)
    bool m_joining = false;  // this record goes on the transaction of a joined one
    std::vector<std::optional<std::string>> m_loaded;  // a joined record as read
    bool m_joined = false;  // the current record belongs to another table's transaction
};

}  // namespace

SqliteDatabase::SqliteDatabase(std::shared_ptr<SqliteSession> session)
    : m_session(std::move(session)) {}

SqliteDatabase::~SqliteDatabase() {
    m_session->CommitJoined();
}

std::unique_ptr<SqliteDatabase> SqliteDatabase::Open(const std::filesystem::path& path,
                                                     int busyTimeoutMs) {
    auto session = std::make_shared<SqliteSession>();
    session->file = path.string();
    session->busyTimeoutMs = busyTimeoutMs < 0 ? 0 : busyTimeoutMs;
    std::string context = "Cannot open the database file " + session->file;

    const bool numbered = DatabaseFileGuard::CheckBeforeOpen(path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(session->file.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    session->db.reset(raw);  // closed on failure too
    if (rc != SQLITE_OK) ThrowSqliteFailure(raw, rc, kSourceConnection, context);
    sqlite3_busy_timeout(raw, session->busyTimeoutMs);
    session->busyHandlerMs = session->busyTimeoutMs;

    // The first statement reads the file, so a file that is no database fails here.
    SqliteStatement journal =
        session->Prepare("PRAGMA journal_mode=WAL", kSourceConnection, context);
    // Switching a new file to WAL needs its exclusive lock, which SQLite does not wait for when
    // another connection is switching it at the same moment (two hosts started together): the
    // switch is tried again until the busy timeout has passed.
    const auto giveUp =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(session->busyTimeoutMs);
    while ((rc = journal.Step()) == SQLITE_BUSY && std::chrono::steady_clock::now() < giveUp) {
        journal.Reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (rc != SQLITE_ROW) ThrowSqliteFailure(raw, rc, kSourceConnection, context);
    session->wal = cvb::EqualsIgnoringAsciiCase(journal.ColumnText(0), "wal");
    journal.Reset();

    session->begin = session->Prepare("BEGIN IMMEDIATE", kSourceConnection, context);
    session->commit = session->Prepare("COMMIT", kSourceConnection, context);
    session->rollback = session->Prepare("ROLLBACK", kSourceConnection, context);
    session->savepoint = session->Prepare("SAVEPOINT joined", kSourceConnection, context);
    session->rollbackToSavepoint =
        session->Prepare("ROLLBACK TO joined", kSourceConnection, context);
    session->releaseSavepoint = session->Prepare("RELEASE joined", kSourceConnection, context);
    session->findTable =
        session->Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                         kSourceConnection, context);
    // One statement, so that the columns and the version come from one snapshot.
    session->tableColumns = session->Prepare(
        "SELECT p.name, (SELECT schema_version FROM pragma_schema_version) "
        "FROM sqlite_master AS m JOIN pragma_table_info(m.name, 'main') AS p "
        "WHERE m.type = 'table' AND m.name = ?1 ORDER BY p.cid",
        kSourceConnection, context);
    session->schemaVersion = session->Prepare("PRAGMA schema_version", kSourceConnection, context);

    // Creating takes the write lock, so only when a table is missing: a host that starts while
    // another one holds a record need not wait for it.
    // The table of delivery keys is the host's own: a numbered database without it gets it.
    bool complete = true, numberingComplete = true;
    for (const SchemaTable& schema : HostSchema()) {
        const char* table = schema.name;
        SqliteStatementRun run(session->findTable);
        session->findTable.BindText(1, table);
        rc = session->findTable.Step();
        if (rc == SQLITE_DONE) {
            complete = false;
            numberingComplete = numberingComplete && !schema.numbering;
        } else if (rc != SQLITE_ROW) {
            ThrowSqliteFailure(raw, rc, kSourceConnection, context);
        }
    }
    session->writerLock = SqliteWriterLock::Open(path);
    if (!numberingComplete && numbered)
        DatabaseFileGuard::RefuseNewTables(path, "the host's tables are missing");
    if (!complete) CreateTables(*session);
    for (const SchemaTable& table : HostSchema()) {
        auto shape = session->LookUp(table.name, kSourceConnection, context);
        std::string mismatch = shape ? SchemaMismatch(table, shape->columns) : "it is no table";
        if (!mismatch.empty())
            throw Failure(kFailureTableShape, kSourceConnection,
                          "The table " + std::string(table.name) + " of the database file " +
                              session->file + " has another shape than the host needs: " +
                              mismatch + "; rename or drop it, or name another database");
    }
    // Checkpoints run on a connection and a thread of their own, never inside a commit here.
    if (session->wal)
        session->checkpointer = SqliteCheckpointer::Start(path, session->busyTimeoutMs);
    if (session->checkpointer) {
        rc = sqlite3_exec(raw, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) ThrowSqliteFailure(raw, rc, kSourceConnection, context);
        sqlite3_wal_hook(raw, &SqliteCheckpointer::Hook, session->checkpointer.get());
    }
    session->guard = std::make_unique<DatabaseFileGuard>(path, raw);
    return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(std::move(session)));
}

void SqliteDatabase::CreateTables(SqliteSession& session) {
    std::string createContext =
        "Cannot create the host's tables in the database file " + session.file;
    session.Begin(true, kSourceConnection, createContext);
    try {
        for (const SchemaTable& table : HostSchema())
            session.Prepare(table.create, kSourceConnection, createContext)
                .Run(kSourceConnection, createContext);
        session.Commit(kSourceConnection, createContext);
    } catch (...) {
        session.Rollback();
        throw;
    }
}

std::unique_ptr<CVTable> SqliteDatabase::OpenTable(const std::string& name,
                                                   CommitDurability durability) {
    SqliteSession& session = *m_session;
    // A name seen before needs no look-up here: OpenRecord() checks the schema under its lock.
    auto cached = session.shapes.find(name);
    std::shared_ptr<TableShape> shape = cached != session.shapes.end() ? cached->second : nullptr;
    if (!shape) {
        std::string context =
            "Cannot open the table \"" + name + "\" of the database file " + session.file;
        shape = session.LookUp(name, kSourceConnection, context);
        if (!shape)
            throw Failure(kFailureNoSuchTable, kSourceConnection,
                          context + ": there is no table of that name");
    }
    return std::make_unique<SqliteTable>(m_session, name, std::move(shape), durability);
}

std::string SqliteDatabase::Describe() const {
    return "embedded SQLite database " + m_session->file;
}

int64_t SqliteDatabase::DeleteBelow(const std::string& table, const std::string& column,
                                    int64_t below, int64_t limit) {
    SqliteSession& session = *m_session;
    const std::string context = "Cannot delete old records of " + table + " in " + session.file;
    if (session.recordHolder)
        throw Failure(kFailureNoCurrentRecord, kSourceTable,
                      context + ": a table of this connection holds a record open");
    const std::string name = QuoteIdentifier(table);
    const std::string where = QuoteIdentifier(column) + " < ?1";
    SqliteStatement remove =
        session.Prepare("DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name +
                            " WHERE " + where + " LIMIT ?2)",
                        kSourceTable, context);
    session.CommitJoined();  // a counter no row followed is committed, not rolled back
    session.Begin(false, kSourceTable, context);
    try {
        remove.BindInt64(1, below);
        remove.BindInt64(2, limit);
        remove.Run(kSourceTable, context);
        const int64_t deleted = sqlite3_changes64(session.db.get());
        session.Commit(kSourceTable, context);
        return deleted;
    } catch (...) {
        session.Rollback();
        throw;
    }
}

void SqliteDatabase::EndJoin() {
    m_session->CommitJoined();
}

void SqliteDatabase::Flush() {
    // A joined record waiting for a row that never came is committed first, so that it is covered.
    m_session->CommitJoined();
    m_session->SyncLog();
}
