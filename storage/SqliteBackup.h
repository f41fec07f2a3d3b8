// BackUpSqliteDatabase: a consistent copy of a live embedded database, for the department's own
// tools.
//
// The copy is made with SQLite's online backup API in one step, inside one read transaction of
// the source: in WAL mode that is a snapshot of the last commit before it began, which the hosts'
// later commits neither change nor wait for (nor does the copy wait for them). The source is
// opened read-only and never written. The copy is written to a temporary file beside `target`,
// checked page by page (PRAGMA integrity_check), synced, and only then given its name, so a
// `target` that exists is always a whole, sound copy; an existing `target` is never overwritten.
// The copy is owner-only (0600): it holds every stored document.
//
// Failures are thrown as Failure naming the file (no temporary file is left behind):
// kFailurePermissionDenied where this user may not read the source; kFailureFileAccess for a
// `target` that exists or a folder that cannot take it (its permissions included); SQLite's
// result code for a failure of the copy itself. One thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>

struct SqliteBackupResult {
    int64_t pages = 0;     // the database pages copied
    int64_t pageSize = 0;  // bytes per page
};

// Copies the database `source` to the new file `target`. `busyTimeoutMs` bounds the wait for a
// source that another connection is recovering or writing in rollback-journal mode.
SqliteBackupResult BackUpSqliteDatabase(const std::filesystem::path& source,
                                        const std::filesystem::path& target, int busyTimeoutMs);
