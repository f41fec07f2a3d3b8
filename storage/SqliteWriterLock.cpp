#include "storage/SqliteWriterLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/SpinWait.h"

namespace {

// The two bytes of the side file that are locked: a writer holds kWriter from before its BEGIN
// until after its COMMIT; a writer that has to wait holds kQueue while it waits. A writer that
// just released kWriter and comes back for it finds kQueue taken and queues behind the one that
// waited, instead of taking kWriter again before the woken waiter has run.
constexpr off_t kQueue = 0;
constexpr off_t kWriter = 1;
// How long a writer that has to wait for the lock waits awake for it before it sleeps: about the
// commits of one group of another host.
constexpr auto kAwakeWait = std::chrono::microseconds(1000);

// An open-file-description lock of one byte: it belongs to the open file, not the process, so
// two connections of one process exclude each other too, and it goes with the process.
int Lock(int fd, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && wait && errno == EINTR);
    return rc;
}

void Unlock(int fd, off_t byte) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &lock);
}

bool Contended() {
    return errno == EAGAIN || errno == EACCES || errno == EINTR;
}

}  // namespace

struct SqliteWriterLock::State {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    bool blocking = false;  // the helper is asked to wait for the lock, or is waiting
    bool queued = false;    // kQueue is held (by the caller's first try or by the helper)
    bool wanted = false;    // a caller waits for the helper's outcome
    bool granted = false;   // the helper took the lock for the waiting caller
    std::atomic<bool> settled{false};  // the helper's wait ended (granted or failed)
    bool failed = false;               // the helper's wait failed
    bool held = false;                 // kWriter is this object's
    bool lingering = false;            // held past a release, until `dropAt` or the next Acquire()
    int lingered = 0;                  // transactions the turn served after a linger
    bool watching = false;             // the helper waits for a lingering turn's time
    std::chrono::steady_clock::time_point dropAt;
    bool stop = false;
    std::thread helper;

    ~State() {
        if (fd >= 0) close(fd);
    }

    // The helper thread: waits in the kernel for the lock whenever asked to, hands it to the
    // caller that still waits, and drops it when the caller has given up.
    static void Help(std::shared_ptr<State> state) {
        State& s = *state;
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.changed.wait(lock, [&] { return s.stop || s.blocking || s.lingering; });
            if (!s.blocking && s.lingering && !s.stop) {
                // Watches the lingering turns until one is left past its time: a turn lingering
                // again meanwhile only moves the time on (Release() does not wake this thread
                // while it watches), so a steady stream of deliveries costs one wake-up per
                // linger time, not two per delivery.
                s.watching = true;
                for (;;) {
                    const auto until = s.dropAt;
                    s.changed.wait_until(lock, until, [&] { return s.stop || s.blocking; });
                    if (s.stop || s.blocking || !s.lingering) break;
                    if (std::chrono::steady_clock::now() >= s.dropAt) {
                        Unlock(s.fd, kWriter);
                        s.held = s.lingering = false;
                        s.lingered = 0;
                        break;
                    }
                }
                s.watching = false;
                continue;
            }
            if (!s.blocking) return;
            bool queued = s.queued;
            lock.unlock();
            int rc = queued ? 0 : Lock(s.fd, kQueue, true);
            if (rc == 0) {
                queued = true;
                rc = Lock(s.fd, kWriter, true);
            }
            lock.lock();
            s.blocking = false;
            s.settled = true;
            if (queued) Unlock(s.fd, kQueue);
            s.queued = false;
            if (rc != 0)
                s.failed = true;
            else if (s.wanted && !s.stop)
                s.granted = true;
            else
                Unlock(s.fd, kWriter);
            s.changed.notify_all();
            if (s.stop) return;
        }
    }
};

std::filesystem::path SqliteWriterLock::SideFile(const std::filesystem::path& database) {
    std::filesystem::path side = database;
    side += "-writer";
    return side;
}

std::unique_ptr<SqliteWriterLock> SqliteWriterLock::Open(const std::filesystem::path& database) {
    struct stat db;
    if (stat(database.c_str(), &db) != 0) return nullptr;
    // The permissions of the database file, as SQLite gives its -wal and -shm files.
    const mode_t mode = db.st_mode & 0666;
    int fd = open(SideFile(database).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) return nullptr;
    struct stat side;
    if (fstat(fd, &side) != 0 || !S_ISREG(side.st_mode)) {
        close(fd);
        return nullptr;
    }
    if (side.st_size == 0 && (side.st_mode & 0777) != mode) fchmod(fd, mode);  // the umask's cut
    if (geteuid() == 0 && (side.st_uid != db.st_uid || side.st_gid != db.st_gid)) {
        // As SQLite does for its side files: a host run as root leaves them to the owner of the
        // database, who can then still run a host of its own on it.
        int ignored = fchown(fd, db.st_uid, db.st_gid);
        (void)ignored;
    }
    auto state = std::make_shared<State>();
    state->fd = fd;
    return std::unique_ptr<SqliteWriterLock>(new SqliteWriterLock(std::move(state)));
}

SqliteWriterLock::SqliteWriterLock(std::shared_ptr<State> state) : m_state(std::move(state)) {}

SqliteWriterLock::~SqliteWriterLock() {
    Release(false);
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    s.stop = true;
    s.changed.notify_all();
    if (!s.helper.joinable()) return;
    if (s.blocking) {
        // Waiting in the kernel for another holder, which cannot be interrupted: the helper drops
        // the lock when it gets it and ends; it holds its own share of the state until then.
        s.helper.detach();
        return;
    }
    lock.unlock();
    s.helper.join();
}

SqliteWriterLock::Outcome SqliteWriterLock::Acquire(
    std::chrono::steady_clock::time_point deadline) {
    State& s = *m_state;
    std::unique_lock lock(s.mutex);
    if (s.held) {
        // The second transaction of a turn (the row after its counter): the lock lingered.
        if (s.lingering) ++s.lingered;
        s.lingering = false;
        return Outcome::kTaken;
    }
    if (!s.blocking) {
        if (Lock(s.fd, kQueue, false) == 0) {
            if (Lock(s.fd, kWriter, false) == 0) {
                Unlock(s.fd, kQueue);
                s.held = true;
                s.lingered = 0;
                return Outcome::kTaken;
            }
            if (!Contended()) {
                Unlock(s.fd, kQueue);
                return Outcome::kUnavailable;
            }
            s.queued = true;  // first in the queue: only the writer's byte is left to wait for
        } else if (!Contended()) {
            return Outcome::kUnavailable;
        }
        s.blocking = true;
        if (!s.helper.joinable()) s.helper = std::thread(State::Help, m_state);
    }
    // Either just asked, or still waiting for a caller that gave up: the helper's next grant
    // goes to this caller.
    s.wanted = true;
    s.granted = false;
    s.failed = false;
    s.changed.notify_all();
    // The turn usually comes within a group's commits of the other writer: waited for awake
    // first, which spares this thread a sleep and a wake-up when it comes.
    s.settled = false;
    lock.unlock();
    const auto awakeEnd = std::min(deadline, std::chrono::steady_clock::now() + kAwakeWait);
    cvb::SpinUntil([&] { return s.settled.load(); }, awakeEnd);
    lock.lock();
    s.changed.wait_until(lock, deadline, [&] { return s.granted || s.failed; });
    s.wanted = false;
    if (s.granted) {
        s.granted = false;
        s.held = true;
        s.lingered = 0;
        return Outcome::kTaken;
    }
    if (s.failed) {
        s.failed = false;
        return Outcome::kUnavailable;
    }
    return Outcome::kTimedOut;
}

void SqliteWriterLock::Release(bool linger) noexcept {
    State& s = *m_state;
    std::lock_guard lock(s.mutex);
    if (!s.held) return;
    if (s.lingering) {
        if (linger) return;
    } else if (linger && s.lingered < kMostLingered && !s.stop) {
        if (!s.helper.joinable()) {
            try {
                s.helper = std::thread(State::Help, m_state);
            } catch (...) {
                linger = false;  // no thread to drop it later: drop it now
            }
        }
        if (linger) {
            s.lingering = true;
            s.dropAt = std::chrono::steady_clock::now() + kLinger;
            if (!s.watching) s.changed.notify_all();
            return;
        }
    }
    Unlock(s.fd, kWriter);
    s.held = s.lingering = false;
    s.lingered = 0;
}

bool SqliteWriterLock::Held() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->held && !m_state->lingering;
}

bool SqliteWriterLock::Lingering() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->lingering;
}
