// SqliteDatabase: the embedded engine behind CVConnection, one SQLite file in WAL mode.
//
// Open() opens (or creates) the file, switches it to WAL, sets the busy timeout and creates the
// host's two tables when they are missing. OpenTable() hands out SqliteTable objects; the
// connection and its cached statements are shared with them, so a table may outlive the
// database object (the file closes with the last of them). The database and all its tables are
// used from one thread at a time; several connections (threads, processes, hosts) may share one
// file, and SQLite's write lock orders them.
//
// Locking: OpenRecord() starts `BEGIN IMMEDIATE`, which takes the file's write lock before the
// record is read, so a read-increment-write up to Save() is atomic against every other writer.
// A writer that finds the lock taken waits up to the busy timeout, then fails with SQLite's
// "database is locked". Only one table of a connection can hold a record at a time.
// Writers wait their turn in a queue of their own before BEGIN IMMEDIATE (SqliteWriterLock.h),
// woken when the writer before them is done, and the busy timeout covers that wait too.
//
// Checkpoints: none inside a commit (wal_autocheckpoint=0); SqliteCheckpointer.h runs them on
// a connection and a thread of its own. Where it cannot start, SQLite checkpoints as usual.
//
// Durability, as CVConnection decides it per table: a CommitDurability::Flush table commits with
// `PRAGMA synchronous=FULL` (one fsync of the WAL); a CoveredByNext table (the counter) commits
// with synchronous=NORMAL (no fsync): the FULL commit that follows it appends to the same WAL and
// its fsync makes the earlier commit durable too. So an accepted submission costs one fsync. The
// synchronous level
// can change only between transactions; it is set before each BEGIN. Where WAL cannot be
// enabled (the file system lacks shared memory), every commit runs FULL.
// Group commit (CommitBatch, intake/CommitBatch.h): the rows of a batch are opened CoveredByNext
// and commit NORMAL like the counter; the batch's last durable commit, or Flush() (one sync of the
// WAL) when the last delivery stored no row, makes them all durable.
//
// Failures are Failure objects with source "CVConnection" (opening) or "CVTable" (tables):
//   SQLite's extended result code   a failure of the engine (description: what was being done,
//                                   ": " and SQLite's message, e.g. "database is locked")
//   9                               a field position or column name outside the table
//   3021                            a call out of order (no current record, table closed, ...)
//   3078                            no table of that name
//   3265                            a table of the host exists with another shape
//   53, 3044                        the file missing at start, gone while running
//                                   (DatabaseFileGuard.h)
// The numbers' names are in platform/Failure.h.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/Failure.h"  // the failure numbers
#include "storage/CVConnection.h"

struct SqliteSession;

class SqliteDatabase : public CVDatabase {
public:
    // Opens or creates the database file `path` and the host's tables. Throws Failure naming the
    // file and SQLite's message when the file cannot be opened, is no database, or the tables
    // cannot be created.
    static std::unique_ptr<SqliteDatabase> Open(const std::filesystem::path& path,
                                                int busyTimeoutMs);
    ~SqliteDatabase() override;

    // Only tables that exist in the file (views and SQLite's own tables are refused).
    std::unique_ptr<CVTable> OpenTable(const std::string& name,
                                       CommitDurability durability) override;
    std::string Describe() const override;
    // One sync of the WAL, which makes every commit before it durable (those at synchronous=
    // NORMAL included: WAL frames are appended in order). Nothing to do without WAL, where every
    // commit runs FULL. Throws Failure with SQLite's I/O error when the sync fails.
    void Flush() override;
    void EndJoin() override;
    // One log on one file: a durable commit's sync covers every commit before it.
    bool DurableCommitCoveredAll() const override { return true; }
    // In a transaction of its own, like a record's (the writers' queue, the busy timeout).
    int64_t DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                        int64_t limit) override;

private:
    explicit SqliteDatabase(std::shared_ptr<SqliteSession> session);
    static void CreateTables(SqliteSession& session);

    std::shared_ptr<SqliteSession> m_session;
};
