// SqliteWriterLock: the queue in front of one SQLite file's write lock.
//
// SQLite's own write lock cannot be waited for: a writer that finds it taken sleeps in the busy
// handler (1, 2, 5, ... up to 100 ms) and tries again, so a waiting writer keeps missing the
// moments the lock is free while the writer that holds it takes it again at once. Every writer
// of the file therefore first takes a lock of its own on a side file (the database file's path
// with "-writer" appended) and holds it from before BEGIN IMMEDIATE until after its COMMIT or
// ROLLBACK. It waits in the kernel (fcntl F_OFD_SETLKW), which wakes a waiter the moment the lock
// is released, and a writer that has to wait first takes a second byte, the queue, and keeps it
// while it waits: the writer that just released the lock and comes straight back for it (the row
// commit follows the counter's) queues behind the one that waited instead of passing it. The
// locks belong to the open file, so they order threads of one process as well as processes, and
// the kernel drops them when a process dies. SQLite's lock stays what guarantees correctness (a
// writer that does not take this lock is still ordered by it); this lock makes waiting prompt
// and fair.
//
// A wait has a deadline, which the kernel's wait has not: a contended wait runs on a helper
// thread of the lock object while the caller waits for it until the deadline; a wait given up
// leaves the helper to drop the lock at once when it does get it. The caller waits awake for the
// helper's outcome for up to a millisecond (about one group's commits of another host) before it
// sleeps, so that a turn handed over soon costs it no wake-up. An uncontended Acquire() is three
// fcntl() calls on the caller's thread.
//
// A commit without its own sync (a counter's left to its row, or one of a group whose last
// commit syncs them all) is followed at once by the next transaction of the same connection.
// Handing the turn over between them would cost every waiting writer two wake-ups for nothing and
// split the group's commits between turns, each waiting for the other host's, so after such a
// commit the turn lingers (kLinger) for the next transaction of the same connection, for up to
// kMostLingered transactions in one turn (then it goes to the writer waiting, if any, whatever the
// commit left); a commit that no transaction follows keeps the others waiting that long at most.
// The helper that drops a lingering turn is woken for the first one only and then watches the turns
// that follow, so a steady stream of deliveries does not wake it once per delivery.
//
// One object per SQLite connection, used from one thread at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

class SqliteWriterLock {
public:
    enum class Outcome { kTaken, kTimedOut, kUnavailable };

    // The lock of the database file `database` (which must exist: the side file takes its
    // permissions and owner). Null when the side file cannot be opened or created: the caller
    // then relies on SQLite's lock alone.
    static std::unique_ptr<SqliteWriterLock> Open(const std::filesystem::path& database);
    ~SqliteWriterLock();
    SqliteWriterLock(const SqliteWriterLock&) = delete;
    SqliteWriterLock& operator=(const SqliteWriterLock&) = delete;

    // Takes the lock, waiting no longer than `deadline`. kUnavailable when the file system
    // refused the lock for another reason than a holder (the caller goes on without it).
    Outcome Acquire(std::chrono::steady_clock::time_point deadline);
    // Releases the lock if it is held. With `linger` (the commit just made leaves its sync to
    // the next one), the turn is kept for the next transaction of this object if it starts within
    // kLinger, unless the turn has served kMostLingered such transactions already; a helper drops
    // it after that.
    void Release(bool linger = false) noexcept;
    bool Held() const;
    // Held past a Release(true), waiting for the turn's second transaction.
    bool Lingering() const;

    static constexpr std::chrono::milliseconds kLinger{5};
    // A group commit holds at most as many deliveries as wait; two hosts each under load hand
    // the turn over once per group of up to this many.
    static constexpr int kMostLingered = 8;

    // The side file of `database`.
    static std::filesystem::path SideFile(const std::filesystem::path& database);

    struct State;

private:
    explicit SqliteWriterLock(std::shared_ptr<State> state);

    std::shared_ptr<State> m_state;  // shared with the helper thread, which may outlive us
};
