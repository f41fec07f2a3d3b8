// CVConnection and CVTable: the backend contract, run against both engines (a real SQLite file in
// a temporary folder, and a throwaway PostgreSQL server on loopback), then what is particular to
// each engine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LockWaiters.h"
#include "ObservingVfs.h"
#include "PgServer.h"
#include "TempFolder.h"
#include "platform/Failure.h"
#include "storage/CVConnection.h"
#include "storage/SqliteDatabase.h"

namespace fs = std::filesystem;

namespace {

// Drives CVConnection and CVTable through the host's interface and checks the outcome by a second
// path, a separate sqlite3 handle or psql. The first tests concern the embedded engine,
// ContractTest runs one set of cases on both engines through Backend, and the last tests concern
// the PostgreSQL server. The usual order is OpenRecord, field calls, Save, Close; OpenRecord takes
// a lock that Save, Close or the table's destruction releases. Rival writers are simply further
// connections to the same database. The password is shared so that FailureOf can check that it
// appears in no description it sees.
constexpr const char* kPassword = "pw-Secret-7731";

// Rows of a query run on its own connection, NULL as "<null>".
std::vector<std::vector<std::string>> Query(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // READWRITE without CREATE, so a wrong path fails here instead of making an empty database to
    // query.
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // A null pointer is how SQL NULL shows. The text is fetched before its byte count, so
            // the count is that of the UTF-8 form, and building the string from that count keeps
            // whatever follows an embedded NUL.
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                               : "<null>");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Runs one or more statements on a handle of its own, beside the host's connection. sqlite3_open
// creates a missing file, which the shaped.db case relies on. The ASSERT leaves only this helper,
// so the calling test goes on after a failed open.
void Execute(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Every setting is made before Connect. Calling this again with the same folder gives a second,
// independent connection to the same test.db, which is how the tests get a rival writer. With a
// busyTimeoutMs of 0 the rival does not sit out a lock, so its success proves that the lock was
// free.
std::unique_ptr<CVConnection> Connected(const fs::path& folder, int busyTimeoutMs = 5000) {
    auto connection = std::make_unique<CVConnection>();
    connection->UserName("clerk");
    connection->Password(kPassword);
    connection->ServerName("");
    connection->DatabaseName("test.db");
    connection->DataFolder(folder);
    connection->BusyTimeoutMs(busyTimeoutMs);
    connection->Connect(0, "");
    return connection;
}

// The description of the Failure that `step` throws; fails the test when it throws none.
std::string FailureOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const Failure& failure) {
        // Each failure that passes through here is also checked for the password, whatever the
        // test was about.
        EXPECT_EQ(std::string(failure.Description()).find(kPassword), std::string::npos);
        return failure.Description();
    }
    // ADD_FAILURE marks the test as failed but does not stop it; the empty text returned then
    // fails the caller's search for its expected words too. Exceptions other than Failure are not
    // caught here.
    ADD_FAILURE() << "no Failure thrown";
    return {};
}

class TableTest : public ::testing::Test {
protected:
    void SetUp() override { connection = Connected(folder.path()); }
    fs::path File() const { return folder.path() / "test.db"; }
    std::unique_ptr<CVTable> Open(const char* name) { return connection->OpenTable(name, "", 0); }

    // Members are destroyed in reverse order, so the connection closes its file before the folder
    // object goes.
    TempFolder folder{"cvtable-"};
    std::unique_ptr<CVConnection> connection;
};

// Saves `value` as the counter in its own transaction.
void SaveCounter(CVConnection& connection, const std::string& value) {
    auto table = connection.OpenTable(kCounterTable, "", 0);
    // Position 0 is the key column and position 1 is CounterValue. The key "Counter" is the one
    // record these tests use for the counter.
    table->OpenRecord("Counter", 0, "");
    table->SetField(1, value);
    table->Save("");
    table->Close();
}

// Reads through the host's own interface, so it takes the record's lock like a writer: it waits
// while another connection holds the counter, and fails on a connection that already has a record
// open. A counter that was never stored reads as an empty text. Close ends the transaction without
// storing anything.
std::string ReadCounter(CVConnection& connection) {
    auto table = connection.OpenTable(kCounterTable, "", 0);
    table->OpenRecord("Counter", 0, "");
    std::string value = table->GetField(1);
    table->Close();
    return value;
}

}  // namespace

TEST_F(TableTest, ConnectCreatesBothTablesWithTheirSchemaInWalMode) {
    EXPECT_EQ(
        Query(File(), "SELECT name, type, pk FROM pragma_table_info('BuildControl_SAPCounter')"),
        (std::vector<std::vector<std::string>>{{"CounterKey", "TEXT", "1"},
                                               {"CounterValue", "TEXT", "0"}}));
    EXPECT_EQ(
        Query(File(), "SELECT name, type, pk FROM pragma_table_info('BuildControl_Submitaplan')"),
        (std::vector<std::vector<std::string>>{{"SAPID", "TEXT", "1"},
                                               {"MISRef", "TEXT", "0"},
                                               {"SAPXML", "TEXT", "0"},
                                               {"DateAccepted", "TEXT", "0"},
                                               {"AppType", "TEXT", "0"}}));
    // WAL mode is recorded in the file itself, so this separate handle reports what the host's
    // connection has set.
    EXPECT_EQ(Query(File(), "PRAGMA journal_mode")[0][0], "wal");

    // A second Connect on an existing file keeps what is stored.
    SaveCounter(*connection, "41");
    // The first connection is still open here, so the second must cope both with tables that exist
    // already and with a file in use.
    auto again = Connected(folder.path());
    EXPECT_EQ(ReadCounter(*again), "41");
}

// Which commits must be durable is the connection's decision, handed to the engine per table.
TEST(DurabilityTest, OnlyTheCounterLeavesItsFlushToTheNextCommit) {
    EXPECT_EQ(CommitDurabilityOf(kCounterTable), CommitDurability::CoveredByNext);
    EXPECT_EQ(CommitDurabilityOf(kSubmissionTable), CommitDurability::Flush);
    EXPECT_EQ(CommitDurabilityOf("Other"), CommitDurability::Flush);
    // The name is compared exactly: the counter's name in lower case counts as an unknown table,
    // and unknown tables get the stricter Flush.
    EXPECT_EQ(CommitDurabilityOf("buildcontrol_sapcounter"), CommitDurability::Flush);
}

// The embedded engine runs a Flush table's transaction with synchronous=FULL and the counter's
// with NORMAL: rows are acknowledged only once durable.
TEST_F(TableTest, TheEmbeddedEngineCommitsAsTheConnectionSays) {
    // The observer exists before `observed` opens its file, whereas the fixture's own connection
    // was opened earlier.
    ObservingVfs vfs;
    auto observed = Connected(folder.path());
    Execute(File(), "CREATE TABLE Other (k TEXT PRIMARY KEY, v TEXT)");
    // The counter comes both before and after a Flush table, all on one connection. A level set
    // once, or left over from the previous transaction, would fail one of the rows.
    const struct {
        const char* table;
        const char* level;
    } cases[] = {{kCounterTable, "NORMAL"},
                 {kSubmissionTable, "FULL"},
                 {kCounterTable, "NORMAL"},
                 {"Other", "FULL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        auto table = observed->OpenTable(c.table, "", 0);
        table->OpenRecord("k", 0, "");
        // Asked between OpenRecord and Save: the level must already hold while the record's
        // transaction is open. The observer answers per thread, so the question names this one.
        EXPECT_EQ(vfs.Synchronous(std::this_thread::get_id()), c.level);
        table->Save("");
    }
}

TEST(ConnectTest, EmbeddedFileIsChosenByServerAndDatabaseName) {
    TempFolder folder{"cvtable-"};
    fs::path absolute = folder.path() / "elsewhere.db";
    struct Case {
        const char* server;
        std::string database;
        fs::path expected;
    } cases[] = {
        {"", "", folder.path() / "cvbhost.db"},
        {"embedded", "", folder.path() / "cvbhost.db"},
        {"Embedded", "named.db", folder.path() / "named.db"},
        {"", absolute.string(), absolute},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "/" + c.database);
        CVConnection connection;
        // Nothing is described before Connect has succeeded; afterwards the text names the file
        // but not the password.
        EXPECT_EQ(connection.Describe(), "");
        connection.Password(kPassword);
        connection.ServerName(c.server);
        connection.DatabaseName(c.database);
        connection.DataFolder(folder.path());
        EXPECT_EQ(connection.Connect(0, ""), 0);
        EXPECT_TRUE(fs::exists(c.expected));
        EXPECT_NE(connection.Describe().find(c.expected.string()), std::string::npos)
            << connection.Describe();
        EXPECT_EQ(connection.Describe().find(kPassword), std::string::npos);
        // That the file exists is not enough: opening a host table shows that Connect also put the
        // schema into it.
        EXPECT_NO_THROW(connection.OpenTable(kSubmissionTable, "", 0));
    }
}

TEST(ConnectTest, UnusableSettingsFailWithAClearDescription) {
    TempFolder folder{"cvtable-"};
    // A regular file that one case uses as if it were a folder, so that the database path below it
    // cannot be opened.
    std::ofstream(folder.path() / "regular") << "a regular file";
    // These 4096 bytes are no SQLite header. They are compared again at the end of the test to
    // show that the failed Connect wrote nothing.
    std::ofstream(folder.path() / "garbage.db") << std::string(4096, 'x');
    fs::create_directory(folder.path() / "folder.db");
    struct Case {
        const char* server;
        std::string database;
        std::string expected;
    } cases[] = {
        {"db.example:99999", "cvb", "names no valid port"},
        {"[::1", "cvb", "is no host, host:port"},
        // Several servers: each is checked, and each one's failure named.
        {"127.0.0.1:5432,,127.0.0.1:5433", "cvb", "has an empty entry"},
        {"127.0.0.1:5432,db.example:99999", "cvb", "\"db.example:99999\" names no valid port"},
        {"127.0.0.1:1, 127.0.0.1:2", "cvb",
         "the database server 127.0.0.1:1 cannot be reached (Connection refused); the database "
         "server 127.0.0.1:2 cannot be reached (Connection refused)"},
        {"", "regular/cvbhost.db", "regular/cvbhost.db: unable to open database file"},
        {"", "folder.db", "folder.db: unable to open database file"},
        {"", "garbage.db", "garbage.db: file is not a database"},
        {"", "shaped.db",
         "The table BuildControl_SAPCounter of the database file " +
             (folder.path() / "shaped.db").string() +
             " has another shape than the host needs: the column CounterValue is missing"},
    };
    // The key column is right but the second one is called Value, so the shape check must name
    // CounterValue as missing. The table exists before Connect, which therefore has to check it
    // and cannot simply create it.
    Execute(folder.path() / "shaped.db",
            "CREATE TABLE BuildControl_SAPCounter (CounterKey TEXT PRIMARY KEY, Value TEXT)");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + c.database);
        CVConnection connection;
        connection.UserName("clerk");
        connection.Password(kPassword);
        connection.ServerName(c.server);
        connection.DatabaseName(c.database);
        connection.DataFolder(folder.path());
        std::string description = FailureOf([&] { connection.Connect(0, ""); });
        EXPECT_NE(description.find(c.expected), std::string::npos) << description;
        // A failed Connect leaves the object as if it had never been called: it describes nothing
        // and refuses to open tables.
        EXPECT_EQ(connection.Describe(), "");
        EXPECT_NE(
            FailureOf([&] { connection.OpenTable(kCounterTable, "", 0); }).find("not connected"),
            std::string::npos);
    }
    // The file that is no database is left as it was.
    std::ifstream garbage(folder.path() / "garbage.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(garbage), {}), std::string(4096, 'x'));
}

// Another program may change a table while this connection has it cached.
TEST_F(TableTest, ATableChangedBehindTheConnectionIsReadAnew) {
    Execute(File(), "CREATE TABLE Changing (k TEXT PRIMARY KEY, v TEXT)");
    auto table = Open("Changing");
    table->OpenRecord("a", 0, "");
    table->SetField(1, "1");
    table->Save("");

    // The connection has already used this table with two columns. The next OpenRecord must notice
    // the third, or the write to "w" below would be refused as an unknown column.
    Execute(File(), "ALTER TABLE Changing ADD COLUMN w TEXT");
    table->OpenRecord("a", 0, "");
    EXPECT_EQ(table->GetField(1), "1");
    table->SetFieldByName("w", "2");
    table->Save("");
    EXPECT_EQ(Query(File(), "SELECT * FROM Changing"),
              (std::vector<std::vector<std::string>>{{"a", "1", "2"}}));

    Execute(File(), "DROP TABLE Changing");
    auto again = Open("Changing");  // still known to the connection; its record is not
    std::string description = FailureOf([&] { again->OpenRecord("a", 0, ""); });
    EXPECT_NE(description.find("no table of that name"), std::string::npos) << description;
    // The failed OpenRecord made the connection forget the table, so now OpenTable itself fails,
    // where a moment ago it still succeeded.
    FailureOf([&] { Open("Changing"); });
    SaveCounter(*connection, "1");  // and the lock was released
}

// ---------------------------------------------------------------------------------------------
// The backend contract: every case below runs against both engines through the same interface.

namespace {

using Rows = std::vector<std::vector<std::string>>;

// One engine under test: a fresh, empty database per test, SQL run beside the host's connection
// (names quoted, so the same text serves both), and what differs between the engines.
class Backend {
public:
    virtual ~Backend() = default;
    // Must run before Connect, Query or Execute. The SQLite backend has no folder until then, and
    // the PostgreSQL one would still hold the tables of the test before.
    virtual void Fresh() = 0;
    virtual std::unique_ptr<CVConnection> Connect(int busyTimeoutMs) = 0;
    virtual Rows Query(const std::string& sql) = 0;  // NULL as "<null>"
    virtual void Execute(const std::string& sql) = 0;
    virtual std::string TableCount() = 0;
    // Whether any byte string is stored as it is (a PostgreSQL text is UTF-8 without NUL).
    virtual bool StoresAnyBytes() const = 0;
    virtual const char* LockTimeoutText() const = 0;
    // Whether a connection waits for a lock that another one holds (not retrying in a loop).
    virtual bool SomeoneWaits() = 0;
};

class SqliteBackend : public Backend {
public:
    // A new folder means a new file. The pointer is empty before the first call, and File() reads
    // through it.
    void Fresh() override { m_folder = std::make_unique<TempFolder>("cvtable-"); }
    std::unique_ptr<CVConnection> Connect(int busyTimeoutMs) override {
        return Connected(m_folder->path(), busyTimeoutMs);
    }
    // The leading :: picks the free function that takes a file. The plain name would find this
    // method, which hides it.
    Rows Query(const std::string& sql) override { return ::Query(File(), sql); }
    void Execute(const std::string& sql) override { ::Execute(File(), sql); }
    std::string TableCount() override {
        // Views are listed in sqlite_master too, under another type, so they do not count here.
        return Query("SELECT count(*) FROM sqlite_master WHERE type = 'table'")[0][0];
    }
    bool StoresAnyBytes() const override { return true; }
    const char* LockTimeoutText() const override { return "database is locked"; }
    // In the kernel, for the writers' queue of the file.
    bool SomeoneWaits() override { return SomeoneWaitsFor(File()); }

private:
    fs::path File() const { return m_folder->path() / "test.db"; }
    std::unique_ptr<TempFolder> m_folder;
};

// The server of this test program, started on first use and stopped when the program ends (a
// test that stops it starts it again).
PgServer& Server() {
    // The callback makes the database "contract", owned by the user the host connects as.
    // PgBackend works in it, while other tests make databases of their own with NewDatabase.
    return ProgramPgServer(
        kPassword, [](PgServer& server) { server.Psql("CREATE DATABASE contract OWNER clerk"); });
}

// Returns the connection configured but not yet connected, so a test can still change a setting,
// such as the server's address, or expect Connect to fail. Asking for Server() starts the server
// if nothing has done so yet.
std::unique_ptr<CVConnection> PgConnection(const std::string& database, int busyTimeoutMs = 5000,
                                           const std::string& password = kPassword) {
    auto connection = std::make_unique<CVConnection>();
    connection->UserName("clerk");
    connection->Password(password);
    connection->ServerName(Server().Server());
    connection->DatabaseName(database);
    connection->BusyTimeoutMs(busyTimeoutMs);
    connection->ConnectTimeoutS(2);
    return connection;
}

class PgBackend : public Backend {
public:
    void Fresh() override {
        // Dropping the schema with CASCADE removes every table and view in it while the database
        // itself stays. The new schema belongs to clerk, because the host has to create its tables
        // there as that user. The raised message level keeps the notices about dropped objects out
        // of the output.
        Server().Psql(
            "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public AUTHORIZATION clerk",
            "contract", {"-q", "-c", "SET client_min_messages = warning"});
    }
    std::unique_ptr<CVConnection> Connect(int busyTimeoutMs) override {
        auto connection = PgConnection("contract", busyTimeoutMs);
        connection->Connect(0, "");
        return connection;
    }
    Rows Query(const std::string& sql) override {
        // The output is text with one line per row and '|' between fields, so a value that holds a
        // bar or a line break would be split in the wrong place; queries sent through here must
        // avoid such values. The null setting gives the same "<null>" as the SQLite side.
        std::string output = Server().Psql(sql, "contract", {"-P", "null=<null>"});
        Rows rows;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> row;
            size_t from = 0;
            // Each bar ends a field, and whatever follows the last bar is pushed after the loop.
            // "BCUID-7||<doc/>" gives three fields, the middle one empty, and a line without a bar
            // gives one.
            for (size_t bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1)
                row.push_back(line.substr(from, bar - from));
            row.push_back(line.substr(from));
            rows.push_back(row);
        }
        return rows;
    }
    void Execute(const std::string& sql) override {
        // Tables made under this role belong to clerk, so the host's connection can use them like
        // its own.
        Server().Psql("SET ROLE clerk; " + sql, "contract");
    }
    std::string TableCount() override {
        return Query("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'")[0][0];
    }
    bool StoresAnyBytes() const override { return false; }
    const char* LockTimeoutText() const override { return "held the lock for more than"; }
    bool SomeoneWaits() override {
        // A request that is still asleep in a lock is listed as not granted. The view covers the
        // whole server, so a wait in another database would count as well.
        return Query("SELECT count(*) FROM pg_locks WHERE NOT granted")[0][0] != "0";
    }
};

enum class Engine { Sqlite, Postgres };

class ContractTest : public ::testing::TestWithParam<Engine> {
protected:
    // Each test starts on an empty database with one connection that waits up to 5 seconds for a
    // lock. Tests that need a rival ask the backend for another connection with a timeout that
    // suits the case.
    void SetUp() override {
        if (GetParam() == Engine::Sqlite)
            backend = std::make_unique<SqliteBackend>();
        else
            backend = std::make_unique<PgBackend>();
        backend->Fresh();
        connection = backend->Connect(5000);
    }
    std::unique_ptr<CVTable> Open(const char* name) { return connection->OpenTable(name, "", 0); }
    Rows Query(const std::string& sql) { return backend->Query(sql); }
    void Execute(const std::string& sql) { backend->Execute(sql); }

    // Declared before the connection and so destroyed after it: the SQLite folder must outlast the
    // connection that uses it.
    std::unique_ptr<Backend> backend;
    std::unique_ptr<CVConnection> connection;
};

}  // namespace

TEST_P(ContractTest, MissingKeyGivesAnEmptyNewRecordThatSaveStores) {
    auto table = Open(kSubmissionTable);
    table->OpenRecord("BCUID-7", 0, "");
    EXPECT_FALSE(table->RecordExists());
    // A new record already carries its key in field 0; its other fields read as empty until they
    // are set.
    EXPECT_EQ(table->GetField(0), "BCUID-7");
    for (int position = 1; position < 5; ++position) EXPECT_EQ(table->GetField(position), "");

    // Column names are matched without regard to case, here "sapid" for SAPID and further down
    // "APPTYPE" for AppType.
    table->SetFieldByName("sapid", "BCUID-7");
    // An empty text is stored as an empty text and not as NULL; the whole-row query below would
    // show "<null>" otherwise.
    table->SetFieldByName("MISRef", "");
    table->SetFieldByName("SAPXML", "<doc/>");
    table->SetField(3, "01/02/26");
    EXPECT_EQ(table->GetField(3), "01/02/26");
    table->SetFieldByName("APPTYPE", "CVSAPApplication1_0");
    EXPECT_EQ(table->Save(""), 0);
    table->Close();

    // Field positions follow the columns in order.
    EXPECT_EQ(Query("SELECT * FROM \"BuildControl_Submitaplan\""),
              (Rows{{"BCUID-7", "", "<doc/>", "01/02/26", "CVSAPApplication1_0"}}));

    // Read back through the table, changed, and read back once more.
    table = Open(kSubmissionTable);
    table->OpenRecord("BCUID-7", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(2), "<doc/>");
    table->SetField(2, "<doc>2</doc>");
    table->Save("");
    // After a Save the same table object may open a record again without being closed first.
    table->OpenRecord("BCUID-7", 0, "");
    EXPECT_EQ(table->GetField(2), "<doc>2</doc>");
    EXPECT_EQ(table->GetField(4), "CVSAPApplication1_0");
    table->Close();
    // Still a single row: the second Save changed the stored record and did not add another.
    EXPECT_EQ(Query("SELECT count(*) FROM \"BuildControl_Submitaplan\"")[0][0], "1");
}

TEST_P(ContractTest, NullFieldsReadEmptyAndStayNullWhenUntouched) {
    Execute("INSERT INTO \"BuildControl_Submitaplan\" (\"SAPID\", \"SAPXML\") VALUES ('k', 'x')");
    auto table = Open(kSubmissionTable);
    table->OpenRecord("k", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(1), "");
    // Only SAPXML is set. MISRef was read as an empty text, but reading must not turn its NULL
    // into one when the record is saved.
    table->SetField(2, "y");
    table->Save("");
    EXPECT_EQ(Query("SELECT \"MISRef\", \"SAPXML\" FROM \"BuildControl_Submitaplan\""),
              (Rows{{"<null>", "y"}}));
}

// Close without Save, and destroying an open table, leave the table as it was: for a new
// record and for a changed one.
TEST_P(ContractTest, UnsavedChangesRollBack) {
    enum class End { Close, Destroy };
    for (bool existing : {false, true}) {
        for (End end : {End::Close, End::Destroy}) {
            SCOPED_TRACE(std::string(existing ? "update" : "insert") +
                         (end == End::Close ? " closed" : " destroyed"));
            // Clears the "9" that the rival writer of the round before has stored.
            Execute("DELETE FROM \"BuildControl_SAPCounter\"");
            if (existing) SaveCounter(*connection, "5");
            auto table = Open(kCounterTable);
            table->OpenRecord("Counter", 0, "");
            table->SetField(1, "6");
            if (end == End::Close) table->Close();
            // For the Destroy rounds this is the step that rolls back. After a Close nothing is
            // left to undo, and the destruction must do no harm.
            table.reset();
            EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\""),
                      existing ? Rows{{"5"}} : Rows{});
            // The lock is released: the next writer goes straight in.
            auto other = backend->Connect(0);
            // This connection has a busy timeout of 0, so a lock left behind would make the save
            // throw.
            SaveCounter(*other, "9");
        }
    }
}

TEST_P(ContractTest, TableNamesThatAreNoTableAreRefused) {
    const char* names[] = {
        "",
        "NoSuchTable",
        "buildcontrol_sapcounter",
        "BuildControl_SAPCounter ",
        "BuildControl_SAPCounter\"; DROP TABLE BuildControl_Submitaplan; --",
        "BuildControl_SAPCounter' OR '1'='1",
        "\"BuildControl_SAPCounter\"",
        "sqlite_master",
        "sqlite_schema",
        "pg_class",
        "AView",
    };
    // A view stands in the catalogue beside the tables, so a lookup by name alone would let it
    // through.
    Execute("CREATE VIEW \"AView\" AS SELECT 1 AS a");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        std::string description = FailureOf([&] { Open(name); });
        EXPECT_NE(description.find("no table of that name"), std::string::npos) << description;
    }
    // The three are the two BuildControl tables and CVBHost_DeliveryKeys. The count shows that the
    // DROP TABLE inside one of the names was never run as SQL and that no refused name was created
    // as a table.
    EXPECT_EQ(backend->TableCount(), "3");
}

TEST_P(ContractTest, NamesWithQuotesAreUsedAsNames) {
    // A doubled quote inside a quoted SQL name stands for one quote, so the table is called od"d
    // 'name'; -- and its key column k"ey. OpenTable gets the plain name, and the engine's quoting
    // has to be added below that interface.
    Execute("CREATE TABLE \"od\"\"d 'name'; --\" (\"k\"\"ey\" TEXT PRIMARY KEY, \"v\" TEXT)");
    auto table = connection->OpenTable("od\"d 'name'; --", "", 0);
    table->OpenRecord("a'b\"c", 0, "");
    EXPECT_FALSE(table->RecordExists());
    // The match without regard to case also holds for a name with a quote in it: K"EY finds k"ey.
    table->SetFieldByName("K\"EY", "a'b\"c");
    table->SetFieldByName("v", "1");
    table->Save("");
    table->OpenRecord("a'b\"c", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(1), "1");
    table->Close();
}

TEST_P(ContractTest, PositionsAndColumnsOutsideTheTableAreRefused) {
    auto table = Open(kCounterTable);
    table->OpenRecord("Counter", 0, "");
    // The counter table has two columns, so 0 and 1 are its only positions and 2 is the first
    // beyond them. Column names are not trimmed: "CounterValue " with a blank at its end is
    // unknown.
    const std::function<void()> refused[] = {
        [&] { table->GetField(-1); },
        [&] { table->GetField(2); },
        [&] { table->SetField(2, "x"); },
        [&] { table->SetField(INT32_MIN, "x"); },
        [&] { table->SetFieldByName("Nope", "x"); },
        [&] { table->SetFieldByName("", "x"); },
        [&] { table->SetFieldByName("CounterValue ", "x"); },
    };
    for (const auto& step : refused) {
        std::string description = FailureOf(step);
        // The description has to name the table, so that the failure can be placed.
        EXPECT_NE(description.find(kCounterTable), std::string::npos) << description;
    }
    // The record is still open and usable.
    table->SetFieldByName("countervalue", "3");
    table->Save("");
    EXPECT_EQ(ReadCounter(*connection), "3");
}

TEST_P(ContractTest, CallsOutOfOrderAreRefused) {
    struct Case {
        const char* name;
        std::function<void(CVTable&)> before;
        std::function<void(CVTable&)> refused;
    };
    auto open = [](CVTable& t) { t.OpenRecord("Counter", 0, ""); };
    auto saved = [](CVTable& t) {
        t.OpenRecord("Counter", 0, "");
        t.Save("");
    };
    auto closed = [](CVTable& t) { t.Close(); };
    auto nothing = [](CVTable&) {};
    // `before` brings a new table into a state, and `refused` is the one call that must throw
    // there. OpenRecord is accepted on a new table and after Save, but not while a record is open
    // or after Close. Field calls and Save need an open record, and both Save and Close end it.
    const Case cases[] = {
        {"GetField first", nothing, [](CVTable& t) { t.GetField(1); }},
        {"SetField first", nothing, [](CVTable& t) { t.SetField(1, "1"); }},
        {"SetFieldByName first", nothing,
         [](CVTable& t) { t.SetFieldByName("CounterValue", "1"); }},
        {"Save first", nothing, [](CVTable& t) { t.Save(""); }},
        {"Save twice", saved, [](CVTable& t) { t.Save(""); }},
        {"SetField after Save", saved, [](CVTable& t) { t.SetField(1, "1"); }},
        {"OpenRecord twice", open, [](CVTable& t) { t.OpenRecord("Other", 0, ""); }},
        {"OpenRecord after Close", closed, [](CVTable& t) { t.OpenRecord("Counter", 0, ""); }},
        {"GetField after Close", [](CVTable& t) { t.OpenRecord("Counter", 0, ""), t.Close(); },
         [](CVTable& t) { t.GetField(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto table = Open(kCounterTable);
        c.before(*table);
        FailureOf([&] { c.refused(*table); });
        // Close is accepted in each state reached here, and a second time too. It also ends a
        // record that the case left open, which would otherwise hold the lock when the next case
        // opens its own.
        table->Close();
        table->Close();
    }
    // A saved table may open the next record.
    auto table = Open(kCounterTable);
    saved(*table);
    table->OpenRecord("Counter", 0, "");
    EXPECT_TRUE(table->RecordExists());
}

TEST_P(ContractTest, OneRecordAtATimePerConnection) {
    auto first = Open(kCounterTable);
    auto second = Open(kSubmissionTable);
    first->OpenRecord("Counter", 0, "");
    // The two tables differ, yet the second is refused: a connection carries one transaction, and
    // `first` has it. Once `first` is saved the same call succeeds, so the refusal did no lasting
    // harm to `second`.
    FailureOf([&] { second->OpenRecord("1", 0, ""); });
    first->Save("");
    second->OpenRecord("1", 0, "");
    second->Save("");
}

// A joined record is stored with its holder's commit and rolled back with its holder: a key's
// record and its submission row are stored together or not at all.
TEST_P(ContractTest, JoinedRecordsShareTheirHoldersTransaction) {
    enum class End { Close, Destroy, Save };
    // Save comes last on purpose of the checks: each round expects the key to be new and the table
    // empty beforehand, and only a saved round leaves a row behind. That row is also the one the
    // part after the loop finds.
    for (End end : {End::Close, End::Destroy, End::Save}) {
        SCOPED_TRACE(end == End::Save ? "saved" : end == End::Close ? "closed" : "destroyed");
        auto holder = Open(kSubmissionTable);
        holder->OpenRecord("BCUID-6", 0, "");
        holder->SetFieldByName("SAPXML", "<doc/>");
        auto joined = Open("CVBHost_DeliveryKeys");
        // The join flag puts this record into the transaction the holder has opened. Without it a
        // second open record on one connection is refused, as OneRecordAtATimePerConnection shows.
        joined->OpenRecord("key:a", kJoinTransaction, "");
        EXPECT_FALSE(joined->RecordExists());
        joined->SetFieldByName("SAPID", "BCUID-6");
        // This Save writes the row but does not commit, so the holder alone decides the outcome.
        joined->Save("");
        // Not committed yet: another connection does not see it.
        EXPECT_EQ(Query("SELECT count(*) FROM \"CVBHost_DeliveryKeys\"")[0][0], "0");
        if (end == End::Save) holder->Save("");
        if (end == End::Close) holder->Close();
        // In the Destroy round this is what ends the transaction. `joined` is still alive at that
        // moment and must not keep the transaction open.
        holder.reset();
        const bool stored = end == End::Save;
        EXPECT_EQ(Query("SELECT \"SAPID\" FROM \"CVBHost_DeliveryKeys\""),
                  stored ? Rows{{"BCUID-6"}} : Rows{});
        EXPECT_EQ(Query("SELECT \"SAPID\" FROM \"BuildControl_Submitaplan\""),
                  stored ? Rows{{"BCUID-6"}} : Rows{});
        // The lock is released with the holder's end.
        auto other = backend->Connect(0);
        // The rival does not wait for a lock, so this succeeds only if the holder's end has
        // released everything, the joined record included.
        SaveCounter(*other, "9");
    }
    // A stored record is found, and changed where it stands, through a join.
    auto holder = Open(kSubmissionTable);
    holder->OpenRecord("BCUID-7", 0, "");
    auto joined = Open("CVBHost_DeliveryKeys");
    joined->OpenRecord("key:a", kJoinTransaction, "");
    EXPECT_TRUE(joined->RecordExists());
    // Position 2 of the delivery keys is SAPID; the value is the one the saved round stored.
    EXPECT_EQ(joined->GetField(2), "BCUID-6");
    joined->SetFieldByName("SAPID", "BCUID-7");
    joined->Save("");
    holder->Save("");
    EXPECT_EQ(Query("SELECT \"SAPID\" FROM \"CVBHost_DeliveryKeys\""), (Rows{{"BCUID-7"}}));
}

// DeleteBelow takes only records below the bound, at most `limit` of them, and commits.
TEST_P(ContractTest, DeleteBelowForgetsOldRecordsABatchAtATime) {
    for (int i = 0; i < 5; ++i)
        Execute("INSERT INTO \"CVBHost_DeliveryKeys\" (\"DeliveryKey\", \"Recorded\") VALUES ('k" +
                std::to_string(i) + "', " + std::to_string(100 + i) + ")");
    // The records hold 100 to 104, and the bound 103 is exclusive, so 100, 101 and 102 qualify.
    // With a limit of 2 the calls remove two, then one, then none. A return below the limit
    // therefore tells the caller that nothing old is left.
    EXPECT_EQ(connection->DeleteBelow("CVBHost_DeliveryKeys", "Recorded", 103, 2), 2);
    EXPECT_EQ(connection->DeleteBelow("CVBHost_DeliveryKeys", "Recorded", 103, 2), 1);
    EXPECT_EQ(connection->DeleteBelow("CVBHost_DeliveryKeys", "Recorded", 103, 2), 0);
    EXPECT_EQ(Query("SELECT \"DeliveryKey\" FROM \"CVBHost_DeliveryKeys\" ORDER BY 1"),
              (Rows{{"k3"}, {"k4"}}));
    // Not while a record is open: it would commit that record's transaction.
    auto holder = Open(kCounterTable);
    holder->OpenRecord("Counter", 0, "");
    EXPECT_NE(FailureOf([&] {
                  connection->DeleteBelow("CVBHost_DeliveryKeys", "Recorded", 200, 9);
              }).find("holds a record open"),
              std::string::npos);
    holder->Close();
    // Both remaining records lie below 200, so a count of 2 shows that the refused call deleted
    // nothing.
    EXPECT_EQ(Query("SELECT count(*) FROM \"CVBHost_DeliveryKeys\"")[0][0], "2");
}

// A join with no transaction to join would commit on its own: it is refused, before and after
// the holder's end.
TEST_P(ContractTest, AJoinWithoutAHolderIsRefused) {
    auto joined = Open("CVBHost_DeliveryKeys");
    EXPECT_NE(FailureOf([&] {
                  joined->OpenRecord("key:a", kJoinTransaction, "");
              }).find("no record of another table"),
              std::string::npos);
    auto holder = Open(kCounterTable);
    holder->OpenRecord("Counter", 0, "");
    // The same call that failed above is accepted now that a holder exists, and on the same table
    // object.
    joined->OpenRecord("key:a", kJoinTransaction, "");
    // Closing the holder rolls back the shared transaction, so the joined record has nothing left
    // to be written into.
    holder->Close();
    EXPECT_NE(FailureOf([&] { joined->Save(""); }).find("no record of another table"),
              std::string::npos);
    EXPECT_EQ(Query("SELECT count(*) FROM \"CVBHost_DeliveryKeys\"")[0][0], "0");
}

TEST_P(ContractTest, TableOutlivesItsConnection) {
    auto table = Open(kCounterTable);
    table->OpenRecord("Counter", 0, "");
    table->SetField(1, "12");
    // The table keeps alive whatever it needs of the connection's database, so destroying the
    // CVConnection neither ends the open transaction nor prevents the commit.
    connection.reset();
    table->Save("");
    table.reset();
    EXPECT_EQ(Query("SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\"")[0][0], "12");
}

// Big values and every character come back as stored. Bytes a PostgreSQL text cannot hold (NUL,
// no UTF-8) are refused there with a clear failure, and nothing is stored.
TEST_P(ContractTest, FieldTextRoundTripsUnchanged) {
    std::string large;
    // Grows to at least 6 MiB. Each line carries its own number, so a piece that is lost or out of
    // place makes the text differ, and the characters take two, three and four bytes in UTF-8.
    for (int i = 0; large.size() < 6 * 1024 * 1024; ++i)
        large += "<line n=\"" + std::to_string(i) + "\">é€😀</line>\n";
    // The explicit length 8 keeps the NUL inside the second text: four letters, the NUL and three
    // letters. Without it the string would end after "with".
    const struct {
        std::string text;
        bool utf8;
    } texts[] = {
        {"Ünïcödé – 日本語 😀", true},
        {std::string("with\0nul", 8), false},
        {"\xff\xfe not UTF-8", false},
        {"  blanks and\nnew lines\r\n", true},
        {large, true},
    };
    int n = 0;
    for (const auto& c : texts) {
        // The key has characters beyond ASCII too, so keys are checked for a round trip along with
        // the field.
        std::string key = "ключ-" + std::to_string(n++);
        SCOPED_TRACE(key);
        auto table = Open(kSubmissionTable);
        table->OpenRecord(key, 0, "");
        table->SetFieldByName("SAPXML", c.text);
        if (!c.utf8 && !backend->StoresAnyBytes()) {
            // The refusal comes at Save and not at the field call before it, and it names the
            // record's key. The same table can then open that key again, which shows that the
            // failure ended the record cleanly.
            std::string description = FailureOf([&] { table->Save(""); });
            EXPECT_NE(description.find(key), std::string::npos) << description;
            table->OpenRecord(key, 0, "");
            EXPECT_FALSE(table->RecordExists());
            table->Close();
            continue;
        }
        table->Save("");
        table->OpenRecord(key, 0, "");
        EXPECT_TRUE(table->RecordExists());
        EXPECT_EQ(table->GetField(0), key);
        // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both texts on a
        // mismatch, and the largest has millions of characters.
        EXPECT_TRUE(table->GetField(2) == c.text) << "text " << n << " changed";
        table->Close();
    }
}

// A key the engine cannot hold (a NUL, no UTF-8: refused by the server) fails its OpenRecord
// alone; the connection serves on.
TEST_P(ContractTest, AKeyTheEngineCannotHoldLeavesTheConnectionUsable) {
    for (const std::string& key : {std::string("a\0b", 3), std::string("\xff\xfe")}) {
        auto table = Open(kSubmissionTable);
        // Both outcomes are accepted, but each only on the engine it belongs to. An engine that
        // stores any bytes must get through OpenRecord and Save; the other must throw.
        try {
            table->OpenRecord(key, 0, "");
            EXPECT_TRUE(backend->StoresAnyBytes());
            table->Save("");
        } catch (const Failure& failure) {
            EXPECT_FALSE(backend->StoresAnyBytes()) << failure.Description();
        }
        table->Close();
        // A save on the same connection right after the refusal would fail if a broken transaction
        // or a lock had been left behind.
        SaveCounter(*connection, "after");
        EXPECT_EQ(ReadCounter(*connection), "after");
    }
}

TEST_P(ContractTest, FailedSaveStoresNothingAndReleasesTheLock) {
    Execute("CREATE TABLE \"Checked\" (\"k\" TEXT PRIMARY KEY, \"v\" TEXT CHECK (\"v\" <> 'bad'))");
    auto table = Open("Checked");
    table->OpenRecord("a", 0, "");
    table->SetField(1, "bad");
    std::string description = FailureOf([&] { table->Save(""); });
    std::string lower = description;
    // The engines differ in how they capitalise the words "check constraint", so the search runs
    // on a copy in lower case.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("check constraint"), std::string::npos) << description;
    EXPECT_NE(description.find("\"a\" of Checked"), std::string::npos) << description;
    // A failed Save ends the record just as a successful one does, so its fields can no longer be
    // read.
    FailureOf([&] { table->GetField(1); });

    auto other = backend->Connect(0);
    SaveCounter(*other, "1");
    // The table object itself stays usable after the failure, and the key is still missing.
    table->OpenRecord("a", 0, "");
    EXPECT_FALSE(table->RecordExists());
    table->Close();
    EXPECT_EQ(Query("SELECT count(*) FROM \"Checked\"")[0][0], "0");
}

// A new record is written whole at Save, so a table whose other columns must be set can be
// opened on a missing key.
TEST_P(ContractTest, ANewRecordIsWrittenWholeAtSave) {
    // With NOT NULL and no default, a row inserted at OpenRecord with nothing but its key would be
    // refused.
    Execute("CREATE TABLE \"Strict\" (\"k\" TEXT PRIMARY KEY, \"v\" TEXT NOT NULL)");
    auto table = Open("Strict");
    table->OpenRecord("a", 0, "");
    EXPECT_FALSE(table->RecordExists());
    table->SetField(1, "set");
    table->Save("");
    table->OpenRecord("a", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(1), "set");
    table->Close();
    EXPECT_EQ(Query("SELECT \"k\", \"v\" FROM \"Strict\""), (Rows{{"a", "set"}}));
}

// A row stored under a key while another connection had found the key missing: the second one
// waits for the first one's Save and then finds the record, so it can refuse to overwrite it;
// changing a key into one that is stored is refused as "already stored".
TEST_P(ContractTest, AKeyStoredMeanwhileIsFoundAndNeverOverwritten) {
    auto first = Open(kSubmissionTable);
    first->OpenRecord("BCUID-9", 0, "");
    EXPECT_FALSE(first->RecordExists());

    // `locked` and `failed` are atomic because the main thread reads them while the second one
    // runs. `existed` and `failure` are plain and may be read only after the join.
    std::atomic<bool> locked{false}, failed{false};
    bool existed = false;
    std::string failure;
    std::thread second([&] {
        // An exception that left the thread's function would end the whole program, so a failure
        // is carried out as text and checked after the join.
        try {
            auto other = backend->Connect(60000);
            auto table = other->OpenTable(kSubmissionTable, "", 0);
            table->OpenRecord("BCUID-9", 0, "");
            locked = true;
            existed = table->RecordExists();
            table->Close();
        } catch (const Failure& f) {
            failure = f.Description();
            failed = true;
        }
    });
    // Without this wait `first` could save before the second thread had even asked for the lock,
    // and the test would pass without any contention. `failed` ends the wait early when the thread
    // gives up.
    EXPECT_TRUE(Eventually([&] { return failed || backend->SomeoneWaits(); })) << "no writer waits";
    EXPECT_FALSE(locked);
    first->SetFieldByName("SAPXML", "<first/>");
    first->Save("");
    second.join();
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(existed);

    first->OpenRecord("BCUID-10", 0, "");
    // Field 0 can be changed before Save, so a record opened under BCUID-10 is stored as BCUID-9x.
    // That gives a stored record whose key can then be changed into the taken BCUID-9.
    first->SetField(0, "BCUID-9x");
    first->Save("");
    first->OpenRecord("BCUID-9x", 0, "");
    first->SetField(0, "BCUID-9");
    FailureOf([&] { first->Save(""); });
    // The first writer's text is still there, so neither the second thread nor the refused change
    // of key has touched the row.
    EXPECT_EQ(
        Query("SELECT \"SAPXML\" FROM \"BuildControl_Submitaplan\" WHERE \"SAPID\" = 'BCUID-9'"),
        (Rows{{"<first/>"}}));
}

// The second writer waits for the first one's Save (asleep in a lock, not polling it) and then
// reads what it saved.
TEST_P(ContractTest, SecondWriterWaitsForTheFirstOnesSave) {
    SaveCounter(*connection, "1");
    auto first = Open(kCounterTable);
    first->OpenRecord("Counter", 0, "");

    std::atomic<bool> locked{false}, failed{false};
    std::string seen;
    std::string failure;
    std::thread second([&] {
        try {
            // A timeout of 60 seconds, so a slow machine does not turn the wait under test into a
            // failure.
            auto other = backend->Connect(60000);
            auto table = other->OpenTable(kCounterTable, "", 0);
            table->OpenRecord("Counter", 0, "");
            locked = true;
            seen = table->GetField(1);
            // The new value is built on the one that was read. Had the read happened before the
            // wait, `seen` would be "1" and the final text "1+second".
            table->SetField(1, seen + "+second");
            table->Save("");
        } catch (const Failure& f) {
            failure = f.Description();
            failed = true;
        }
    });
    EXPECT_TRUE(Eventually([&] { return failed || backend->SomeoneWaits(); })) << "no writer waits";
    EXPECT_FALSE(locked);  // cannot be true while `first` holds the lock, however slow the machine
    first->SetField(1, "first");
    first->Save("");
    second.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(seen, "first");
    EXPECT_EQ(ReadCounter(*connection), "first+second");
}

TEST_P(ContractTest, BusyTimeoutExpiryFailsAndLeavesTheDatabaseUsable) {
    auto first = Open(kCounterTable);
    first->OpenRecord("Counter", 0, "");
    // Waits only 100 ms, while `first` keeps its lock through the whole attempt, so the timeout is
    // certain to expire.
    auto impatient = backend->Connect(100);
    auto table = impatient->OpenTable(kCounterTable, "", 0);
    std::string description = FailureOf([&] { table->OpenRecord("Counter", 0, ""); });
    EXPECT_NE(description.find(backend->LockTimeoutText()), std::string::npos) << description;
    // The OpenRecord that timed out left no record open, so there is nothing to save.
    FailureOf([&] { table->Save(""); });

    first->SetField(1, "2");
    first->Save("");
    // The same table object that timed out succeeds once the lock is free, and it reads the value
    // saved in the meantime.
    table->OpenRecord("Counter", 0, "");
    EXPECT_EQ(table->GetField(1), "2");
    table->Close();
    auto rows = impatient->OpenTable(kSubmissionTable, "", 0);
    rows->OpenRecord("BCUID-2", 0, "");
    rows->Save("");
    EXPECT_EQ(Query("SELECT count(*) FROM \"BuildControl_Submitaplan\"")[0][0], "1");
}

// Read-increment-write loops that run side by side (threads, and processes as several hosts
// are) never lose an increment.
TEST_P(ContractTest, ConcurrentIncrementsAreNeverLost) {
    constexpr int kWorkers = 3;
    constexpr int kRounds = 100;
    // Each worker makes its own connection. The lock is held from OpenRecord to Save, so no other
    // worker can read between this one's read and its write. A counter that is not stored yet
    // reads as an empty text and counts as 0.
    auto work = [&] {
        auto connection = backend->Connect(60000);
        for (int i = 0; i < kRounds; ++i) {
            auto table = connection->OpenTable(kCounterTable, "", 0);
            table->OpenRecord("Counter", 0, "");
            std::string text = table->GetField(1);
            table->SetField(1, std::to_string((text.empty() ? 0 : std::stoi(text)) + 1));
            table->Save("");
            table->Close();
        }
    };
    for (bool processes : {false, true}) {
        SCOPED_TRACE(processes ? "processes" : "threads");
        // Both rounds start without a counter, so each must end at exactly 3 * 100 = 300; a lower
        // value means that an increment was overwritten.
        Execute("DELETE FROM \"BuildControl_SAPCounter\"");
        if (processes) {
            std::vector<pid_t> children;
            for (int w = 0; w < kWorkers; ++w) {
                // The child inherits the fixture's open connection but must not use it; work()
                // opens a new one, as a separate host would.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                    try {
                        work();
                    } catch (...) {
                        // _exit skips destructors and exit handlers, so the child neither closes
                        // what it inherited from the parent nor goes on running the remaining
                        // tests. The status is all it reports back.
                        _exit(1);
                    }
                    _exit(0);
                }
                children.push_back(pid);
            }
            for (pid_t pid : children) {
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                // Being killed by a signal counts as a failure too, not just a nonzero status.
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            }
        } else {
            std::vector<std::thread> threads;
            std::atomic<int> failures{0};
            for (int w = 0; w < kWorkers; ++w)
                threads.emplace_back([&] {
                    try {
                        work();
                    } catch (...) {
                        ++failures;
                    }
                });
            for (auto& thread : threads) thread.join();
            EXPECT_EQ(failures, 0);
        }
        EXPECT_EQ(ReadCounter(*connection), std::to_string(kWorkers * kRounds));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ContractTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) {
                             // The name becomes the end of each test's name, so one engine can be
                             // chosen with a filter; GoogleTest accepts only letters, digits and
                             // underscores here.
                             return info.param == Engine::Sqlite ? "Sqlite" : "Postgres";
                         });

// ---------------------------------------------------------------------------------------------
// What is particular to the database server.

namespace {

// A database of its own for one test, owned by clerk.
std::string NewDatabase(const std::string& name) {
    // PostgreSQL runs neither statement inside a transaction block, so they go in separate calls.
    // The name is put into the SQL without quotes and must be a plain one in lower case. The drop
    // fails while a session is still open on the database, so a test that reuses a name must let
    // its connection go first.
    Server().Psql("DROP DATABASE IF EXISTS " + name);
    Server().Psql("CREATE DATABASE " + name + " OWNER clerk");
    return name;
}

// A TCP relay to the server that can lose a COMMIT, or its answer, as a dropped connection does.
class CommitDroppingProxy {
public:
    enum class Mode { Forward, DropCommit, DropAnswer };

    explicit CommitDroppingProxy(uint16_t target) : m_target(target) {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Port 0 lets the system choose a free one; getsockname then reads back which it was.
        sockaddr_in address = Loopback(0);
        socklen_t size = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(m_listener, 16) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("proxy: cannot listen");
        m_port = ntohs(address.sin_port);
        // Started last, when the socket already listens and the port is known, so a client can
        // connect as soon as the constructor returns.
        m_thread = std::thread([this] { Accept(); });
    }
    ~CommitDroppingProxy() {
        // The order matters. The flag is set first, then the shutdown wakes the accept call, and
        // only after that thread has been joined can m_pumps no longer grow and be walked here.
        // The listener is closed when nobody uses it any more.
        m_stop = true;
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (auto& pump : m_pumps) pump.join();
        close(m_listener);
    }

    std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
    // The next COMMIT that passes is dropped, or its answer is: the connection closes.
    void Arm(Mode mode) { m_mode = mode; }
    bool Fired() const { return m_fired; }

private:
    static sockaddr_in Loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void Accept() {
        for (;;) {
            int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            // A client that was accepted just as the proxy stops has no pump to own it, so it is
            // closed here.
            if (client < 0 || m_stop) {
                if (client >= 0) close(client);
                return;
            }
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = Loopback(m_target);
            if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                close(client);
                close(server);
                continue;
            }
            // The pump takes over both sockets and closes them when it ends. Each reconnect of the
            // host arrives as a new client and gets a pump of its own.
            m_pumps.emplace_back([this, client, server] { Pump(client, server); });
        }
    }

    void Pump(int client, int server) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        char buffer[65536];
        for (bool open = true; open && !m_stop;) {
            // The poll gives up after 100 ms, so a quiet connection still notices m_stop and the
            // destructor's join does not hang.
            if (poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    open = false;
                    break;
                }
                std::string_view chunk(buffer, static_cast<size_t>(n));
                Mode mode = m_mode;
                // Only what the host sends, index 0, is searched. The protocol ends a statement's
                // text with a NUL, so looking for COMMIT with its NUL finds the statement itself
                // and not the word at the start of a longer text.
                if (i == 0 && mode != Mode::Forward &&
                    chunk.find(std::string_view("COMMIT\0", 7)) != std::string_view::npos) {
                    // Disarmed before the connection is cut, so the host's next connection through
                    // this proxy is relayed without interference.
                    m_mode = Mode::Forward;
                    m_fired = true;
                    if (mode == Mode::DropAnswer) {
                        (void)!write(server, buffer, static_cast<size_t>(n));
                        // The server has the COMMIT by now. The pause lets it finish before the
                        // connection closes, while its answer is never read or passed on. In
                        // DropCommit mode the chunk is not forwarded at all.
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    }
                    open = false;
                    break;
                }
                // 1 - i is the other side. A write that fails or comes up short ends the relay,
                // because the stream could not be continued correctly.
                if (write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) open = false;
            }
        }
        close(client);
        close(server);
    }

    uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<Mode> m_mode{Mode::Forward};
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
    std::vector<std::thread> m_pumps;
};

}  // namespace

// Connect makes the tables with exactly the names and keys of the schema.
TEST(PgConnectTest, ConnectCreatesTheHostsTablesWithTheirKeys) {
    auto connection = PgConnection(NewDatabase("fresh"));
    EXPECT_EQ(connection->Connect(0, ""), 0);
    EXPECT_EQ(Server().Psql("SELECT table_name, column_name, data_type FROM "
                            "information_schema.columns WHERE table_schema = 'public' "
                            "ORDER BY table_name, ordinal_position",
                            "fresh"),
              "BuildControl_SAPCounter|CounterKey|text\n"
              "BuildControl_SAPCounter|CounterValue|text\n"
              "BuildControl_Submitaplan|SAPID|text\n"
              "BuildControl_Submitaplan|MISRef|text\n"
              "BuildControl_Submitaplan|SAPXML|text\n"
              "BuildControl_Submitaplan|DateAccepted|text\n"
              "BuildControl_Submitaplan|AppType|text\n"
              "CVBHost_DeliveryKeys|DeliveryKey|text\n"
              "CVBHost_DeliveryKeys|Digest|text\n"
              "CVBHost_DeliveryKeys|SAPID|text\n"
              "CVBHost_DeliveryKeys|Claim|text\n"
              "CVBHost_DeliveryKeys|Recorded|bigint");
    // One primary key index for each of the host's three tables; the column listing above does not
    // show keys.
    EXPECT_EQ(Server().Psql("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                            "WHERE (c.relname LIKE 'BuildControl%' OR c.relname = "
                            "'CVBHost_DeliveryKeys') AND i.indisprimary",
                            "fresh"),
              "3");
    EXPECT_EQ(connection->Describe(),
              "PostgreSQL database \"fresh\" on " + Server().Server() + " as clerk");
    // The host names itself to the server.
    auto table = connection->OpenTable(kCounterTable, "", 0);
    table->OpenRecord("Counter", 0, "");
    // The count is taken while a record is open. It must be 1, so the record uses the connection's
    // one session and opens no second.
    EXPECT_EQ(Server().Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                            "'cvbhost' AND datname = 'fresh'"),
              "1");
    table->Close();
    // A second host on the same database finds them and keeps what is stored.
    SaveCounter(*connection, "41");
    auto again = PgConnection("fresh");
    again->Connect(0, "");
    EXPECT_EQ(ReadCounter(*again), "41");
}

// The documents are stored compressed with lz4 on every connection the host makes, a new one
// after a restart too, and a document stored before with the server's default reads back the same.
TEST(PgConnectTest, DocumentsAreStoredCompressedWithLz4) {
    auto connection = PgConnection(NewDatabase("compression"));
    connection->Connect(0, "");
    std::string document;
    // Repetitive and over 20 KiB: PostgreSQL compresses only values of rows beyond about 2 kB, so
    // a short document would show no method at all.
    for (int i = 0; document.size() < 20 * 1024; ++i)
        document += "<Applicant><Name>Applicant " + std::to_string(i) + "</Name></Applicant>";
    // Inserted through psql, whose session lacks the host's setting, so this row gets the server's
    // default method, pglz.
    Server().Psql(
        "INSERT INTO \"BuildControl_Submitaplan\" (\"SAPID\", \"SAPXML\") VALUES "
        "('before', '" +
            document + "')",
        "compression");
    auto store = [&](const std::string& key) {
        auto rows = connection->OpenTable(kSubmissionTable, "", 0);
        rows->OpenRecord(key, 0, "");
        rows->SetField(2, document);
        rows->Save("");
        rows->Close();
    };
    store("first");
    // The restart ends the host's session. The next store runs on a new one, where the compression
    // setting has to be made again.
    Server().Restart("fast");
    store("after restart");
    // The method is recorded with each stored value, so old and new rows can stand side by side.
    // The comparison works on the unpacked texts, and 't' means that each equals the document
    // stored before.
    EXPECT_EQ(Server().Psql("SELECT \"SAPID\", pg_column_compression(\"SAPXML\"), "
                            "\"SAPXML\" = (SELECT \"SAPXML\" FROM \"BuildControl_Submitaplan\" "
                            "WHERE \"SAPID\" = 'before') FROM \"BuildControl_Submitaplan\" "
                            "ORDER BY 1",
                            "compression"),
              "after restart|lz4|t\nbefore|pglz|t\nfirst|lz4|t");
    auto rows = connection->OpenTable(kSubmissionTable, "", 0);
    rows->OpenRecord("before", 0, "");
    EXPECT_EQ(rows->GetField(2), document);
    rows->Close();
}

namespace {

// A port of 127.0.0.1 on which, after this, nothing listens.
uint16_t ClosedPort() {
    // Binding to port 0 reserves a free port. It is closed again without ever listening, so a
    // connection to it is refused at once and does not run into a timeout.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

TEST(PgConnectTest, StartFailuresSayWhatToDoAndNeverThePassword) {
    const uint16_t closedPort = ClosedPort();
    Server();
    struct Case {
        const char* name;
        std::string server, database, user, password;
        std::string expected;
        // With "prefer" the client tries TLS and goes on without it when the server has none, so
        // the cases that are not about TLS get past that step.
        const char* sslMode = "prefer";
        const char* sslRootCert = "";
    } cases[] = {
        {"wrong password", Server().Server(), "contract", "clerk", "not-the-password",
         "refused the password of the user \"clerk\""},
        {"no password", Server().Server(), "contract", "clerk", "",
         "asks a password of the user \"clerk\" and none is set"},
        {"missing database", Server().Server(), "nosuchdb", "clerk", kPassword,
         "the database \"nosuchdb\" does not exist on the server " + Server().Server()},
        {"unreachable", "127.0.0.1:" + std::to_string(closedPort), "contract", "clerk", kPassword,
         ("the database server 127.0.0.1:" + std::to_string(closedPort) + " cannot be reached")},
        {"no such socket folder", "/nonexistent/folder", "contract", "clerk", kPassword,
         "the database server /nonexistent/folder cannot be reached"},
        {"TLS required of a server without it", Server().Server(), "contract", "clerk", kPassword,
         "the TLS connection to the database server " + Server().Server() +
             " failed (sslmode require): server does not support SSL, but SSL was required",
         "require"},
        {"TLS verified against a certificate authority", Server().Server(), "contract", "clerk",
         kPassword,
         "the TLS connection to the database server " + Server().Server() +
             " failed (sslmode verify-full)",
         "verify-full", "/nonexistent/ca.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CVConnection connection;
        connection.UserName(c.user);
        connection.Password(c.password);
        connection.ServerName(c.server);
        connection.DatabaseName(c.database);
        connection.ConnectTimeoutS(2);
        connection.SslMode(c.sslMode);
        connection.SslRootCert(c.sslRootCert);
        std::string description = FailureOf([&] { connection.Connect(0, ""); });
        EXPECT_NE(description.find(c.expected), std::string::npos) << description;
        // An empty text is found in every string, so the case without a password has to skip this
        // check.
        if (!c.password.empty()) {
            EXPECT_EQ(description.find(c.password), std::string::npos) << description;
        }
        EXPECT_EQ(connection.Describe(), "");
    }
}

// A password is masked only where a server could have echoed it, in a quoted value: a short one
// that is part of the wording leaves the message whole and shows nowhere where it occurs.
TEST(PgConnectTest, ShortPasswordsLeaveTheMessagesWhole) {
    // The passwords "e" and "o" occur in almost any sentence. If each occurrence were replaced,
    // the expected messages below would be full of asterisks and would not match.
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
    const struct {
        const char* name;
        std::string server, user, password;
        std::string expected;
    } cases[] = {
        {"wrong password", Server().Server(), "clerk", "e",
         "the database server " + Server().Server() +
             " refused the password of the user \"clerk\"; check CVBHOST_DB_PASSWORD or the "
             "password file"},
        {"unreachable", closed, "clerk", "e",
         "the database server " + closed + " cannot be reached ("},
        {"no such socket folder", "/nonexistent/folder", "clerk", "o",
         "the database server /nonexistent/folder cannot be reached ("},
        // The server names the role in its refusal; a name that holds the password is masked.
        {"echoed name holding the password", Server().Server(), "clerk-hunter2", "hunter2",
         "role \"***\" is not permitted to log in)"},
    };
    // NOLOGIN makes the server refuse this role by name, and that name contains the password. The
    // quoted value is then masked as a whole, not just the part that matches.
    Server().Psql(
        "DROP ROLE IF EXISTS \"clerk-hunter2\"; "
        "CREATE ROLE \"clerk-hunter2\" NOLOGIN PASSWORD 'hunter2'");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVConnection connection;
        connection.UserName(c.user);
        connection.Password(c.password);
        connection.ServerName(c.server);
        connection.DatabaseName("contract");
        connection.ConnectTimeoutS(2);
        const std::string description = FailureOf([&] { connection.Connect(0, ""); });
        EXPECT_NE(description.find(c.expected), std::string::npos) << description;
        // Masked where the server echoed the password, and nowhere else.
        EXPECT_EQ(description.find("***") != std::string::npos,
                  c.expected.find("***") != std::string::npos)
            << description;
    }
}

TEST(PgConnectTest, TablesOfAnotherShapeStopTheStart) {
    const struct {
        const char* name;
        const char* create;
        const char* expected;
    } cases[] = {
        {"missing column",
         "CREATE TABLE \"BuildControl_Submitaplan\" (\"SAPID\" TEXT PRIMARY KEY, \"SAPXML\" TEXT)",
         "The table BuildControl_Submitaplan of the database \"shape\" on"},
        {"columns in another order",
         "CREATE TABLE \"BuildControl_SAPCounter\" (\"CounterValue\" TEXT, \"CounterKey\" TEXT "
         "PRIMARY KEY)",
         "the column CounterKey is not in position 1"},
        {"no key",
         "CREATE TABLE \"BuildControl_SAPCounter\" (\"CounterKey\" TEXT, \"CounterValue\" TEXT)",
         "its column CounterKey is no primary key"},
    };
    // Each round builds the database anew with one unfit table, made as clerk. The round's
    // connection is destroyed at the end of the loop body, before the next round drops the
    // database.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewDatabase("shape");
        Server().Psql(std::string("SET ROLE clerk; ") + c.create, "shape");
        auto connection = PgConnection("shape");
        std::string description = FailureOf([&] { connection->Connect(0, ""); });
        EXPECT_NE(description.find(c.expected), std::string::npos) << description;
        EXPECT_NE(description.find("has another shape than the host needs"), std::string::npos)
            << description;
    }
    // Several missing columns are reported together, in the order of the schema, so that one
    // failed start is enough to learn them all.
    EXPECT_NE(FailureOf([&] {
                  NewDatabase("shape");
                  Server().Psql(
                      "SET ROLE clerk; CREATE TABLE \"BuildControl_Submitaplan\" "
                      "(\"SAPID\" TEXT PRIMARY KEY, \"MISRef\" TEXT)",
                      "shape");
                  PgConnection("shape")->Connect(0, "");
              }).find("the columns SAPXML, DateAccepted, AppType are missing"),
              std::string::npos);
}

// A server that restarts (fast or immediate) or is down for a while needs no new Connect: the
// first use after a restart reconnects by itself, and while the server is down each use fails
// at once, saying the server cannot be reached.
// A missing key is locked by a claim on the table's name and the key: another connection
// waits for the same key of the same table only, never for another key or another table's.
TEST(PgLockTest, AMissingKeyIsLockedForItsTableAndKeyOnly) {
    const std::string database = NewDatabase("claims");
    Server().Psql("SET ROLE clerk; CREATE TABLE \"Other\" (\"k\" TEXT PRIMARY KEY, \"v\" TEXT)",
                  database);
    auto holder = PgConnection(database);
    holder->Connect(0, "");
    auto held = holder->OpenTable(kSubmissionTable, "", 0);
    // The key is not stored yet, so there is no row to lock; what holds off the others must be a
    // lock on the name itself.
    held->OpenRecord("BCUID-1", 0, "");

    auto impatient = PgConnection(database, 200);
    impatient->Connect(0, "");
    struct Case {
        const char* table;
        const char* key;
        bool waits;
    };
    // "BCUID-1x" starts with the held key and must still go through, so the whole key counts. The
    // same key in Other goes through as well, so the table is part of the lock. Only the last case
    // asks for both and has to wait.
    for (const Case& c :
         {Case{kSubmissionTable, "BCUID-2", false}, Case{"Other", "BCUID-1", false},
          Case{kSubmissionTable, "BCUID-1x", false}, Case{kSubmissionTable, "BCUID-1", true}}) {
        SCOPED_TRACE(std::string(c.table) + " " + c.key);
        auto table = impatient->OpenTable(c.table, "", 0);
        if (c.waits) {
            std::string description = FailureOf([&] { table->OpenRecord(c.key, 0, ""); });
            EXPECT_NE(description.find("held the lock for more than 200 ms"), std::string::npos)
                << description;
        } else {
            table->OpenRecord(c.key, 0, "");
            EXPECT_FALSE(table->RecordExists());
        }
        table->Close();
    }
    held->SetFieldByName("SAPXML", "<held/>");
    // The holder's transaction has come through the rival's attempts unharmed, and the rival then
    // finds the record it could not open before.
    held->Save("");
    auto table = impatient->OpenTable(kSubmissionTable, "", 0);
    table->OpenRecord("BCUID-1", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(2), "<held/>");
    table->Close();
}

TEST(PgFaultTest, ServerRestartsAndOutagesNeedNoNewConnect) {
    auto connection = PgConnection(NewDatabase("restarts"));
    connection->Connect(0, "");
    SaveCounter(*connection, "1");
    for (const char* mode : {"fast", "immediate"}) {
        SCOPED_TRACE(mode);
        // The restart cuts the session that `connection` holds. The saves below must work without
        // another Connect.
        Server().Restart(mode);
        // The counter's commit is not flushed on its own; the row's durable commit after it
        // makes both durable, so both outlive an immediate stop.
        SaveCounter(*connection, std::string("after ") + mode);
        auto rows = connection->OpenTable(kSubmissionTable, "", 0);
        rows->OpenRecord(mode, 0, "");
        rows->Save("");
        rows->Close();
        EXPECT_EQ(ReadCounter(*connection), std::string("after ") + mode);

        Server().Stop(mode);
        // The limit of 4 seconds further down covers both failing calls together.
        auto started = std::chrono::steady_clock::now();
        std::string description = FailureOf([&] { ReadCounter(*connection); });
        EXPECT_NE(description.find("the database server " + Server().Server()), std::string::npos)
            << description;
        // The call before this one need only name the server; this one must say that it cannot be
        // reached.
        description = FailureOf([&] { SaveCounter(*connection, "lost"); });
        EXPECT_NE(description.find("cannot be reached"), std::string::npos) << description;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        Server().Start();
        // Shows two things at once: the connection recovers when the server is back, and the
        // "lost" value was not stored.
        EXPECT_EQ(ReadCounter(*connection), std::string("after ") + mode);
    }
}

// A COMMIT whose answer is lost is resolved by reading the record back: saved when the server
// committed it, a failure when it never arrived. Never the other way round.
TEST(PgFaultTest, ALostCommitIsResolvedByReadingTheRecordBack) {
    NewDatabase("lostcommit");
    // Declared before the connection, so it is still relaying when the connection is closed.
    CommitDroppingProxy proxy(Server().Port());
    auto connection = PgConnection("lostcommit");
    // Replaces the direct address that PgConnection has set. Psql still goes straight to the
    // server and so sees what was really committed.
    connection->ServerName(proxy.Server());
    connection->Connect(0, "");
    for (auto mode :
         {CommitDroppingProxy::Mode::DropAnswer, CommitDroppingProxy::Mode::DropCommit}) {
        bool answerLost = mode == CommitDroppingProxy::Mode::DropAnswer;
        SCOPED_TRACE(answerLost ? "answer lost" : "commit lost");
        std::string key = answerLost ? "BCUID-1" : "BCUID-2";
        auto table = connection->OpenTable(kSubmissionTable, "", 0);
        table->OpenRecord(key, 0, "");
        table->SetFieldByName("SAPXML", "<doc>" + key + "</doc>");
        // Armed only after OpenRecord, so the next COMMIT to pass is the one this Save sends.
        proxy.Arm(mode);
        if (answerLost) {
            // Save reports success although its connection broke, because the row was found when
            // it was read back over a new one.
            EXPECT_EQ(table->Save(""), 0);
        } else {
            std::string description = FailureOf([&] { table->Save(""); });
            EXPECT_NE(description.find("was not stored"), std::string::npos) << description;
        }
        // Guards the test itself: had the proxy not fired, an ordinary Save would have met the
        // expectation of the first round.
        EXPECT_TRUE(proxy.Fired());
        EXPECT_EQ(Server().Psql("SELECT count(*) FROM \"BuildControl_Submitaplan\" WHERE "
                                "\"SAPID\" = '" +
                                    key + "'",
                                "lostcommit"),
                  answerLost ? "1" : "0");
        table->Close();
        // And the connection serves on.
        SaveCounter(*connection, key);
        // Both calls run through the proxy again, which has gone back to plain forwarding, so the
        // host has made a new connection by itself.
        EXPECT_EQ(ReadCounter(*connection), key);
    }
}

// No database server is started here. The first test that asks for Server() does that, so a run
// filtered to the embedded engine's tests does not start one.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
