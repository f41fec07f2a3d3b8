// The real cvbhost on a temporary data folder, fed over HTTP: numbering, storing and every answer
// of the DataRead handler, read back from the database file and the host's status lines.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "HostProcess.h"
#include "platform/Clock.h"

namespace {

using e2e::HostProcess;
using e2e::TempHome;

// What one delivery came back with. The defaults stand for no HTTP response at all: Deliver
// returns them when the connection fails, so http stays 0 and a test that expects a status fails
// with a readable value.
struct Answer {
    int http = 0;
    std::string result;  // the CVane-Result header
    std::string body;
};

// Posts one document to the host's DataRead route with a new client for each call, so calls from
// several threads share no connection. The query is appended as it stands and must therefore bring
// its own question mark, as in "?result=-1". The call returns once the host has answered, so the
// counter and the rows can be compared straight afterwards.
Answer Deliver(const HostProcess& host, const std::string& body, const std::string& query = "",
               const httplib::Headers& headers = {}) {
    httplib::Client client(host.Url());
    client.set_read_timeout(30, 0);
    auto response = client.Post(("/dataread" + query).c_str(), headers, body, "application/xml");
    if (!response) return {};
    return {response->status, response->get_header_value("CVane-Result"), response->body};
}

// The text of the answered document's first APPNO element (with or without a namespace prefix).
std::string AppNo(const std::string& document) {
    // The search text also occurs in end tags and in longer names, so each hit is checked by going
    // back to what opens the tag. In "<APPNO>" the character before the name is '<'. In
    // "<a:APPNO>" the backward search from the colon stops at '<', while in "</a:APPNO>" it stops
    // at '/', and the hit is passed over. "<XAPPNO>" fails because an 'X' stands before the name.
    // The short form "<APPNO/>" is never a hit, as the slash comes before the '>'.
    for (size_t at = document.find("APPNO>"); at != std::string::npos;
         at = document.find("APPNO>", at + 1)) {
        size_t open = at;
        if (open > 0 && document[open - 1] == ':') {
            open = document.find_last_of("</ \t\r\n>", open - 1);
            if (open == std::string::npos) continue;
        } else if (open > 0) {
            --open;
        }
        if (open >= at || document[open] != '<') continue;
        size_t text = at + 6;
        size_t end = document.find('<', text);
        if (end == std::string::npos || document.compare(end, 2, "</") != 0) return "<none>";
        return document.substr(text, end - text);
    }
    return "<none>";
}

std::string Sample(const std::string& name) {
    return e2e::ReadFile(e2e::SamplesFolder() / name);
}

// Direct access to the host's database file, as the department's other programs have it.
class Database {
public:
    explicit Database(const std::filesystem::path& file) {
        sqlite3_open(file.c_str(), &m_db);
        // The host writes the same file from another process. With this timeout a statement here
        // waits up to ten seconds for the host's lock instead of failing at once as busy.
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~Database() { sqlite3_close(m_db); }

    // Runs one or more statements separated by semicolons. The ASSERT leaves only this method, so
    // after a failed statement the calling test is marked as failed but goes on.
    void Exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
    }

    // Keeps two states apart that the host's tests depend on: nullopt means that there is no
    // counter record, an empty string that the record is there but holds no text.
    std::optional<std::string> Counter() {
        auto rows =
            Query("SELECT CounterValue FROM BuildControl_SAPCounter WHERE CounterKey='Counter'");
        if (rows.empty()) return std::nullopt;
        return rows[0][0];
    }

    // Adds the counter record or replaces it. The value is put between the quotes unescaped, so it
    // must not contain a single quote itself.
    void SetCounter(const std::string& value) {
        Exec("INSERT OR REPLACE INTO BuildControl_SAPCounter VALUES('Counter','" + value + "')");
    }

    // Returns each row as texts in the order of the selected columns, whatever type SQLite stored.
    // SQL that does not compile is reported as a test failure and yields no rows.
    std::vector<std::vector<std::string>> Query(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(m_db);
            return rows;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                // SQLite returns a null pointer for NULL, which a std::string cannot be built
                // from. NULL therefore reads as an empty string, and callers cannot tell the two
                // apart.
                row.push_back(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
        // An unfinished statement would keep its read lock and get in the way of the host's
        // writes, and sqlite3_close refuses to close a connection that still has one.
        sqlite3_finalize(statement);
        return rows;
    }

    size_t RowCount() {
        // COUNT(*) without grouping gives exactly one row, even for an empty table, so the first
        // cell is there and reads "0".
        return std::stoul(Query("SELECT COUNT(*) FROM BuildControl_Submitaplan")[0][0]);
    }

private:
    sqlite3* m_db = nullptr;
};

// Gives each test its own temporary folder and its own running host, so numbering starts afresh
// and no test sees another's rows or status lines.
class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the wait for a locked database short: the test that holds the lock gets its
        // refusal after about 300 ms, far inside the 30 seconds that Deliver waits for an answer.
        home.WriteConfig("[database]\nbusy_timeout_ms=300\n");
        ASSERT_TRUE(host.Start()) << host.Errors();
    }
    // Makes an orderly end part of every test of this fixture: after SIGTERM the host must exit
    // with code 0, whatever refusals it has answered before.
    void TearDown() override { EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors(); }

    // The order of these two members matters. The host is built from the folder, so the folder
    // must be constructed first, and since members are destroyed in reverse order it also outlasts
    // the host.
    TempHome home;
    HostProcess host{home};
};

// The cases run in order against one host, and each expected number depends on the deliveries
// before it. The first number of an empty database is a bare "1"; the following ones carry the
// prefix, so the second delivery gets BCUID-2 whatever its type.
TEST_F(IntakeTest, NumbersAndStoresTheFourAcceptedTypes) {
    const struct {
        const char* file;
        const char* type;
        const char* number;
    } cases[] = {
        {"application.xml", "CVSAPApplication1_0", "1"},
        {"building-notice.xml", "CVSAPBuildingNotice1_0", "BCUID-2"},
        {"regularisation-certificate.xml", "CVSAPRegularisationCertificate1_0", "BCUID-3"},
        {"replacement-doors-and-windows.xml", "CVSAPReplacementDoorsAndWindows1_0", "BCUID-4"},
    };
    // The host stores the short date of its time locale, which it takes from the same
    // environment as this test; a delivery around midnight may carry either day's date.
    ASSERT_NE(std::setlocale(LC_TIME, ""), nullptr);
    Database db(home.database());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string before = cvb::ShortDate(std::chrono::system_clock::now());
        Answer answer = Deliver(host, Sample(c.file));
        const std::string after = cvb::ShortDate(std::chrono::system_clock::now());
        ASSERT_EQ(answer.http, 200);
        EXPECT_EQ(answer.result, "-1");
        // Every event that is handled writes one status line, and an accepted one writes it empty.
        // Reading it here also keeps the lines in step with the deliveries, so that the next case
        // reads its own.
        EXPECT_EQ(host.NextStatus(), "");
        EXPECT_EQ(AppNo(answer.body), c.number);

        auto rows = db.Query(
            "SELECT SAPID, MISRef, SAPXML, DateAccepted, AppType FROM "
            "BuildControl_Submitaplan WHERE SAPID='" +
            std::string(c.number) + "'");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][0], c.number);
        // Query turns NULL into an empty string, so this holds for a NULL reference as well as for
        // an empty one.
        EXPECT_EQ(rows[0][1], "");
        // The stored document is the very text sent back to the client, with the number already
        // filled in, and not the text that was delivered.
        EXPECT_EQ(rows[0][2], answer.body);
        EXPECT_TRUE(rows[0][3] == before || rows[0][3] == after) << rows[0][3] << " " << before;
        EXPECT_EQ(rows[0][4], c.type);
    }
    // The counter record holds the bare digits of the last number, without the prefix: "4" after
    // BCUID-4.
    EXPECT_EQ(db.Counter(), "4");
    EXPECT_EQ(db.RowCount(), 4u);
}

// Every answer that leaves the database alone but for the counter, with its status line.
TEST_F(IntakeTest, AnswersEachRefusalWithItsResultAndStatus) {
    const std::string application = Sample("application.xml");
    const struct {
        const char* what;
        std::string body;
        std::string query;
        // Documents that cannot be read always answer 7 and unknown CVSAP types 6, in place of the
        // result given in the query: "?request=2&result=3" with a malformed document still gives
        // 7. The foreign type and the unrecognised requests hand back the query's result, 5 or 4
        // here, or 0 when the query has none.
        const char* result;
        const char* status;
        // True when the host takes a number before it refuses. That number is spent although no
        // row is stored.
        bool drawsNumber;
    } cases[] = {
        {"malformed", Sample("malformed.xml"), "", "7", "CVXML data not set", false},
        {"empty body", "", "", "7", "CVXML data not set", false},
        {"malformed with request 2", Sample("malformed.xml"), "?request=2&result=3", "7",
         "CVXML data not set", false},
        {"foreign type", Sample("foreign-type.xml"), "?result=5", "5", "", false},
        {"lower-case type", "<cvsapapplication1_0><APPNO/></cvsapapplication1_0>", "", "0", "",
         false},
        {"request 0", application, "?request=0", "0", "Unrecognised request Request ID =0", false},
        {"request 2", application, "?request=2&result=4", "4", "Unrecognised request Request ID =2",
         false},
        {"negative request", application, "?request=-3", "0", "Unrecognised request Request ID =-3",
         false},
        {"unknown CVSAP type", Sample("unknown-type.xml"), "", "6",
         "Unknown Application Type, Type =CVSAPDemolitionNotice1_0", true},
    };
    Database db(home.database());
    // The cases share one host and one database, so the expected counter adds up over the table.
    // As long as no case has drawn a number there must be no counter value, which value_or turns
    // into ""; the last case then makes it "1".
    int counter = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Answer answer = Deliver(host, c.body, c.query);
        ASSERT_EQ(answer.http, 200);
        EXPECT_EQ(answer.result, c.result);
        EXPECT_EQ(host.NextStatus(), c.status);
        if (c.drawsNumber) ++counter;
        EXPECT_EQ(db.Counter().value_or(""), counter ? std::to_string(counter) : "");
        EXPECT_EQ(db.RowCount(), 0u);
    }
}

TEST_F(IntakeTest, ResultAlreadyAcceptedTouchesNothing) {
    Answer answer = Deliver(host, Sample("application.xml"), "?result=-1");
    EXPECT_EQ(answer.result, "-1");
    // The document comes back exactly as it was sent, so no number was written into its APPNO
    // element.
    EXPECT_EQ(answer.body, Sample("application.xml"));
    // The next event's status is the next line: the skipped one wrote none.
    Deliver(host, Sample("malformed.xml"));
    EXPECT_EQ(host.NextStatus(), "CVXML data not set");
    Database db(home.database());
    EXPECT_FALSE(db.Counter().has_value());
    EXPECT_EQ(db.RowCount(), 0u);
}

TEST_F(IntakeTest, DocumentWithoutApplicationNumberElementIsNotRecorded) {
    Answer answer = Deliver(host, Sample("no-appno.xml"));
    // The result is 1, the same as for other submissions that could not be recorded; only the
    // status line tells the reasons apart.
    EXPECT_EQ(answer.result, "1");
    EXPECT_EQ(host.NextStatus(), "Submission not recorded: the document has no APPNO element");
    Database db(home.database());
    EXPECT_EQ(db.RowCount(), 0u);
    EXPECT_EQ(db.Counter(), "1");  // the number drawn is spent, as for an unknown type
}

// Shows that "no number yet" and zero are different. Without a record, or with an empty one, the
// next number is the bare "1"; a stored "0" counts as a number and gives BCUID-1. Blanks around
// the digits are ignored, and the saved value is written back without them.
TEST_F(IntakeTest, CounterValuesDecideTheNextNumber) {
    const struct {
        std::optional<std::string> stored;  // nullopt: no counter record
        const char* number;
        const char* saved;
    } cases[] = {
        {std::nullopt, "1", "1"},
        {"", "1", "1"},
        {"41", "BCUID-42", "42"},
        {"0", "BCUID-1", "1"},
        {" 7 ", "BCUID-8", "8"},
        {"123456789012345678", "BCUID-123456789012345679", "123456789012345679"},
    };
    Database db(home.database());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<none>"));
        // Both tables are emptied for each case. With the rows left in place, the second case
        // would draw "1" again and be refused, because the first case has already stored that
        // number.
        db.Exec("DELETE FROM BuildControl_SAPCounter; DELETE FROM BuildControl_Submitaplan");
        // For nullopt nothing is inserted, so the host finds the table without a counter record.
        if (c.stored) db.SetCounter(*c.stored);
        Answer answer = Deliver(host, Sample("building-notice.xml"));
        EXPECT_EQ(answer.result, "-1");
        EXPECT_EQ(host.NextStatus(), "");
        EXPECT_EQ(AppNo(answer.body), c.number);
        EXPECT_EQ(db.Counter(), c.saved);
    }
    // And the number after a first "1" is BCUID-2.
    db.Exec("DELETE FROM BuildControl_SAPCounter; DELETE FROM BuildControl_Submitaplan");
    Deliver(host, Sample("application.xml"));
    Answer second = Deliver(host, Sample("application.xml"));
    EXPECT_EQ(AppNo(second.body), "BCUID-2");
}

// Which counter texts are refused is the handler's table (SubmissionHandler_test); here the
// running host, with a counter edited behind it in its file, refuses and leaves the counter.
TEST_F(IntakeTest, RefusesACounterThatIsNoWholeNumberAndLeavesIt) {
    Database db(home.database());
    db.SetCounter("4.5");
    Answer answer = Deliver(host, Sample("application.xml"));
    EXPECT_EQ(answer.result, "1");
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(host.NextStatus().rfind("Submission not recorded: ", 0), 0u);
    EXPECT_EQ(db.Counter(), "4.5");
    EXPECT_EQ(db.RowCount(), 0u);
}

TEST_F(IntakeTest, CounterResetBelowStoredRowsNeverOverwritesThem) {
    Deliver(host, Sample("application.xml"));
    Deliver(host, Sample("building-notice.xml"));
    // Takes the status lines of the two accepted deliveries off the queue. Without this, the check
    // after the third delivery would read the first one's empty line.
    host.NextStatus();
    host.NextStatus();
    Database db(home.database());
    // The whole row is kept, so the later comparison notices a change in any column and not just a
    // changed document.
    auto before = db.Query("SELECT * FROM BuildControl_Submitaplan WHERE SAPID='BCUID-2'");

    // Puts the counter back so that the next number drawn is 2, which the building notice already
    // holds as BCUID-2.
    db.SetCounter("1");
    Answer answer = Deliver(host, Sample("regularisation-certificate.xml"));
    EXPECT_EQ(answer.result, "1");
    EXPECT_EQ(host.NextStatus(),
              "Submission not recorded: application number BCUID-2 is already stored");
    EXPECT_EQ(db.Query("SELECT * FROM BuildControl_Submitaplan WHERE SAPID='BCUID-2'"), before);
    EXPECT_EQ(db.RowCount(), 2u);

    // The counter moved past the stored number, so the next delivery is recorded.
    EXPECT_EQ(Deliver(host, Sample("regularisation-certificate.xml")).result, "-1");
    // The refused delivery has spent number 2 all the same, so this one draws 3, which is free.
    EXPECT_EQ(host.NextStatus(), "");
}

TEST_F(IntakeTest, DatabaseThatCannotBeWrittenAnswersOneAndRecovers) {
    Database db(home.database());
    // This connection now holds the file's exclusive lock, and the host cannot write until the
    // ROLLBACK. It gives up after its configured 300 ms and has to answer instead of waiting on.
    db.Exec("BEGIN EXCLUSIVE");
    Answer refused = Deliver(host, Sample("application.xml"));
    EXPECT_EQ(refused.result, "1");
    std::string status = host.NextStatus();
    EXPECT_EQ(status.rfind("Submission not recorded: ", 0), 0u);
    // SQLite's own message for this case, "database is locked", must reach the status line so that
    // the cause can be seen there.
    EXPECT_NE(status.find("locked"), std::string::npos) << status;
    // Has to come before the second delivery, which would otherwise meet the same lock. That
    // delivery then succeeds on the same running host, without a restart.
    db.Exec("ROLLBACK");

    EXPECT_EQ(db.RowCount(), 0u);
    Answer accepted = Deliver(host, Sample("application.xml"));
    EXPECT_EQ(accepted.result, "-1");
    EXPECT_EQ(host.NextStatus(), "");
    EXPECT_EQ(db.RowCount(), 1u);
}

// Which query values are bad is the request screening's table (GateRequest_test); here the real
// host answers one 400 without an event and serves the next delivery.
TEST_F(IntakeTest, BadRequestsGetHttpErrorsAndTheHostGoesOn) {
    EXPECT_EQ(Deliver(host, Sample("application.xml"), "?result=1.5").http, 400);
    // The request was turned away before the handler saw it, so there is no status line. A refusal
    // by the handler would have answered 200 and written one.
    EXPECT_TRUE(host.NoStatusWaiting());
    EXPECT_EQ(Deliver(host, Sample("application.xml")).result, "-1");
}

TEST(IntakeLimits, OversizedBodyGets413AndTheHostGoesOn) {
    TempHome home;
    HostProcess host(home, {"--max-document-bytes", "4096"});
    ASSERT_TRUE(host.Start()) << host.Errors();
    // The content does not matter here: 5000 bytes are over the limit of 4096, and the answer is
    // 413 and not the result 7 that unreadable XML gets. The sample sent next must itself stay
    // within the limit.
    EXPECT_EQ(Deliver(host, std::string(5000, 'x')).http, 413);
    EXPECT_EQ(Deliver(host, Sample("application.xml")).result, "-1");
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(IntakeToken, RequestsNeedTheConfiguredToken) {
    TempHome home;
    std::filesystem::path tokenFile = home.root / "token";
    // The file ends with a line break that is not part of the token: the header further down
    // carries the token without it and is accepted. Mode 0600 keeps the file to its owner.
    e2e::WriteTextFile(tokenFile, "s3cret-token\n", 0600);
    HostProcess host(home, {}, {{"CVBHOST_GATE_TOKEN_FILE", tokenFile.string()}});
    ASSERT_TRUE(host.Start()) << host.Errors();
    // The start messages must not show the configured token.
    EXPECT_EQ(host.Output().find("s3cret"), std::string::npos);
    EXPECT_EQ(Deliver(host, Sample("application.xml")).http, 401);
    EXPECT_EQ(
        Deliver(host, Sample("application.xml"), "", {{"Authorization", "Bearer wrong"}}).http,
        401);
    Answer answer =
        Deliver(host, Sample("application.xml"), "", {{"Authorization", "Bearer s3cret-token"}});
    EXPECT_EQ(answer.http, 200);
    EXPECT_EQ(answer.result, "-1");
    // Stops with SIGINT where the other tests use SIGTERM; both must end the host with code 0.
    EXPECT_EQ(host.Stop(SIGINT), 0);
}

TEST(IntakeStart, WrongSettingsEndTheStartWithAClearMessage) {
    TempHome home;
    std::filesystem::path readable = home.root / "password";
    // Mode 0644 lets other users read the password file, which the host must refuse with a message
    // about the owner.
    e2e::WriteTextFile(readable, "pw\n", 0644);
    // A plain file used below as if it were a folder, so the database path under it cannot be
    // created.
    std::filesystem::path notAFolder = home.root / "file";
    e2e::WriteTextFile(notAFolder, "x");
    std::filesystem::path emptyToken = home.root / "empty-token";
    e2e::WriteTextFile(emptyToken, "\n", 0600);
    std::filesystem::path tokenIni = home.root / "token.ini";
    e2e::WriteTextFile(tokenIni, "[gate]\ntoken_file = " + emptyToken.string() + "\n");
    const struct {
        std::vector<std::string> args;
        e2e::Environment env;
        const char* message;
    } cases[] = {
        {{"--bogus"}, {}, "unknown option"},
        {{"--listen", "127.0.0.1:99999"}, {}, "port"},
        {{"--token", "x"}, {}, "command line"},
        {{"--db-password=pw"}, {}, "--db-password is not taken on the command line"},
        {{}, {{"CVBHOST_DB_PASSWORD_FILE", readable.string()}}, "owner"},
        {{"--db-name", (notAFolder / "db.sqlite").string()}, {}, "db.sqlite"},
        // A token that is configured but empty would leave the gate open to anyone.
        {{"--config", tokenIni.string()}, {}, "token file holds no token"},
        {{}, {{"CVBHOST_GATE_TOKEN_FILE", emptyToken.string()}}, "token file holds no token"},
        {{}, {{"CVBHOST_GATE_TOKEN", "pw pw"}}, "CVBHOST_GATE_TOKEN holds a token with blanks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The case's variables are added after those of the temporary folder, so each run stays
        // inside that folder.
        e2e::Environment env = home.environment();
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::vector<std::string> args = c.args;
        // Port 0 lets the system choose a free port, so a host that started by mistake would not
        // collide with another one. The case that tests a bad port has to keep its own --listen,
        // which is why the next line puts its arguments back unchanged.
        args.insert(args.end(), {"--listen", "127.0.0.1:0"});
        if (c.args.size() == 2 && c.args[0] == "--listen") args = c.args;
        e2e::RunResult run = e2e::Run(e2e::HostBinary(), args, env);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("pw"), std::string::npos);
    }
}

// Refused settings files name the setting and end the start; nothing is served or created.
TEST(IntakeStart, WrongSettingsFilesEndTheStartWithAClearMessage) {
    const struct {
        const char* ini;
        const char* message;
    } cases[] = {
        {"[database]\nname = dept,2024.db\n", "database/name in the settings file"},
        {"[database]\nnmae = dept.db\n", "unknown setting \"database/nmae\""},
        {"[Database]\nname = dept.db\n", "unknown setting \"Database/name\""},
        {"name = dept.db\n", "unknown setting \"name\""},
        {"[database]\npassword = Secret-Kw7\n", "in the clear"},
        {"[gate]\ntoken = Secret-Kw7\n", "in the clear"},
        {"[gate]\nport = eighty\n", "gate/port must be a whole number"},
        {"[gate]\nmax_document_bytes = 0\n", "gate/max_document_bytes"},
        {"[database]\nbusy_timeout_ms = -1\n", "database/busy_timeout_ms"},
        {"[database]\nsslmode = on\n", "database/sslmode must be disable, allow, prefer"},
        {"[database]\nconnect_timeout_s = 0\n", "database/connect_timeout_s"},
        {"[database\nname = dept.db\n", "cannot read the settings file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        // A new folder for each case: the check at the end that no data folder exists then speaks
        // for this case alone.
        TempHome home;
        home.WriteConfig(c.ini);
        e2e::RunResult run =
            e2e::Run(e2e::HostBinary(), {"--listen", "127.0.0.1:0"}, home.environment());
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
        // Not "pw": the random temporary folder the messages name may hold those letters.
        EXPECT_EQ(run.err.find("Secret-Kw7"), std::string::npos) << run.err;
        // The settings are checked before anything is created, so a refused start leaves no data
        // folder behind.
        EXPECT_FALSE(std::filesystem::exists(home.dataFolder()));
    }
    TempHome home;
    // A settings file named on the command line must exist. The usual one may be missing, in which
    // case the host starts with its defaults.
    e2e::RunResult missing = e2e::Run(
        e2e::HostBinary(), {"--config", (home.root / "nowhere.ini").string()}, home.environment());
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("nowhere.ini does not exist"), std::string::npos) << missing.err;
}

// The command line wins over the settings file, which wins over the defaults; the data folder
// is made when missing and a relative database name lies in it.
TEST(IntakeSettings, OptionsWinOverTheSettingsFile) {
    // Blanks after the root element leave the XML well-formed, so only the size decides the
    // answer. The plain sample has to fit into the 4096 bytes set below, and with 3000 blanks more
    // it has to exceed them.
    const std::string tooLarge = Sample("application.xml") + std::string(3000, ' ');
    const struct {
        const char* what;
        const char* ini;  // null: no settings file
        std::vector<std::string> args;
        const char* database;
        int largeAnswer;  // HTTP status for a document of about 8 KB
    } cases[] = {
        {"defaults", nullptr, {}, "cvbhost.db", 200},
        {"settings file",
         "[database]\nname = \"dept,2024.db\"\n[gate]\nmax_document_bytes = 4096\n",
         {},
         "dept,2024.db",
         413},
        {"options",
         "[database]\nname = dept.db\n[gate]\nmax_document_bytes = 4096\n",
         {"--db-name", "named.db", "--max-document-bytes=16384"},
         "named.db",
         200},
        {"another settings file",
         "[database]\nname = dept.db\n",
         {"--config", "OTHER"},
         "other.db",
         413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        if (c.ini) home.WriteConfig(c.ini);
        // Written in every case but read only when --config names it. The other cases thus also
        // show that a second file lying in the folder is not picked up.
        std::filesystem::path other = home.root / "other.ini";
        e2e::WriteTextFile(other,
                           "[database]\nname = other.db\n[gate]\nmax_document_bytes = 4096\n");
        std::vector<std::string> args = c.args;
        // The path is known only once this case's folder exists, so the table holds a placeholder
        // that is replaced here.
        for (std::string& arg : args)
            if (arg == "OTHER") arg = other.string();
        ASSERT_FALSE(std::filesystem::exists(home.dataFolder()));
        HostProcess host(home, args);
        ASSERT_TRUE(host.Start()) << host.Errors();
        const std::filesystem::path database = home.dataFolder() / c.database;
        // The line break at the end makes the whole path count: a longer file name that merely
        // begins the same would not match.
        EXPECT_NE(
            host.Output().find("database: embedded SQLite database " + database.string() + "\n"),
            std::string::npos)
            << host.Output();
        EXPECT_EQ(Deliver(host, Sample("application.xml")).result, "-1");
        EXPECT_EQ(Deliver(host, tooLarge).http, c.largeAnswer);
        // The plain sample always leaves one row. The large one adds a second only where the limit
        // lets it through, so a 413 must leave the count at 1.
        EXPECT_EQ(Database(database).RowCount(), c.largeAnswer == 200 ? 2u : 1u);
        EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();
        // The folder the host made holds people's submissions: its owner's alone.
        EXPECT_EQ(std::filesystem::status(home.dataFolder()).permissions(),
                  std::filesystem::perms::owner_all);
    }
}

// The date stored is the short date of the locale the host runs in, here one whose short date is
// day.month.year, built for the test because the machine may have no locale but C.
TEST(IntakeLocale, TheDateIsTheShortDateOfTheHostsLocale) {
    TempHome home;
    // The locale is built inside the temporary folder and found through LOCPATH, so the machine's
    // own locales are neither needed nor changed.
    const std::filesystem::path locales = home.root / "locales";
    std::filesystem::create_directories(locales);
    const std::string build =
        "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(build.c_str()) != 0) GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";

    // Spells out the expected date by hand, independent of the locale code under test. tm_mon
    // counts from 0 and tm_year from 1900, so March (2) becomes "03" and 124 becomes 2024.
    auto today = [] {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::snprintf(text, sizeof text, "%02d.%02d.%04d", local.tm_mday, local.tm_mon + 1,
                      local.tm_year + 1900);
        return std::string(text);
    };
    HostProcess host(
        home, {},
        {{"LOCPATH", locales.string()}, {"LANG", "de_DE.UTF-8"}, {"LC_ALL", "de_DE.UTF-8"}});
    ASSERT_TRUE(host.Start()) << host.Errors();
    // Taken before and after the delivery, so that a run over midnight accepts either day.
    const std::string before = today();
    EXPECT_EQ(Deliver(host, Sample("application.xml")).result, "-1");
    const std::string after = today();
    auto rows =
        Database(home.database()).Query("SELECT DateAccepted FROM BuildControl_Submitaplan");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0][0] == before || rows[0][0] == after) << rows[0][0] << " " << before;
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();
}

// Two host processes work on the same database file at once. The counter must therefore be read
// and raised as one step in the database, as a lock inside one process could not keep the other
// from drawing the same number.
TEST(IntakeTwoHosts, NeverIssueTheSameNumberFromOneDatabase) {
    TempHome home;
    HostProcess first(home), second(home);
    ASSERT_TRUE(first.Start()) << first.Errors();
    ASSERT_TRUE(second.Start()) << second.Errors();
    const std::string body = Sample("application.xml");
    constexpr int kEach = 40;
    // Each thread adds only to its own vector, and the vectors are read after both threads have
    // been joined, so no mutex is needed.
    std::vector<std::string> numbers[2];
    std::thread feeders[2];
    HostProcess* hosts[2] = {&first, &second};
    for (int i = 0; i < 2; ++i)
        feeders[i] = std::thread([&, i] {
            for (int n = 0; n < kEach; ++n) {
                Answer answer = Deliver(*hosts[i], body);
                if (answer.result == "-1") numbers[i].push_back(AppNo(answer.body));
            }
        });
    for (auto& feeder : feeders) feeder.join();
    std::set<std::string> unique(numbers[0].begin(), numbers[0].end());
    unique.insert(numbers[1].begin(), numbers[1].end());
    // A refused delivery adds no number, so this total of 80 shows that all were accepted. The set
    // then shows that all 80 differ, and the row count that each was stored.
    EXPECT_EQ(numbers[0].size() + numbers[1].size(), 2u * kEach);
    EXPECT_EQ(unique.size(), 2u * kEach);
    EXPECT_EQ(Database(home.database()).RowCount(), 2u * kEach);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
    EXPECT_EQ(second.Stop(SIGTERM), 0);
}

TEST(IntakeSubmitTool, DeliversFilesAndReportsTheirNumbers) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    std::filesystem::path out = home.root / "answers";
    std::filesystem::create_directories(out);
    auto samples = e2e::SamplesFolder();
    // The files are delivered in the order of the arguments, which is why the application gets "1"
    // and the building notice BCUID-2.
    e2e::RunResult run = e2e::Run(
        e2e::SubmitBinary(),
        {"--url", host.Url(), "--out", out.string(), (samples / "application.xml").string(),
         (samples / "building-notice.xml").string()},
        home.environment());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("application.xml: result -1 1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("building-notice.xml: result -1 BCUID-2"), std::string::npos) << run.out;
    // The answer is saved in the --out folder under the name of the delivered file, with the
    // number filled in.
    EXPECT_EQ(AppNo(e2e::ReadFile(out / "building-notice.xml")), "BCUID-2");

    e2e::RunResult refused = e2e::Run(
        e2e::SubmitBinary(), {"--url", host.Url(), (samples / "unknown-type.xml").string()},
        home.environment());
    // The exit code tells the outcomes apart: 0 when all files were accepted, 1 here for a
    // document that the host refused, and 2 below for one that cannot be read.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.out.find("result 6"), std::string::npos) << refused.out;

    // A folder named as a document is not delivered as an empty one.
    e2e::RunResult folder =
        e2e::Run(e2e::SubmitBinary(), {"--url", host.Url(), samples.string()}, home.environment());
    EXPECT_EQ(folder.exitCode, 2);
    EXPECT_NE(folder.err.find("cannot read " + samples.string()), std::string::npos) << folder.err;
    // No result line at all, so nothing was sent for the folder.
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

}  // namespace
