// SubmissionArchive: a read-only look at what the hosts stored, for the department's own tools:
// the counter's value and the rows of the submission table, exactly as stored.
//
// OpenSubmissionArchive() opens the database a DatabaseLocation names, the same value the host's
// connection takes (DatabaseLocation.h chooses the engine).
// An archive reads one consistent snapshot from opening to its end, so the counter and the rows
// it reports belong together even while hosts keep delivering; it never writes, and where the
// engine allows it the database is opened read-only (SQLite: SQLITE_OPEN_READONLY, which in WAL
// mode neither waits for nor blocks the hosts' writes).
//
// Engines: SqliteSubmissionArchive (SqliteSubmissionArchive.h) and PgSubmissionArchive
// (PgSubmissionArchive.h, every transaction read-only), chosen in OpenSubmissionArchive().
//
// Failures are thrown as Failure with a description naming the database, never a password.
// One thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/DatabaseLocation.h"

// One row of BuildControl_Submitaplan. A NULL column reads as an empty text.
struct StoredSubmission {
    std::string number;        // SAPID
    std::string misRef;        // MISRef
    std::string document;      // SAPXML, byte for byte (empty when not asked for)
    std::string dateAccepted;  // DateAccepted
    std::string type;          // AppType
    size_t documentBytes = 0;  // the size of SAPXML in bytes
};

// One record of the host's table of delivery keys (Schema.h). NULL reads as empty.
struct StoredDeliveryKey {
    std::string key;       // "key:" and the client's key, or "bytes:" and a digest
    std::string digest;    // of the delivered bytes
    std::string number;    // the number answered; empty while claimed or after a claim was given up
    std::string claim;     // the claim of a delivery being handled; empty once answered
    std::string recorded;  // Unix seconds
};

class SubmissionArchive {
public:
    virtual ~SubmissionArchive() = default;

    // The counter record's value (CounterKey "Counter"); nullopt when there is no such record or
    // its value is NULL.
    virtual std::optional<std::string> CounterValue() = 0;

    // Calls `visit` for every stored row in the order the rows were stored, with the document when
    // `withDocument` (else only its size); stops when `visit` returns false.
    virtual void ForEach(bool withDocument,
                         const std::function<bool(const StoredSubmission&)>& visit) = 0;

    // The rows stored under `number` with their documents (more than one only in a database
    // whose table lost its key).
    virtual std::vector<StoredSubmission> Find(const std::string& number) = 0;

    // Calls `visit` for every record of the delivery keys; none in a database without that table
    // (no host of this version has written to it). Stops when `visit` returns false.
    virtual void ForEachDeliveryKey(const std::function<bool(const StoredDeliveryKey&)>& visit) = 0;

    // Engine and place, for messages; never a secret.
    virtual std::string Describe() const = 0;
};

// How an archive's session reads, beside where the database is.
struct ArchiveReading {
    int statementTimeoutMs = 0;            // 0: a statement may take as long as it needs
    std::string application = "cvbadmin";  // how the session is named on a database server
};

// Opens the database `location` names for reading. Throws Failure when it does not exist, cannot
// be opened, lacks the host's tables, or names an engine this build cannot read.
std::unique_ptr<SubmissionArchive> OpenSubmissionArchive(const DatabaseLocation& location,
                                                         const ArchiveReading& reading = {});
