// Group commit and joined commits in the DataRead handler on a real PostgreSQL server, logged on
// as an ordinary role: a queue that says how many deliveries wait and records held answers stands
// in for the gate, and
// pg_terminate_backend cuts the host's connection between the commits of a batch.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
        connection = std::make_unique<CVConnection>();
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

    int32_t Deliver(int waiting) {
        queue->waiting = waiting;
        CVXML document;
        document.LoadXML(kApplication);
        int32_t result = 0;
        handler->m_objCVane_DataRead(document, 1, result);
        return result;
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
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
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

}  // namespace
