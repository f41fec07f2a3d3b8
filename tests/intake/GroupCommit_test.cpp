// Group commit in the DataRead handler, on a real SQLite file: a queue that says how many
// deliveries wait and records held answers stands in for the gate; a VFS that counts syncs shows
// the flushes, and a wrapper around the real engine makes the final flush fail.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjectingDatabase.h"
#include "FixedClock.h"
#include "TempFolder.h"
#include "intake/RecordingQueue.h"
#include "intake/SubmissionHandler.h"
#include "middleware/CVXML.h"
#include "storage/CVConnection.h"
#include "storage/ObservingVfs.h"

namespace {

using Op = FaultInjectingDatabase::Op;

constexpr const char* kApplication =
    "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0><Applicant>A. Builder</Applicant>"
    "<APPNO/></CVSAPApplication1_0>";
constexpr const char* kUnknownType =
    "<?xml version=\"1.0\"?>\n<CVSAPSomethingElse1_0><APPNO/></CVSAPSomethingElse1_0>";

class GroupCommitTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        Start("group.db");
    }

    // A new database file `name`, a connection, a queue and a handler.
    void Start(const std::string& name) {
        handler.reset();
        m_name = name;
        connection = std::make_unique<CVConnection>();
        connection->DataFolder(folder.path());
        connection->DatabaseName(name);
        connection->Connect(0, "");
        faults = &FaultInjectingDatabase::Install(*connection);
        queue = std::make_shared<RecordingQueue>();
        statuses.clear();
        handler = std::make_unique<SubmissionHandler>(
            *connection, [this](const std::string& text) { statuses.push_back(text); },
            FixedClock(LocalInstant(2026, 3, 4, 12, 0, 0)));
        handler->GroupCommits(queue);
    }

    // Delivers `text` with `waiting` deliveries queued behind it; returns the result left.
    int32_t Deliver(int waiting, const std::string& text = kApplication) {
        queue->waiting = waiting;
        CVXML document;
        document.LoadXML(text);
        int32_t result = 0;
        handler->m_objCVane_DataRead(document, 1, result);
        return result;
    }

    // Syncs of the WAL made by this thread since the last call.
    int WalSyncs() {
        const int now = vfs.Of(std::this_thread::get_id(), ObservingVfs::kWal).syncs;
        const int since = now - m_syncsSeen;
        m_syncsSeen = now;
        return since;
    }

    int Flushes() const {
        int count = 0;
        for (const auto& call : faults->Calls()) count += call == "* Flush";
        return count;
    }

    size_t Rows() {
        sqlite3* db = nullptr;
        size_t rows = 0;
        if (sqlite3_open((folder.path() / m_name).c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM BuildControl_Submitaplan", -1,
                                   &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                rows = static_cast<size_t>(sqlite3_column_int64(statement, 0));
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return rows;
    }

    ObservingVfs vfs;  // first: every connection below goes through it
    TempFolder folder{"group-"};
    std::vector<std::string> statuses;
    std::unique_ptr<CVConnection> connection;
    std::shared_ptr<RecordingQueue> queue;
    FaultInjectingDatabase* faults = nullptr;
    std::unique_ptr<SubmissionHandler> handler;  // last: it ends before the connection

private:
    int m_syncsSeen = 0;
    std::string m_name;
};

TEST_F(GroupCommitTest, ALoneDeliveryIsFlushedByItsOwnCommitAndAnsweredAtOnce) {
    WalSyncs();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Deliver(0), -1);
        EXPECT_EQ(WalSyncs(), 1) << "delivery " << i + 1;
    }
    EXPECT_TRUE(queue->holds.empty());
    EXPECT_TRUE(queue->later.empty());
    EXPECT_EQ(Flushes(), 0);
    EXPECT_EQ(faults->Durabilities().size(), 6u);
    for (const auto& durability : faults->Durabilities())
        EXPECT_TRUE(durability == "BuildControl_SAPCounter covered" ||
                    durability == "BuildControl_Submitaplan flush")
            << durability;
}

TEST_F(GroupCommitTest, WaitingDeliveriesShareTheLastOnesFlushAndAreReleasedAfterIt) {
    WalSyncs();
    EXPECT_EQ(Deliver(2), -1);
    EXPECT_EQ(Deliver(1), -1);
    EXPECT_EQ(WalSyncs(), 0) << "rows with deliveries waiting behind them are not flushed";
    ASSERT_EQ(queue->holds.size(), 2u);
    EXPECT_EQ(queue->Released(), 0) << "no -1 before the flush";
    EXPECT_EQ(Rows(), 2u);  // committed, visible

    EXPECT_EQ(Deliver(0), -1);  // the last: its durable commit covers the other two
    EXPECT_EQ(WalSyncs(), 1);
    EXPECT_EQ(queue->Released(), 2);
    for (const auto& answer : queue->holds) EXPECT_EQ(answer->result, std::nullopt);
    EXPECT_EQ(Flushes(), 0);
    EXPECT_EQ(faults->Durabilities(),
              (std::vector<std::string>{
                  "BuildControl_SAPCounter covered", "BuildControl_Submitaplan covered",
                  "BuildControl_SAPCounter covered", "BuildControl_Submitaplan covered",
                  "BuildControl_SAPCounter covered", "BuildControl_Submitaplan flush"}));
    // The task queued for a batch nobody ended finds it ended.
    queue->RunLater();
    EXPECT_EQ(WalSyncs(), 0);
    EXPECT_EQ(statuses, std::vector<std::string>(3, ""));
}

// The last of a batch that stores no row (another type, a failed row, a document not for this
// host), and a batch that no delivery ends (the task queued behind it, the
// handler's end): one sync of the WAL, then the held answers go out unchanged.
TEST_F(GroupCommitTest, ABatchWhoseLastStoresNoRowIsFlushedOnceBeforeItsAnswersGo) {
    const struct {
        const char* what;
        std::function<void(GroupCommitTest&)> end;
    } cases[] = {
        {"unknown type", [](GroupCommitTest& t) { EXPECT_EQ(t.Deliver(0, kUnknownType), 6); }},
        {"row not saved",
         [](GroupCommitTest& t) {
             t.faults->Fail(kSubmissionTable, Op::Save);
             EXPECT_EQ(t.Deliver(0), 1);
         }},
        {"not for this host",
         [](GroupCommitTest& t) { EXPECT_EQ(t.Deliver(0, "<?xml version=\"1.0\"?><Other/>"), 0); }},
        {"task behind the batch", [](GroupCommitTest& t) { t.queue->RunLater(); }},
        {"end of the handler", [](GroupCommitTest& t) { t.handler.reset(); }},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start("case" + std::to_string(index++) + ".db");
        WalSyncs();
        EXPECT_EQ(Deliver(3), -1);
        EXPECT_EQ(Deliver(2), -1);
        ASSERT_EQ(queue->holds.size(), 2u);
        EXPECT_EQ(WalSyncs(), 0);
        EXPECT_EQ(queue->later.size(), 1u) << "one task for the batch";
        c.end(*this);
        EXPECT_EQ(WalSyncs(), 1);
        EXPECT_EQ(Flushes(), 1);
        EXPECT_EQ(queue->Released(), 2);
        for (const auto& answer : queue->holds) EXPECT_EQ(answer->result, std::nullopt);
        EXPECT_EQ(Rows(), 2u);
    }
}

// The final flush fails: no held delivery gets -1. They are answered 1 and the status line names
// them and says they may be stored.
TEST_F(GroupCommitTest, AFailedFinalFlushAnswersTheHeldDeliveriesOne) {
    EXPECT_EQ(Deliver(2), -1);
    EXPECT_EQ(Deliver(1), -1);
    faults->Fail("", Op::Flush, true, "disk I/O error");
    EXPECT_EQ(Deliver(0, kUnknownType), 6);
    ASSERT_EQ(queue->holds.size(), 2u);
    EXPECT_EQ(queue->Released(), 2);
    for (const auto& answer : queue->holds) EXPECT_EQ(answer->result, std::optional<int32_t>(1));
    ASSERT_EQ(statuses.size(), 3u) << "one status line per event";
    EXPECT_NE(statuses[2].find("Unknown Application Type"), std::string::npos) << statuses[2];
    EXPECT_NE(statuses[2].find("1, BCUID-2"), std::string::npos) << statuses[2];
    EXPECT_NE(statuses[2].find("may be stored"), std::string::npos) << statuses[2];
    EXPECT_NE(statuses[2].find("disk I/O error"), std::string::npos) << statuses[2];

    // Also when the batch is ended by the task behind it, and when the row of the last fails
    // too: that one answers 1 on its own.
    faults->Fail("", Op::Flush, true, "disk I/O error");
    EXPECT_EQ(Deliver(1), -1);
    queue->RunLater();
    ASSERT_EQ(queue->holds.size(), 3u);
    EXPECT_EQ(queue->holds[2]->result, std::optional<int32_t>(1));
    EXPECT_NE(statuses.back().find("BCUID-4"), std::string::npos) << statuses.back();

    EXPECT_EQ(Deliver(1), -1);
    faults->Fail("", Op::Flush, true, "disk I/O error");
    faults->Fail(kSubmissionTable, Op::Save, true, "disk I/O error");
    EXPECT_EQ(Deliver(0), 1);
    ASSERT_EQ(queue->holds.size(), 4u);
    EXPECT_EQ(queue->holds[3]->result, std::optional<int32_t>(1));

    // A working flush afterwards: -1 again.
    EXPECT_EQ(Deliver(1), -1);
    EXPECT_EQ(Deliver(0), -1);
    ASSERT_EQ(queue->holds.size(), 5u);
    EXPECT_EQ(queue->holds[4]->result, std::nullopt);
    EXPECT_TRUE(queue->holds[4]->released);
}

// An answer that cannot be held is flushed before the handler returns.
TEST_F(GroupCommitTest, AnAnswerThatCannotBeHeldIsFlushedAtOnce) {
    class NoHolds : public RecordingQueue {
        std::unique_ptr<Hold> HoldAnswer() override { return nullptr; }
    };
    auto noHolds = std::make_shared<NoHolds>();
    handler->GroupCommits(noHolds);
    WalSyncs();
    noHolds->waiting = 1;
    CVXML document;
    document.LoadXML(kApplication);
    int32_t result = 0;
    handler->m_objCVane_DataRead(document, 1, result);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(WalSyncs(), 1);

    faults->Fail("", Op::Flush, true, "disk I/O error");
    CVXML second;
    second.LoadXML(kApplication);
    result = 0;
    handler->m_objCVane_DataRead(second, 1, result);
    EXPECT_EQ(result, 1);
    EXPECT_NE(statuses.back().find("BCUID-2"), std::string::npos) << statuses.back();
}

}  // namespace
