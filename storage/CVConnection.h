// CVConnection: the host's one connection to the department database.
//
// Where the database is and how to log on is one DatabaseLocation (DatabaseLocation.h, which
// also chooses the engine): the host hands over the one it made from its settings with
// Location(); the four logon properties (UserName, Password, ServerName, DatabaseName) and the
// other setters read and write its fields. Then Connect() logs on: the embedded SQLite database
// (SqliteDatabase.h) or a PostgreSQL server (PgDatabase.h), both behind CVDatabase. Connect()
// creates the tables the host uses when they are missing and refuses tables of another shape.
// OpenTable() gives a table of that database. Failures are thrown as Failure with a description
// that never carries the password. Used from one thread at a time.
//
// Durability is decided here, once, for every engine (CommitDurabilityOf): a Save() is
// acknowledged only once its commit is durable, except the counter's, whose commit is made
// durable by the submission row's durable commit that follows it in the same log (WAL), so an
// accepted submission costs one flush. A counter value lost with the machine was never written
// into any stored row.
//
// Group commit, on both engines: a caller that has more deliveries waiting may open the row's
// table CoveredByNext (OpenTable with an explicit durability; CommitDurabilityOf gives the rule),
// so the row's commit too leaves its flush to a later one (the last delivery's durable commit,
// or Flush()); it must then give no answer for that row before that flush has returned, and,
// after a durable commit, only when DurableCommitCoveredAll() says it covered the earlier ones
// (else Flush() first). intake/CommitBatch.h is that caller.
//
// Joined commits, on both engines: a counter opened JoinsNext (or JoinsNextCovered) writes its
// record at Save() but leaves the commit to the next record of the connection (the submission
// row), whose Save() commits both in one transaction; the counter's number is then spent exactly
// when it was before. A row that fails, or is never stored, still spends it: the row's part is
// rolled back and the counter's committed alone, and EndJoin() commits a counter that no record
// followed. The caller must call EndJoin() before it answers. On the embedded engine the row is
// still looked up; on the server it is not (a key drawn under the counter's lock is taken as new,
// and the unique key refuses one stored all the same as "already stored"), so a counter and its
// row cost two round trips, and one while more deliveries wait (PgDatabase.h, "Begun ahead").
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/CVTable.h"
#include "storage/DatabaseLocation.h"

// The tables the host uses.
inline constexpr const char* kCounterTable = "BuildControl_SAPCounter";
inline constexpr const char* kSubmissionTable = "BuildControl_Submitaplan";

// How a table's Save() must commit.
enum class CommitDurability {
    Flush,          // durable before Save() returns
    CoveredByNext,  // may return before the flush: the next durable commit on the log (or a
                    // Flush() of the database) covers it
    // Save() writes the record but leaves the commit to the next record's Save() on the
    // connection, which commits both in one transaction as that record's durability says; the
    // transaction is begun for a durable commit (JoinsNext) or a covered one (JoinsNextCovered).
    JoinsNext,
    JoinsNextCovered
};

// The rule for the host's tables: only the counter's commit and a delivery key's claim leave
// their flush to the row's, and, while `flushDeferred` (a later flush covers the delivery), the
// submission row's too. While `joined`, the counter's commit is the row's (JoinsNext, or
// JoinsNextCovered when deferred).
CommitDurability CommitDurabilityOf(const std::string& table, bool flushDeferred = false,
                                    bool joined = false);

// A database engine behind CVConnection: SqliteDatabase or PgDatabase.
class CVDatabase {
public:
    virtual ~CVDatabase() = default;
    // A table by its exact name whose Save() commits as `durability` says; throws Failure when
    // no such table exists.
    virtual std::unique_ptr<CVTable> OpenTable(const std::string& name,
                                               CommitDurability durability) = 0;
    // What the host prints at start: engine and place, never a secret.
    virtual std::string Describe() const = 0;
    // Makes every commit made so far durable, those left CoveredByNext included; throws Failure
    // when it cannot. An engine that cannot do that on request refuses (Failure), so a layer
    // that forgets to forward it makes a flush fail rather than vanish: layers must forward it.
    virtual void Flush();
    // Commits a JoinsNext record that no record joined (the row was never opened or saved).
    // Never throws: a commit that fails leaves the counter as it was, and nothing was stored under
    // its number. Nothing to do for an engine that never joins; layers must forward it.
    virtual void EndJoin() {}
    // After a durable commit: true when it made every commit before it durable too, those left
    // CoveredByNext included; false when they still need a Flush() (which may fail: they were
    // made on a connection since lost). False unless the engine knows; layers must forward it.
    virtual bool DurableCommitCoveredAll() const { return false; }
    // Whether the delivery behind the one being handled is ready to be handled right after it
    // (group commit, CommitBatch): an engine may then begin that delivery's transaction in the
    // round trip of this one's commit (PgDatabase.h, "Begun ahead"), which would otherwise hold
    // the counter while nothing uses it. Nothing to do for an engine that never begins ahead;
    // layers must forward it.
    virtual void NextDeliveryReady(bool) {}
    // Deletes, in one short transaction of its own, up to `limit` records of `table` whose column
    // `column` holds a whole number below `below`; returns how many. For tables of the host's
    // own that forget what is old (the delivery keys). An engine that cannot refuses (Failure);
    // layers must forward it, as Flush().
    virtual int64_t DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                                int64_t limit);
};

class CVConnection {
public:
    CVConnection();
    ~CVConnection();

    // The whole location at once; the setters below change single fields of it.
    void Location(DatabaseLocation location) { m_location = std::move(location); }
    const DatabaseLocation& Location() const { return m_location; }

    void UserName(const std::string& value) { m_location.user = value; }
    const std::string& UserName() const { return m_location.user; }
    void Password(const std::string& value) { m_location.password = value; }
    void ServerName(const std::string& value) { m_location.server = value; }
    const std::string& ServerName() const { return m_location.server; }
    void DatabaseName(const std::string& value) { m_location.database = value; }
    const std::string& DatabaseName() const { return m_location.database; }

    // Folder against which a relative embedded DatabaseName is resolved (default: current folder).
    void DataFolder(const std::filesystem::path& folder) { m_location.dataFolder = folder; }
    // How long a writer waits for another writer's lock before failing.
    void BusyTimeoutMs(int milliseconds) { m_location.lockTimeoutMs = milliseconds; }
    // Database server only: as DatabaseLocation's sslMode, sslRootCert and connectTimeoutS.
    void SslMode(const std::string& value) { m_location.sslMode = value; }
    void SslRootCert(const std::string& value) { m_location.sslRootCert = value; }
    void ConnectTimeoutS(int seconds) { m_location.connectTimeoutS = seconds; }

    // Logs on with the settings above and creates missing tables. Returns 0. `flags` and
    // `options` are reserved (0 and ""). Throws Failure when the database cannot be reached or
    // the settings name no usable database.
    int32_t Connect(int32_t flags, const std::string& options);

    // A table of the connected database, whose Save() commits as CommitDurabilityOf(name) says.
    // `options` and `flags` are reserved ("" and 0). Throws Failure before Connect() or for a
    // name that is no table of the database.
    std::unique_ptr<CVTable> OpenTable(const std::string& name, const std::string& options,
                                       int32_t flags);
    // The same with the commit's durability given (group commit, joined commits).
    std::unique_ptr<CVTable> OpenTable(const std::string& name, CommitDurability durability);

    // Engine and place of the connected database for the start-up line; empty before Connect().
    std::string Describe() const;

    // Group commit and joined commits (see above): true once connected, on either engine.
    bool GroupsCommits() const;
    // CVDatabase::DurableCommitCoveredAll of the connected database (false before Connect()).
    bool DurableCommitCoveredAll() const;
    // CVDatabase::NextDeliveryReady of the connected database (nothing before Connect()).
    void NextDeliveryReady(bool ready);
    // Ends a join: commits a counter saved JoinsNext that no row joined. Never throws.
    void EndJoin();
    // Makes every commit so far durable (one flush of the embedded database's log). Throws
    // Failure before Connect() or when the flush fails.
    void Flush();
    // CVDatabase::DeleteBelow on the connected database; throws Failure before Connect().
    int64_t DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                        int64_t limit);

    // Puts a layer between the connection and its engine: `wrap` receives the connected engine
    // and returns what the connection uses from now on (one that counts, traces or injects
    // faults and forwards to it). Applied at once when connected, and to the engine of every
    // later Connect().
    using DatabaseLayer = std::function<std::unique_ptr<CVDatabase>(std::unique_ptr<CVDatabase>)>;
    void Interpose(DatabaseLayer wrap);

private:
    DatabaseLocation m_location;
    std::vector<DatabaseLayer> m_layers;
    std::unique_ptr<CVDatabase> m_database;
};
