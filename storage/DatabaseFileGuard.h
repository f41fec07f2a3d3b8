// DatabaseFileGuard: the embedded database cannot vanish unnoticed.
//
// The database file holds the department's numbering; a file deleted, moved away or replaced
// while the host runs, or missing when it starts, must stop the numbering rather than start it
// again at "1". So:
// - At start, CheckBeforeOpen() refuses a missing database when its folder had one: beside every
//   database the host opened it keeps a marker file (MarkerFor()), and a marker without its
//   database means the database disappeared. A missing database is created only where there is
//   no marker; removing the marker (with the database) is how an operator starts a new
//   numbering on purpose.
// - While running, Check() runs before each write: the file at the database's path must still be
//   the file the connection has open (the same file, not unlinked, renamed or replaced, its
//   write-ahead log too), so nothing is ever written into a file that no one will find again.
//   It fails for as long as that holds and passes again once the file is back at its path. It
//   asks for the files' identity alone, never their times, so that the look costs the next
//   commit's sync no inode write.
// Failures are Failure objects (source "CVConnection"): kFailureFileNotFound (53) when the database
// is missing at start, kFailureFileGone (3044) when it is gone while running. One thread at a
// time, like the database.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

class DatabaseFileGuard {
public:
    // The marker beside `database`.
    static std::filesystem::path MarkerFor(const std::filesystem::path& database);

    // Throws Failure when `database` is missing or empty although its marker is there; else
    // tells whether the marker is there (the database numbered submissions before).
    static bool CheckBeforeOpen(const std::filesystem::path& database);

    // Throws the Failure for a numbered database that lacks the host's tables (`why`), which
    // creating them would turn into a new numbering.
    [[noreturn]] static void RefuseNewTables(const std::filesystem::path& database,
                                             const std::string& why);

    // Remembers which file `db` has open at `database` and writes the marker when it is missing.
    // Throws Failure when the file cannot be examined or the marker cannot be written.
    DatabaseFileGuard(std::filesystem::path database, sqlite3* db);

    // Throws Failure when the open database is no longer the file at its path.
    void Check() const;

private:
    std::filesystem::path m_database;
    sqlite3* m_db;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    // The path held another file than the connection's already when the guard was made.
    bool m_openedElsewhere = false;
    // The files beside it that the connection keeps open: its write-ahead log and that log's index.
    struct Companion {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::vector<Companion> m_companions;
};
