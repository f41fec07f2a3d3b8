// PgDatabase: the database-server engine behind CVConnection, one libpq connection to a
// PostgreSQL database that several hosts may share.
//
// Open() connects (application_name "cvbhost", UTF-8, the session's synchronous_commit on and
// its lock_timeout the busy timeout), creates the host's two tables when missing and refuses
// either of them when it exists with another shape. OpenTable() hands out PgTable objects that
// share the connection, so a table may outlive the database object. The database and its tables
// are used from one thread at a time; only one table of a connection holds a record at a time.
//
// Locking: OpenRecord() begins a transaction, claims the key (a transaction-scoped advisory lock
// on the table's name and the key, taken by every host before it looks) and takes the record's
// row lock with SELECT ... FOR UPDATE. The claim stands in for the row lock of a record that is
// not there yet, so two hosts that both miss a key still serialise on it (the second waits and
// then finds the first one's record); nothing is written before Save(), which stores a new
// record whole with one INSERT and a found one with one UPDATE. A writer that finds the lock
// held waits up to the busy timeout (lock_timeout), then fails.
//
// Durability: a CommitDurability::Flush table commits with synchronous_commit on (the commit is
// on the server's disk before Save() returns); a CoveredByNext table's transaction runs with
// SET LOCAL synchronous_commit = off: the server flushes its WAL in order, so the durable commit
// that follows on the same connection makes both durable. A connection lost in between loses that
// cover (the server may have restarted without them): DurableCommitCoveredAll() is then false and
// Flush() fails, so a caller that held answers for them answers 1.
//
// Joined commits (JoinsNext, JoinsNextCovered: the counter's): Save() sends nothing; its write
// waits in the session and goes out at the head of the next record's round trip. That record
// (the submission row, opened without kJoinTransaction) continues the same transaction: no round
// trip of its own at OpenRecord(), only a savepoint queued beside the joined write, and no look-up
// (its key was drawn under the joined record's lock; a row stored under it all the same is refused
// by the unique key at Save(), "is already stored"). Its Save() sends the write, the savepoint's
// release and the COMMIT in one round trip, so a counter and its row cost two round trips in all.
// A row that fails or is not saved is rolled back to the savepoint and the counter committed
// alone; EndJoin() commits a counter no row followed. A lost COMMIT is settled as one transaction.
//
// Begun ahead: a row that continued a join and commits CoveredByNext has more deliveries behind
// it, and when the next of them is ready (NextDeliveryReady(): parsed already, not a large
// document whose parse would keep the counter held and idle, past the server's idle bound, which
// ends the session and with it the batch's cover) the joined record's next transaction (begin,
// claim, locking look-up of the same table and key) is sent in the row's round trip, after its
// COMMIT; the server sends the COMMIT's answer first, and Save() returns on it, leaving the rest to
// be read when the session is next used. The joined record's next OpenRecord() of that key takes
// the transaction without a round trip of its own, so a delivery in the middle of a batch costs one
// round trip. The transaction runs with synchronous_commit on (it was begun before its durability
// was known); a Save() that needs it off sets it in its own round trip. It is taken only on the
// connection it was begun on, while the session is still in it, well within
// idle_in_transaction_session_timeout, and with nothing come from the server meanwhile (a session
// the server ended says so first). Anything else first ends it: OpenRecord() of another table or
// key sends its ROLLBACK at the head of its own round trip; Flush(), DeleteBelow() and anything
// else roll it back with one round trip; a new connection drops it. A begun part that fails
// (lock_timeout behind another host, a refusal) is rolled back and fails nothing: the COMMIT before
// it stands, and the next OpenRecord() takes its round trip as before. Its answers are awaited for
// the busy timeout and the connect timeout, whatever is left of the delivery's bound, so a wait
// behind another host never costs the connection (and with it the cover of the commits made without
// a flush). Another host waiting for the key is granted the claim at the COMMIT, before the begun
// transaction asks for it, so hosts still take the key in turns. A host that stops while holding
// one is ended by the server as for any open transaction.
//
// Waiting: libpq is driven non-blocking, and every round trip has a deadline (a lock's wait:
// the busy timeout and the connect timeout; any other statement: the connect timeout), never
// later than the bound of the delivery being handled (DeliveryArrival: the connect timeout, the
// busy timeout and 2 s from its arrival). A deadline that passes cancels the statement and drops
// the connection. The host's sessions also carry server-side bounds (lock_timeout,
// statement_timeout, idle_in_transaction_session_timeout, client_connection_check_interval), so
// the server ends the transaction of a host that stopped while it held a lock.
//
// Servers: the server setting may list several, comma-separated; each connection is asked of all
// of them at once and kept with the one that takes writes (target_session_attrs=read-write), so
// after a failover the next connection finds the promoted standby.
//
// Faults of a long run: a connection found broken is opened again on the next OpenRecord(); when
// it breaks inside OpenRecord() (nothing written yet) the open is retried once on a new
// connection. A COMMIT whose answer is lost is settled on a new connection by the transaction's
// identity (pg_current_xact_id() taken in the transaction, pg_xact_status() afterwards), never by
// comparing values; after the server restarted or another took over only "not committed" is
// believed, "committed" fails as unknown. Every value is a bound parameter; every name a quoted
// identifier.
//
// Failures are Failure objects with source "CVConnection" (connecting) or "CVTable" (tables):
//   3151  the server cannot be reached, refused the logon, or the connection was lost
//   3146  the server refused a statement (description: what was being done and the server's
//         message, e.g. "is already stored" for a duplicate key)
//   3265  a table of the host exists with another shape
//   9, 3021, 3078  as for the embedded engine (SqliteDatabase.h)
// The numbers' names are in platform/Failure.h. No description carries the password.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/CVConnection.h"
#include "storage/DatabaseLocation.h"

struct PgSession;

// The engine takes the host's DatabaseLocation as it is: the server (one or several), the
// database, the role and its password, TLS, the connect timeout, and the lock timeout, from which
// the server-side bounds of the host's sessions follow (above). The data folder is not used.
using PgSettings = DatabaseLocation;

class PgDatabase : public CVDatabase {
public:
    // Connects and makes sure of the tables; throws Failure with a reason a person can act on
    // (server unreachable, wrong password, missing database or role, table of another shape).
    static std::unique_ptr<PgDatabase> Open(const PgSettings& settings);
    ~PgDatabase() override;

    // Only tables of the connection's current schema (views and catalogs are refused).
    std::unique_ptr<CVTable> OpenTable(const std::string& name,
                                       CommitDurability durability) override;
    std::string Describe() const override;
    // A durable commit of its own that writes to the server's log, which the server flushes in
    // order (covering every earlier commit, other hosts' too); fails (3151) when commits made
    // without a flush were made on a connection since lost, which nothing can cover now.
    void Flush() override;
    void EndJoin() override;
    bool DurableCommitCoveredAll() const override;
    void NextDeliveryReady(bool ready) override;
    // One statement that commits on its own (without waiting for the flush: what it forgets
    // needs no durability).
    int64_t DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                        int64_t limit) override;

private:
    explicit PgDatabase(std::shared_ptr<PgSession> session);
    std::shared_ptr<PgSession> m_session;
};

// A reading session beside the hosts' own, for tools and health checks: connected as Open()
// connects (the same server forms, TLS settings, timeouts and messages, never the password), with
// every transaction of the session read-only (default_transaction_read_only) and each statement
// cut off after `statementTimeoutMs` (0: no limit). It never creates or changes anything.
class PgReader {
public:
    using Row = std::vector<std::optional<std::string>>;  // nullopt: NULL

    // Throws Failure (3151) when the server cannot be reached or refuses the logon.
    static std::unique_ptr<PgReader> Connect(const PgSettings& settings,
                                             const std::string& application,
                                             int statementTimeoutMs);
    ~PgReader();

    // Runs a command without rows (BEGIN ...). Throws Failure naming `context`.
    void Execute(const std::string& sql, const std::string& context);
    // Runs a query with text parameters and hands each row to `visit` as it arrives, without
    // holding the whole answer in memory; stops reading rows once `visit` returns false.
    void Each(const std::string& sql, const std::vector<std::string>& parameters,
              const std::string& context, const std::function<bool(const Row&)>& visit);
    // The server as the operator named it.
    std::string Place() const;

private:
    explicit PgReader(std::shared_ptr<PgSession> session);
    std::shared_ptr<PgSession> m_session;
};
