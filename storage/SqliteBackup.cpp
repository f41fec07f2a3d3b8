#include "storage/SqliteBackup.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "platform/Failure.h"
#include "platform/SqliteHandle.h"

namespace {

constexpr const char* kSource = "SqliteBackup";

std::string Reason(int error) {
    return std::generic_category().message(error);
}

// A file of the copy's that cannot be made or used, whatever the reason (the source's permission
// problems are kFailurePermissionDenied, so that a caller can say whose database it is).
[[noreturn]] void ThrowFileFailure(int error, const std::string& what) {
    throw Failure(kFailureFileAccess, kSource, what + ": " + Reason(error));
}

// The temporary file and what SQLite may have made beside it; removed unless Keep() was called.
class PartialCopy {
public:
    explicit PartialCopy(std::string path) : m_path(std::move(path)) {}
    ~PartialCopy() {
        if (m_path.empty()) return;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            ::unlink((m_path + suffix).c_str());
    }
    PartialCopy(const PartialCopy&) = delete;
    PartialCopy& operator=(const PartialCopy&) = delete;
    const std::string& path() const { return m_path; }
    void Keep() { m_path.clear(); }

private:
    std::string m_path;
};

void SyncPath(const std::string& path, int flags, const std::string& what) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) ThrowFileFailure(errno, "Cannot sync " + what);
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) ThrowFileFailure(error, "Cannot sync " + what);
}

// PRAGMA integrity_check's answer: "ok", or the first of the faults it lists.
std::string IntegrityCheck(sqlite3* db, const std::string& file) {
    const std::string context = "Cannot check the copy " + file;
    SqliteStatement check(db, "PRAGMA integrity_check(1)", kSource, context);
    SqliteStatementRun run(check);
    const int rc = check.Step();
    if (rc != SQLITE_ROW) ThrowSqliteFailure(db, rc, kSource, context);
    return check.ColumnText(0);
}

}  // namespace

SqliteBackupResult BackUpSqliteDatabase(const std::filesystem::path& source,
                                        const std::filesystem::path& target, int busyTimeoutMs) {
    struct stat existing {};
    if (::lstat(target.c_str(), &existing) == 0)
        throw Failure(kFailureFileAccess, kSource,
                      "The file " + target.string() + " exists already; name a new file");
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // Beside the target, so that giving it its name is a link within one file system.
    std::string pattern =
        (folder / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) ThrowFileFailure(errno, "Cannot write the copy in the folder " + folder.string());
    ::close(fd);
    PartialCopy partial(pattern);

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(source.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE,
                             nullptr);
    SqliteHandle from(raw);
    if (rc != SQLITE_OK) {
        const int system = raw ? sqlite3_system_errno(raw) : 0;
        if (IsPermissionError(system)) ThrowReadDenied(kSource, source, system);
        ThrowSqliteFailure(raw, rc, kSource, "Cannot open the database " + source.string());
    }
    sqlite3_busy_timeout(raw, busyTimeoutMs);

    SqliteBackupResult result;
    {
        raw = nullptr;
        rc = sqlite3_open_v2(partial.path().c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXRESCODE, nullptr);
        SqliteHandle to(raw);
        if (rc != SQLITE_OK)
            ThrowSqliteFailure(raw, rc, kSource, "Cannot write the copy " + partial.path());
        // The copy's own commit syncs it before the integrity check reads it back.
        sqlite3_exec(to.get(), "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);

        sqlite3_backup* backup = sqlite3_backup_init(to.get(), "main", from.get(), "main");
        if (!backup)
            ThrowSqliteFailure(to.get(), sqlite3_errcode(to.get()), kSource,
                               "Cannot copy the database " + source.string());
        // All pages in one step: one read transaction of the source, so one snapshot. A source
        // busy with a recovery or a rollback-journal write is tried again until the deadline.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
        do {
            rc = sqlite3_backup_step(backup, -1);
            if ((rc & 0xff) != SQLITE_BUSY && (rc & 0xff) != SQLITE_LOCKED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        result.pages = sqlite3_backup_pagecount(backup);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE) {
            const int system = sqlite3_system_errno(from.get());
            if (IsPermissionError(system)) ThrowReadDenied(kSource, source, system);
            const std::string why =
                (rc & 0xff) == SQLITE_BUSY
                    ? "it stayed locked for " + std::to_string(busyTimeoutMs) + " ms"
                    : std::string(sqlite3_errstr(rc));
            throw Failure(rc, kSource, "Cannot copy the database " + source.string() + ": " + why);
        }

        // One self-contained file: in WAL mode every reader of the copy would leave its log and
        // index beside it. A host that opens it (restored) turns WAL on again.
        if (sqlite3_exec(to.get(), "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            ThrowSqliteFailure(to.get(), sqlite3_errcode(to.get()), kSource,
                               "Cannot write the copy " + partial.path());
        std::string verdict = IntegrityCheck(to.get(), partial.path());
        if (verdict != "ok") {
            for (char& c : verdict)
                if (c == '\n') c = ' ';
            // The copy is the database page for page: the fault is the database's own.
            throw Failure(SQLITE_CORRUPT, kSource,
                          "The database " + source.string() +
                              " fails SQLite's integrity check, so no copy is kept: " + verdict);
        }
        sqlite3_stmt* size = nullptr;
        if (sqlite3_prepare_v2(to.get(), "PRAGMA page_size", -1, &size, nullptr) == SQLITE_OK &&
            sqlite3_step(size) == SQLITE_ROW)
            result.pageSize = sqlite3_column_int64(size, 0);
        sqlite3_finalize(size);
        if (sqlite3_close(to.release()) != SQLITE_OK)
            throw Failure(kFailureFileAccess, kSource, "Cannot close the copy " + partial.path());
    }

    SyncPath(partial.path(), O_RDONLY, partial.path());
    // link() never replaces a file that appeared meanwhile, as rename() would.
    if (::link(partial.path().c_str(), target.c_str()) != 0)
        ThrowFileFailure(errno, "Cannot give the copy the name " + target.string());
    SyncPath(folder.string(), O_RDONLY | O_DIRECTORY, "the folder " + folder.string());
    return result;
}
