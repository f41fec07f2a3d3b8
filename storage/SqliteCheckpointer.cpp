#include "storage/SqliteCheckpointer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <utility>

#include "storage/SqliteWriterLock.h"

namespace {

// How long a RESTART or TRUNCATE checkpoint, which holds the writer lock, may wait for
// readers. Commits wait for it meanwhile; a checkpoint that gives up is tried again later.
constexpr std::chrono::milliseconds kBlockingPatience{100};
// How long it waits for the writer lock itself (behind the commits that hold or wait for it).
constexpr std::chrono::milliseconds kLockPatience{250};

using Clock = std::chrono::steady_clock;

}  // namespace

std::unique_ptr<SqliteCheckpointer> SqliteCheckpointer::Start(const std::filesystem::path& file,
                                                              int busyTimeoutMs) {
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) return nullptr;
    // A checkpoint syncs the WAL before it copies and the database file after it, at any level
    // but OFF; FULL says so whatever SQLite's default is.
    if (sqlite3_exec(raw, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return nullptr;
    // Reading the file opens its WAL, which the checkpoints need, and tells the page size.
    int64_t pageSize = 0;
    bool wal = false;
    try {
        SqliteStatement journal(raw, "PRAGMA journal_mode", "SqliteCheckpointer", "");
        wal = journal.Step() == SQLITE_ROW && journal.ColumnText(0) == "wal";
        SqliteStatement page(raw, "PRAGMA page_size", "SqliteCheckpointer", "");
        if (page.Step() == SQLITE_ROW) pageSize = sqlite3_column_int64(page.get(), 0);
    } catch (const Failure&) {
        return nullptr;
    }
    if (!wal || pageSize <= 0) return nullptr;
    std::unique_ptr<SqliteCheckpointer> self(
        new SqliteCheckpointer(std::move(db), file, busyTimeoutMs));
    self->m_frameBytes = pageSize + 24;
    self->m_lock = SqliteWriterLock::Open(file);
    sqlite3_busy_handler(raw, &SqliteCheckpointer::Busy, self.get());
    self->m_thread = std::thread([checkpointer = self.get()] { checkpointer->Run(); });
    return self;
}

SqliteCheckpointer::SqliteCheckpointer(SqliteHandle db, std::filesystem::path file,
                                       int busyTimeoutMs)
    : m_db(std::move(db)), m_wal(std::move(file)), m_busyTimeoutMs(busyTimeoutMs) {
    m_wal += "-wal";
}

SqliteCheckpointer::~SqliteCheckpointer() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

int SqliteCheckpointer::Hook(void* checkpointer, sqlite3*, const char*, int walFrames) {
    static_cast<SqliteCheckpointer*>(checkpointer)->Committed(walFrames);
    return SQLITE_OK;
}

void SqliteCheckpointer::Committed(int walFrames) noexcept {
    // Fewer frames than after the last commit: the WAL began again from its start.
    int before = m_frames.exchange(walFrames, std::memory_order_relaxed);
    m_pending.fetch_add(walFrames >= before ? walFrames - before : walFrames,
                        std::memory_order_relaxed);
    m_commits.fetch_add(1);
    // The thread sleeps without a timer when the WAL was clean, and waits for idleness
    // otherwise; it needs waking only for the first commit after a clean WAL and when the WAL
    // passes the size for a checkpoint.
    bool wake = m_sleeping.exchange(false);
    if (!wake && Pending() >= kPassiveFrames && !m_urged.exchange(true)) wake = true;
    if (wake) {
        std::lock_guard lock(m_mutex);
        m_wake.notify_one();
    }
}

int SqliteCheckpointer::Pending() const {
    return m_pending.load(std::memory_order_relaxed);
}

void SqliteCheckpointer::Run() {
    uint64_t seen = m_commits.load();
    bool dirty = true;  // a WAL left from before is checkpointed once the file is idle
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (Pending() >= kPassiveFrames) {
            // Counted afresh from here, so that a checkpoint that cannot copy (another one
            // runs, a reader holds frames) is not retried before more frames come.
            m_pending = 0;
            m_urged = false;
            lock.unlock();
            int frames = 0;
            if (Checkpoint(SQLITE_CHECKPOINT_PASSIVE, frames) && frames >= kRestartFrames)
                Restart(SQLITE_CHECKPOINT_RESTART);
            lock.lock();
            dirty = true;
            continue;
        }
        if (dirty) {
            const uint64_t before = m_commits.load();
            if (m_wake.wait_for(lock, kIdle, [&] { return m_stop || Pending() >= kPassiveFrames; }))
                continue;
            if (m_commits.load() != before) continue;  // still busy
            seen = before;
            m_pending = 0;
            lock.unlock();
            int frames = 0;
            Checkpoint(SQLITE_CHECKPOINT_PASSIVE, frames);
            // The size alone: asking for the file's times would stamp the log's next write anew
            // and make its sync write the inode (see DatabaseFileGuard.cpp).
            struct statx wal {};
            if (::statx(AT_FDCWD, m_wal.c_str(), 0, STATX_SIZE, &wal) == 0 &&
                static_cast<int64_t>(wal.stx_size) > kKeptFrames * m_frameBytes)
                Restart(SQLITE_CHECKPOINT_TRUNCATE);
            lock.lock();
            dirty = false;  // a commit meanwhile makes it dirty again just below
            continue;
        }
        m_sleeping = true;
        m_wake.wait(lock, [&] { return m_stop || m_commits.load() != seen; });
        m_sleeping = false;
        seen = m_commits.load();
        dirty = true;
    }
}

bool SqliteCheckpointer::Checkpoint(int mode, int& logFrames) {
    int log = -1, copied = -1;
    m_busyDeadline =
        Clock::now() + std::min<std::chrono::milliseconds>(
                           kBlockingPatience, std::chrono::milliseconds(m_busyTimeoutMs));
    int rc = sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, mode, &log, &copied);
    // Busy: another host's checkpoint runs, or readers stayed. Any failure is tried again at the
    // next occasion; the commits are in the WAL meanwhile.
    if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY) logFrames = log;
    return rc == SQLITE_OK;
}

void SqliteCheckpointer::Restart(int mode) {
    // In the writers' queue, so that commits waiting for the lock are not passed by SQLite's
    // busy loop, and the checkpoint does not pass them either.
    if (m_lock) {
        auto patience = std::min<std::chrono::milliseconds>(
            kLockPatience, std::chrono::milliseconds(m_busyTimeoutMs));
        if (m_lock->Acquire(Clock::now() + patience) == SqliteWriterLock::Outcome::kTimedOut)
            return;
    }
    int frames = 0;
    Checkpoint(mode, frames);
    if (m_lock) m_lock->Release();
}

int SqliteCheckpointer::Busy(void* checkpointer, int) {
    auto* self = static_cast<SqliteCheckpointer*>(checkpointer);
    if (self->m_stopping || Clock::now() >= self->m_busyDeadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
}
