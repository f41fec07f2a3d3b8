#include "storage/SqliteSubmissionArchive.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/Failure.h"
#include "platform/SqliteHandle.h"
#include "storage/CVConnection.h"
#include "storage/Schema.h"

namespace {

constexpr const char* kSource = "SubmissionArchive";

// The column's bytes as stored (a text or a blob alike); a NULL reads as empty.
std::string ColumnBytes(sqlite3_stmt* statement, int column) {
    const void* bytes = sqlite3_column_blob(statement, column);
    const int size = sqlite3_column_bytes(statement, column);
    if (!bytes || size <= 0) return {};
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

// A refusal by SQLite that the system's permissions caused (the file, or its write-ahead log's
// index, which even a reader must be able to open), reported as such; any other as SQLite says.
[[noreturn]] void ThrowOpenFailure(sqlite3* db, int rc, const std::string& file,
                                   const std::string& context) {
    const int reason = db ? sqlite3_system_errno(db) : 0;
    if (IsPermissionError(reason)) ThrowReadDenied(kSource, file, reason);
    ThrowSqliteFailure(db, rc, kSource, context);
}

}  // namespace

struct SqliteArchiveSession {
    SqliteHandle db;  // first, so that it closes after the statements below
    std::string file;
    SqliteStatement counter, all, allWithDocuments, find;

    void Exec(const char* sql, const std::string& context) {
        const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) ThrowSqliteFailure(db.get(), rc, kSource, context);
    }

    StoredSubmission Row(sqlite3_stmt* statement, bool withDocument) {
        StoredSubmission row;
        row.number = ColumnBytes(statement, 0);
        row.misRef = ColumnBytes(statement, 1);
        row.dateAccepted = ColumnBytes(statement, 2);
        row.type = ColumnBytes(statement, 3);
        row.documentBytes = static_cast<size_t>(sqlite3_column_int64(statement, 4));
        if (withDocument) row.document = ColumnBytes(statement, 5);
        return row;
    }

    void Each(SqliteStatement& statement, bool withDocument,
              const std::function<bool(const StoredSubmission&)>& visit) {
        SqliteStatementRun run(statement);
        int rc;
        while ((rc = statement.Step()) == SQLITE_ROW)
            if (!visit(Row(statement.get(), withDocument))) return;
        if (rc != SQLITE_DONE)
            ThrowSqliteFailure(db.get(), rc, kSource, "Cannot read the submissions of " + file);
    }
};

SqliteSubmissionArchive::SqliteSubmissionArchive(std::unique_ptr<SqliteArchiveSession> session)
    : m_session(std::move(session)) {}

SqliteSubmissionArchive::~SqliteSubmissionArchive() {
    if (m_session && m_session->db)
        sqlite3_exec(m_session->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::unique_ptr<SqliteSubmissionArchive> SqliteSubmissionArchive::Open(
    const std::filesystem::path& file, int busyTimeoutMs) {
    // SQLITE_OPEN_READONLY never creates the file, but a missing one deserves its own words, and
    // so does one that is there but out of this user's reach (a folder it may not enter).
    std::error_code error;
    if (!std::filesystem::exists(file, error)) {
        if (error == std::errc::permission_denied) ThrowReadDenied(kSource, file, EACCES);
        throw Failure(kFailureFileNotFound, kSource, "There is no database " + file.string());
    }
    // Asked of the system by name: a process that has the file open already (the host beside its
    // health check) gets SQLite's descriptor of it again, which no longer says whether the file
    // can be opened; and closing a descriptor of its own would drop that process's locks on it.
    if (access(file.c_str(), R_OK) != 0) {
        const int reason = errno;
        if (IsPermissionError(reason)) ThrowReadDenied(kSource, file, reason);
        throw Failure(kFailureFileNotFound, kSource,
                      "Cannot open the database " + file.string() + ": " +
                          std::generic_category().message(reason));
    }

    auto session = std::make_unique<SqliteArchiveSession>();
    session->file = file.string();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    session->db.reset(db);
    if (rc != SQLITE_OK)
        ThrowOpenFailure(db, rc, session->file, "Cannot open the database " + session->file);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);

    // One read transaction for the archive's life: the snapshot is taken by its first read.
    const std::string context = "Cannot read the database " + session->file;
    session->Exec("BEGIN", context);
    try {
        SqliteStatement tables(db,
                               "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                               "name IN ('BuildControl_SAPCounter', 'BuildControl_Submitaplan')",
                               kSource, context);
        SqliteStatementRun run(tables);
        const int step = tables.Step();
        if (step != SQLITE_ROW) ThrowSqliteFailure(db, step, kSource, context);
        if (sqlite3_column_int(tables.get(), 0) != 2)
            throw Failure(kFailureNoSuchTable, kSource,
                          "The database " + session->file + " lacks the tables " +
                              std::string(kCounterTable) + " and " + kSubmissionTable);
    } catch (const Failure& failure) {
        // The first read opens the write-ahead log and its index, which may be out of reach.
        const int reason = sqlite3_system_errno(db);
        if (failure.Number() != kFailureNoSuchTable && IsPermissionError(reason))
            ThrowReadDenied(kSource, file, reason);
        throw;
    }
    constexpr const char* kColumns =
        "SELECT SAPID, MISRef, DateAccepted, AppType, length(CAST(SAPXML AS BLOB))";
    session->counter = SqliteStatement(
        db, "SELECT CounterValue FROM BuildControl_SAPCounter WHERE CounterKey = 'Counter'",
        kSource, context);
    session->all =
        SqliteStatement(db, std::string(kColumns) + " FROM BuildControl_Submitaplan ORDER BY rowid",
                        kSource, context);
    session->allWithDocuments = SqliteStatement(
        db, std::string(kColumns) + ", SAPXML FROM BuildControl_Submitaplan ORDER BY rowid",
        kSource, context);
    session->find = SqliteStatement(db,
                                    std::string(kColumns) +
                                        ", SAPXML FROM BuildControl_Submitaplan WHERE SAPID = ?1 "
                                        "ORDER BY rowid",
                                    kSource, context);
    return std::unique_ptr<SqliteSubmissionArchive>(
        new SqliteSubmissionArchive(std::move(session)));
}

std::optional<std::string> SqliteSubmissionArchive::CounterValue() {
    SqliteStatement& statement = m_session->counter;
    SqliteStatementRun run(statement);
    const int rc = statement.Step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW)
        ThrowSqliteFailure(m_session->db.get(), rc, kSource,
                           "Cannot read the counter of " + m_session->file);
    if (statement.ColumnIsNull(0)) return std::nullopt;
    return ColumnBytes(statement.get(), 0);
}

void SqliteSubmissionArchive::ForEach(bool withDocument,
                                      const std::function<bool(const StoredSubmission&)>& visit) {
    m_session->Each(withDocument ? m_session->allWithDocuments : m_session->all, withDocument,
                    visit);
}

std::vector<StoredSubmission> SqliteSubmissionArchive::Find(const std::string& number) {
    std::vector<StoredSubmission> rows;
    SqliteStatement& statement = m_session->find;
    statement.BindText(1, number);
    m_session->Each(statement, true, [&rows](const StoredSubmission& row) {
        rows.push_back(row);
        return true;
    });
    return rows;
}

void SqliteSubmissionArchive::ForEachDeliveryKey(
    const std::function<bool(const StoredDeliveryKey&)>& visit) {
    sqlite3* db = m_session->db.get();
    const std::string context = "Cannot read the delivery keys of " + m_session->file;
    {
        SqliteStatement exists(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1",
                               kSource, context);
        exists.BindText(1, kDeliveryKeyTable);
        SqliteStatementRun run(exists);
        const int rc = exists.Step();
        if (rc == SQLITE_DONE) return;
        if (rc != SQLITE_ROW) ThrowSqliteFailure(db, rc, kSource, context);
    }
    SqliteStatement all(db,
                        "SELECT DeliveryKey, Digest, SAPID, Claim, Recorded FROM " +
                            std::string(kDeliveryKeyTable) + " ORDER BY rowid",
                        kSource, context);
    SqliteStatementRun run(all);
    int rc;
    while ((rc = all.Step()) == SQLITE_ROW) {
        StoredDeliveryKey record{ColumnBytes(all.get(), 0), ColumnBytes(all.get(), 1),
                                 ColumnBytes(all.get(), 2), ColumnBytes(all.get(), 3),
                                 ColumnBytes(all.get(), 4)};
        if (!visit(record)) return;
    }
    if (rc != SQLITE_DONE) ThrowSqliteFailure(db, rc, kSource, context);
}

std::string SqliteSubmissionArchive::Describe() const {
    return "embedded SQLite " + m_session->file;
}
