// SqliteCheckpointer: the WAL checkpoints of one database file, off the answer path.
//
// The writer's connection runs with wal_autocheckpoint=0, so none of its commits ever copies the
// WAL back into the database file (that took two more fsyncs and ~20 ms inside one commit in a
// hundred). Instead the writer reports each commit's WAL size through Committed(), which only
// stores two numbers and, now and then, wakes this object's thread; the thread checkpoints on a
// second connection of its own:
//   PASSIVE  when the commits added kPassiveFrames frames since the last one, and when no
//            commit came for kIdle. It never waits for writers or readers; once it has copied every
//            frame, the next commit starts the WAL again from its beginning, so the file stops
//            growing.
//   RESTART  when the WAL has kRestartFrames frames all the same (commits kept coming while
//            PASSIVE ran, so the WAL never started again): it takes the writer lock
//            (SqliteWriterLock) and waits for readers, so that the next commit starts the WAL
//            again. Commits wait for it, but after the PASSIVE it follows it has little to copy.
//   TRUNCATE when idle and the WAL file is larger than kKeptFrames (a document of many
//            megabytes), to give the space back. Up to that size the file keeps its blocks: the
//            two checkpoints above keep it within kKeptFrames under steady load, and after the
//            idle PASSIVE the next commit starts the WAL again from its beginning, so the next
//            burst of commits writes over blocks the file has and each sync writes only the
//            frames. A file that grows allocates blocks and writes its inode with every sync
//            (about twice the time of an overwriting sync on ext4).
// The checkpoint connection runs with synchronous=FULL: each checkpoint syncs the WAL before it
// copies and the database file after, whatever the writer's own level.
//
// Several hosts on one file each run one; SQLite lets one checkpoint run at a time and the
// others find it busy and try again later. An idle host's thread sleeps without a timer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/SqliteHandle.h"

class SqliteWriterLock;

class SqliteCheckpointer {
public:
    static constexpr int kPassiveFrames = 1000;             // as SQLite's own automatic checkpoint
    static constexpr int kRestartFrames = 4000;             // 16 MB of 4 KB pages
    static constexpr int kKeptFrames = 2 * kRestartFrames;  // an idle WAL keeps up to 32 MB
    static constexpr std::chrono::milliseconds kIdle{1000};

    // Opens the checkpoint connection to `file` (a database in WAL mode) and starts the thread.
    // Null when the connection cannot be opened: the caller then leaves checkpoints to SQLite.
    static std::unique_ptr<SqliteCheckpointer> Start(const std::filesystem::path& file,
                                                     int busyTimeoutMs);
    // Stops the thread (a running checkpoint ends first) and closes the connection.
    ~SqliteCheckpointer();
    SqliteCheckpointer(const SqliteCheckpointer&) = delete;
    SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

    // Called by the writer after each commit with the frames now in the WAL (a wal hook's
    // argument). Cheap: no lock, no system call unless the thread has to be woken.
    void Committed(int walFrames) noexcept;

    // The hook to register with sqlite3_wal_hook(db, Hook, checkpointer).
    static int Hook(void* checkpointer, sqlite3* db, const char* schema, int walFrames);

private:
    SqliteCheckpointer(SqliteHandle db, std::filesystem::path file, int busyTimeoutMs);
    void Run();
    int Pending() const;
    bool Checkpoint(int mode, int& logFrames);
    void Restart(int mode);
    static int Busy(void* checkpointer, int attempt);

    SqliteHandle m_db;
    std::filesystem::path m_wal;
    int m_busyTimeoutMs;
    int64_t m_frameBytes = 4096 + 24;
    std::unique_ptr<SqliteWriterLock> m_lock;
    std::chrono::steady_clock::time_point m_busyDeadline;

    std::atomic<uint64_t> m_commits{0};
    std::atomic<int> m_frames{0};   // in the WAL after the last commit reported
    std::atomic<int> m_pending{0};  // frames the commits added since the last checkpoint began
    std::atomic<bool> m_sleeping{false};
    std::atomic<bool> m_urged{false};
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
