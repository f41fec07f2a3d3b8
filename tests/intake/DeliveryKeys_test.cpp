// Deliveries sent again, in the DataRead handler on a real SQLite file: the record of keys with
// group commit's held answers, claims left by another host, a first delivery that failed, and the
// retention. The gate is a queue that records holds and tasks, and the delivery's key and digest.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <clocale>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjectingDatabase.h"
#include "TempFolder.h"
#include "gate/DeliveryDigest.h"
#include "intake/DeliveryKeys.h"
#include "intake/SubmissionHandler.h"
#include "middleware/CVXML.h"
#include "middleware/CVane.h"
#include "storage/CVConnection.h"
#include "storage/ObservingVfs.h"
#include "storage/Schema.h"

namespace {

using Op = FaultInjectingDatabase::Op;
using std::chrono::seconds;

std::string Application(int i) {
    return "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0><Applicant>A. Builder " +
           std::to_string(i) + "</Applicant><APPNO/></CVSAPApplication1_0>";
}

class Queue : public DeliveryQueue {
public:
    int waiting = 0;
    std::vector<std::shared_ptr<std::optional<std::optional<int32_t>>>> holds;  // released: set
    std::vector<std::function<void()>> later;

    bool MoreWaiting() override { return waiting > 0; }
    std::unique_ptr<Hold> HoldAnswer() override {
        holds.push_back(std::make_shared<std::optional<std::optional<int32_t>>>());
        return std::make_unique<RecordedHold>(holds.back());
    }
    void Later(std::function<void()> task) override { later.push_back(std::move(task)); }
    int Released() const {
        int count = 0;
        for (const auto& hold : holds) count += hold->has_value();
        return count;
    }

private:
    class RecordedHold : public Hold {
    public:
        explicit RecordedHold(std::shared_ptr<std::optional<std::optional<int32_t>>> answer)
            : m_answer(std::move(answer)) {}
        ~RecordedHold() override {
            if (!m_answer->has_value()) *m_answer = std::optional<int32_t>();
        }
        void Release(std::optional<int32_t> result) override { *m_answer = result; }

    private:
        std::shared_ptr<std::optional<std::optional<int32_t>>> m_answer;
    };
};

class DeliveryKeysTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        connection.DataFolder(folder.path());
        connection.DatabaseName("keys.db");
        connection.Connect(0, "");
        faults = &FaultInjectingDatabase::Install(connection);
        Handler({});
    }

    void Handler(RedeliverySettings settings) {
        handler = std::make_unique<SubmissionHandler>(
            connection, [this](const std::string& text) { statuses.push_back(text); },
            [this] { return now; });
        handler->GroupCommits(queue);
        settings.wait = std::chrono::milliseconds(50);
        handler->Redelivery(settings, [this] { return &delivery; });
    }

    struct Answer {
        int32_t result = 0;
        std::string document;
        int refusal = 0;
    };
    Answer Deliver(const std::string& text, const std::string& key, int waiting = 0) {
        queue->waiting = waiting;
        delivery = CVaneDelivery{};
        delivery.idempotencyKey = key;
        delivery.digest = cvb::DeliveryDigest(text);
        CVXML document;
        document.LoadXML(text);
        Answer answer;
        handler->m_objCVane_DataRead(document, 1, answer.result);
        answer.document = document.XMLText();
        answer.refusal = delivery.refusal;
        return answer;
    }

    std::string Query(const std::string& sql) {
        sqlite3* db = nullptr;
        std::string text;
        if (sqlite3_open((folder.path() / "keys.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
                while (sqlite3_step(statement) == SQLITE_ROW) {
                    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                        const auto* value = sqlite3_column_text(statement, i);
                        text += (i ? "|" : "") +
                                std::string(value ? reinterpret_cast<const char*>(value) : "");
                    }
                    text += "\n";
                }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return text;
    }
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((folder.path() / "keys.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    std::string Rows() { return Query("SELECT count(*) FROM BuildControl_Submitaplan"); }
    std::string Counter() { return Query("SELECT CounterValue FROM BuildControl_SAPCounter"); }
    int64_t Seconds() const {
        return std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    }
    int WalSyncs() {
        const int total = vfs.Of(std::this_thread::get_id(), ObservingVfs::kWal).syncs;
        const int since = total - m_syncs;
        m_syncs = total;
        return since;
    }

    ObservingVfs vfs;  // first: every connection below goes through it
    TempFolder folder{"keys-"};
    CVConnection connection;
    FaultInjectingDatabase* faults = nullptr;
    std::shared_ptr<Queue> queue = std::make_shared<Queue>();
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::from_time_t(1'800'000'000);
    CVaneDelivery delivery;
    std::vector<std::string> statuses;
    std::unique_ptr<SubmissionHandler> handler;  // last: it ends before the connection

private:
    int m_syncs = 0;
};

// A replay of a key whose row is in a batch not yet flushed is held with the batch; a lone
// replay is answered only after one sync of the log (the row may be another host's, committed
// without its flush), and answered 1 when that sync fails.
TEST_F(DeliveryKeysTest, AReplayIsAnsweredOnlyOnceTheRowItNamesIsDurable) {
    WalSyncs();
    EXPECT_EQ(Deliver(Application(1), "k1", 2).result, -1);
    const Answer replay = Deliver(Application(1), "k1", 1);
    EXPECT_EQ(replay.result, -1);
    EXPECT_EQ(WalSyncs(), 0);
    ASSERT_EQ(queue->holds.size(), 2u);
    EXPECT_EQ(queue->Released(), 0) << "no -1 for a row not yet durable";
    EXPECT_EQ(Deliver(Application(2), "k2", 0).result, -1);
    EXPECT_EQ(WalSyncs(), 1);
    EXPECT_EQ(queue->Released(), 2);
    EXPECT_EQ(Rows(), "2\n");

    const Answer lone = Deliver(Application(1), "k1", 0);
    EXPECT_EQ(lone.result, -1);
    EXPECT_EQ(lone.document, replay.document);
    EXPECT_NE(lone.document.find("<APPNO>1</APPNO>"), std::string::npos) << lone.document;
    EXPECT_EQ(WalSyncs(), 1);

    faults->Fail("", Op::Flush, true, "disk I/O error");
    EXPECT_EQ(Deliver(Application(1), "k1", 0).result, 1);
    EXPECT_NE(statuses.back().find("disk I/O error"), std::string::npos) << statuses.back();
    EXPECT_EQ(Rows(), "2\n");
    EXPECT_EQ(Counter(), "2\n");
}

// A first delivery answered 1 stored nothing and leaves the key free: the next one with it is
// handled afresh. Another document with a key that was answered: 422, nothing drawn.
TEST_F(DeliveryKeysTest, AKeyWhoseDeliveryFailedIsHandledAfresh) {
    faults->Fail(kSubmissionTable, Op::Save, true, "disk I/O error");
    EXPECT_EQ(Deliver(Application(1), "k", 0).result, 1);
    EXPECT_EQ(Query("SELECT SAPID, Claim FROM CVBHost_DeliveryKeys"), "|\n");
    EXPECT_EQ(Rows(), "0\n");
    EXPECT_EQ(Deliver(Application(1), "k", 0).result, -1);
    EXPECT_EQ(Query("SELECT SAPID, Claim FROM CVBHost_DeliveryKeys"), "BCUID-2|\n");
    EXPECT_EQ(Rows(), "1\n");

    const Answer other = Deliver(Application(2), "k", 0);
    EXPECT_EQ(other.refusal, 422);
    EXPECT_EQ(Counter(), "2\n");
    EXPECT_EQ(Rows(), "1\n");
    EXPECT_NE(statuses.back().find("Idempotency-Key"), std::string::npos);
}

// A claim of another host: a delivery of the same key waits for it and, while it stands, answers
// 1 without drawing a number (another document under it: 422); a claim that is stale, or whose
// delivery gave it up, is taken over.
TEST_F(DeliveryKeysTest, AnotherHostsClaimIsWaitedForAndTakenOverOnceStale) {
    const std::string digest = cvb::DeliveryDigest(Application(1));
    const struct {
        const char* what;
        int64_t age;
        std::string claim;
        std::string document;
        int32_t result;
        int refusal;
        std::string counter;
    } cases[] = {
        {"a fresh claim", 5, "elsewhere", Application(1), 1, 0, ""},
        {"a fresh claim, other bytes", 5, "elsewhere", Application(2), 0, 422, ""},
        {"a stale claim", 61, "elsewhere", Application(1), -1, 0, "1\n"},
        {"a claim given up", 5, "", Application(1), -1, 0, "1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exec(
            "DELETE FROM CVBHost_DeliveryKeys; DELETE FROM BuildControl_SAPCounter; DELETE FROM "
            "BuildControl_Submitaplan");
        Exec("INSERT INTO CVBHost_DeliveryKeys VALUES ('key:k', '" + digest + "', '', '" + c.claim +
             "', " + std::to_string(Seconds() - c.age) + ")");
        const Answer answer = Deliver(c.document, "k", 0);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(answer.refusal, c.refusal);
        EXPECT_EQ(Counter(), c.counter) << "a number is drawn only for a delivery handled";
    }
}

// The claim is checked again in the row's transaction: a claim taken over in between (a host
// that was thought gone) stores neither the row nor the record.
TEST_F(DeliveryKeysTest, ARowIsNotStoredOnceItsClaimWasTakenOver) {
    DeliveryKeys keys(connection, {}, [this] { return now; });
    ASSERT_EQ(keys.Before("k", "d1").verdict, DeliveryKeys::Verdict::Fresh);
    Exec("UPDATE CVBHost_DeliveryKeys SET Claim = 'another'");
    auto row = connection.OpenTable(kSubmissionTable, "", 0);
    row->OpenRecord("1", 0, "");
    row->SetFieldByName("SAPXML", "<a/>");
    EXPECT_THROW(keys.Record("1"), Failure);
    row->Close();
    keys.Finish(false);
    EXPECT_EQ(Rows(), "0\n");
    EXPECT_EQ(Query("SELECT SAPID, Claim FROM CVBHost_DeliveryKeys"), "|another\n");
}

// A claim this host left behind, because giving it up failed or because its row's commit may be
// lost with the server (a batch not flushed), is its next delivery's at once; another host waits
// for it as for any claim.
TEST_F(DeliveryKeysTest, AClaimThisHostLeftIsTakenOverByItsNextDeliveryAtOnce) {
    const struct {
        const char* what;
        bool stored;  // Finish(true) with no record written: the row was lost with the server
    } cases[] = {{"giving it up failed", false}, {"its row was lost", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exec("DELETE FROM CVBHost_DeliveryKeys");
        DeliveryKeys keys(connection, {}, [this] { return now; });
        DeliveryKeys other(connection, {seconds(0), seconds(3600), std::chrono::milliseconds(20)},
                           [this] { return now; });
        ASSERT_EQ(keys.Before("k", "d1").verdict, DeliveryKeys::Verdict::Fresh);
        if (!c.stored) faults->Fail(kDeliveryKeyTable, Op::Save, true, "disk I/O error");
        keys.Finish(c.stored);
        faults->Clear();
        ASSERT_NE(Query("SELECT Claim FROM CVBHost_DeliveryKeys"), "\n") << "the claim stands";
        EXPECT_EQ(other.Before("k", "d1").verdict, DeliveryKeys::Verdict::Busy);
        EXPECT_EQ(keys.Before("k", "d1").verdict, DeliveryKeys::Verdict::Fresh);
        keys.Finish(false);
        EXPECT_EQ(Query("SELECT Claim FROM CVBHost_DeliveryKeys"), "\n");
    }
}

// Records older than the retention are written over, and deleted a batch at a time by tasks
// queued behind the deliveries.
TEST_F(DeliveryKeysTest, OldKeysAreForgottenAndDeletedBetweenDeliveries) {
    RedeliverySettings settings;
    settings.retention = seconds(100);
    Handler(settings);
    EXPECT_EQ(Deliver(Application(1), "old", 0).result, -1);
    for (int i = 0; i < 450; ++i)
        Exec("INSERT INTO CVBHost_DeliveryKeys VALUES ('key:x" + std::to_string(i) +
             "', 'd', '1', '', " + std::to_string(Seconds() - 200) + ")");
    now += seconds(150);
    // The first key's answer is forgotten: numbered afresh.
    EXPECT_EQ(Deliver(Application(1), "old", 0).result, -1);
    EXPECT_EQ(Rows(), "2\n");
    ASSERT_EQ(queue->later.size(), 1u) << "one pruning task queued on the first delivery";
    for (int tasks = 0; !queue->later.empty(); ++tasks) {
        ASSERT_LT(tasks, 5);
        auto task = std::move(queue->later.front());
        queue->later.erase(queue->later.begin());
        task();
    }
    EXPECT_EQ(Query("SELECT DeliveryKey, SAPID FROM CVBHost_DeliveryKeys"), "key:old|BCUID-2\n");
    EXPECT_EQ(Deliver(Application(3), "new", 0).result, -1);
    EXPECT_TRUE(queue->later.empty()) << "at most one pruning an hour";
}

}  // namespace
