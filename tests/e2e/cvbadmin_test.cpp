// cvbadmin on databases the real host wrote, on copies broken by hand, and beside a host that
// keeps delivering: what it lists, shows, exports and finds.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "HostProcess.h"
#include "SteadyDeliveries.h"
#include "platform/Clock.h"

namespace {

using e2e::HostProcess;
using e2e::Lines;
using e2e::LinesStartingWith;
using e2e::RunResult;
using e2e::TempHome;

std::filesystem::path AdminBinary() {
    return std::filesystem::path(CVB_BINARY_DIR) / "tools" / "cvbadmin";
}

RunResult Admin(const TempHome& home, const std::vector<std::string>& args) {
    return e2e::Run(AdminBinary(), args, home.environment());
}

// The stored rows read straight from the file: number -> document bytes.
std::map<std::string, std::string> StoredDocuments(const std::filesystem::path& file) {
    std::map<std::string, std::string> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT SAPID, SAPXML FROM BuildControl_Submitaplan", -1, &statement,
                       nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        const char* number = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const void* bytes = sqlite3_column_blob(statement, 1);
        rows[number ? number : ""] =
            std::string(static_cast<const char*>(bytes), sqlite3_column_bytes(statement, 1));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void Exec(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
    sqlite3_free(error);
    sqlite3_close(db);
}

// Every sample delivered once to a real host, which then ends: 1, BCUID-2, BCUID-4 and BCUID-5
// stored; BCUID-3 (a submission without APPNO) and BCUID-6 (an unknown type) drawn, not stored.
class AdminOnHostDatabase : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_home = new TempHome;
        s_answers = new TempFolder("cvbadmin-answers-");
        HostProcess host(*s_home);
        ASSERT_TRUE(host.Start());
        std::vector<std::string> args{"--url", host.Url(), "--out", s_answers->path().string()};
        std::set<std::string> samples;  // in name order, which fixes the numbers they get
        for (const auto& entry : std::filesystem::directory_iterator(e2e::SamplesFolder()))
            if (entry.path().extension() == ".xml") samples.insert(entry.path().string());
        args.insert(args.end(), samples.begin(), samples.end());
        RunResult submitted = e2e::Run(e2e::SubmitBinary(), args, s_home->environment());
        ASSERT_EQ(submitted.exitCode, 1) << submitted.out << submitted.err;
        ASSERT_EQ(host.Stop(SIGTERM), 0);
        // The one date the host stamped on every row.
        sqlite3* db = nullptr;
        sqlite3_open_v2(s_home->database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, "SELECT DISTINCT DateAccepted FROM BuildControl_Submitaplan", -1,
                           &statement, nullptr);
        if (statement && sqlite3_step(statement) == SQLITE_ROW)
            s_deliveryDate = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        EXPECT_NE(sqlite3_step(statement), SQLITE_ROW) << "more than one date";
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
    static void TearDownTestSuite() {
        delete s_answers;
        delete s_home;
    }

    // A home of its own holding a copy of the host's database, to break by hand.
    std::unique_ptr<TempHome> CopyOfDatabase() {
        auto home = std::make_unique<TempHome>();
        std::filesystem::create_directories(home->dataFolder());
        sqlite3* from = nullptr;
        sqlite3* to = nullptr;
        sqlite3_open_v2(s_home->database().c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_open(home->database().c_str(), &to);
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        sqlite3_close(to);
        sqlite3_close(from);
        return home;
    }

    static TempHome* s_home;
    static TempFolder* s_answers;
    static std::string s_deliveryDate;
};
std::string AdminOnHostDatabase::s_deliveryDate;
TempHome* AdminOnHostDatabase::s_home = nullptr;
TempFolder* AdminOnHostDatabase::s_answers = nullptr;

TEST_F(AdminOnHostDatabase, VerifyFindsNoBreachAndReportsTheSpentNumbersAsGaps) {
    RunResult verify = Admin(*s_home, {"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_TRUE(LinesStartingWith(verify.out, "breach:").empty()) << verify.out;
    const std::vector<std::string> gaps = LinesStartingWith(verify.out, "gap:");
    ASSERT_EQ(gaps.size(), 2u) << verify.out;
    EXPECT_EQ(gaps[0].rfind("gap: BCUID-3 not stored", 0), 0u) << gaps[0];
    EXPECT_EQ(gaps[1].rfind("gap: BCUID-6 not stored", 0), 0u) << gaps[1];
    EXPECT_NE(verify.out.find("4 submission(s), counter \"6\", 0 breach(es)"), std::string::npos)
        << verify.out;
}

TEST_F(AdminOnHostDatabase, ListsEachSubmissionWithTypeDateAndSizeAndFilters) {
    const std::map<std::string, std::string> stored = StoredDocuments(s_home->database());
    RunResult list = Admin(*s_home, {"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The date the host stamped (this test may run just past midnight after the deliveries).
    const auto listed = std::chrono::system_clock::now();
    const std::string today = s_deliveryDate;
    const auto day = today == cvb::ShortDate(listed) ? listed : listed - std::chrono::hours(24);
    EXPECT_EQ(today, cvb::ShortDate(day));
    const std::string iso = cvb::LocalTimeText(day, "%Y-%m-%d");
    const std::vector<std::string> expected{
        "1\tCVSAPApplication1_0\t" + today + "\t" + std::to_string(stored.at("1").size()) + "\t" +
            iso,
        "BCUID-2\tCVSAPBuildingNotice1_0\t" + today + "\t" +
            std::to_string(stored.at("BCUID-2").size()) + "\t" + iso,
        "BCUID-4\tCVSAPRegularisationCertificate1_0\t" + today + "\t" +
            std::to_string(stored.at("BCUID-4").size()) + "\t" + iso,
        "BCUID-5\tCVSAPReplacementDoorsAndWindows1_0\t" + today + "\t" +
            std::to_string(stored.at("BCUID-5").size()) + "\t" + iso,
    };
    EXPECT_EQ(Lines(list.out), expected);

    RunResult byType = Admin(*s_home, {"list", "--type", "CVSAPBuildingNotice1_0"});
    EXPECT_EQ(Lines(byType.out), std::vector<std::string>{expected[1]});

    char tomorrow[16], yesterday[16];
    const time_t now = time(nullptr);
    struct tm parts {};
    time_t later = now + 86400, earlier = now - 86400;
    strftime(tomorrow, sizeof tomorrow, "%Y-%m-%d", localtime_r(&later, &parts));
    strftime(yesterday, sizeof yesterday, "%Y-%m-%d", localtime_r(&earlier, &parts));
    EXPECT_EQ(Lines(Admin(*s_home, {"list", "--since", yesterday}).out), expected);
    RunResult none = Admin(*s_home, {"list", "--since", tomorrow});
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(none.out, "");
}

TEST_F(AdminOnHostDatabase, ShowGivesTheStoredDocumentByteForByte) {
    const std::map<std::string, std::string> stored = StoredDocuments(s_home->database());
    ASSERT_EQ(stored.size(), 4u);
    for (const auto& [number, document] : stored) {
        RunResult show = Admin(*s_home, {"show", number});
        EXPECT_EQ(show.exitCode, 0) << show.err;
        EXPECT_TRUE(show.out == document) << number;
    }
    // What the gate answered for the building notice is what is stored under its number.
    EXPECT_TRUE(Admin(*s_home, {"show", "BCUID-2"}).out ==
                e2e::ReadFile(s_answers->path() / "building-notice.xml"));

    RunResult missing = Admin(*s_home, {"show", "BCUID-3"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("no submission is stored under the number BCUID-3"),
              std::string::npos)
        << missing.err;
}

TEST_F(AdminOnHostDatabase, ExportWritesOneByteIdenticalFilePerSubmissionAndOverwritesNothing) {
    TempFolder out("cvbadmin-export-");
    const std::filesystem::path folder = out.path() / "export";
    RunResult exported = Admin(*s_home, {"export", folder.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;

    const std::map<std::string, std::string> stored = StoredDocuments(s_home->database());
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[entry.path().filename().string()] = e2e::ReadFile(entry.path());
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::map<std::string, std::string> expected;
    for (const auto& [number, document] : stored) expected[number + ".xml"] = document;
    EXPECT_TRUE(files == expected);

    // A second export into the same folder leaves the files as they are and says so.
    e2e::WriteTextFile(folder / "1.xml", "changed by hand");
    RunResult again = Admin(*s_home, {"export", folder.string()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("1.xml is not written"), std::string::npos) << again.err;
    EXPECT_EQ(e2e::ReadFile(folder / "1.xml"), "changed by hand");
}

TEST_F(AdminOnHostDatabase, VerifyNamesEachBreachOfABrokenCopy) {
    static const struct {
        const char* what;
        const char* sql;
        const char* breach;
        bool together;  // also applied to the copy broken in all three ways at once
    } cases[] = {
        {"APPNO differs from SAPID",
         "UPDATE BuildControl_Submitaplan SET SAPXML = replace(SAPXML, '>BCUID-2<', '>BCUID-9<') "
         "WHERE SAPID = 'BCUID-2'",
         "breach: submission \"BCUID-2\" holds a document whose APPNO is \"BCUID-9\"", true},
        {"counter below the highest number",
         "UPDATE BuildControl_SAPCounter SET CounterValue = '4'",
         "breach: the counter is 4, below the highest number stored, BCUID-5 (the next submission "
         "would be refused or take a number already issued)",
         true},
        {"malformed stored document",
         "UPDATE BuildControl_Submitaplan SET SAPXML = substr(SAPXML, 1, length(SAPXML) - 20) "
         "WHERE SAPID = 'BCUID-4'",
         "breach: submission \"BCUID-4\" holds a document that is not well-formed XML", true},
        // Bytes that the parser lets through in CDATA (an overlong form of U+007F).
        {"malformed UTF-8 in a stored document's CDATA",
         "UPDATE BuildControl_Submitaplan SET SAPXML = '<CVSAPApplication1_0><APPNO>BCUID-5"
         "</APPNO><![CDATA[' || CAST(X'C1BF' AS TEXT) || ']]></CVSAPApplication1_0>' "
         "WHERE SAPID = 'BCUID-5'",
         "breach: submission \"BCUID-5\" holds a document that is not well-formed XML (byte 52 "
         "begins no character that XML allows in UTF-8)",
         false},
        {"number of another form",
         "UPDATE BuildControl_Submitaplan SET SAPID = 'BCUID-05', "
         "SAPXML = replace(SAPXML, '>BCUID-5<', '>BCUID-05<') WHERE SAPID = 'BCUID-5'",
         "breach: submission \"BCUID-05\" has a number that is neither 1 nor of the form BCUID-n",
         false},
        {"one number in two forms",
         "INSERT INTO BuildControl_Submitaplan SELECT 'BCUID-1', MISRef, "
         "replace(SAPXML, 'APPNO>1<', 'APPNO>BCUID-1<'), DateAccepted, AppType "
         "FROM BuildControl_Submitaplan WHERE SAPID = '1'",
         "breach: the number 1 is stored 2 times (1, BCUID-1)", false},
        {"document without APPNO",
         "UPDATE BuildControl_Submitaplan SET SAPXML = '<CVSAPApplication1_0/>' WHERE SAPID = '1'",
         "breach: submission \"1\" holds a document without an APPNO element", false},
        {"counter that is no number", "UPDATE BuildControl_SAPCounter SET CounterValue = 'six'",
         "breach: the counter holds \"six\", which is not a whole number", false},
    };
    std::unique_ptr<TempHome> all = CopyOfDatabase();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<TempHome> home = CopyOfDatabase();
        Exec(home->database(), c.sql);
        RunResult verify = Admin(*home, {"verify"});
        EXPECT_EQ(verify.exitCode, 1) << verify.out << verify.err;
        EXPECT_EQ(LinesStartingWith(verify.out, "breach:"), std::vector<std::string>{c.breach})
            << verify.out;
        if (c.together) Exec(all->database(), c.sql);
    }
    // All at once: each is named.
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.together) expected.push_back(c.breach);
    RunResult verify = Admin(*all, {"verify"});
    EXPECT_EQ(verify.exitCode, 1);
    std::vector<std::string> breaches = LinesStartingWith(verify.out, "breach:");
    std::sort(breaches.begin(), breaches.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(breaches, expected) << verify.out;
}

// A counter text the host numbers from is no breach, and one it refuses is.
TEST_F(AdminOnHostDatabase, VerifyReadsTheCounterAsTheHostDoes) {
    static const struct {
        const char* counter;
        bool sound;
    } cases[] = {
        {"+6", true}, {"\t6 ", true}, {"006", true}, {"-0", false}, {"  ", false}, {"6.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        std::unique_ptr<TempHome> home = CopyOfDatabase();
        Exec(home->database(),
             std::string("UPDATE BuildControl_SAPCounter SET CounterValue = '") + c.counter + "'");
        RunResult verify = Admin(*home, {"verify"});
        EXPECT_EQ(verify.exitCode, c.sound ? 0 : 1) << verify.out << verify.err;
        const std::vector<std::string> breaches = LinesStartingWith(verify.out, "breach:");
        if (c.sound)
            EXPECT_TRUE(breaches.empty()) << verify.out;
        else
            EXPECT_EQ(breaches,
                      std::vector<std::string>{std::string("breach: the counter holds \"") +
                                               c.counter + "\", which is not a whole number"})
                << verify.out;
    }
}

TEST_F(AdminOnHostDatabase, VerifyFindsANumberStoredTwiceWhereTheTableLostItsKey) {
    std::unique_ptr<TempHome> home = CopyOfDatabase();
    Exec(home->database(),
         "CREATE TABLE copy AS SELECT * FROM BuildControl_Submitaplan;"
         "DROP TABLE BuildControl_Submitaplan;"
         "ALTER TABLE copy RENAME TO BuildControl_Submitaplan;"
         "INSERT INTO BuildControl_Submitaplan SELECT * FROM BuildControl_Submitaplan "
         "WHERE SAPID = 'BCUID-2'");
    RunResult verify = Admin(*home, {"verify"});
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_EQ(LinesStartingWith(verify.out, "breach:"),
              std::vector<std::string>{"breach: the number BCUID-2 is stored 2 times (BCUID-2, "
                                       "BCUID-2)"})
        << verify.out;
}

TEST_F(AdminOnHostDatabase, NeverChangesTheDatabaseAndRefusesWhatIsNoHostDatabase) {
    std::unique_ptr<TempHome> home = CopyOfDatabase();
    const std::string before = e2e::ReadFile(home->database());
    for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"verify"}}) {
        RunResult run = Admin(*home, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
    EXPECT_TRUE(e2e::ReadFile(home->database()) == before);

    static const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* message;
    } refused[] = {
        {"no command", {}, 2, "a command is needed"},
        {"unknown command", {"drop"}, 2, "unknown command \"drop\""},
        {"bad date", {"list", "--since", "18/12/2026"}, 2, "--since needs a date as YYYY-MM-DD"},
        {"no such day", {"list", "--since", "2026-02-30"}, 2, "does not exist"},
        {"show without number", {"show"}, 2, "show needs one NUMBER"},
        {"unknown setting", {"--listen", "x", "list"}, 2, "unknown option \"--listen\""},
        {"missing database", {"--db-name", "nothing.db", "verify"}, 3, "There is no database"},
        {"server not running",
         {"--db-server", "127.0.0.1:1", "list"},
         3,
         "Cannot connect to the database: the database server 127.0.0.1:1 cannot be reached"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        RunResult run = Admin(*home, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(home->dataFolder() / "nothing.db"));

    // A file of another program is named, not read as an empty archive.
    Exec(home->dataFolder() / "other.db", "CREATE TABLE t(x)");
    RunResult other = Admin(*home, {"--db-name", "other.db", "list"});
    EXPECT_EQ(other.exitCode, 3);
    EXPECT_NE(other.err.find("lacks the tables"), std::string::npos) << other.err;
}

// The stored date is the host's locale's short date: cvbadmin reads it in its own LC_TIME, shows
// it as stored and as YYYY-MM-DD, and --since compares the date read. One that does not read in
// that locale is shown as "-" and kept by --since (with a count), never dropped unseen.
TEST_F(AdminOnHostDatabase, ShowsEachDateAsStoredAndReadInTheLocaleAndFiltersOnIt) {
    TempHome locales;
    const std::string build = "localedef -i en_GB -f UTF-8 " +
                              (locales.root / "en_GB.UTF-8").string() + " >/dev/null 2>&1";
    const bool british = std::system(build.c_str()) == 0;
    static const struct {
        const char* number;
        const char* stored;
        const char* inC;        // read as %m/%d/%y
        const char* inBritain;  // read as %d/%m/%y
    } cases[] = {
        {"1", "12/18/26", "2026-12-18", "-"},
        {"BCUID-2", "18/12/26", "-", "2026-12-18"},
        {"BCUID-4", "02/30/26", "-", "-"},                    // no such day in either
        {"BCUID-5", "01/05/69", "1969-01-05", "1969-05-01"},  // two-digit years: 1969 to 2068
    };
    std::unique_ptr<TempHome> home = CopyOfDatabase();
    for (const auto& c : cases)
        Exec(home->database(), std::string("UPDATE BuildControl_Submitaplan SET DateAccepted = '") +
                                   c.stored + "' WHERE SAPID = '" + c.number + "'");

    for (const bool inBritain : {false, true}) {
        SCOPED_TRACE(inBritain ? "LC_TIME=en_GB.UTF-8" : "LC_ALL=C.UTF-8");
        if (inBritain && !british) {
            ADD_FAILURE() << "localedef cannot build en_GB.UTF-8 (package locales)";
            continue;
        }
        e2e::Environment environment = home->environment();
        if (inBritain)
            environment.insert(environment.end(), {{"LOCPATH", locales.root.string()},
                                                   {"LANG", ""},
                                                   {"LC_ALL", ""},
                                                   {"LC_TIME", "en_GB.UTF-8"}});
        auto list = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "list");
            return e2e::Run(AdminBinary(), args, environment);
        };
        RunResult all = list({});
        ASSERT_EQ(all.exitCode, 0) << all.err;
        std::map<std::string, std::pair<std::string, std::string>> shown;  // stored, read
        for (const std::string& line : Lines(all.out)) {
            std::vector<std::string> fields;
            std::stringstream columns(line);
            for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
            ASSERT_EQ(fields.size(), 5u) << line;
            shown[fields[0]] = {fields[2], fields[4]};
        }
        std::set<std::string> sinceNewYear26, unreadable;
        for (const auto& c : cases) {
            const std::string read = inBritain ? c.inBritain : c.inC;
            EXPECT_EQ(shown[c.number], std::make_pair(std::string(c.stored), read)) << c.number;
            if (read == "-") unreadable.insert(c.number);
            if (read == "-" || read >= "2026-01-01") sinceNewYear26.insert(c.number);
        }
        RunResult since = list({"--since", "2026-01-01"});
        EXPECT_EQ(since.exitCode, 0) << since.err;
        std::set<std::string> kept;
        for (const std::string& line : Lines(since.out))
            kept.insert(line.substr(0, line.find('\t')));
        EXPECT_EQ(kept, sinceNewYear26);
        EXPECT_NE(since.err.find(std::to_string(unreadable.size()) +
                                 " submission(s) have a date that does not read"),
                  std::string::npos)
            << since.err;
    }
}

// A database that is there but out of this user's reach is said to be so, with the command that
// reaches it, and never reported as missing. Root reads whatever the modes say, so as root
// cvbadmin runs as the user nobody (setpriv); as any other user the modes keep that user out.
// The service's settings may name the gate's token and TLS key, files only root reads (systemd
// hands them over as credentials). cvbadmin serves no gate: it never reads them, so a secret it
// would refuse, and a certificate that is not there, leave every command working.
TEST_F(AdminOnHostDatabase, NeverReadsTheGatesSecrets) {
    TempFolder etc("cvbadmin-etc-");
    const std::filesystem::path secret = etc.path() / "gate.key";
    std::ofstream(secret) << "-----BEGIN PRIVATE KEY-----\n";
    std::filesystem::permissions(secret, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_write |
                                             std::filesystem::perms::others_read);
    const std::filesystem::path ini = etc.path() / "cvbhost.ini";
    std::ofstream(ini) << ("[gate]\naddress = 0.0.0.0\ntoken_file = " + secret.string() +
                           "\ntls_certificate = " + (etc.path() / "missing.pem").string() +
                           "\ntls_key = " + secret.string() + "\n");
    for (const char* command : {"list", "verify"}) {
        RunResult run = Admin(*s_home, {"--config", ini.string(), command});
        EXPECT_EQ(run.exitCode, 0) << command << run.err;
        EXPECT_EQ(run.err.find("secret file"), std::string::npos) << command << run.err;
    }
}

TEST_F(AdminOnHostDatabase, ADatabaseOutOfReachIsPermissionDeniedNotMissing) {
    const bool root = ::geteuid() == 0;
    std::unique_ptr<TempHome> home = CopyOfDatabase();
    const std::filesystem::path folder = home->dataFolder();
    for (const auto& path : {home->root, home->root / "data", home->root / "config",
                             home->root / "config" / "cvbhost"})
        ASSERT_EQ(::chmod(path.c_str(), 0711), 0);
    auto admin = [&](const std::vector<std::string>& args) {
        if (!root) return Admin(*home, args);
        std::vector<std::string> asNobody{"--reuid=65534", "--regid=65534", "--clear-groups",
                                          AdminBinary().string()};
        asNobody.insert(asNobody.end(), args.begin(), args.end());
        return e2e::Run("/usr/bin/setpriv", asNobody, home->environment());
    };
    if (root && admin({"--version"}).exitCode != 0)
        GTEST_SKIP() << "the user nobody cannot run " << AdminBinary().string();

    static const struct {
        const char* what;
        mode_t folder, file;        // root's, as nobody sees them
        mode_t ownFolder, ownFile;  // the modes that keep their owner out
    } cases[] = {
        {"a folder it may not enter", 0700, 0644, 0600, 0644},
        {"a file it may not read", 0755, 0600, 0755, 0200},
    };
    const std::vector<std::string> args{"list", "--type", "CVSAP Application"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::chmod(home->database().c_str(), root ? c.file : c.ownFile), 0);
        ASSERT_EQ(::chmod(folder.c_str(), root ? c.folder : c.ownFolder), 0);
        RunResult run = admin(args);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(home->database().c_str(), 0600), 0);
        EXPECT_EQ(run.exitCode, 3) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.find("There is no database"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("Permission denied: this user may not read the database " +
                               home->database().string()),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(root ? "sudo -u root cvbadmin list --type 'CVSAP Application'"
                                    : "its permissions keep this user out"),
                  std::string::npos)
            << run.err;
    }

    // The settings file behind a folder this user may not enter: a wrong setting, said as such.
    const std::filesystem::path settings = home->configFile().parent_path();
    ASSERT_EQ(::chmod(settings.c_str(), root ? 0700 : 0600), 0);
    RunResult run = admin({"verify"});
    ASSERT_EQ(::chmod(settings.c_str(), 0711), 0);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("the settings file " + home->configFile().string() +
                           " cannot be read: Permission denied"),
              std::string::npos)
        << run.err;
}

// The README's restore steps: the block of its "Backup and restore" that removes the database.
std::string ReadmeRestoreSteps() {
    const std::string readme = e2e::ReadFile(std::filesystem::path(CVB_SOURCE_DIR) / "README.md");
    const size_t section = readme.find("\n### Backup and restore\n");
    const size_t step = readme.find("\nrm -f cvbhost.db ", section);
    const size_t open = readme.rfind("```sh\n", step);
    const size_t close = readme.find("\n```", step);
    if (section == std::string::npos || step == std::string::npos || open == std::string::npos ||
        close == std::string::npos || open < section)
        return {};
    return readme.substr(open + 6, close + 1 - open - 6);
}

// A backup taken while a host keeps delivering is one consistent snapshot that holds every
// submission answered -1 before it began, and verifies; restored by the README's own steps, with
// the counter raised past the numbers given out after it, the host numbers on from there.
TEST(AdminBackup, CopiesALiveDatabaseThatRestoresAndNumbersOn) {
    TempHome home;
    const std::string restoreSteps = ReadmeRestoreSteps();
    ASSERT_NE(restoreSteps, "") << "no restore steps in the README's \"Backup and restore\"";
    // The README's names, ~/.local/share/cvbhost and ~/cvbhost-copy.db, in this home.
    std::filesystem::create_directories(home.root / ".local");
    std::filesystem::create_symlink("../data", home.root / ".local" / "share");
    TempFolder out("cvbadmin-backup-");
    const std::filesystem::path copy = out.path() / "cvbhost-copy.db";
    const std::string document = e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
    std::vector<std::string> answered;  // the numbers answered -1, in order
    {
        HostProcess host(home);
        ASSERT_TRUE(host.Start()) << host.Errors();
        e2e::SteadyDeliveries delivery(host.Url(), document);
        delivery.WaitForAccepted(20);
        const std::vector<std::string> before = delivery.Accepted();
        RunResult backup = Admin(home, {"backup", copy.string()});
        delivery.WaitForAccepted(delivery.Accepted().size() + 5);
        delivery.Stop();
        answered = delivery.Accepted();
        EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();

        ASSERT_EQ(backup.exitCode, 0) << backup.out << backup.err;
        EXPECT_NE(
            backup.out.find("backup: " + home.database().string() + " copied to " + copy.string()),
            std::string::npos)
            << backup.out;
        EXPECT_NE(backup.out.find("0 breach(es) in embedded SQLite " + copy.string()),
                  std::string::npos)
            << backup.out;
        EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        const std::map<std::string, std::string> inCopy = StoredDocuments(copy);
        for (const std::string& n : before) EXPECT_EQ(inCopy.count(n), 1u) << n;
        EXPECT_LT(inCopy.size(), answered.size());  // later ones are not in it
        // Nothing beside the copy but the copy.
        size_t files = 0;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out.path()))
            ++files;
        EXPECT_EQ(files, 1u);
    }
    ASSERT_FALSE(answered.empty());
    const std::string last = answered.back();
    const int64_t lastValue = last == "1" ? 1 : std::stoll(last.substr(6));

    // The restore as the README gives it, then the counter past the last number given out.
    std::filesystem::copy_file(copy, home.root / "cvbhost-copy.db");
    RunResult restore = e2e::Run("/bin/sh", {"-ec", restoreSteps}, home.environment());
    ASSERT_EQ(restore.exitCode, 0) << restoreSteps << restore.err;
    EXPECT_TRUE(e2e::ReadFile(home.database()) == e2e::ReadFile(copy));
    EXPECT_FALSE(std::filesystem::exists(home.database().string() + "-wal"));
    ASSERT_TRUE(std::filesystem::exists(home.database().string() + ".numbering"));
    Exec(home.database(), "UPDATE BuildControl_SAPCounter SET CounterValue = '" +
                              std::to_string(lastValue) + "' WHERE CounterKey = 'Counter'");

    HostProcess restored(home);
    ASSERT_TRUE(restored.Start()) << restored.Errors();
    httplib::Client client(restored.Url());
    auto response = client.Post("/dataread", document, "application/xml");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->get_header_value("CVane-Result"), "-1") << response->body;
    EXPECT_EQ(e2e::AppnoOf(response->body), "BCUID-" + std::to_string(lastValue + 1));
    EXPECT_EQ(restored.Stop(SIGTERM), 0) << restored.Errors();
    RunResult verify = Admin(home, {"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
}

// What backup refuses, and that it then leaves nothing behind.
TEST_F(AdminOnHostDatabase, BackupRefusesWhatItCannotCopyAndLeavesNothingBehind) {
    TempFolder out("cvbadmin-backup-");
    e2e::WriteTextFile(out.path() / "taken.db", "someone's file");
    static const struct {
        const char* what;
        std::vector<std::string> settings;
        const char* file;  // in the folder `out`
        int exitCode;
        const char* message;
    } cases[] = {
        {"no file named", {}, nullptr, 2, "backup needs one FILE"},
        {"a file that exists", {}, "taken.db", 2, "backup never overwrites a file"},
        {"a folder that does not exist",
         {},
         "no/such/copy.db",
         3,
         "Cannot write the copy in the folder"},
        {"a database that does not exist",
         {"--db-name", "nothing.db"},
         "copy.db",
         3,
         "There is no database"},
        {"a database server", {"--db-server", "127.0.0.1:1"}, "copy.db", 2, "pg_dump -Fc -d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.settings;
        args.push_back("backup");
        if (c.file) args.push_back((out.path() / c.file).string());
        RunResult run = Admin(*s_home, args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        std::set<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(out.path()))
            left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>{"taken.db"});
    }
    EXPECT_EQ(e2e::ReadFile(out.path() / "taken.db"), "someone's file");

    // A database whose pages are damaged: the copy would be as damaged, so none is kept.
    std::unique_ptr<TempHome> home = CopyOfDatabase();
    {
        std::fstream file(home->database(), std::ios::in | std::ios::out | std::ios::binary);
        char header[18] = {};
        file.read(header, sizeof header);
        const int pageSize =
            (static_cast<unsigned char>(header[16]) << 8) | static_cast<unsigned char>(header[17]);
        file.seekp(pageSize);  // page 2, the first table's: no cells where its header says
        const char broken[8] = {0x0d, 0, 0, 0, 0, 0, 0, 0};
        file.write(broken, sizeof broken);
    }
    RunResult damaged = Admin(*home, {"backup", (out.path() / "copy.db").string()});
    EXPECT_EQ(damaged.exitCode, 3) << damaged.out << damaged.err;
    EXPECT_NE(damaged.err.find("fails SQLite's integrity check, so no copy is kept"),
              std::string::npos)
        << damaged.err;
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{"taken.db"});
}

// cvbadmin reads one snapshot while the host keeps committing: every verify beside the deliveries
// is sound, and what it counts only grows.
TEST(AdminBesideARunningHost, VerifiesAndListsWhileTheHostDelivers) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start());
    const std::string document = e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread delivery([&] {
        httplib::Client client(host.Url());
        client.set_read_timeout(30, 0);
        while (!stop) {
            auto response = client.Post("/dataread", document, "application/xml");
            if (response && response->get_header_value("CVane-Result") == "-1") ++accepted;
        }
    });
    while (accepted < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t seen = 0;
    for (int round = 0; round < 5; ++round) {
        RunResult verify = Admin(home, {"verify"});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
        EXPECT_TRUE(LinesStartingWith(verify.out, "breach:").empty()) << verify.out;
        RunResult list = Admin(home, {"list"});
        EXPECT_EQ(list.exitCode, 0) << list.err;
        EXPECT_GE(Lines(list.out).size(), seen);
        seen = Lines(list.out).size();
    }
    stop = true;
    delivery.join();
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_EQ(Lines(Admin(home, {"list"}).out).size(), static_cast<size_t>(accepted.load()));
    EXPECT_EQ(Admin(home, {"verify"}).exitCode, 0);
}

}  // namespace
