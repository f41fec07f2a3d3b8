#include "storage/DatabaseFileGuard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Failure.h"

namespace {

constexpr const char* kSource = "CVConnection";
constexpr const char* kMarkerSuffix = ".numbering";

bool Exists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Which file is at `path`: its device, inode and links, and nothing else. The look must not ask
// for the file's times: a kernel that stamps a file's changes finely only once someone has read
// its times (Linux's multigrain timestamps, ext4 among others) then gives the log's next write a
// new time, its inode changes, and the commit's fdatasync writes the inode as well as the frames.
// With stat() before each write every commit's sync wrote the log's inode (about 40 us more a
// sync here); statx() for these fields alone leaves the times unread.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 0;
};

bool Identify(const std::string& path, Identity& identity) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_NLINK, &info) != 0)
        return false;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    identity.links = info.stx_nlink;
    return true;
}

// True when SQLite's unix file `file` was unlinked or renamed since it was opened.
bool HasMoved(sqlite3_file* file) {
    if (!file || !file->pMethods) return false;
    int moved = 0;
    return file->pMethods->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

}  // namespace

std::filesystem::path DatabaseFileGuard::MarkerFor(const std::filesystem::path& database) {
    return std::filesystem::path(database.string() + kMarkerSuffix);
}

bool DatabaseFileGuard::CheckBeforeOpen(const std::filesystem::path& database) {
    const std::filesystem::path marker = MarkerFor(database);
    const bool numbered = Exists(marker);
    struct stat info {};
    if (::stat(database.c_str(), &info) == 0) {
        // SQLite would take an empty file for a new database.
        if (numbered && S_ISREG(info.st_mode) && info.st_size == 0)
            RefuseNewTables(database, "it is empty");
        return numbered;
    }
    if (!numbered || Exists(database)) return numbered;
    throw Failure(kFailureFileNotFound, kSource,
                  "the database " + database.string() + " is missing; restore it, or remove " +
                      marker.string() + " to start a new numbering");
}

void DatabaseFileGuard::RefuseNewTables(const std::filesystem::path& database,
                                        const std::string& why) {
    throw Failure(kFailureFileNotFound, kSource,
                  "the database " + database.string() + " does not hold the numbering (" + why +
                      "); restore it, or remove " + MarkerFor(database).string() +
                      " to start a new numbering");
}

DatabaseFileGuard::DatabaseFileGuard(std::filesystem::path database, sqlite3* db)
    : m_database(std::move(database)), m_db(db) {
    Identity info;
    if (!Identify(m_database.string(), info))
        throw Failure(kFailureFileGone, kSource,
                      "Cannot examine the database file " + m_database.string() + ": " +
                          std::strerror(errno));
    m_device = info.device;
    m_inode = info.inode;
    // The identity just taken is the open file's unless the path changed since SQLite opened it;
    // asked once here, so Check() needs one look at the path, not SQLite's second one.
    sqlite3_file* main = nullptr;
    m_openedElsewhere =
        sqlite3_file_control(m_db, "main", SQLITE_FCNTL_FILE_POINTER, &main) == SQLITE_OK &&
        HasMoved(main);
    // The write-ahead log and its index, which SQLite's own check does not watch (it opens them
    // without locks, so it keeps no identity of theirs).
    for (const char* suffix : {"-wal", "-shm"}) {
        Companion companion{m_database.string() + suffix};
        if (!Identify(companion.path, info)) continue;
        companion.device = info.device;
        companion.inode = info.inode;
        m_companions.push_back(std::move(companion));
    }

    const std::filesystem::path marker = MarkerFor(m_database);
    if (Exists(marker)) return;
    const std::string text =
        "The host numbers submissions from the database beside this file.\n"
        "While this file is here, a missing database stops the host instead of starting a new\n"
        "numbering. To start a new numbering on purpose, remove this file with the database.\n";
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Another connection to the same file (a second host, a thread) made it meanwhile.
    if (fd < 0 && errno == EEXIST) return;
    bool written =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    if (fd >= 0) {
        if (::fsync(fd) != 0) written = false;
        ::close(fd);
    }
    if (!written)
        throw Failure(kFailureFileGone, kSource,
                      "Cannot write the marker " + marker.string() +
                          " beside the database: " + std::strerror(error));
}

void DatabaseFileGuard::Check() const {
    Identity info;
    bool here = Identify(m_database.string(), info) && info.device == m_device &&
                info.inode == m_inode && info.links > 0;
    for (const Companion& companion : m_companions) {
        if (!here) break;
        if (Identify(companion.path, info) && info.device == companion.device &&
            info.inode == companion.inode && info.links > 0)
            continue;
        // What the log holds still reaches the database when the host stops normally: SQLite
        // copies it in from the descriptor it has open.
        throw Failure(kFailureFileGone, kSource,
                      "the database file " + companion.path +
                          " is gone (deleted, moved or replaced while the host runs); nothing is "
                          "stored until it is back at its place or the host is restarted with a "
                          "normal stop");
    }
    if (here) {
        sqlite3_file* journal = nullptr;
        if (m_openedElsewhere || (sqlite3_file_control(m_db, "main", SQLITE_FCNTL_JOURNAL_POINTER,
                                                       &journal) == SQLITE_OK &&
                                  HasMoved(journal)))
            here = false;
    }
    if (!here)
        throw Failure(kFailureFileGone, kSource,
                      "the database file " + m_database.string() +
                          " is gone (deleted, moved or replaced while the host runs); nothing is "
                          "stored until it is back at its place");
}
