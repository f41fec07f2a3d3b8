/*
 * Holds the one engine that tables, flushes and joins go through, and decides how each table's
 * commit becomes durable. Connect() opens the engine for the configured location and wraps it in
 * the registered layers, after which calls enter at the outermost layer. Without an engine,
 * opening a table, flushing and deleting throw, while the hints do nothing and the queries answer
 * false or empty.
 */
#include "storage/CVConnection.h"

#include <optional>
#include <utility>

#include "platform/Failure.h"
#include "storage/PgDatabase.h"
#include "storage/Schema.h"
#include "storage/SqliteDatabase.h"

namespace {

constexpr const char* kSource = "CVConnection";

}  // namespace

CVConnection::CVConnection() = default;
CVConnection::~CVConnection() = default;

CommitDurability CommitDurabilityOf(const std::string& table, bool flushDeferred, bool joined) {
    // The joined counter must be tested before the general counter rule below, which would
    // otherwise return CoveredByNext for it. With both flags set, the counter gets
    // JoinsNextCovered, but the delivery key table still gets CoveredByNext, since joining
    // concerns the counter alone.
    if (table == kCounterTable && joined)
        return flushDeferred ? CommitDurability::JoinsNextCovered : CommitDurability::JoinsNext;
    // A delivery key's claim, or its release, answers nothing by itself: a replay answered from
    // the record flushes first (SubmissionHandler), and the row's commit makes the claim durable.
    if (table == kCounterTable || table == kDeliveryKeyTable)
        return CommitDurability::CoveredByNext;
    if (flushDeferred && table == kSubmissionTable) return CommitDurability::CoveredByNext;
    // A submission row whose flush is not deferred ends here, and so does every other table, even
    // while flushes are deferred.
    return CommitDurability::Flush;
}

void CVDatabase::Flush() {
    throw Failure(kFailureNotSupported, "CVConnection",
                  "Cannot flush " + Describe() + ": the engine does not flush on request");
}

int64_t CVDatabase::DeleteBelow(const std::string& table, const std::string&, int64_t, int64_t) {
    throw Failure(kFailureNotSupported, "CVConnection",
                  "Cannot delete old records of " + table + " in " + Describe() +
                      ": the engine does not delete on request");
}

int64_t CVConnection::DeleteBelow(const std::string& table, const std::string& column,
                                  int64_t below, int64_t limit) {
    if (!m_database)
        throw Failure(kFailureNotConnected, kSource,
                      "Cannot delete old records of " + table + ": the database is not connected");
    return m_database->DeleteBelow(table, column, below, limit);
}

int32_t CVConnection::Connect(int32_t, const std::string&) {
    // The old engine is released before the new one is opened, so if opening throws, the
    // connection is left unconnected instead of still using the previous database.
    m_database.reset();
    const std::optional<std::filesystem::path> file = m_location.EmbeddedFile();
    if (file)
        m_database = SqliteDatabase::Open(*file, m_location.lockTimeoutMs);
    else
        m_database = PgDatabase::Open(m_location);
    // Layers are applied in the order they were added, so the latest is outermost: after adding A
    // and then B, a call passes B, then A, then the engine.
    for (const DatabaseLayer& wrap : m_layers) m_database = wrap(std::move(m_database));
    return 0;
}

std::unique_ptr<CVTable> CVConnection::OpenTable(const std::string& name, const std::string&,
                                                 int32_t) {
    if (!m_database)
        throw Failure(kFailureNotConnected, kSource,
                      "Cannot open the table \"" + name + "\": the database is not connected");
    // Both flags keep their default of false here, so the counter opens CoveredByNext and the
    // submission row Flush. Joined or deferred commits need the overload that takes a durability.
    return OpenTable(name, CommitDurabilityOf(name));
}

std::unique_ptr<CVTable> CVConnection::OpenTable(const std::string& name,
                                                 CommitDurability durability) {
    if (!m_database)
        throw Failure(kFailureNotConnected, kSource,
                      "Cannot open the table \"" + name + "\": the database is not connected");
    return m_database->OpenTable(name, durability);
}

bool CVConnection::GroupsCommits() const {
    return m_database != nullptr;
}

void CVConnection::NextDeliveryReady(bool ready) {
    if (m_database) m_database->NextDeliveryReady(ready);
}

bool CVConnection::DurableCommitCoveredAll() const {
    return m_database && m_database->DurableCommitCoveredAll();
}

void CVConnection::EndJoin() {
    if (m_database) m_database->EndJoin();
}

void CVConnection::Flush() {
    if (!m_database)
        throw Failure(kFailureNotConnected, kSource,
                      "Cannot flush the database: the database is not connected");
    m_database->Flush();
}

std::string CVConnection::Describe() const {
    return m_database ? m_database->Describe() : std::string();
}

void CVConnection::Interpose(DatabaseLayer wrap) {
    // The layer is used on the live engine before being stored, because the move into the list
    // gives up the local function.
    if (m_database) m_database = wrap(std::move(m_database));
    m_layers.push_back(std::move(wrap));
}
