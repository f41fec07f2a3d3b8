/*
 * Sends a location that yields an embedded file to SQLite and every other one to
 * PgSubmissionArchive.
 */
#include "middleware/SubmissionArchive.h"

#include "middleware/PgSubmissionArchive.h"
#include "middleware/SqliteSubmissionArchive.h"

std::unique_ptr<SubmissionArchive> OpenSubmissionArchive(const DatabaseLocation& location,
                                                         const ArchiveReading& reading) {
    // The location's lock timeout becomes SQLite's busy timeout; `reading` has no effect on this
    // path.
    if (const std::optional<std::filesystem::path> file = location.EmbeddedFile())
        return SqliteSubmissionArchive::Open(*file, location.lockTimeoutMs);
    return PgSubmissionArchive::Open(location, reading.application, reading.statementTimeoutMs);
}
