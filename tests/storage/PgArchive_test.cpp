// The archive and the reading session on a throwaway PostgreSQL server: one snapshot for the
// archive's life, rows in the order of their numbers, a session that cannot write, statements
// cut off at their limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "PgServer.h"
#include "platform/Failure.h"
#include "storage/PgDatabase.h"
#include "storage/SubmissionArchive.h"

namespace {

// Shared by the server's setup and both kinds of settings below, so that they agree on the
// password.
constexpr const char* kPassword = "Archive-pw-3141";

// How the host reaches the database "dept" on that server.
PgSettings SettingsOn(const std::string& server) {
    // The server comes in as a parameter because the setup callback in Server() needs these
    // settings before Server() has returned; calling it from here would enter it again.
    PgSettings settings;
    settings.server = server;
    settings.database = "dept";
    settings.user = "clerk";
    settings.password = kPassword;
    return settings;
}

// Both tests get their server here. The callback has to create the database first, since
// PgDatabase::Open connects to it; the opened object is dropped, as only the tables it leaves
// behind are needed.
PgServer& Server() {
    return ProgramPgServer(kPassword, [](PgServer& server) {
        server.Psql("CREATE DATABASE dept OWNER clerk");
        // The tables as the host creates them.
        PgDatabase::Open(SettingsOn(server.Server()));
    });
}

DatabaseLocation Location() {
    DatabaseLocation location;
    location.server = Server().Server();
    location.database = "dept";
    location.user = "clerk";
    location.password = kPassword;
    return location;
}

PgSettings Settings() {
    return SettingsOn(Server().Server());
}

// The counter is a separate argument, not derived from the number, so row "1" can be stored while
// the counter stands at 10. Each call adds a submission row but keeps a single counter row, which
// is inserted the first time and overwritten after that.
void Store(const std::string& number, const std::string& counter) {
    Server().Psql("INSERT INTO \"BuildControl_Submitaplan\" VALUES ('" + number +
                      "', '', '<d><APPNO>" + number + "</APPNO></d>', '01/02/2026', 'T')",
                  "dept");
    Server().Psql("INSERT INTO \"BuildControl_SAPCounter\" VALUES ('Counter', '" + counter +
                      "') ON CONFLICT (\"CounterKey\") DO UPDATE SET \"CounterValue\" = "
                      "excluded.\"CounterValue\"",
                  "dept");
}

// Returning true from the callback asks for the next row, so this collects the whole archive in
// the order ForEach delivers it.
std::vector<std::string> Numbers(SubmissionArchive& archive) {
    std::vector<std::string> numbers;
    archive.ForEach(false, [&](const StoredSubmission& row) {
        numbers.push_back(row.number);
        return true;
    });
    return numbers;
}

}  // namespace

TEST(PgArchive, ReadsOneSnapshotInTheOrderOfTheNumbers) {
    // The tables outlive a single test on the shared server, and the row counts below hold only
    // from an empty start.
    Server().Psql("TRUNCATE \"BuildControl_Submitaplan\", \"BuildControl_SAPCounter\"", "dept");
    // Stored out of order on purpose. Compared as text, BCUID-10 would come before BCUID-9; the
    // expected list has 9 before 10, and puts "odd", which carries no number, last.
    Store("BCUID-10", "10");
    Store("1", "10");
    Store("BCUID-9", "10");
    Store("odd", "10");

    std::unique_ptr<SubmissionArchive> archive = OpenSubmissionArchive(Location());
    EXPECT_EQ(archive->Describe(), "PostgreSQL database \"dept\" on " + Server().Server());
    EXPECT_EQ(archive->CounterValue(), "10");
    EXPECT_EQ(Numbers(*archive), (std::vector<std::string>{"1", "BCUID-9", "BCUID-10", "odd"}));

    // A host commits meanwhile: the open archive still reads what it first saw.
    Store("BCUID-11", "11");
    EXPECT_EQ(archive->CounterValue(), "10");
    EXPECT_EQ(Numbers(*archive).size(), 4u);
    EXPECT_TRUE(archive->Find("BCUID-11").empty());
    const auto found = archive->Find("BCUID-9");
    // An assertion that ends the test, because found[0] below must not be read from an empty
    // vector.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].document, "<d><APPNO>BCUID-9</APPNO></d>");
    // Both sides are 29 for this document: 22 characters of tags and 7 of number.
    EXPECT_EQ(found[0].documentBytes, found[0].document.size());
    EXPECT_EQ(found[0].dateAccepted, "01/02/2026");

    // Stopping early reads nothing more, and the session stays usable.
    int seen = 0;
    // The first row makes seen 1 and asks for more; the second makes it 2, returns false and ends
    // the reading with two of the four rows unread.
    archive->ForEach(true, [&](const StoredSubmission&) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(archive->CounterValue(), "10");

    // Opened while the first archive is still there. Seeing counter 11 and five rows proves that
    // the new row was committed, so the old values above came from the first archive's snapshot.
    std::unique_ptr<SubmissionArchive> later = OpenSubmissionArchive(Location());
    EXPECT_EQ(later->CounterValue(), "11");
    EXPECT_EQ(Numbers(*later).size(), 5u);
}

TEST(PgArchive, TheReadingSessionCannotWriteAndStopsALongStatement) {
    Server();
    std::unique_ptr<PgReader> reader = PgReader::Connect(Settings(), "cvbadmin", 200);
    try {
        reader->Execute("DELETE FROM \"BuildControl_Submitaplan\"", "Cannot delete");
        FAIL() << "a read-only session deleted rows";
    } catch (const Failure& failure) {
        EXPECT_NE(failure.Description().find("read-only transaction"), std::string::npos)
            << failure.Description();
    }
    const auto begin = std::chrono::steady_clock::now();
    try {
        // Runs on the same reader as the refused DELETE, so it also needs the session to be usable
        // after a failed statement.
        reader->Each("SELECT pg_sleep(5)", {}, "Cannot sleep",
                     [](const PgReader::Row&) { return true; });
        FAIL() << "the statement ran past its limit";
    } catch (const Failure& failure) {
        EXPECT_NE(failure.Description().find("statement timeout"), std::string::npos)
            << failure.Description();
    }
    // The sleep alone would take 5 s, so ending in under 2 s shows that the statement was really
    // cut off and not merely reported as late.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    // A wrong password is named without the password tried.
    PgSettings wrong = Settings();
    // Differs from kPassword, so the search below looks for exactly the password that was tried.
    wrong.password = "Not-the-pw-2718";
    try {
        PgReader::Connect(wrong, "cvbadmin", 0);
        FAIL() << "connected with a wrong password";
    } catch (const Failure& failure) {
        EXPECT_NE(failure.Description().find("refused the password"), std::string::npos)
            << failure.Description();
        EXPECT_EQ(failure.Description().find("Not-the-pw-2718"), std::string::npos);
    }
}
