// The writers' queue of the embedded database on a real file: a waiting writer gives up after the
// busy timeout without keeping the lock, a delivery's two transactions are one turn, and the
// database works without the side file. That a waiting writer sleeps in the kernel until the
// lock is released (not in SQLite's busy loop) is a case of the backend contract (CVTable_test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "LockWaiters.h"
#include "TempFolder.h"
#include "platform/Failure.h"
#include "storage/CVConnection.h"
#include "storage/SqliteDatabase.h"
#include "storage/SqliteWriterLock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::unique_ptr<CVConnection> Connected(const fs::path& folder, int busyTimeoutMs) {
    auto connection = std::make_unique<CVConnection>();
    connection->DatabaseName("test.db");
    connection->DataFolder(folder);
    connection->BusyTimeoutMs(busyTimeoutMs);
    connection->Connect(0, "");
    return connection;
}

std::string ErrorOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Failure& failure) {
        return failure.Description();
    }
    return "<none>";
}

}  // namespace

// A writer that gives up says so after its busy timeout, and leaves nothing held: the writer it
// waited for, and a third one, still get the lock afterwards.
TEST(SqliteWriterLock, AWriterGivesUpAfterTheBusyTimeoutAndLeavesTheLockFree) {
    TempFolder folder{"writerlock-"};
    auto first = Connected(folder.path(), 5000);
    auto holder = first->OpenTable(kCounterTable, "", 0);
    holder->OpenRecord("Counter", 0, "");

    auto impatient = Connected(folder.path(), 150);
    auto table = impatient->OpenTable(kSubmissionTable, "", 0);
    auto begin = Clock::now();
    std::string description = ErrorOf([&] { table->OpenRecord("BCUID-1", 0, ""); });
    auto waited = Clock::now() - begin;
    EXPECT_NE(description.find("database is locked"), std::string::npos) << description;
    EXPECT_NE(description.find("150 ms"), std::string::npos) << description;
    EXPECT_GE(waited, std::chrono::milliseconds(150));

    holder->SetField(1, "1");
    holder->Save("");
    auto third = Connected(folder.path(), 2000);
    auto other = third->OpenTable(kCounterTable, "", 0);
    other->OpenRecord("Counter", 0, "");
    EXPECT_EQ(other->GetField(1), "1");
    other->SetField(1, "2");
    other->Save("");
    holder->OpenRecord("Counter", 0, "");
    EXPECT_EQ(holder->GetField(1), "2");
    holder->Close();
    table->OpenRecord("BCUID-1", 0, "");
    table->Save("");
}

// Where the side file cannot be made (here a folder has its name), SQLite's own lock still
// orders the writers: no increment is lost.
TEST(SqliteWriterLock, WithoutTheSideFileSqlitesLockAloneOrdersTheWriters) {
    TempFolder folder{"writerlock-"};
    fs::create_directory(SqliteWriterLock::SideFile(folder.path() / "test.db"));
    auto work = [&] {
        auto connection = Connected(folder.path(), 60000);
        for (int i = 0; i < 50; ++i) {
            auto table = connection->OpenTable(kCounterTable, "", 0);
            table->OpenRecord("Counter", 0, "");
            std::string text = table->GetField(1);
            table->SetField(1, std::to_string((text.empty() ? 0 : std::stoi(text)) + 1));
            table->Save("");
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    auto connection = Connected(folder.path(), 1000);
    auto table = connection->OpenTable(kCounterTable, "", 0);
    table->OpenRecord("Counter", 0, "");
    EXPECT_EQ(table->GetField(1), "100");
}

// The side file is no more readable than the database it belongs to.
TEST(SqliteWriterLock, TheSideFileTakesTheDatabasesPermissions) {
    TempFolder folder{"writerlock-"};
    const fs::path file = folder.path() / "test.db";
    Connected(folder.path(), 1000);
    fs::remove(SqliteWriterLock::SideFile(file));
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    Connected(folder.path(), 1000);
    EXPECT_EQ(fs::status(SqliteWriterLock::SideFile(file)).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

// A delivery's counter and row are one turn: a waiting writer gets the lock after the row's
// commit, not between the two; a counter commit with no row after it gives the turn up by itself.
TEST(SqliteWriterLock, ADeliverysTwoTransactionsAreOneTurn) {
    TempFolder folder{"writerlock-"};
    auto first = Connected(folder.path(), 5000);
    const fs::path database = folder.path() / "test.db";
    for (bool storesRow : {true, false}) {
        SCOPED_TRACE(storesRow ? "counter and row" : "counter only");
        auto counter = first->OpenTable(kCounterTable, "", 0);
        counter->OpenRecord("Counter", 0, "");
        std::atomic<bool> locked{false};
        std::string failure;
        std::thread waiter([&] {
            try {
                auto other = Connected(folder.path(), 60000);
                auto table = other->OpenTable(kCounterTable, "", 0);
                table->OpenRecord("Counter", 0, "");
                locked = true;
                table->Save("");
            } catch (const Failure& f) {
                failure = f.Description();
            }
        });
        EXPECT_TRUE(Eventually([&] { return SomeoneWaitsFor(database); })) << "no writer waits";
        counter->SetField(1, "1");
        counter->Save("");
        if (storesRow) {
            auto rows = first->OpenTable(kSubmissionTable, "", 0);
            rows->OpenRecord("BCUID-1", 0, "");
            EXPECT_FALSE(locked);
            rows->Save("");
        }
        waiter.join();
        EXPECT_TRUE(locked);
        EXPECT_EQ(failure, "");
    }
}

// A steady stream of deliveries (commits that linger, each next one within the linger time)
// keeps the helper from being woken for each one, and a turn ends after kMostLingered of them; a
// turn left lingering at the end of the stream is still dropped once its time has passed, and
// another writer then takes the lock at once.
TEST(SqliteWriterLock, ATurnLeftLingeringAfterAStreamOfDeliveriesIsDroppedOnTime) {
    TempFolder folder{"writerlock-"};
    const fs::path database = folder.path() / "test.db";
    std::ofstream(database).close();
    auto mine = SqliteWriterLock::Open(database);
    auto other = SqliteWriterLock::Open(database);
    ASSERT_TRUE(mine && other);
    const auto soon = [] { return Clock::now() + std::chrono::seconds(5); };
    // A round in which this thread was kept off the processor for most of the linger time (a
    // loaded machine) says nothing about the stream, so only the rounds on time are judged.
    int onTime = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(mine->Acquire(soon()), SqliteWriterLock::Outcome::kTaken);
        const auto released = Clock::now();
        mine->Release(true);  // the counter's commit
        const bool lingering = mine->Lingering();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        const bool inTime = Clock::now() - released < SqliteWriterLock::kLinger / 2;
        // The commits of the group that follow, each leaving its sync to the next, keep the
        // turn, up to kMostLingered of them; the last one gives it up whatever it leaves.
        bool allLingered = lingering;
        for (int t = 0; t < SqliteWriterLock::kMostLingered; ++t) {
            ASSERT_EQ(mine->Acquire(soon()), SqliteWriterLock::Outcome::kTaken);
            mine->Release(true);
            if (t + 1 < SqliteWriterLock::kMostLingered)
                allLingered = allLingered && mine->Lingering();
        }
        if (inTime && Clock::now() - released < SqliteWriterLock::kLinger / 2) {
            ++onTime;
            EXPECT_TRUE(allLingered);
            EXPECT_FALSE(mine->Held());
            EXPECT_FALSE(mine->Lingering());
        }
        while (mine->Lingering()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    if (onTime == 0) GTEST_SKIP() << "no round kept within the linger time on this loaded machine";
    for (int refused = 0; refused < 3; ++refused) {
        SCOPED_TRACE(refused);
        ASSERT_EQ(mine->Acquire(soon()), SqliteWriterLock::Outcome::kTaken);
        // Read before the release, which starts the linger: a thread kept off the processor
        // just after it would see the linger end early.
        const auto released = Clock::now();
        mine->Release(true);  // a counter's commit whose delivery stores no row
        while (mine->Lingering() && Clock::now() - released < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_FALSE(mine->Lingering());
        EXPECT_GE(Clock::now() - released, SqliteWriterLock::kLinger);
        EXPECT_EQ(other->Acquire(Clock::now()), SqliteWriterLock::Outcome::kTaken);
        other->Release();
    }
}
