// Group commit and joined commits in the DataRead handler on a real PostgreSQL server, logged on
// as an ordinary role: a queue that says how many deliveries wait and records held answers stands
// in for the gate, and
// pg_terminate_backend cuts the host's connection between the commits of a batch. Round trips are
// counted as the data segments the host's socket sent (TCP_INFO), each pipeline being one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <clocale>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FixedClock.h"
#include "PgServer.h"
#include "intake/RecordingQueue.h"
#include "intake/SubmissionHandler.h"
#include "middleware/CVXML.h"
#include "storage/CVConnection.h"

namespace {

constexpr const char* kPassword = "batch-secret";
constexpr const char* kApplication =
    "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0><Applicant>A. Builder</Applicant>"
    "<APPNO/></CVSAPApplication1_0>";

PgServer& Server() {
    return ProgramPgServer(
        kPassword, [](PgServer& server) { server.Psql("CREATE DATABASE batch OWNER clerk"); });
}

class PgGroupCommitTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        Server().Psql(
            "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public AUTHORIZATION clerk",
            "batch", {"-q", "-c", "SET client_min_messages = warning"});
        Open(0);
    }

    // Connects anew (busyTimeoutMs 0: the default busy timeout) with a handler of its own.
    void Open(int busyTimeoutMs) {
        handler.reset();
        connection = std::make_unique<CVConnection>();
        if (busyTimeoutMs > 0) connection->BusyTimeoutMs(busyTimeoutMs);
        connection->UserName("clerk");
        connection->Password(kPassword);
        connection->ServerName(Server().Server());
        connection->DatabaseName("batch");
        connection->ConnectTimeoutS(2);
        connection->Connect(0, "");
        queue = std::make_shared<RecordingQueue>();
        handler = std::make_unique<SubmissionHandler>(
            *connection, [this](const std::string& text) { statuses.push_back(text); },
            FixedClock(LocalInstant(2026, 3, 4, 12, 0, 0)));
        handler->GroupCommits(queue);
    }

    int32_t Deliver(int waiting, const char* xml = kApplication) {
        queue->waiting = waiting;
        CVXML document;
        document.LoadXML(xml);
        int32_t result = 0;
        handler->m_objCVane_DataRead(document, 1, result);
        return result;
    }

    // Data segments sent so far by the host's connection to the server (its one socket there).
    static uint64_t SegmentsSent() {
        uint64_t found = 0;
        int sockets = 0;
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != Server().Port())
                continue;
            tcp_info info{};
            socklen_t size = sizeof info;
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) continue;
            found = info.tcpi_data_segs_out;
            ++sockets;
        }
        EXPECT_EQ(sockets, 1) << "the host's connection to the server";
        return found;
    }

    // Whether another session takes the counter's claim and row lock within 100 ms.
    bool CounterFree() {
        try {
            Query(
                "SET lock_timeout = 100; BEGIN; SELECT pg_advisory_xact_lock(hashtextextended("
                "'\"BuildControl_SAPCounter\".Counter', 0)); SELECT 1 FROM "
                "\"BuildControl_SAPCounter\" FOR UPDATE; COMMIT");
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    std::string Query(const std::string& sql) {
        std::string out = Server().Psql(sql, "batch");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string Stored() {
        return Query(
            "SELECT string_agg(\"SAPID\", ',' ORDER BY \"SAPID\") FROM "
            "\"BuildControl_Submitaplan\"");
    }

    std::vector<std::string> statuses;
    std::unique_ptr<CVConnection> connection;
    std::shared_ptr<RecordingQueue> queue;
    std::unique_ptr<SubmissionHandler> handler;  // last: it ends before the connection
};

TEST_F(PgGroupCommitTest, WaitingDeliveriesAreHeldUntilTheLastOnesDurableCommit) {
    EXPECT_EQ(Deliver(2), -1);
    EXPECT_EQ(Deliver(1), -1);
    ASSERT_EQ(queue->holds.size(), 2u);
    EXPECT_EQ(queue->Released(), 0) << "no -1 before a durable commit covers the rows";
    EXPECT_EQ(Stored(), "1,BCUID-2");  // committed, visible to others

    EXPECT_EQ(Deliver(0), -1);
    EXPECT_EQ(queue->Released(), 2);
    for (const auto& answer : queue->holds) EXPECT_EQ(answer->result, std::nullopt);
    EXPECT_EQ(Stored(), "1,BCUID-2,BCUID-3");
    EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""), "3");

    // A batch that no delivery ends: the task behind it flushes (as an ordinary role) and
    // releases.
    EXPECT_EQ(Deliver(1), -1);
    ASSERT_EQ(queue->later.size(), 1u);
    queue->later.front()();
    EXPECT_EQ(queue->Released(), 3);
    EXPECT_EQ(queue->holds.back()->result, std::nullopt);
    EXPECT_EQ(statuses, std::vector<std::string>(4, ""));
}

// The rows of a batch were committed without a flush on a connection that is then lost: no
// later commit on another connection covers them (the server may have lost them), so the held
// deliveries are answered 1 and named, while the last delivery's own durable row keeps its -1.
TEST_F(PgGroupCommitTest, HeldDeliveriesWhoseConnectionWasLostAreAnswered1) {
    EXPECT_EQ(Deliver(2), -1);
    EXPECT_EQ(Deliver(1), -1);
    Query(
        "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = "
        "'cvbhost'");
    EXPECT_EQ(Deliver(0), -1);
    ASSERT_EQ(queue->holds.size(), 2u);
    for (const auto& answer : queue->holds) {
        EXPECT_TRUE(answer->released);
        EXPECT_EQ(answer->result, std::optional<int32_t>(1));
    }
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_NE(statuses.back().find("Submissions not confirmed, answered 1 (1, BCUID-2;"),
              std::string::npos)
        << statuses.back();

    // The next batch is not blamed for the lost one.
    EXPECT_EQ(Deliver(1), -1);
    EXPECT_EQ(Deliver(0), -1);
    EXPECT_EQ(queue->holds.back()->result, std::nullopt);
}

// The row is written without a look-up (its number was drawn under the counter's lock); one
// stored under that number all the same is refused by the unique key, left as it was, and the
// number stays spent.
TEST_F(PgGroupCommitTest, ANumberStoredAlreadyIsRefusedByTheKeyAndStaysSpent) {
    EXPECT_EQ(Deliver(0), -1);
    Query(
        "INSERT INTO \"BuildControl_Submitaplan\" (\"SAPID\", \"SAPXML\") VALUES "
        "('BCUID-2', 'the department''s own')");
    EXPECT_EQ(Deliver(0), 1);
    ASSERT_FALSE(statuses.empty());
    EXPECT_NE(statuses.back().find("Submission not recorded: "), std::string::npos);
    EXPECT_NE(statuses.back().find("is already stored"), std::string::npos) << statuses.back();
    EXPECT_EQ(Query("SELECT \"SAPXML\" FROM \"BuildControl_Submitaplan\" WHERE \"SAPID\" = "
                    "'BCUID-2'"),
              "the department's own");
    EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""), "2");
    EXPECT_EQ(Deliver(0), -1);
    EXPECT_EQ(Stored(), "1,BCUID-2,BCUID-3");
}

// While deliveries wait, the counter's next transaction is begun in the round trip of the row's
// commit: a delivery in the middle of a batch costs one round trip, a lone one two, as before.
TEST_F(PgGroupCommitTest, ABatchCostsOneRoundTripPerDeliveryAfterItsFirst) {
    // The statements prepared (the counter's INSERT, then its UPDATE), each once.
    EXPECT_EQ(Deliver(0), -1);
    EXPECT_EQ(Deliver(0), -1);
    uint64_t before = SegmentsSent();
    EXPECT_EQ(Deliver(0), -1);
    EXPECT_EQ(SegmentsSent() - before, 2u) << "a lone delivery: the counter's lock, the commit";

    before = SegmentsSent();
    for (int waiting = 5; waiting >= 0; --waiting) EXPECT_EQ(Deliver(waiting), -1);
    // The first delivery locks the counter; each commit then begins the next one's transaction,
    // and the last one's durable commit covers the batch (no flush of its own).
    EXPECT_EQ(SegmentsSent() - before, 7u);
    EXPECT_EQ(queue->Released(), 5);
    for (const auto& answer : queue->holds) EXPECT_EQ(answer->result, std::nullopt);
    EXPECT_EQ(Stored(), "1,BCUID-2,BCUID-3,BCUID-4,BCUID-5,BCUID-6,BCUID-7,BCUID-8,BCUID-9");
    EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""), "9");
    EXPECT_TRUE(CounterFree());
    EXPECT_EQ(statuses, std::vector<std::string>(9, ""));
}

// A transaction begun ahead holds the counter's claim until it is used: whatever the host does
// next instead, it is rolled back (or used and committed), no lock is left behind, and the
// numbering goes on without a gap.
TEST_F(PgGroupCommitTest, ATransactionBegunAheadAndNotUsedLeavesNoLockBehind) {
    constexpr const char* kNotOurs =
        "<?xml version=\"1.0\"?>\n<CVOtherDocument><APPNO/></CVOtherDocument>";
    constexpr const char* kUnknownType =
        "<?xml version=\"1.0\"?>\n<CVSAPSomethingElse1_0><APPNO/></CVSAPSomethingElse1_0>";
    constexpr const char* kNoAppno =
        "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0><Applicant/></CVSAPApplication1_0>";
    struct Case {
        const char* what;
        std::function<void()> next;  // what the host does after a deferred delivery
        const char* stored;          // the rows afterwards
        const char* counter;
    };
    const std::vector<Case> cases = {
        {"the task behind the batch", [this] { queue->RunLater(); }, "1", "1"},
        {"a document not for this host, last of the batch",
         [this] { EXPECT_EQ(Deliver(0, kNotOurs), 0); }, "1", "1"},
        {"a document of an unknown type, which spends a number",
         [this] { EXPECT_EQ(Deliver(0, kUnknownType), 6); }, "1", "2"},
        {"a document without APPNO, whose number stays spent",
         [this] { EXPECT_EQ(Deliver(0, kNoAppno), 1); }, "1", "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handler.reset();
        connection.reset();
        statuses.clear();
        SetUp();
        EXPECT_EQ(Deliver(1), -1);
        EXPECT_FALSE(CounterFree()) << "the next delivery's transaction was begun ahead";
        c.next();
        EXPECT_TRUE(CounterFree());
        queue->RunLater();
        EXPECT_EQ(queue->Released(), 1);
        EXPECT_EQ(queue->holds.front()->result, std::nullopt);
        EXPECT_EQ(Stored(), c.stored);
        EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""), c.counter);
        // The next delivery draws the next number.
        EXPECT_EQ(Deliver(0), -1);
        EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""),
                  std::to_string(std::stoi(c.counter) + 1));
        EXPECT_TRUE(CounterFree());
    }
}

// The next delivery is still being parsed (a large document): the batch waits for it, but no
// transaction is begun ahead for it, so the counter is free meanwhile and a parse that outlasts
// the server's idle bound (here 1 s) costs the batch nothing.
TEST_F(PgGroupCommitTest, NoTransactionIsBegunAheadForADeliveryStillBeingParsed) {
    Open(300);
    queue->ready = false;
    EXPECT_EQ(Deliver(1), -1);
    EXPECT_TRUE(CounterFree());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    queue->ready.reset();
    EXPECT_EQ(Deliver(0), -1);
    ASSERT_EQ(queue->holds.size(), 1u);
    EXPECT_TRUE(queue->holds.front()->released);
    EXPECT_EQ(queue->holds.front()->result, std::nullopt) << ::testing::PrintToString(statuses);
    EXPECT_EQ(Query("SELECT count(*) FROM \"BuildControl_Submitaplan\""), "2");
    EXPECT_TRUE(CounterFree());
}

// Another host holds the counter when a commit begins the next transaction ahead: the begun
// part waits behind it and gives up at the busy timeout, but the delivery it followed was
// committed and keeps its answer, the connection (and with it the cover of the batch) stays, and
// the next delivery locks the counter in a round trip of its own, with the next number.
TEST_F(PgGroupCommitTest, ABegunAheadLockThatTimesOutFailsNoDelivery) {
    Open(300);

    EXPECT_EQ(Deliver(2), -1);  // begins the next delivery's transaction ahead
    // Another host asks for the counter: it waits for the host's begun transaction, gets the
    // counter at the next commit, ahead of the host's next begin, and holds it for a second.
    std::thread other([] {
        Server().Psql(
            "BEGIN; SELECT pg_advisory_xact_lock(hashtextextended("
            "'\"BuildControl_SAPCounter\".Counter', 0)); SELECT pg_sleep(1); COMMIT",
            "batch");
    });
    for (int i = 0; i < 500 && Query("SELECT count(*) FROM pg_locks WHERE locktype = "
                                     "'advisory' AND NOT granted") != "1";
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto timeouts = [] {
        const std::string log = Server().Log();
        size_t count = 0;
        for (size_t at = log.find("lock timeout"); at != std::string::npos;
             at = log.find("lock timeout", at + 1))
            ++count;
        return count;
    };
    const size_t before = timeouts();
    EXPECT_EQ(Deliver(1), -1);
    other.join();
    EXPECT_EQ(timeouts(), before + 1) << "the begun part waited behind the other host";
    EXPECT_EQ(Deliver(0), -1);
    ASSERT_EQ(queue->holds.size(), 2u);
    for (const auto& answer : queue->holds) {
        EXPECT_TRUE(answer->released);
        EXPECT_EQ(answer->result, std::nullopt) << "the batch's cover held";
    }
    EXPECT_EQ(Stored(), "1,BCUID-2,BCUID-3");
    EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""), "3");
    EXPECT_EQ(statuses, std::vector<std::string>(3, ""));
}

}  // namespace
