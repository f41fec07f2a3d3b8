// cvbadmin and the health check on a throwaway PostgreSQL server: a database the real host wrote
// is listed, shown, verified and exported as stored, a breach made by hand is named, and /healthz
// follows the server down and up again; the password shows nowhere.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "HostProcess.h"
#include "PgServer.h"
#include "SteadyDeliveries.h"
#include "platform/Clock.h"

namespace {

using e2e::HostProcess;
using e2e::Lines;
using e2e::LinesStartingWith;
using e2e::RunResult;
using e2e::TempHome;
using Clock = std::chrono::steady_clock;

// The leak checks below search whole outputs for this text, so it has to be something no message,
// path or document would hold by chance.
constexpr const char* kPassword = "Ops-pw-55781";

PgServer& Server() {
    return ProgramPgServer(kPassword);
}

// An empty database of that name, owned by the hosts' user.
void FreshDatabase(const std::string& name) {
    // PostgreSQL runs neither statement inside a transaction block, so each goes in its own call.
    // The name is put in unquoted and must be a plain lower-case identifier: capitals would be
    // folded here but not in the settings file.
    Server().Psql("DROP DATABASE IF EXISTS " + name);
    Server().Psql("CREATE DATABASE " + name + " OWNER clerk");
}

// Writes the password file and the settings that point to it. Calling it again with the same home
// replaces the settings, which is how a test turns its next cvbadmin run to another database.
void UseServer(const TempHome& home, const std::string& database) {
    const auto passwordFile = home.root / "db-password";
    e2e::WriteTextFile(passwordFile, std::string(kPassword) + "\n", 0600);
    home.WriteConfig("[database]\nserver = " + Server().Server() + "\nname = " + database +
                     "\nuser = clerk\npassword_file = " + passwordFile.string() +
                     "\nconnect_timeout_s = 5\n");
}

RunResult Admin(const TempHome& home, const std::vector<std::string>& args) {
    RunResult run = e2e::Run(std::filesystem::path(CVB_BINARY_DIR) / "tools" / "cvbadmin", args,
                             home.environment());
    // Both streams are searched on every run, failing ones included. EXPECT is used because
    // gtest's ASSERT macros cannot return from a function that has a result.
    EXPECT_EQ(run.out.find(kPassword), std::string::npos);
    EXPECT_EQ(run.err.find(kPassword), std::string::npos);
    return run;
}

// Turns each pair of digits into one byte, so "3c41" gives "<A". An odd last digit is dropped, an
// empty text gives an empty result, and std::stoi throws on a pair that does not start as a
// number.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The stored rows read by the server's own client: number -> document bytes.
std::map<std::string, std::string> StoredDocuments(const std::string& database) {
    std::map<std::string, std::string> rows;
    // Hex keeps a document with line breaks on one output line, and convert_to fixes the bytes as
    // UTF-8 whatever the database's own encoding is.
    const std::string text = Server().Psql(
        "SELECT \"SAPID\" || ' ' || encode(convert_to(\"SAPXML\", 'UTF8'), 'hex') "
        "FROM \"BuildControl_Submitaplan\"",
        database);
    for (const std::string& line : Lines(text)) {
        // The first space ends the number: "1 3c41" becomes the key "1" with the document "<A".
        // Lines without a space are not rows and are passed over.
        const size_t space = line.find(' ');
        if (space != std::string::npos)
            rows[line.substr(0, space)] = FromHex(line.substr(space + 1));
    }
    return rows;
}

// Returns 0, which is no HTTP status, when no answer came. The body is then left as it was, while
// the time taken is filled in either way.
int HealthStatus(const HostProcess& host, std::string* body = nullptr,
                 Clock::duration* took = nullptr) {
    httplib::Client client(host.Url());
    // Far longer than the bound the health test sets, so a slow answer is measured and reported as
    // slow instead of being cut off as no answer.
    client.set_read_timeout(10, 0);
    const auto begin = Clock::now();
    auto response = client.Get("/healthz");
    if (took) *took = Clock::now() - begin;
    if (!response) return 0;
    if (body) *body = response->body;
    return response->status;
}

}  // namespace

// Every sample delivered once to a host on the server (1, BCUID-2, BCUID-4, BCUID-5 stored;
// BCUID-3 and BCUID-6 drawn, not stored), read while that host still runs.
TEST(AdminOnServer, ReadsWhatTheHostStoredAndNamesABreach) {
    FreshDatabase("archive");
    TempHome home;
    UseServer(home, "archive");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    TempFolder answers("cvbadmin-pg-answers-");
    std::vector<std::string> args{"--url", host.Url(), "--out", answers.path().string()};
    // A directory iterator promises no order. Sorted, application.xml comes first and gets 1, and
    // building-notice.xml comes second and gets BCUID-2, which the checks below count on.
    std::set<std::string> samples;  // in name order, which fixes the numbers they get
    for (const auto& entry : std::filesystem::directory_iterator(e2e::SamplesFolder()))
        if (entry.path().extension() == ".xml") samples.insert(entry.path().string());
    args.insert(args.end(), samples.begin(), samples.end());
    RunResult submitted = e2e::Run(e2e::SubmitBinary(), args, home.environment());
    // Two of the samples are not stored, and the submitting run is expected to end with 1 for such
    // a set.
    ASSERT_EQ(submitted.exitCode, 1) << submitted.out << submitted.err;

    const std::map<std::string, std::string> stored = StoredDocuments("archive");
    ASSERT_EQ(stored.size(), 4u);
    // DISTINCT yields a single line only when all four rows carry the same day, so one date can
    // serve for the whole expected list.
    const std::string date = Server().Psql(
        "SELECT DISTINCT \"DateAccepted\" FROM \"BuildControl_Submitaplan\"", "archive");
    ASSERT_EQ(Lines(date).size(), 1u) << date;
    const std::string today = Lines(date).front();
    // The day the host stamped (this test may run just past midnight after the deliveries).
    const auto now = std::chrono::system_clock::now();
    // If the rows were stamped on the 4th and this line is reached at 00:01 on the 5th, the texts
    // differ and the day moves back 24 hours to the 4th. A stamp of any other day fails the next
    // check.
    const auto day = today == cvb::ShortDate(now) ? now : now - std::chrono::hours(24);
    EXPECT_EQ(today, cvb::ShortDate(day));
    const std::string iso = "\t" + cvb::LocalTimeText(day, "%Y-%m-%d");

    // The size column is compared with the length of the decoded UTF-8 bytes, so a character of
    // two bytes counts as two. Comparing whole vectors also fixes the order of the rows.
    RunResult list = Admin(home, {"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(Lines(list.out), (std::vector<std::string>{
                                   "1\tCVSAPApplication1_0\t" + today + "\t" +
                                       std::to_string(stored.at("1").size()) + iso,
                                   "BCUID-2\tCVSAPBuildingNotice1_0\t" + today + "\t" +
                                       std::to_string(stored.at("BCUID-2").size()) + iso,
                                   "BCUID-4\tCVSAPRegularisationCertificate1_0\t" + today + "\t" +
                                       std::to_string(stored.at("BCUID-4").size()) + iso,
                                   "BCUID-5\tCVSAPReplacementDoorsAndWindows1_0\t" + today + "\t" +
                                       std::to_string(stored.at("BCUID-5").size()) + iso,
                               }));
    EXPECT_EQ(Lines(Admin(home, {"list", "--type", "CVSAPBuildingNotice1_0"}).out).size(), 1u);

    for (const auto& [number, document] : stored) {
        RunResult show = Admin(home, {"show", number});
        EXPECT_EQ(show.exitCode, 0) << show.err;
        // Compared inside EXPECT_TRUE so that a failure prints the number and not two whole
        // documents.
        EXPECT_TRUE(show.out == document) << number;
    }
    // Ties the stored row to what the client was sent: the answer saved for this sample must be
    // the same bytes.
    EXPECT_TRUE(Admin(home, {"show", "BCUID-2"}).out ==
                e2e::ReadFile(answers.path() / "building-notice.xml"));
    EXPECT_EQ(Admin(home, {"show", "BCUID-3"}).exitCode, 1);

    RunResult verify = Admin(home, {"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_TRUE(LinesStartingWith(verify.out, "breach:").empty()) << verify.out;
    // The counter stands at 6 and the rows are 1, 2, 4 and 5, which leaves 3 and 6 as the two
    // gaps. A gap is reported but is no breach, so the exit code stays 0.
    EXPECT_EQ(LinesStartingWith(verify.out, "gap:").size(), 2u) << verify.out;
    EXPECT_NE(verify.out.find("4 submission(s), counter \"6\", 0 breach(es)"), std::string::npos)
        << verify.out;

    TempFolder out("cvbadmin-pg-export-");
    RunResult exported = Admin(home, {"export", (out.path() / "export").string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    std::map<std::string, std::string> files, expected;
    for (const auto& entry : std::filesystem::directory_iterator(out.path() / "export"))
        files[entry.path().filename().string()] = e2e::ReadFile(entry.path());
    for (const auto& [number, document] : stored) expected[number + ".xml"] = document;
    // Comparing the two maps catches a missing file, an extra file and a changed document at once.
    EXPECT_TRUE(files == expected);

    // Broken by hand on the server while the host runs: named, and nothing else.
    Server().Psql(
        "UPDATE \"BuildControl_Submitaplan\" SET \"SAPXML\" = replace(\"SAPXML\", '>BCUID-2<', "
        "'>BCUID-9<') WHERE \"SAPID\" = 'BCUID-2'",
        "archive");
    RunResult broken = Admin(home, {"verify"});
    EXPECT_EQ(broken.exitCode, 1) << broken.out << broken.err;
    EXPECT_EQ(LinesStartingWith(broken.out, "breach:"),
              std::vector<std::string>{
                  "breach: submission \"BCUID-2\" holds a document whose APPNO is \"BCUID-9\""})
        << broken.out;

    // cvbadmin changed nothing.
    EXPECT_EQ(Server().Psql("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\"", "archive"),
              "6");
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// A database of another program on the server, and a database that is not there: named, exit 3.
TEST(AdminOnServer, RefusesADatabaseWithoutTheHostsTables) {
    FreshDatabase("other");
    TempHome home;
    UseServer(home, "other");
    RunResult other = Admin(home, {"list"});
    EXPECT_EQ(other.exitCode, 3);
    EXPECT_NE(other.err.find("PostgreSQL database \"other\" on " + Server().Server() +
                             " lacks the tables"),
              std::string::npos)
        << other.err;
    // No test creates this database, so the run fails at connecting, whereas the one before
    // connected and found no tables.
    UseServer(home, "nothing");
    RunResult missing = Admin(home, {"verify"});
    EXPECT_EQ(missing.exitCode, 3);
    EXPECT_NE(missing.err.find("the database \"nothing\" does not exist"), std::string::npos)
        << missing.err;
}

// On a server, backup is pg_dump's, as cvbadmin says: one dump of the database taken while a host
// delivers holds every submission answered -1 before it began, restores as the README says, and
// verifies.
TEST(BackupOnServer, OnePgDumpWhileAHostDeliversRestoresAConsistentDatabase) {
    FreshDatabase("live");
    FreshDatabase("restored");
    TempHome home;
    UseServer(home, "live");
    RunResult refused = Admin(home, {"backup", (home.root / "copy.db").string()});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("pg_dump -Fc -d live"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(home.root / "copy.db"));

    const std::string document = e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
    std::vector<std::string> answered;
    const std::filesystem::path dump = home.root / "cvbhost.dump";
    const std::string port = std::to_string(Server().Port());
    // libpq reads this variable, so pg_dump and pg_restore ask for no password and it stays off
    // their command lines.
    const e2e::Environment password = {{"PGPASSWORD", kPassword}};
    {
        HostProcess host(home);
        ASSERT_TRUE(host.Start()) << host.Errors();
        e2e::SteadyDeliveries delivery(host.Url(), document);
        delivery.WaitForAccepted(10);
        // Taken before pg_dump starts. The dump reads one snapshot made after this point, so each
        // of these numbers must be in it; later ones may or may not be.
        const std::vector<std::string> before = delivery.Accepted();
        RunResult dumped = e2e::Run(
            "/usr/lib/postgresql/15/bin/pg_dump",
            {"-Fc", "-h", "127.0.0.1", "-p", port, "-U", "clerk", "-f", dump.string(), "live"},
            password);
        // Makes sure submissions are answered after the dump has ended. With 12 answered by now it
        // waits for 15, and that surplus is what the strict comparison of counts below rests on.
        delivery.WaitForAccepted(delivery.Accepted().size() + 3);
        delivery.Stop();
        answered = delivery.Accepted();
        EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();
        // Checked only now, so a failed dump leaves the test after the deliveries and the host
        // have been stopped.
        ASSERT_EQ(dumped.exitCode, 0) << dumped.err;

        // The target database is empty, so the drops that --clean asks for would fail without
        // --if-exists and pg_restore would not end with 0.
        RunResult restore = e2e::Run("/usr/lib/postgresql/15/bin/pg_restore",
                                     {"--clean", "--if-exists", "-h", "127.0.0.1", "-p", port, "-U",
                                      "clerk", "-d", "restored", dump.string()},
                                     password);
        ASSERT_EQ(restore.exitCode, 0) << restore.err;
        const std::map<std::string, std::string> restored = StoredDocuments("restored");
        for (const std::string& number : before) EXPECT_EQ(restored.count(number), 1u) << number;
        EXPECT_LT(restored.size(), answered.size());
    }
    UseServer(home, "restored");
    RunResult verify = Admin(home, {"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_TRUE(LinesStartingWith(verify.out, "breach:").empty()) << verify.out;
}

// /healthz on the server: 200, 503 within its bound while the server is down (with a reason and
// without the password), 200 once it is back, without a restart of the host.
TEST(HealthOnServer, FollowsTheServerDownAndUp) {
    FreshDatabase("health");
    TempHome home;
    UseServer(home, "health");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    EXPECT_EQ(HealthStatus(host), 200);

    // A fast shutdown ends open sessions; one that waited for clients to leave could hang on the
    // host's own connection.
    Server().Stop("fast");
    std::string body;
    Clock::duration took{};
    EXPECT_EQ(HealthStatus(host, &body, &took), 503);
    // Well under the 5 s connect timeout in the settings, so a health check that sat out that
    // timeout would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(1800));
    EXPECT_NE(body.find("database unavailable: "), std::string::npos) << body;
    EXPECT_EQ(body.find(kPassword), std::string::npos) << body;

    Server().Start();
    int status = 0;
    // The condition asks first and looks at the clock second, so there is at least one request and
    // status holds the latest answer when the loop ends.
    for (auto deadline = Clock::now() + std::chrono::seconds(10);
         (status = HealthStatus(host, &body)) != 200 && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    // Read after the stop, so what the host printed during the outage and while shutting down is
    // searched too.
    EXPECT_EQ(host.Output().find(kPassword), std::string::npos);
}
