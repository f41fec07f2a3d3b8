/*
 * Chooses the archive engine from the location: an embedded file is read through SQLite, anything
 * else through the Pg archive.
 */
#include "storage/SubmissionArchive.h"

#include "storage/PgSubmissionArchive.h"
#include "storage/SqliteSubmissionArchive.h"

std::unique_ptr<SubmissionArchive> OpenSubmissionArchive(const DatabaseLocation& location,
                                                         const ArchiveReading& reading) {
    // The lock timeout becomes SQLite's busy timeout; `reading` has no effect on this branch.
    if (const std::optional<std::filesystem::path> file = location.EmbeddedFile())
        return SqliteSubmissionArchive::Open(*file, location.lockTimeoutMs);
    return PgSubmissionArchive::Open(location, reading.application, reading.statementTimeoutMs);
}
