#include "storage/PgDatabase.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "middleware/DeliveryArrival.h"
#include "platform/Failure.h"
#include "platform/Secrets.h"
#include "platform/SpinWait.h"
#include "platform/Text.h"
#include "storage/RecordTable.h"
#include "storage/Schema.h"

namespace {

constexpr const char* kSourceConnection = "CVConnection";
constexpr const char* kSourceTable = "CVTable";
// The least time a lost commit is asked about, however late the host is.
constexpr int kLeastSettleMs = 2000;
// A transaction of its own that writes a record to the server's log (a message that logical
// decoding would pass on, open to every role) and so, committed with synchronous_commit on,
// returns only once the log up to it is flushed, and held by a synchronous standby.
constexpr const char* kFlushStatement = "SELECT pg_logical_emit_message(true, 'cvbhost', 'flush')";
// How long a statement's answer is waited for awake before the thread sleeps on the socket:
// about a durable commit's time on a server nearby, so that most answers spare the thread a
// sleep and a wake-up.
constexpr auto kAnswerAwakeWait = std::chrono::microseconds(500);
// A writer's documents are compressed with lz4 where the server was built with it (PostgreSQL
// 14 on): a 20 KB document costs the server about a tenth of the CPU of its default pglz, at
// much the same size, and that CPU is spent while the counter's lock is held. Stored values keep
// the method they were written with and read the same either way; a server without lz4 keeps
// its default.
constexpr const char* kCompressionStatement =
    "SELECT pg_catalog.set_config('default_toast_compression', 'lz4', false) "
    "FROM pg_catalog.pg_settings "
    "WHERE name = 'default_toast_compression' AND 'lz4' = ANY (enumvals)";

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// libpq's message on one line, without its trailing new line and hint lines.
std::string FirstLine(const char* message) {
    std::string text = message ? message : "";
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    for (const char* prefix : {"FATAL:  ", "ERROR:  "})
        if (text.rfind(prefix, 0) == 0) text.erase(0, std::char_traits<char>::length(prefix));
    return text;
}

using Field = std::optional<std::string>;

// One server of the server setting, as libpq takes it.
struct PgEndpoint {
    std::string host, port;  // port empty: libpq's default
    std::string place;       // as the operator named it, for messages
};

// Statements in flight on a connection whose answer is overdue are cancelled on a thread of their
// own: libpq's cancel request waits for the server's reply, which a stopped server never sends.
// A few such threads at most; past them the connection is only dropped, which the server notices
// by itself (client_connection_check_interval).
void CancelAside(PGconn* conn) {
    static std::atomic<int> outstanding{0};
    constexpr int kMostOutstanding = 4;
    if (!conn || outstanding.load() >= kMostOutstanding) return;
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    ++outstanding;
    try {
        std::thread([cancel] {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
            --outstanding;
        }).detach();
    } catch (const std::system_error&) {
        PQfreeCancel(cancel);
        --outstanding;
    }
}

// How long the server lets a host's transaction stay idle before it ends the session: the busy
// timeout, within bounds (WriterOptions()).
int IdleInTransactionMs(const PgSettings& settings) {
    constexpr int kLeastIdleMs = 1000, kMostIdleMs = 10000;
    return std::clamp(std::max(1, settings.lockTimeoutMs), kLeastIdleMs, kMostIdleMs);
}

// Every writer's transaction is read committed whatever the database's or role's default: the
// look-up after the claim must see what the claim's last holder committed, which a snapshot taken
// before the claim (repeatable read, serializable) does not.
const std::string kBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";
// The claim that begins a transaction asks for its identity, by which a commit whose answer is
// lost is settled, and for the server's life it belongs to (an identity is only unique within
// one). The claim and the look-up stay two statements: the look-up's snapshot must be taken
// after the claim.
const std::string kIdentifiedClaim =
    "SELECT pg_current_xact_id()::text, pg_postmaster_start_time()::text, "
    "pg_advisory_xact_lock(hashtextextended($1, 0))";

// A record's columns as a row of `result` holds them.
std::vector<Field> RowOf(PGresult* result, size_t columns) {
    std::vector<Field> fields(columns);
    for (size_t i = 0; i < fields.size(); ++i) {
        int column = static_cast<int>(i);
        if (!PQgetisnull(result, 0, column))
            fields[i] = std::string(PQgetvalue(result, 0, column),
                                    static_cast<size_t>(PQgetlength(result, 0, column)));
    }
    return fields;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only: libp11-kit, which libpq brings in (its LDAP library uses GnuTLS),
// calls newlocale() from its constructor, and under a locale other than C glibc keeps 48 bytes of
// it that nothing frees (the same leak the host's own main() suppresses). Weak, so that a program
// with suppressions of its own keeps them.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
#endif

// The one libpq connection of a database, shared with its tables; opened again when it broke.
//
// Every wait on the server goes through Await(): the connection is non-blocking and each round
// trip has a deadline, so no call waits on a server that stopped answering (a stopped server's
// kernel still acknowledges every packet, so neither keepalives nor tcp_user_timeout notice it).
// A deadline that passes cancels what is in flight and drops the connection.
struct PgSession {
    using Clock = std::chrono::steady_clock;

    PgSettings settings;
    std::vector<PgEndpoint> endpoints;  // from the server setting, in its order
    std::string place;                  // the server setting as the operator wrote it
    Conn conn;
    std::string dropped;  // why the connection was dropped by the host, for messages
    const void* recordHolder = nullptr;
    std::map<std::string, std::vector<std::string>> columns;  // of the tables opened so far
    std::map<std::string, std::string> prepared;  // statement -> its name on this connection
    std::string application = "cvbhost";          // application_name
    std::string extraOptions;                     // more server options, each " -c name=value"
    std::optional<int> readerWaitMs;  // a reader's wait for each answer (-1: none); else a writer
    uint64_t generation = 0;          // of the connection: one more at every Connect()

    // Commits that left their flush to a later durable commit (synchronous_commit off): the
    // connection they were made on (its generation; 0: none since the last durable commit on it),
    // and whether some were made on a connection since lost, which no later commit covers.
    uint64_t uncovered = 0;
    bool uncoveredLost = false;

    // A transaction begun by a record opened JoinsNext (the counter), saved, its commit waiting
    // for the next record of the connection, which continues it (see CVConnection.h).
    struct Join {
        bool open = false;
        bool durable = true;     // begun for a durable commit
        bool savepoint = false;  // the record continuing it has its savepoint on the server
        std::string transaction, serverLife;
        uint64_t generation = 0;
        // The joined record's table, key, claim and locking look-up: what a transaction begun
        // ahead for its next use takes (below).
        std::string table, key, claim, locking;
        size_t columns = 0;
    } join;
    // A transaction begun ahead (see PgDatabase.h): when a row that continued a join commits
    // without a flush, more deliveries wait, so the joined record's next begin (the counter's:
    // begin, claim, locking look-up) goes out in the same round trip, after the COMMIT. Its
    // results wait here for that record's next OpenRecord(), which takes them without a round
    // trip; any other use of the session rolls it back first. It runs with synchronous_commit on.
    struct Ahead {
        bool open = false;
        std::string table, key;
        std::string transaction, serverLife;
        uint64_t generation = 0;
        std::optional<std::vector<Field>> row;  // the record as read; none when not stored
        Clock::time_point begun;
    } ahead;
    // The answers of a transaction begun ahead, not read yet: its pipeline was left once the
    // COMMIT before it had answered, so that the server begins it while the host goes on. Read
    // before anything else is sent (DrainAhead()).
    struct Pending {
        size_t left = 0;  // results still to read (the begin, the claim, the look-up)
        std::string table, key;
        size_t columns = 0;
        Clock::time_point sent;  // when the server was asked to begin it
    } pending;
    bool noticed = false;  // the server sent a notice or an error of its own accord
    // The delivery behind the one being handled comes at once (CVDatabase::NextDeliveryReady):
    // only then is its transaction begun ahead.
    bool nextReady = true;
    // Statements that need no answer before the next round trip: sent at the head of the next
    // Pipeline(), their failures that one's (the joined record's write, the savepoint after it).
    struct Queued {
        std::string sql;
        std::vector<Field> values;
        bool savepoint = false;  // the join's savepoint
    };
    std::vector<Queued> queued;

    // What libpq or the server said, without the password, whatever they echo. The texts built
    // here never hold it: only what comes from there goes through this.
    std::string Clean(std::string text) const {
        return cvb::MaskEchoedSecret(std::move(text), settings.password);
    }

    bool Broken() const { return !conn || PQstatus(conn.get()) != CONNECTION_OK; }

    // How long the server may take to answer a statement that waits for no lock: as long as one
    // attempt to reach it may take.
    int AnswerMs() const { return std::max(1, settings.connectTimeoutS) * 1000; }
    int LockWaitMs() const { return std::max(1, settings.lockTimeoutMs) + AnswerMs(); }

    // `waitMs` from now (negative: no bound of its own), and never past the bound of the
    // delivery being handled on this thread: the connect timeout and the busy timeout from its
    // arrival, and a margin.
    Clock::time_point Until(int waitMs) const {
        Clock::time_point until = waitMs < 0 ? Clock::time_point::max()
                                             : Clock::now() + std::chrono::milliseconds(waitMs);
        if (const auto arrived = DeliveryArrival::Current())
            until = std::min(until, *arrived + DeliveryBound());
        return until;
    }

    std::chrono::milliseconds DeliveryBound() const {
        constexpr int kMarginMs = 2000;
        return std::chrono::milliseconds(AnswerMs() + std::max(1, settings.lockTimeoutMs) +
                                         kMarginMs);
    }

    // Throws when no time is left to ask the server anything (the delivery waited behind others
    // for its whole bound): better answered at once than with the connection dropped mid-way.
    void RequireTime(Clock::time_point until, const char* source, const std::string& context) {
        if (Clock::now() < until) return;
        throw Failure(kFailureConnection, source,
                      context + ": the delivery's time ran out before the database server " +
                          place + " was asked (it waited " +
                          std::to_string(DeliveryBound().count()) + " ms behind others)");
    }

    // The one wait on the server. Returns once libpq holds a whole result (or found the
    // connection broken: the caller reads why); false when `until` came first, after the
    // statement was cancelled and the connection dropped. Bytes that arrived are read before
    // the deadline is looked at, so a host that was itself stopped for a while takes the answer
    // that waits for it.
    bool Await(Clock::time_point until) {
        PGconn* c = conn.get();
        if (!c) return true;
        const Clock::time_point awakeEnd = Clock::now() + kAnswerAwakeWait;
        for (;;) {
            const int unsent = PQflush(c);
            if (unsent < 0) return true;
            // A result already read whole needs no read from the socket: a pipeline's answer
            // comes in one piece, so the results after its first cost no system call.
            if (unsent == 0 && !PQisBusy(c)) return true;
            if (!PQconsumeInput(c)) return true;
            if (unsent == 0 && !PQisBusy(c)) return true;
            const Clock::time_point now = Clock::now();
            if (now >= until) {
                Drop("it did not answer within the time allowed");
                return false;
            }
            if (unsent == 0 && now < awakeEnd) {
                cvb::SpinPause();
                continue;  // read again, awake
            }
            pollfd watch{PQsocket(c), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), 0};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            (void)poll(&watch, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        }
    }

    // The next result of what was sent, waiting until `until` at most; null at the end of a
    // statement's results, or when the connection broke or was dropped.
    Result Next(Clock::time_point until) {
        if (!Await(until) || !conn) return nullptr;
        return Result(PQgetResult(conn.get()));
    }

    // Gives up the connection: what is in flight is cancelled, the server ends the session.
    void Drop(const std::string& why) {
        dropped = why;
        CancelAside(conn.get());
        conn.reset();
        prepared.clear();
    }

    std::string Unreachable(const std::string& where, const std::string& why) const {
        return "the database server " + where + " cannot be reached (" + why + ")";
    }

    // Why a logon to the server `where` failed, in words the operator can act on.
    std::string LogonFailure(const std::string& where, const std::string& message) const {
        // Without libpq's "connection to server at "HOST", port N failed: ": the operator's
        // own name of the server starts every message below.
        std::string first = FirstLine(message.c_str());
        if (first.rfind("connection to server ", 0) == 0 &&
            first.find(" failed: ") != std::string::npos)
            first.erase(0, first.find(" failed: ") + 9);
        const std::string& user = settings.user;
        if (Contains(message, "password authentication failed"))
            return "the database server " + where + " refused the password of the user \"" + user +
                   "\"; check CVBHOST_DB_PASSWORD or the password file";
        if (Contains(message, "no password supplied"))
            return "the database server " + where + " asks a password of the user \"" + user +
                   "\" and none is set (CVBHOST_DB_PASSWORD, CVBHOST_DB_PASSWORD_FILE or "
                   "[database] password_file)";
        if (Contains(message, "database \"") && Contains(message, "does not exist"))
            return "the database \"" + settings.database + "\" does not exist on the server " +
                   where + "; its administrator creates it (createdb -O " + user + " " +
                   settings.database + ")";
        if (Contains(message, "role \"") && Contains(message, "does not exist"))
            return "the database server " + where + " has no user \"" + user + "\"";
        if (Contains(message, "SSL") || Contains(message, "certificate"))
            return "the TLS connection to the database server " + where + " failed (sslmode " +
                   settings.sslMode + "): " + first;
        if (Contains(message, "read-only") || Contains(message, "hot standby"))
            return "the database server " + where + " takes no writes (a standby)";
        if (Contains(message, "starting up") || Contains(message, "shutting down") ||
            Contains(message, "recovery mode"))
            return "the database server " + where + " is not accepting connections now (" + first +
                   ")";
        if (Contains(message, "Connection refused") || Contains(message, "No such file") ||
            Contains(message, "timeout expired") || Contains(message, "could not translate") ||
            Contains(message, "No route to host") || Contains(message, "Network is unreachable") ||
            Contains(message, "could not connect"))
            return Unreachable(where, first);
        return "the database server " + where + " refused the connection (" + first + ")";
    }

    // Opens a new connection to the server that takes writes; throws Failure with source
    // `source` when none does. Every server of the setting is asked at once, so that one that
    // never answers costs no more than the connect timeout, and a standby (read-only) is
    // passed over: after a failover the host finds the promoted server by itself.
    void Connect(const char* source) {
        conn.reset();
        prepared.clear();
        dropped.clear();
        queued.clear();
        ahead = {};
        pending = {};
        ++generation;
        const std::string timeout = std::to_string(settings.connectTimeoutS);
        const std::string userTimeout = std::to_string(settings.connectTimeoutS * 1000);
        // lock_timeout 0 would wait for ever; a busy timeout of 0 means not waiting at all. A
        // session whose client went away is ended within a second even in a long wait.
        const std::string options = "-c synchronous_commit=on -c lock_timeout=" +
                                    std::to_string(std::max(1, settings.lockTimeoutMs)) +
                                    " -c client_connection_check_interval=1000" + extraOptions;
        const Clock::time_point until = Until(settings.connectTimeoutS * 1000);

        struct Attempt {
            Conn conn;
            PostgresPollingStatusType state = PGRES_POLLING_WRITING;
            std::string failure;  // why it failed; empty while it goes on
        };
        std::vector<Attempt> attempts(endpoints.size());
        for (size_t i = 0; i < endpoints.size(); ++i) {
            std::vector<const char*> keys, values;
            std::deque<std::string> texts;  // stays in place while it grows
            auto add = [&](const char* key, std::string value) {
                if (value.empty()) return;
                keys.push_back(key);
                values.push_back(texts.emplace_back(std::move(value)).c_str());
            };
            add("host", endpoints[i].host);
            add("port", endpoints[i].port);
            add("dbname", settings.database);
            add("user", settings.user);
            add("password", settings.password);
            add("sslmode", settings.sslMode);
            add("sslrootcert", settings.sslRootCert);
            add("connect_timeout", timeout);
            add("application_name", application);
            add("client_encoding", "UTF8");
            add("options", options);
            // Readers are read-only sessions (default_transaction_read_only), which libpq's
            // "read-write" would refuse: they ask for the primary instead.
            add("target_session_attrs", readerWaitMs ? "primary" : "read-write");
            // A server that vanishes without a word must not hold a statement for ever.
            add("keepalives", "1");
            add("keepalives_idle", "10");
            add("keepalives_interval", "5");
            add("keepalives_count", "3");
            add("tcp_user_timeout", userTimeout);
            keys.push_back(nullptr);
            values.push_back(nullptr);
            Attempt& attempt = attempts[i];
            attempt.conn.reset(PQconnectStartParams(keys.data(), values.data(), 0));
            if (!attempt.conn)
                attempt.failure = Unreachable(endpoints[i].place, "out of memory");
            else if (PQstatus(attempt.conn.get()) == CONNECTION_BAD)
                attempt.failure =
                    LogonFailure(endpoints[i].place, Clean(PQerrorMessage(attempt.conn.get())));
        }
        Attempt* chosen = nullptr;
        for (;;) {
            std::vector<pollfd> watches;
            std::vector<Attempt*> watched;
            for (size_t i = 0; i < attempts.size() && !chosen; ++i) {
                Attempt& attempt = attempts[i];
                if (!attempt.failure.empty()) continue;
                if (attempt.state == PGRES_POLLING_OK) {
                    chosen = &attempt;
                } else if (attempt.state == PGRES_POLLING_FAILED) {
                    attempt.failure =
                        LogonFailure(endpoints[i].place, Clean(PQerrorMessage(attempt.conn.get())));
                } else {
                    const bool reading = attempt.state == PGRES_POLLING_READING;
                    watches.push_back({PQsocket(attempt.conn.get()),
                                       static_cast<short>(reading ? POLLIN : POLLOUT), 0});
                    watched.push_back(&attempt);
                }
            }
            if (chosen || watched.empty()) break;
            const Clock::time_point now = Clock::now();
            if (now >= until) {
                for (size_t i = 0; i < attempts.size(); ++i)
                    if (attempts[i].failure.empty())
                        attempts[i].failure =
                            Unreachable(endpoints[i].place, "no answer within " + timeout + " s");
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            (void)poll(watches.data(), watches.size(),
                       static_cast<int>(std::min<int64_t>(left, INT_MAX)));
            for (size_t k = 0; k < watches.size(); ++k)
                if (watches[k].revents) watched[k]->state = PQconnectPoll(watched[k]->conn.get());
        }
        if (!chosen) {
            std::string why;
            for (const Attempt& attempt : attempts)
                why += (why.empty() ? "" : "; ") + attempt.failure;
            throw Failure(kFailureConnection, source, why);
        }
        Conn fresh = std::move(chosen->conn);
        if (PQsetnonblocking(fresh.get(), 1) != 0)
            throw Failure(kFailureConnection, source,
                          Unreachable(place, Clean(FirstLine(PQerrorMessage(fresh.get())))));
        // The server's notices (a shutdown's warning) are no business of the host's output.
        // One that comes while a transaction begun ahead waits (a session the server ends says
        // why first) keeps that transaction from being taken.
        PQsetNoticeProcessor(
            fresh.get(),
            [](void* session, const char*) { static_cast<PgSession*>(session)->noticed = true; },
            this);
        conn = std::move(fresh);
        if (!readerWaitMs && PQserverVersion(conn.get()) >= 140000) {
            Exchange(kCompressionStatement, {}, until);  // refused: the server's default stays
            if (Broken())
                throw Failure(
                    kFailureConnection, source,
                    Unreachable(place, dropped.empty() ? "lost while it was set up" : dropped));
        }
    }

    void EnsureConnected(const char* source) {
        if (Broken()) Connect(source);
    }

    std::string Lost() const {
        return "the connection to the database server " + place + " was lost";
    }

    // The failure of a statement that did not succeed: a lost connection, or the server's refusal.
    Failure StatementFailure(PGresult* result, const char* source,
                             const std::string& context) const {
        if (Broken()) {
            std::string why = conn ? Clean(FirstLine(PQerrorMessage(conn.get()))) : dropped;
            return Failure(kFailureConnection, source,
                           context + ": " + Lost() + (why.empty() ? "" : " (" + why + ")"));
        }
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const char* primary =
            result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string message = Clean(primary ? primary : FirstLine(PQerrorMessage(conn.get())));
        std::string code = state ? state : "";
        if (code == "23505") message = "is already stored (" + message + ")";
        if (code == "55P03")
            message = "another connection held the lock for more than " +
                      std::to_string(settings.lockTimeoutMs) + " ms (" + message + ")";
        return Failure(kFailureStatement, source, context + ": " + message);
    }

    static void RefuseNul(const std::vector<const Field*>& parameters, const char* source,
                          const std::string& context) {
        for (const Field* value : parameters)
            if (value && *value && value->value().find('\0') != std::string::npos)
                throw Failure(kFailureStatement, source,
                              context +
                                  ": the text holds a NUL character, which the database "
                                  "server cannot store");
    }

    // Sends one statement with text parameters (null: SQL NULL) and reads its results to the
    // end, until `until` at most; returns the last (null when the connection broke or was
    // dropped). Throws nothing about the answer: the caller looks at it.
    Result Exchange(const std::string& sql, const std::vector<const Field*>& parameters,
                    Clock::time_point until) {
        DrainAhead();
        std::vector<const char*> values;
        values.reserve(parameters.size());
        for (const Field* value : parameters)
            values.push_back(value && *value ? value->value().c_str() : nullptr);
        if (Broken() || !PQsendQueryParams(conn.get(), sql.c_str(), static_cast<int>(values.size()),
                                           nullptr, values.data(), nullptr, nullptr, 0))
            return nullptr;
        Result last;
        while (Result next = Next(until)) last = std::move(next);
        if (!conn) return nullptr;
        return last;
    }

    // Runs `sql` with text parameters; throws unless it answers `expected`.
    Result Run(const std::string& sql, const std::vector<const Field*>& parameters,
               ExecStatusType expected, const char* source, const std::string& context,
               int waitMs = -1) {
        RefuseNul(parameters, source, context);
        const Clock::time_point until = Until(waitMs < 0 ? StatementWaitMs() : waitMs);
        RequireTime(until, source, context);
        Result result = Exchange(sql, parameters, until);
        if (!result || PQresultStatus(result.get()) != expected)
            throw StatementFailure(result.get(), source, context);
        return result;
    }

    Result Simple(const char* sql, const char* source, const std::string& context) {
        return Run(sql, {}, PGRES_COMMAND_OK, source, context);
    }

    // A statement's wait for its answer: a reader's own, else the server's answer time.
    int StatementWaitMs() const { return readerWaitMs ? *readerWaitMs : AnswerMs(); }

    struct Step {
        const std::string& sql;
        std::vector<const Field*> parameters;
        ExecStatusType expected;
    };

    // Sends all `steps` at once (libpq's pipeline mode: one round trip) and reads their results
    // in order, waiting `waitMs` at most; throws the first step's failure. A step after a failed
    // one is skipped by the server, so a transaction begun in the pipeline is left aborted, for
    // the caller to roll back.
    //
    // The last `ahead` steps are a transaction begun ahead, after a COMMIT: the server is asked to
    // send what came before them at once, and they run only when everything before them
    // succeeded. Once the steps before them answered, the pipeline is left as it is: their
    // answers are read later (DrainAhead()), and their failure is never the pipeline's.
    std::vector<Result> Pipeline(const std::vector<Step>& given, const char* source,
                                 const std::string& context, int waitMs, size_t ahead = 0) {
        // What waits in the queue goes first, in the same round trip.
        const std::vector<Queued> sending = std::move(queued);
        queued.clear();
        std::vector<std::vector<const Field*>> values(sending.size());
        std::vector<Step> steps;
        steps.reserve(sending.size() + given.size());
        for (size_t i = 0; i < sending.size(); ++i) {
            for (const Field& value : sending[i].values) values[i].push_back(&value);
            steps.push_back({sending[i].sql, values[i], PGRES_COMMAND_OK});
        }
        for (const Step& step : given) steps.push_back(step);
        std::vector<Result> results = PipelineSteps(steps, source, context, waitMs, sending, ahead);
        results.erase(results.begin(), results.begin() + static_cast<long>(sending.size()));
        return results;
    }

    std::vector<Result> PipelineSteps(const std::vector<Step>& steps, const char* source,
                                      const std::string& context, int waitMs,
                                      const std::vector<Queued>& sending, size_t ahead) {
        DrainAhead();
        const size_t own = steps.size() - std::min(ahead, steps.size());  // the steps before it
        for (const Step& step : steps) RefuseNul(step.parameters, source, context);
        const Clock::time_point until = Until(waitMs);
        RequireTime(until, source, context);
        // Queries are prepared once per connection: the server then neither parses nor plans
        // them again. BEGIN, SET and COMMIT have nothing to plan.
        std::vector<const std::string*> names;
        for (const Step& step : steps) {
            if (step.parameters.empty() && step.expected != PGRES_TUPLES_OK) {
                names.push_back(nullptr);
                continue;
            }
            auto known = prepared.find(step.sql);
            if (known == prepared.end()) {
                std::string name = "cvb" + std::to_string(prepared.size() + 1);
                Result result;
                if (PQsendPrepare(conn.get(), name.c_str(), step.sql.c_str(), 0, nullptr))
                    while (Result next = Next(until)) result = std::move(next);
                if (!conn || !result || PQresultStatus(result.get()) != PGRES_COMMAND_OK)
                    throw StatementFailure(conn ? result.get() : nullptr, source, context);
                known = prepared.emplace(step.sql, std::move(name)).first;
            }
            names.push_back(&known->second);
        }
        PGconn* c = conn.get();
        if (!PQenterPipelineMode(c)) throw StatementFailure(nullptr, source, context);
        std::vector<Result> results;
        std::optional<Failure> failure;
        bool sent = true;
        for (size_t i = 0; i < steps.size(); ++i) {
            // The answers before the part begun ahead are sent at once, not after its lock.
            if (i == own && i > 0 && !PQsendFlushRequest(c)) {
                sent = false;
                break;
            }
            std::vector<const char*> values;
            for (const Field* value : steps[i].parameters)
                values.push_back(value && *value ? value->value().c_str() : nullptr);
            const int count = static_cast<int>(values.size());
            if (!(names[i] ? PQsendQueryPrepared(c, names[i]->c_str(), count, values.data(),
                                                 nullptr, nullptr, 0)
                           : PQsendQueryParams(c, steps[i].sql.c_str(), 0, nullptr, nullptr,
                                               nullptr, nullptr, 0))) {
                sent = false;
                break;
            }
        }
        if (!sent || !PQpipelineSync(c)) {
            Failure lost = StatementFailure(nullptr, source, context);
            conn.reset();  // half a pipeline on the wire: the connection is of no further use
            throw lost;
        }
        for (const Step& step : steps) {
            const size_t index = results.size();
            // All went well up to the part begun ahead: its answers are read later.
            if (index == own && !failure && index < steps.size()) {
                pending = {steps.size() - own, {}, {}, 0, Clock::now()};
                return results;
            }
            Result result = Next(until);
            if (!result) {
                if (!failure) failure = StatementFailure(nullptr, source, context);
                break;
            }
            if (PQresultStatus(result.get()) != step.expected && !failure)
                failure = StatementFailure(result.get(), source, context);
            else if (!failure && index < sending.size() && sending[index].savepoint)
                join.savepoint = true;
            while (Result end = Next(until)) {
            }  // the end of this step
            results.push_back(std::move(result));
            if (Broken()) break;
        }
        // A connection that broke after some steps answered leaves the rest unknown.
        if (!failure && results.size() < steps.size())
            failure = StatementFailure(nullptr, source, context);
        if (!Broken()) {
            // The sync's own result, then the pipeline is idle and can be left.
            while (Result rest = Next(until))
                if (PQresultStatus(rest.get()) == PGRES_PIPELINE_SYNC) break;
            if (conn) PQexitPipelineMode(conn.get());
        }
        if (failure) {
            if (Broken()) conn.reset();
            throw *failure;
        }
        return results;
    }

    // Reads the answers of a transaction begun ahead (Pending) and ends its pipeline: waited for
    // as long as a lock may take, whatever is left of the delivery's bound (the server's
    // lock_timeout ends a wait behind another host's lock, and a dropped connection would cost
    // the cover of the commits made without a flush before it). When it all succeeded, the
    // transaction waits in `ahead` for its record; else it is rolled back, and nothing else
    // fails: the commit before it stands.
    void DrainAhead() noexcept {
        if (!pending.left) return;
        const Pending was = std::move(pending);
        pending = {};
        if (Broken()) return;
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(LockWaitMs());
        static const ExecStatusType expected[] = {PGRES_COMMAND_OK, PGRES_TUPLES_OK,
                                                  PGRES_TUPLES_OK};
        std::vector<Result> results;
        bool ok = was.left == std::size(expected) && !was.table.empty();
        for (size_t i = 0; i < was.left; ++i) {
            Result result = Next(until);
            if (!result) break;
            if (i >= std::size(expected) || PQresultStatus(result.get()) != expected[i]) ok = false;
            while (Result end = Next(until)) {
            }  // the end of this step
            results.push_back(std::move(result));
            if (Broken()) break;
        }
        if (Broken()) return;
        while (Result rest = Next(until))
            if (PQresultStatus(rest.get()) == PGRES_PIPELINE_SYNC) break;
        if (conn) PQexitPipelineMode(conn.get());
        if (!ok || results.size() != was.left || Broken()) {
            RollbackAhead();
            return;
        }
        PGresult* identified = results[1].get();
        PGresult* found = results[2].get();
        ahead.open = true;
        ahead.table = was.table;
        ahead.key = was.key;
        ahead.transaction = PQgetvalue(identified, 0, 0);
        ahead.serverLife = PQgetvalue(identified, 0, 1);
        ahead.generation = generation;
        if (PQntuples(found) == 1) ahead.row = RowOf(found, was.columns);
        ahead.begun = was.sent;
        noticed = false;
    }

    void Rollback() noexcept {
        DrainAhead();
        queued.clear();
        join = {};
        ahead = {};
        if (Broken() || PQtransactionStatus(conn.get()) == PQTRANS_IDLE) return;
        // A server that does not answer costs the connection, which ends the transaction too.
        (void)Exchange("ROLLBACK", {}, Until(AnswerMs()));
    }

    // Rolls back a transaction begun ahead that its record did not take (one round trip).
    void EndAhead() noexcept {
        DrainAhead();
        if (ahead.open) RollbackAhead();
    }

    // Rolls back a transaction begun ahead, or the part begun ahead that failed: waited for as
    // long as the server may take to answer, whatever is left of the delivery's bound, since a
    // dropped connection would cost the cover of the commits made without a flush before it.
    void RollbackAhead() noexcept {
        ahead = {};
        if (Broken() || PQtransactionStatus(conn.get()) == PQTRANS_IDLE) return;
        (void)Exchange("ROLLBACK", {}, Clock::now() + std::chrono::milliseconds(AnswerMs()));
    }

    // A commit made on the connection of `ofGeneration`: a durable one covers every commit made
    // before it on the same connection (the server flushes its log in order); one without a
    // flush waits for such a commit.
    void Committed(bool durable, uint64_t ofGeneration) {
        if (durable) {
            if (uncovered == ofGeneration) uncovered = 0;
            return;
        }
        if (uncovered && uncovered != ofGeneration) uncoveredLost = true;
        uncovered = ofGeneration;
    }

    // True when no commit made without a flush waits for one: every such commit was covered by
    // a durable commit on the connection it was made on.
    bool AllCovered() const { return !uncovered && !uncoveredLost; }

    // Commits the joined record that no record continued (or whose continuing record was not
    // stored: its part is rolled back to the savepoint), so the number it spent stays spent.
    // Never throws: a commit that fails leaves the record as it was, nothing stored under it.
    void EndJoin() noexcept {
        if (!join.open) return;
        const Join was = join;
        join = {};
        // Ended already (the server rolled it back at its COMMIT): nothing was kept.
        if (!Broken() && PQtransactionStatus(conn.get()) == PQTRANS_IDLE) {
            queued.clear();
            return;
        }
        const bool failed = !Broken() && PQtransactionStatus(conn.get()) == PQTRANS_INERROR;
        if (Broken() || (failed && !was.savepoint)) {
            Rollback();  // the joined write itself failed: nothing to keep
            return;
        }
        static const std::string undo = "ROLLBACK TO SAVEPOINT cvb_joined";
        static const std::string commit = "COMMIT";
        std::vector<Step> steps;
        if (was.savepoint) steps.push_back({undo, {}, PGRES_COMMAND_OK});
        steps.push_back({commit, {}, PGRES_COMMAND_OK});
        try {
            Pipeline(steps, "CVTable", "Cannot commit the record", AnswerMs());
            Committed(was.durable, was.generation);
        } catch (const Failure&) {
            Rollback();
        }
    }

    // Makes every commit made so far durable, by a durable commit of its own that writes to the
    // server's log (so that it waits for the flush, and for a synchronous standby, as a row's
    // does): the log is flushed in order, so that covers every commit before it on the same
    // server, other hosts' included. Commits made without a flush on a connection since lost
    // cannot be covered: the server may have lost them, and only a failure says so.
    void Flush() {
        const bool lost = uncoveredLost || (uncovered && (uncovered != generation || Broken()));
        uncovered = 0;
        uncoveredLost = false;
        const std::string context = "Cannot make the commits durable";
        if (lost)
            throw Failure(kFailureConnection, "CVConnection",
                          context + ": " + Lost() +
                              " before they were flushed, so whether they are stored is not known");
        EnsureConnected("CVConnection");
        EndAhead();
        static const std::string flush = kFlushStatement;
        Run(flush, {}, PGRES_TUPLES_OK, "CVConnection", context);
    }

    // The columns of the table `name` of the current schema in order; empty when there is none.
    std::vector<std::string> ColumnsOf(const std::string& name, const char* source,
                                       const std::string& context) {
        Field table = name;
        Result result =
            Run("SELECT a.attname FROM pg_catalog.pg_attribute a "
                "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "WHERE c.relname = $1 AND n.nspname = current_schema() AND c.relkind IN ('r', 'p') "
                "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                {&table}, PGRES_TUPLES_OK, source, context);
        std::vector<std::string> found;
        for (int row = 0; row < PQntuples(result.get()); ++row)
            found.emplace_back(PQgetvalue(result.get(), row, 0));
        return found;
    }

    bool KeyIsUnique(const std::string& name, const std::string& key, const char* source,
                     const std::string& context) {
        Field table = name, column = key;
        Result result =
            Run("SELECT 1 FROM pg_catalog.pg_index i "
                "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid "
                "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0] "
                "WHERE c.relname = $1 AND n.nspname = current_schema() AND i.indisunique "
                "AND i.indnatts = 1 AND i.indpred IS NULL AND a.attname = $2",
                {&table, &column}, PGRES_TUPLES_OK, source, context);
        return PQntuples(result.get()) > 0;
    }
};

namespace {

// One server of the setting: "host", "host:port", "[v6]:port" or a socket folder.
PgEndpoint ParseEndpoint(const std::string& server) {
    PgEndpoint endpoint;
    endpoint.place = server;
    std::string host = server, port;
    if (!server.empty() && server.front() == '/') {
        // a socket folder: taken whole
    } else if (!server.empty() && server.front() == '[') {
        size_t close = server.find(']');
        if (close == std::string::npos || (close + 1 < server.size() && server[close + 1] != ':'))
            throw Failure(kFailureConnection, kSourceConnection,
                          "the database server \"" + server +
                              "\" is no host, host:port, [address]:port or socket folder");
        host = server.substr(1, close - 1);
        if (close + 1 < server.size()) port = server.substr(close + 2);
    } else if (server.find(':') != std::string::npos && server.find(':') == server.rfind(':')) {
        size_t colon = server.find(':');
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
    }
    if (!port.empty() || (server.find("]:") != std::string::npos)) {
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port) digits = digits && c >= '0' && c <= '9';
        if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535)
            throw Failure(kFailureConnection, kSourceConnection,
                          "the database server \"" + server + "\" names no valid port");
    }
    if (host.empty())
        throw Failure(kFailureConnection, kSourceConnection,
                      "the database server \"" + server + "\" names no host");
    endpoint.host = host;
    endpoint.port = port;
    return endpoint;
}

// Splits the server setting, one server or several separated by commas (a primary and its
// standbys, in any order), into libpq's hosts and ports.
void ParseServer(const std::string& server, PgSession& session) {
    session.place = server;
    session.endpoints.clear();
    size_t from = 0;
    for (;;) {
        const size_t comma = server.find(',', from);
        std::string one = server.substr(from, comma == std::string::npos ? comma : comma - from);
        while (!one.empty() && one.front() == ' ') one.erase(0, 1);
        while (!one.empty() && one.back() == ' ') one.pop_back();
        if (one.empty() && comma != std::string::npos)
            throw Failure(kFailureConnection, kSourceConnection,
                          "the database server setting \"" + server + "\" has an empty entry");
        session.endpoints.push_back(ParseEndpoint(one));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
}

// The server-side bounds of a host's own sessions, so that a host that stops (frozen, cut off,
// stopped by a debugger) cannot hold the counter's lock for longer than a few seconds: the
// server ends a transaction left idle, and any statement that runs past what a host waits for.
std::string WriterOptions(const PgSettings& settings) {
    const int lockMs = std::max(1, settings.lockTimeoutMs);
    const int idleMs = IdleInTransactionMs(settings);
    const int statementMs = lockMs + std::max(1, settings.connectTimeoutS) * 1000;
    return " -c idle_in_transaction_session_timeout=" + std::to_string(idleMs) +
           " -c statement_timeout=" + std::to_string(statementMs);
}

// Takes the server apart and makes the first connection of a session whose settings are set.
void ConnectSession(PgSession& session) {
    ParseServer(session.settings.server, session);
    try {
        session.Connect(kSourceConnection);
    } catch (const Failure& failure) {
        throw Failure(failure.Number(), failure.Source(),
                      "Cannot connect to the database: " + failure.Description());
    }
}

class PgTable final : public RecordTable {
public:
    PgTable(std::shared_ptr<PgSession> session, std::string name, std::vector<std::string> columns,
            CommitDurability durability)
        : RecordTable(std::move(name)),
          m_session(std::move(session)),
          m_columns(std::move(columns)),
          m_durable(durability == CommitDurability::Flush ||
                    durability == CommitDurability::JoinsNext),
          m_joinsNext(durability == CommitDurability::JoinsNext ||
                      durability == CommitDurability::JoinsNextCovered) {
        std::string table = QuoteIdentifier(m_name);
        std::string key = QuoteIdentifier(m_columns[0]);
        std::string list, assignments;
        for (size_t i = 0; i < m_columns.size(); ++i) {
            const char* comma = i ? ", " : "";
            list += comma + QuoteIdentifier(m_columns[i]);
            assignments += comma + QuoteIdentifier(m_columns[i]) + " = $" + std::to_string(i + 1);
        }
        std::string values;
        for (size_t i = 0; i < m_columns.size(); ++i)
            values += (i ? ", $" : "$") + std::to_string(i + 1);
        m_locking = "SELECT " + list + " FROM " + table + " WHERE " + key + " = $1 FOR UPDATE";
        m_insert = "INSERT INTO " + table + " (" + list + ") VALUES (" + values + ")";
        m_update = "UPDATE " + table + " SET " + assignments + " WHERE " + key + " = $" +
                   std::to_string(m_columns.size() + 1);
        m_claimPrefix = table + ".";
    }

    ~PgTable() override { Close(); }

    int32_t OpenRecord(const std::string& key, int32_t flags, const std::string&) override {
        CheckOpenRecord();
        if (flags & kJoinTransaction) {
            // Inside the holder's transaction: a failure here fails the holder's commit too.
            RequireHolder("OpenRecord");
            Lock(key, false);
            m_joined = true;
            m_hasRecord = true;
            m_key = key;
            return 0;
        }
        if (m_session->recordHolder)
            throw OutOfOrder("OpenRecord", "another table of this connection holds a record open");
        // A joined record that no record followed (EndJoin() was not called) is committed first.
        if (m_joinsNext) m_session->EndJoin();
        if (m_session->join.open) {
            Continue(key);
            return 0;
        }
        if (TakeAhead(key)) {
            m_session->recordHolder = this;
            m_hasRecord = true;
            m_key = key;
            return 0;
        }

        // Nothing is written before Save(), so a connection that broke since the last use (the
        // server restarted) costs one more attempt on a new connection, not a refused delivery.
        // A connection known to be broken is opened once only: while the server is down, each
        // delivery waits for one connect timeout at most.
        for (bool retry = !m_session->Broken();; retry = false) {
            try {
                Lock(key);
                break;
            } catch (const Failure&) {
                bool lost = m_session->Broken();
                m_session->Rollback();
                if (!lost || !retry) throw;
            }
        }
        m_session->recordHolder = this;
        m_hasRecord = true;
        m_key = key;
        return 0;
    }

    int32_t Save(const std::string&) override {
        RequireRecord("Save");
        std::string context = "Cannot save the record \"" + m_key + "\" of " + m_name;
        PgSession& session = *m_session;
        // A record that was there is changed where it stands; a new one is stored whole in one
        // statement (under the key's claim, taken at OpenRecord, no other host inserts it).
        std::vector<const Field*> parameters;
        for (const Field& field : m_fields) parameters.push_back(&field);
        Field key = m_key;
        if (m_exists) parameters.push_back(&key);
        if (m_joined) {
            // Written, not committed: the holder's Save() commits it, its Close() rolls it back.
            RequireHolder("Save");
            m_hasRecord = false;
            m_joined = false;
            session.Pipeline({{m_exists ? m_update : m_insert, parameters, PGRES_COMMAND_OK}},
                             kSourceTable, context, session.AnswerMs());
            return 0;
        }
        if (m_joinsNext) {
            // Its write waits for the next record's round trip, and its commit for that record's.
            PgSession::Queued write{m_exists ? m_update : m_insert, {}, false};
            for (const Field* value : parameters) write.values.push_back(*value);
            PgSession::RefuseNul(parameters, kSourceTable, context);
            session.queued.push_back(std::move(write));
            session.join = {true,          m_txnDurable,    false,
                            m_transaction, m_serverLife,    m_generation,
                            m_name,        m_key,           m_claimPrefix + m_key,
                            m_locking,     m_columns.size()};
            session.recordHolder = nullptr;
            m_hasRecord = false;
            return 0;
        }
        static const std::string commit = "COMMIT";
        static const std::string flushed = "SET LOCAL synchronous_commit = on";
        static const std::string unflushed = "SET LOCAL synchronous_commit = off";
        std::vector<PgSession::Step> steps{
            {m_exists ? m_update : m_insert, parameters, PGRES_COMMAND_OK}};
        // The savepoint of a record that continued a join is committed with the transaction:
        // COMMIT ends it, so it takes no RELEASE of its own.
        // The transaction was begun for the joined record's durability (or ahead, for a durable
        // one); this one's holds.
        if ((m_joining ? session.join.durable : m_txnDurable) != m_durable)
            steps.push_back({m_durable ? flushed : unflushed, {}, PGRES_COMMAND_OK});
        steps.push_back({commit, {}, PGRES_COMMAND_OK});
        const size_t committing = steps.size() - 1;
        // A row that continued a join and commits without a flush has more deliveries behind it:
        // the joined record's next transaction is begun in the same round trip.
        const PgSession::Join joined = m_joining ? session.join : PgSession::Join{};
        const bool beginsAhead = m_joining && !m_durable && session.nextReady &&
                                 !joined.locking.empty() && joined.generation == session.generation;
        const Field aheadClaim = joined.claim, aheadKey = joined.key;
        if (beginsAhead) {
            steps.push_back({kBegin, {}, PGRES_COMMAND_OK});
            steps.push_back({kIdentifiedClaim, {&aheadClaim}, PGRES_TUPLES_OK});
            steps.push_back({joined.locking, {&aheadKey}, PGRES_TUPLES_OK});
        }
        try {
            auto results = session.Pipeline(steps, kSourceTable, context, session.AnswerMs(),
                                            beginsAhead ? 3 : 0);
            if (session.pending.left) {
                session.pending.table = joined.table;
                session.pending.key = joined.key;
                session.pending.columns = joined.columns;
            }
            if (std::string(PQcmdStatus(results[committing].get())) != "COMMIT") {
                session.EndAhead();  // not begun: the server skipped it
                throw Failure(kFailureStatement, kSourceTable,
                              context + ": the server rolled the transaction back");
            }
        } catch (const Failure&) {
            if (session.Broken()) {
                // The COMMIT may have gone out with the row: the server may have committed it.
                session.recordHolder = nullptr;
                session.join = {};
                session.queued.clear();
                m_hasRecord = false;
                m_joining = false;
                SettleLostCommit(context);
                session.Committed(m_durable, m_generation);
                return 0;
            }
            EndTransaction();
            throw;
        }
        session.join = {};
        session.recordHolder = nullptr;
        session.Committed(m_durable, m_generation);
        m_hasRecord = false;
        m_joining = false;
        return 0;
    }

    void Close() noexcept override {
        EndTransaction();
        m_closed = true;
    }

private:
    // Continues the transaction of the joined record saved before it (the counter's) without a
    // round trip of its own: a savepoint (queued, sent with this record's write), so that this
    // record's part can be rolled back and the joined one still committed; and no look-up. The
    // key was drawn under the joined record's lock, so the record is taken as new: one stored
    // under the key all the same is refused by the table's unique key at Save() ("is already
    // stored"), and nothing is overwritten.
    void Continue(const std::string& key) {
        PgSession& session = *m_session;
        session.queued.push_back({"SAVEPOINT cvb_joined", {}, true});
        m_transaction = session.join.transaction;
        m_serverLife = session.join.serverLife;
        m_generation = session.join.generation;
        Found(key, std::nullopt);
        m_joining = true;
        session.recordHolder = this;
        m_hasRecord = true;
        m_key = key;
    }

    // One round trip: begin, claim the key, lock the record and read it. The claim is a
    // transaction-scoped advisory lock on the table's name and the key, which every host takes
    // before it looks for a record: it stands in for the row lock of a record that is not there
    // yet, so two hosts that both miss a key serialise on it (the second waits for the first
    // one's end, then finds what it stored). A record that is there is also locked by its row
    // (SELECT ... FOR UPDATE), against any other writer of the table.
    void Lock(const std::string& key, bool begins = true) {
        PgSession& session = *m_session;
        std::string context = "Cannot lock the record \"" + key + "\" of " + m_name;
        if (begins) session.EnsureConnected(kSourceTable);
        static const std::string noFlush = "SET LOCAL synchronous_commit = off";
        static const std::string claim = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
        static const std::string rollback = "ROLLBACK";
        Field bound = key;
        Field claimed = m_claimPrefix + key;
        std::vector<PgSession::Step> steps;
        // A transaction begun ahead for another record ends at the head of this round trip.
        if (begins) session.DrainAhead();
        if (begins && session.ahead.open) {
            session.ahead = {};
            steps.push_back({rollback, {}, PGRES_COMMAND_OK});
        }
        if (begins) steps.push_back({kBegin, {}, PGRES_COMMAND_OK});
        if (begins && !m_durable) steps.push_back({noFlush, {}, PGRES_COMMAND_OK});
        steps.push_back({begins ? kIdentifiedClaim : claim, {&claimed}, PGRES_TUPLES_OK});
        steps.push_back({m_locking, {&bound}, PGRES_TUPLES_OK});
        auto results = session.Pipeline(steps, kSourceTable, context, session.LockWaitMs());
        if (begins) {
            PGresult* identified = results[results.size() - 2].get();
            m_transaction = PQgetvalue(identified, 0, 0);
            m_serverLife = PQgetvalue(identified, 0, 1);
            m_generation = session.generation;
            m_txnDurable = m_durable;
        }
        PGresult* found = results.back().get();
        Found(key,
              PQntuples(found) == 1 ? std::optional(RowOf(found, m_columns.size())) : std::nullopt);
    }

    // The record of `key` as its look-up found it: `row` when it is stored, else a new record of
    // that key with every other field NULL.
    void Found(const std::string& key, std::optional<std::vector<Field>> row) {
        m_exists = row.has_value();
        if (m_exists) {
            m_fields = std::move(*row);
        } else {
            m_fields.assign(m_columns.size(), std::nullopt);
            m_fields[0] = key;
        }
    }

    // Takes the transaction begun ahead for this table and key, with its claim, lock and read,
    // without a round trip: only on the connection it was begun on, still in that transaction
    // and not near the server's idle bound, and with nothing come from the server meanwhile (a
    // session the server ended says so on the socket, which is read without waiting). One it
    // does not take is left for Lock() to roll back.
    bool TakeAhead(const std::string& key) {
        PgSession& session = *m_session;
        session.DrainAhead();
        PgSession::Ahead& ahead = session.ahead;
        if (!ahead.open || ahead.table != m_name || ahead.key != key) return false;
        const auto age = PgSession::Clock::now() - ahead.begun;
        if (ahead.generation != session.generation || session.Broken() ||
            age > std::chrono::milliseconds(IdleInTransactionMs(session.settings) / 2))
            return false;
        PGconn* c = session.conn.get();
        pollfd watch{PQsocket(c), POLLIN, 0};
        if (poll(&watch, 1, 0) != 0) {
            // The server said something while the transaction was idle: at best a notice, most
            // likely the end of the session (a restart, a terminated backend), whose message is
            // followed by the end of the stream. Read both, so that a lost connection is known.
            (void)PQconsumeInput(c);
            (void)PQconsumeInput(c);
            return false;
        }
        if (session.noticed || PQtransactionStatus(c) != PQTRANS_INTRANS) return false;
        m_transaction = ahead.transaction;
        m_serverLife = ahead.serverLife;
        m_generation = ahead.generation;
        m_txnDurable = true;  // begun without SET LOCAL synchronous_commit = off
        Found(key, std::move(ahead.row));
        ahead = {};
        return true;
    }

    // The server may have committed before the connection dropped. Only the server knows, so
    // ask it on a new connection to the server that now takes writes (the same one after a
    // restart, the promoted standby after a failover) by the transaction's identity, never by
    // the values written: another host may since have written the same ones. A transaction
    // still in progress there (its session not ended yet) is asked about again until the time
    // runs out; one the server has never heard of (the standby promoted before it saw it) was
    // not committed. A committed row is confirmed by a commit of its own on the same server,
    // which waits, as every commit does, for a synchronous standby to hold everything before it.
    //
    // An identity is unique only within one life of a server: after a crash or a failover, the
    // identities of transactions the server lost are handed out again, so "committed" may be
    // another host's transaction, which may even have written the same record (a counter value
    // lost with the crash is drawn again). Then only "not committed" is believed (a transaction
    // the server kept cannot have its identity handed out again); "committed" leaves the
    // outcome unknown.
    void SettleLostCommit(const std::string& context) {
        PgSession& session = *m_session;
        const std::string lost = session.Lost() + " during the commit";
        // Bounded like a connect, so that the delivery still answers within its bound; however
        // late the host itself is (it was stopped for a while), the server is asked once at
        // least. An outcome not learnt by then stays unknown, and the failure says so.
        const auto deadline =
            std::max(session.Until(std::max(2000, session.AnswerMs())),
                     PgSession::Clock::now() + std::chrono::milliseconds(kLeastSettleMs));
        const Field transaction = m_transaction;
        static const std::string status =
            "SELECT pg_xact_status($1::xid8), pg_postmaster_start_time()::text";
        // A commit of its own that writes to the log, so that it waits for the flush and for a
        // synchronous standby (one that wrote nothing would not wait for either).
        static const std::string confirm = kFlushStatement;
        std::string why;
        for (;;) {
            std::string outcome;
            try {
                session.Connect(kSourceTable);
                Result answer = session.Exchange(status, {&transaction}, deadline);
                const char* state =
                    answer ? PQresultErrorField(answer.get(), PG_DIAG_SQLSTATE) : nullptr;
                if (answer && PQresultStatus(answer.get()) == PGRES_TUPLES_OK &&
                    PQntuples(answer.get()) == 1 && !PQgetisnull(answer.get(), 0, 0)) {
                    outcome = PQgetvalue(answer.get(), 0, 0);
                    const bool sameLife = m_serverLife == PQgetvalue(answer.get(), 0, 1);
                    if (!sameLife) outcome = outcome == "committed" ? "unknown" : "aborted";
                } else if (state && std::string(state) == "22023") {
                    outcome = "aborted";  // "in the future": never seen by this server
                } else {
                    why = answer ? PQresultErrorMessage(answer.get()) : session.dropped;
                }
                if (outcome == "committed" && m_durable) {
                    Result confirmed = session.Exchange(confirm, {}, deadline);
                    if (!confirmed || PQresultStatus(confirmed.get()) != PGRES_TUPLES_OK) {
                        why = "its commit was not confirmed";
                        outcome.clear();
                    }
                }
            } catch (const Failure& failure) {
                why = failure.Description();
            }
            if (outcome == "committed") return;
            if (outcome == "aborted")
                throw Failure(kFailureConnection, kSourceTable,
                              context + ": " + lost + "; the record was not stored");
            if (outcome == "in progress") why = "its transaction was still in progress";
            if (outcome == "unknown") {
                why =
                    "the server restarted or another took over since, so its answer may be "
                    "about another transaction";
                break;
            }
            const auto now = PgSession::Clock::now();
            if (now >= deadline) break;
            std::this_thread::sleep_for(std::min<PgSession::Clock::duration>(
                std::chrono::milliseconds(100), deadline - now));
        }
        throw Failure(kFailureConnection, kSourceTable,
                      context + ": " + lost +
                          ", and whether the record was stored could not be learnt (" +
                          session.Clean(FirstLine(why.c_str())) +
                          "); look for it before it is delivered again");
    }

    // A joined record needs another table's open transaction; without it a write would commit
    // on its own.
    void RequireHolder(const char* call) const {
        const PgSession& session = *m_session;
        if (!session.recordHolder || session.recordHolder == this || session.Broken() ||
            PQtransactionStatus(session.conn.get()) != PQTRANS_INTRANS)
            throw OutOfOrder(call, "no record of another table of this connection is open to join");
    }

    void EndTransaction() noexcept {
        if (m_session->recordHolder == this) {
            // A record that continued a join rolls back its own part only: the joined record's
            // number stays spent.
            if (m_joining)
                m_session->EndJoin();
            else
                m_session->Rollback();
            m_session->recordHolder = nullptr;
        }
        m_hasRecord = false;
        m_joined = false;
        m_joining = false;
    }

    const std::vector<std::string>& Columns() const override { return m_columns; }

    std::shared_ptr<PgSession> m_session;
    std::vector<std::string> m_columns;
    bool m_durable;
    bool m_joinsNext;        // Save() leaves the commit to the next record (CommitDurability)
    bool m_joined = false;   // the current record belongs to another table's transaction
    bool m_joining = false;  // the current record continues a joined record's transaction
    std::string m_locking, m_insert, m_update;
    std::string m_claimPrefix;  // the quoted table name and a dot: the key follows
    std::string m_transaction;  // the identity of the record's transaction (xid8 as text)
    std::string m_serverLife;   // when the server that ran it started
    uint64_t m_generation = 0;  // the connection it ran on
    bool m_txnDurable = true;   // the transaction commits with synchronous_commit on as it stands
};

}  // namespace

PgDatabase::PgDatabase(std::shared_ptr<PgSession> session) : m_session(std::move(session)) {}
PgDatabase::~PgDatabase() = default;

std::unique_ptr<PgDatabase> PgDatabase::Open(const PgSettings& settings) {
    auto session = std::make_shared<PgSession>();
    session->settings = settings;
    session->extraOptions = WriterOptions(settings);
    ConnectSession(*session);
    const std::string where = " of the database \"" + settings.database + "\" on " + session->place;
    for (const SchemaTable& table : HostSchema()) {
        std::string context = "Cannot create the table " + std::string(table.name) + where;
        std::vector<std::string> columns =
            session->ColumnsOf(table.name, kSourceConnection, context);
        if (columns.empty()) {
            try {
                session->Simple(table.create, kSourceConnection, context);
            } catch (const Failure&) {
                // Two hosts starting at once: the other one's CREATE may win the race.
                if (session->Broken() ||
                    session->ColumnsOf(table.name, kSourceConnection, context).empty())
                    throw;
            }
            columns = session->ColumnsOf(table.name, kSourceConnection, context);
        }
        std::string mismatch = SchemaMismatch(table, columns);
        if (mismatch.empty() &&
            !session->KeyIsUnique(table.name, columns[0], kSourceConnection, context))
            mismatch = "its column " + table.columns[0] + " is no primary key";
        if (!mismatch.empty())
            throw Failure(kFailureTableShape, kSourceConnection,
                          "The table " + std::string(table.name) + where +
                              " has another shape than the host needs: " + mismatch +
                              "; rename or drop it, or name another database");
        session->columns[table.name] = std::move(columns);
    }
    return std::unique_ptr<PgDatabase>(new PgDatabase(std::move(session)));
}

std::unique_ptr<CVTable> PgDatabase::OpenTable(const std::string& name,
                                               CommitDurability durability) {
    PgSession& session = *m_session;
    auto known = session.columns.find(name);
    if (known == session.columns.end()) {
        std::string context = "Cannot open the table \"" + name + "\" of the database \"" +
                              session.settings.database + "\" on " + session.place;
        session.EnsureConnected(kSourceConnection);
        std::vector<std::string> columns = session.ColumnsOf(name, kSourceConnection, context);
        if (columns.empty())
            throw Failure(kFailureNoSuchTable, kSourceConnection,
                          context + ": there is no table of that name");
        known = session.columns.emplace(name, std::move(columns)).first;
    }
    return std::make_unique<PgTable>(m_session, name, known->second, durability);
}

int64_t PgDatabase::DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                                int64_t limit) {
    PgSession& session = *m_session;
    const std::string context = "Cannot delete old records of " + table + " of the database \"" +
                                session.settings.database + "\" on " + session.place;
    if (session.recordHolder || session.join.open)
        throw Failure(kFailureNoCurrentRecord, kSourceTable,
                      context + ": a table of this connection holds a record open");
    session.EnsureConnected(kSourceTable);
    session.EndAhead();
    const auto known = session.columns.find(table);
    if (known == session.columns.end() || known->second.empty())
        throw Failure(kFailureNoSuchTable, kSourceTable,
                      context + ": there is no table of that name");
    const std::string key = QuoteIdentifier(known->second.front());
    const std::string name = QuoteIdentifier(table), value = QuoteIdentifier(column);
    // The bound is checked again on the row itself: a record written over while the statement
    // waited for its lock is newer now and stays.
    const std::string sql = "DELETE FROM " + name + " WHERE " + value + " < $1 AND " + key +
                            " IN (SELECT " + key + " FROM " + name + " WHERE " + value +
                            " < $1 LIMIT $2)";
    const Field bound = std::to_string(below), most = std::to_string(limit);
    Result result = session.Run(sql, {&bound, &most}, PGRES_COMMAND_OK, kSourceTable, context);
    return std::stoll(PQcmdTuples(result.get()));
}

void PgDatabase::Flush() {
    m_session->Flush();
}

void PgDatabase::EndJoin() {
    m_session->EndJoin();
}

void PgDatabase::NextDeliveryReady(bool ready) {
    m_session->nextReady = ready;
}

bool PgDatabase::DurableCommitCoveredAll() const {
    return m_session->AllCovered();
}

std::string PgDatabase::Describe() const {
    const PgSession& session = *m_session;
    return "PostgreSQL database \"" + session.settings.database + "\" on " + session.place +
           (session.settings.user.empty() ? "" : " as " + session.settings.user);
}

PgReader::PgReader(std::shared_ptr<PgSession> session) : m_session(std::move(session)) {}

PgReader::~PgReader() {
    if (m_session) m_session->Rollback();
}

std::unique_ptr<PgReader> PgReader::Connect(const PgSettings& settings,
                                            const std::string& application,
                                            int statementTimeoutMs) {
    auto session = std::make_shared<PgSession>();
    session->settings = settings;
    session->application = application;
    session->extraOptions = " -c default_transaction_read_only=on -c statement_timeout=" +
                            std::to_string(std::max(0, statementTimeoutMs));
    session->readerWaitMs = statementTimeoutMs > 0 ? statementTimeoutMs + session->AnswerMs() : -1;
    ConnectSession(*session);
    return std::unique_ptr<PgReader>(new PgReader(std::move(session)));
}

void PgReader::Execute(const std::string& sql, const std::string& context) {
    m_session->Simple(sql.c_str(), kSourceConnection, context);
}

void PgReader::Each(const std::string& sql, const std::vector<std::string>& parameters,
                    const std::string& context, const std::function<bool(const Row&)>& visit) {
    PgSession& session = *m_session;
    if (session.Broken()) throw session.StatementFailure(nullptr, kSourceConnection, context);
    PGconn* c = session.conn.get();
    std::vector<const char*> values;
    for (const std::string& value : parameters) values.push_back(value.c_str());
    if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                           nullptr, nullptr, 0))
        throw session.StatementFailure(nullptr, kSourceConnection, context);
    PQsetSingleRowMode(c);
    std::optional<Failure> failure;
    std::exception_ptr thrown;  // by `visit`, passed on once the answer is read to its end
    bool reading = true;
    Row row;
    // Each row is waited for as long as one statement may take.
    while (Result result = session.Next(session.Until(session.StatementWaitMs()))) {
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_SINGLE_TUPLE && reading && !failure && !thrown) {
            const int columns = PQnfields(result.get());
            row.assign(static_cast<size_t>(columns), std::nullopt);
            for (int k = 0; k < columns; ++k)
                if (!PQgetisnull(result.get(), 0, k))
                    row[static_cast<size_t>(k)] =
                        std::string(PQgetvalue(result.get(), 0, k),
                                    static_cast<size_t>(PQgetlength(result.get(), 0, k)));
            try {
                reading = visit(row);
            } catch (...) {
                thrown = std::current_exception();
            }
        } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && !failure) {
            failure = session.StatementFailure(result.get(), kSourceConnection, context);
        }
    }
    if (!session.conn && !failure)
        failure = session.StatementFailure(nullptr, kSourceConnection, context);
    if (thrown) std::rethrow_exception(thrown);
    if (failure) throw *failure;
}

std::string PgReader::Place() const {
    return m_session->place;
}
