// Checkpoints of the embedded database on a real SQLite file: never inside a commit, a WAL that
// stays bounded under many deliveries, keeps its blocks when idle within its bound and is given
// back beyond it, several writers on one file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ObservingVfs.h"
#include "TempFolder.h"
#include "WalCommits.h"
#include "storage/CVConnection.h"
#include "storage/SqliteCheckpointer.h"
#include "storage/SqliteDatabase.h"

namespace fs = std::filesystem;

namespace {

int64_t FileSize(const fs::path& file) {
    struct stat status;
    return stat(file.c_str(), &status) == 0 ? status.st_size : -1;
}

fs::path Wal(const fs::path& database) {
    fs::path wal = database;
    wal += "-wal";
    return wal;
}

// One stored submission, as the handler writes it, in its own durable transaction.
void Store(SqliteDatabase& database, const std::string& number, const std::string& document) {
    auto table = database.OpenTable(kSubmissionTable, CommitDurabilityOf(kSubmissionTable));
    table->OpenRecord(number, 0, "");
    table->SetFieldByName("SAPXML", document);
    table->SetFieldByName("AppType", "CVSAPApplication1_0");
    table->Save("");
}

std::string Scalar(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* statement = nullptr;
    std::string value = "<error>";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

// Waits up to ten seconds for `condition` (the checkpointer works on its own thread).
template <typename Condition>
bool Eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The rows of the database file itself, without its WAL: a copy of the file alone, opened on
// its own, holds only what checkpoints copied back.
std::string RowsInTheFileAlone(const fs::path& file, const fs::path& copy) {
    std::error_code error;
    fs::remove(copy, error);
    fs::remove(Wal(copy), error);
    fs::remove(fs::path(copy.string() + "-shm"), error);
    if (!fs::copy_file(file, copy, error)) return "<no copy>";
    sqlite3* db = nullptr;
    std::string value = "<error>";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open(copy.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM BuildControl_Submitaplan", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return value;
}

}  // namespace

// 1 MB documents, half as much again as the WAL may hold (twice the size that starts it afresh):
// the committing thread only ever appends to the WAL and syncs it; another thread copies it back,
// and the WAL stays bounded. Once the deliveries stop, the rows are all copied into the database
// file, and the WAL keeps its blocks: the next commit writes it from its beginning, over the file
// it has, instead of growing a file given back.
TEST(SqliteCheckpoint, CommitsNeverCheckpointAndTheWalStaysBounded) {
    ObservingVfs vfs;
    TempFolder folder{"checkpoint-"};
    const fs::path file = folder.path() / "test.db";
    auto database = SqliteDatabase::Open(file, 5000);
    vfs.Clear();

    constexpr int64_t kFrameBytes = 4096 + 24;
    constexpr int64_t kBound = SqliteCheckpointer::kKeptFrames * kFrameBytes;
    static_assert(SqliteCheckpointer::kKeptFrames >= 2 * SqliteCheckpointer::kRestartFrames);
    constexpr int kCommits = static_cast<int>(3 * kBound / 2 / (1 << 20));
    int64_t largest = 0;
    for (int i = 0; i < kCommits; ++i) {
        std::string document(1 << 20, static_cast<char>('a' + i % 26));
        Store(*database, "BCUID-" + std::to_string(i + 1), document);
        largest = std::max(largest, FileSize(Wal(file)));
    }
    const auto me = std::this_thread::get_id();
    EXPECT_EQ(vfs.Of(me, ObservingVfs::kMain).writes, 0);
    EXPECT_EQ(vfs.Of(me, ObservingVfs::kMain).syncs, 0);
    EXPECT_GE(vfs.Of(me, ObservingVfs::kWal).syncs, kCommits);  // each row durable at its Save
    EXPECT_GT(vfs.OfOthers(me, ObservingVfs::kMain).writes, 0);
    EXPECT_LE(largest, kBound);

    const fs::path copy = folder.path() / "copy.db";
    EXPECT_TRUE(Eventually([&] {
        return RowsInTheFileAlone(file, copy) == std::to_string(kCommits);
    })) << "the database file alone holds "
        << RowsInTheFileAlone(file, copy) << " rows";
    EXPECT_EQ(vfs.Of(me, ObservingVfs::kMain).writes, 0);
    const int64_t kept = FileSize(Wal(file));
    EXPECT_GT(kept, 2 << 20);  // more than the next commit writes
    EXPECT_LE(kept, kBound);

    Store(*database, "BCUID-" + std::to_string(kCommits + 1), std::string(1 << 20, 'z'));
    EXPECT_EQ(WalCommits(Wal(file)), 1);
    EXPECT_EQ(FileSize(Wal(file)), kept);
    EXPECT_EQ(Scalar(file, "SELECT count(*) FROM BuildControl_Submitaplan"),
              std::to_string(kCommits + 1));
}

// A WAL beyond the size it keeps (one document larger than that) is given back once the file is
// idle, its rows in the database file; the next commit starts a new one.
TEST(SqliteCheckpoint, AnIdleWalBeyondItsBoundIsGivenBack) {
    TempFolder folder{"checkpoint-"};
    const fs::path file = folder.path() / "test.db";
    auto database = SqliteDatabase::Open(file, 5000);
    constexpr int64_t kBound = SqliteCheckpointer::kKeptFrames * (4096 + 24);
    Store(*database, "BCUID-1", std::string(kBound + (1 << 20), 'a'));
    EXPECT_GT(FileSize(Wal(file)), kBound);
    EXPECT_TRUE(Eventually([&] { return FileSize(Wal(file)) == 0; }))
        << "the WAL still has " << FileSize(Wal(file)) << " bytes";
    EXPECT_EQ(RowsInTheFileAlone(file, folder.path() / "copy.db"), "1");
    Store(*database, "BCUID-2", "<a/>");
    EXPECT_EQ(WalCommits(Wal(file)), 1);
    EXPECT_EQ(Scalar(file, "SELECT count(*) FROM BuildControl_Submitaplan"), "2");
}

// A few small deliveries never reach the size for a checkpoint; idleness starts one all the same,
// so the database file does not lag behind the WAL for long.
TEST(SqliteCheckpoint, AnIdleWalIsCopiedBackWithoutAnyCommitDoingIt) {
    ObservingVfs vfs;
    TempFolder folder{"checkpoint-"};
    auto database = SqliteDatabase::Open(folder.path() / "test.db", 5000);
    vfs.Clear();
    for (int i = 0; i < 3; ++i) Store(*database, "BCUID-" + std::to_string(i + 1), "<a/>");
    const auto me = std::this_thread::get_id();
    EXPECT_TRUE(Eventually([&] { return vfs.OfOthers(me, ObservingVfs::kMain).syncs > 0; }));
    EXPECT_EQ(vfs.Of(me, ObservingVfs::kMain).writes, 0);
}

// Three processes store 512 KB rows and draw numbers from one file at once, each with its own
// checkpointer: every row and every increment arrives, and the file is sound.
TEST(SqliteCheckpoint, SeveralProcessesOnOneFileKeepWorking) {
    TempFolder folder{"checkpoint-"};
    const fs::path file = folder.path() / "test.db";
    SqliteDatabase::Open(file, 5000);
    constexpr int kWriters = 3;
    constexpr int kRows = 12;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                auto database = SqliteDatabase::Open(file, 60000);
                for (int i = 0; i < kRows; ++i) {
                    auto counter =
                        database->OpenTable(kCounterTable, CommitDurabilityOf(kCounterTable));
                    counter->OpenRecord("Counter", 0, "");
                    std::string text = counter->GetField(1);
                    counter->SetField(1, std::to_string((text.empty() ? 0 : std::stoi(text)) + 1));
                    counter->Save("");
                    Store(*database, "W" + std::to_string(w) + "-" + std::to_string(i),
                          std::string(512 << 10, static_cast<char>('a' + w)));
                }
            } catch (...) {
                status = 1;
            }
            _exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(Scalar(file, "SELECT count(*) FROM BuildControl_Submitaplan"),
              std::to_string(kWriters * kRows));
    EXPECT_EQ(Scalar(file, "SELECT CounterValue FROM BuildControl_SAPCounter"),
              std::to_string(kWriters * kRows));
    EXPECT_EQ(Scalar(file, "PRAGMA integrity_check"), "ok");
}
