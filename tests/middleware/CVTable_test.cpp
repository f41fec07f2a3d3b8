// CVConnection and CVTable over a real SQLite file in a temporary folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CVConnection.h"
#include "Failure.h"
#include "SqliteDatabase.h"
#include "TempFolder.h"

namespace fs = std::filesystem;

namespace {

// Distinctive enough not to turn up by chance in a path or an error text, so the searches for it
// in descriptions mean what they seem to.
constexpr const char* kPassword = "pw-Secret-7731";

// Rows of a query run on its own connection, NULL as "<null>".
std::vector<std::vector<std::string>> Query(const fs::path& file, const std::string& sql) {
    // Opened without the create flag: a missing file fails here instead of becoming a new, empty
    // database.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            // The text is fetched first and its byte count after it, so the count is that of the
            // UTF-8 form. Passing the length keeps text after an embedded nul, and a null pointer
            // stands for SQL NULL.
            const unsigned char* text = sqlite3_column_text(stmt, i);
            row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt, i)))
                               : "<null>");
        }
        rows.push_back(row);
    }
    // Finalized before the close, because sqlite3_close refuses a connection that still has
    // statements.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Changes the file as another program would, past the CVConnection under test. No busy timeout is
// set here, so call it only while no table has a record open: a held write lock fails it at once.
void Execute(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    // The message is SQLite's own allocation; freeing null, as after a success, does nothing.
    sqlite3_free(error);
    sqlite3_close(db);
}

// Every setting is made before Connect, which uses them. The empty server name selects the
// embedded file. With a `busyTimeoutMs` of 0 a writer fails at once instead of waiting, which is
// how tests prove that a lock is free; the long values are for tests whose writers really queue.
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
        // Each expected failure in this suite passes through here, so each one is also checked for
        // a leaked password.
        EXPECT_EQ(std::string(failure.Description()).find(kPassword), std::string::npos);
        return failure.Description();
    }
    // The failure is recorded without an exception, so the caller goes on with an empty
    // description and its own text search fails too.
    ADD_FAILURE() << "no Failure thrown";
    return {};
}

// Gives each test a fresh folder and an open connection to test.db in it. Connect makes both
// tables, so a test starts with them present and empty.
class TableTest : public ::testing::Test {
protected:
    void SetUp() override { connection = Connected(folder.path()); }
    fs::path File() const { return folder.path() / "test.db"; }
    std::unique_ptr<CVTable> Open(const char* name) { return connection->OpenTable(name, "", 0); }

    // Declared before `connection`, so it is destroyed after it: the database is closed before its
    // folder goes.
    TempFolder folder{"cvtable-"};
    std::unique_ptr<CVConnection> connection;
};

// Saves `value` as the counter in its own transaction.
void SaveCounter(CVConnection& connection, const std::string& value) {
    // OpenRecord takes the write lock and Save commits, so this needs a connection with no other
    // record open. The stored value is replaced whatever it was.
    auto table = connection.OpenTable(kCounterTable, "", 0);
    table->OpenRecord("Counter", 0, "");
    table->SetField(1, value);
    table->Save("");
    table->Close();
}

// Reading also goes through OpenRecord and so needs the write lock; Close without Save gives it
// back and changes nothing. A counter that was never saved reads as the empty string. The field is
// copied out before Close, after which GetField is refused.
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
    // WAL mode is kept in the file itself, so a separate connection that never asked for it sees
    // it too.
    EXPECT_EQ(Query(File(), "PRAGMA journal_mode")[0][0], "wal");

    // A second Connect on an existing file keeps what is stored.
    SaveCounter(*connection, "41");
    // The first connection is still open here, so this also covers two connections on one file.
    auto again = Connected(folder.path());
    EXPECT_EQ(ReadCounter(*again), "41");
}

// Rows are acknowledged only once durable; the counter's commit leaves its flush to the row's.
TEST_F(TableTest, OnlyTheCounterCommitsWithoutItsOwnFlush) {
    // The level is a property of the SQLite engine and not of the general database interface,
    // hence the cast.
    auto* engine = dynamic_cast<SqliteDatabase*>(connection->Database());
    ASSERT_NE(engine, nullptr);
    Execute(File(), "CREATE TABLE Other (k TEXT PRIMARY KEY, v TEXT)");
    const struct {
        const char* table;
        // SQLite's `synchronous` setting: 1 is NORMAL, which in WAL mode commits without syncing
        // the log, and 2 is FULL, which syncs it at each commit. The counter comes up again after
        // a level 2 table to show that the level is set anew for each record, down as well as up.
        int level;
    } cases[] = {{kCounterTable, 1}, {kSubmissionTable, 2}, {kCounterTable, 1}, {"Other", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        auto table = Open(c.table);
        table->OpenRecord("k", 0, "");
        // Read between OpenRecord and Save, since this is the level the coming commit will use.
        EXPECT_EQ(engine->SynchronousLevel(), c.level);
        table->Save("");
    }
}

// An empty server name or "embedded", in either case of letters, means a file. An empty database
// name falls back to cvbhost.db, a relative one is placed in the data folder, and an absolute path
// is used as it is.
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
        // Describe stays empty until Connect has succeeded.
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
        EXPECT_NO_THROW(connection.OpenTable(kSubmissionTable, "", 0));
    }
}

TEST(ConnectTest, UnusableSettingsFailWithAClearDescription) {
    TempFolder folder{"cvtable-"};
    // Three obstacles: a regular file used as if it were a directory, a file without SQLite's
    // header, and a directory where the database file should be.
    std::ofstream(folder.path() / "regular") << "a regular file";
    std::ofstream(folder.path() / "garbage.db") << std::string(4096, 'x');
    fs::create_directory(folder.path() / "folder.db");
    struct Case {
        const char* server;
        std::string database;
        const char* expected;
    } cases[] = {
        {"db.example:5432", "cvb", "PostgreSQL backend is not available"},
        {"", "regular/cvbhost.db", "regular/cvbhost.db: unable to open database file"},
        {"", "folder.db", "folder.db: unable to open database file"},
        {"", "garbage.db", "garbage.db: file is not a database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.database);
        CVConnection connection;
        connection.UserName("clerk");
        connection.Password(kPassword);
        connection.ServerName(c.server);
        connection.DatabaseName(c.database);
        connection.DataFolder(folder.path());
        std::string description = FailureOf([&] { connection.Connect(0, ""); });
        EXPECT_NE(description.find(c.expected), std::string::npos) << description;
        // A failed Connect leaves the object as unconnected as before: nothing to describe, and
        // OpenTable refuses.
        EXPECT_EQ(connection.Describe(), "");
        EXPECT_NE(
            FailureOf([&] { connection.OpenTable(kCounterTable, "", 0); }).find("not connected"),
            std::string::npos);
    }
    // The file that is no database is left as it was.
    std::ifstream garbage(folder.path() / "garbage.db");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(garbage), {}), std::string(4096, 'x'));
}

TEST_F(TableTest, MissingKeyGivesAnEmptyNewRecordThatSaveStores) {
    auto table = Open(kSubmissionTable);
    table->OpenRecord("BCUID-7", 0, "");
    EXPECT_FALSE(table->RecordExists());
    // The key passed to OpenRecord already fills the key column of a new record; the other four
    // columns read empty.
    EXPECT_EQ(table->GetField(0), "BCUID-7");
    for (int position = 1; position < 5; ++position) EXPECT_EQ(table->GetField(position), "");

    // Column names match whatever their case, unlike table names, which must match exactly.
    table->SetFieldByName("sapid", "BCUID-7");
    table->SetFieldByName("MISRef", "");
    table->SetFieldByName("SAPXML", "<doc/>");
    // Positions count from 0, so 3 is DateAccepted. The next line reads the value back before it
    // is saved.
    table->SetField(3, "01/02/26");
    EXPECT_EQ(table->GetField(3), "01/02/26");
    table->SetFieldByName("APPTYPE", "CVSAPApplication1_0");
    EXPECT_EQ(table->Save(""), 0);
    table->Close();

    EXPECT_EQ(Query(File(), "SELECT * FROM BuildControl_Submitaplan"),
              (std::vector<std::vector<std::string>>{
                  {"BCUID-7", "", "<doc/>", "01/02/26", "CVSAPApplication1_0"}}));

    // Read back through the table, changed, and read back once more.
    table = Open(kSubmissionTable);
    table->OpenRecord("BCUID-7", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(2), "<doc/>");
    table->SetField(2, "<doc>2</doc>");
    table->Save("");
    // After Save the same table object may open a record again, and this reads what the database
    // now holds.
    table->OpenRecord("BCUID-7", 0, "");
    EXPECT_EQ(table->GetField(2), "<doc>2</doc>");
    EXPECT_EQ(table->GetField(4), "CVSAPApplication1_0");
    table->Close();
    // Still one row: saving a record that exists updates it and does not insert a second.
    EXPECT_EQ(Query(File(), "SELECT count(*) FROM BuildControl_Submitaplan")[0][0], "1");
}

TEST_F(TableTest, NullFieldsReadEmptyAndStayNullWhenUntouched) {
    Execute(File(), "INSERT INTO BuildControl_Submitaplan (SAPID, SAPXML) VALUES ('k', 'x')");
    auto table = Open(kSubmissionTable);
    table->OpenRecord("k", 0, "");
    EXPECT_TRUE(table->RecordExists());
    // GetField cannot tell NULL from empty text. Save must therefore not write back what GetField
    // returns for untouched fields, or MISRef would turn from NULL into an empty string.
    EXPECT_EQ(table->GetField(1), "");
    table->SetField(2, "y");
    table->Save("");
    EXPECT_EQ(Query(File(), "SELECT MISRef, SAPXML FROM BuildControl_Submitaplan"),
              (std::vector<std::vector<std::string>>{{"<null>", "y"}}));
}

// Close without Save, and destroying an open table, leave the table as it was: for a new
// record and for a changed one.
TEST_F(TableTest, UnsavedChangesRollBack) {
    enum class End { Close, Destroy };
    for (bool existing : {false, true}) {
        for (End end : {End::Close, End::Destroy}) {
            SCOPED_TRACE(std::string(existing ? "update" : "insert") +
                         (end == End::Close ? " closed" : " destroyed"));
            // Each of the four combinations starts without a counter row, whatever the round
            // before left.
            Execute(File(), "DELETE FROM BuildControl_SAPCounter");
            if (existing) SaveCounter(*connection, "5");
            auto table = Open(kCounterTable);
            table->OpenRecord("Counter", 0, "");
            table->SetField(1, "6");
            if (end == End::Close) table->Close();
            // For End::Destroy this alone has to undo the change; for End::Close it destroys a
            // table that is closed already.
            table.reset();
            EXPECT_EQ(Query(File(), "SELECT CounterValue FROM BuildControl_SAPCounter"),
                      existing ? std::vector<std::vector<std::string>>{{"5"}}
                               : std::vector<std::vector<std::string>>{});
            // The lock is released: the next writer goes straight in.
            auto other = Connected(folder.path(), 0);
            // With a timeout of 0 a lock left behind would make this fail at once instead of being
            // waited out.
            SaveCounter(*other, "9");
        }
    }
}

TEST_F(TableTest, TableNamesThatAreNoTableAreRefused) {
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
        "AView",
    };
    Execute(File(), "CREATE VIEW AView AS SELECT 1 AS a");
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The refusal comes from OpenTable itself, before any record is asked for.
        std::string description = FailureOf([&] { Open(name); });
        EXPECT_NE(description.find("no table of that name"), std::string::npos) << description;
    }
    // Both tables are still there, so the DROP inside one of the names was never run. The view is
    // not counted, as its type is 'view'.
    EXPECT_EQ(Query(File(), "SELECT count(*) FROM sqlite_master WHERE type = 'table'")[0][0], "2");
}

TEST_F(TableTest, NamesWithQuotesAreUsedAsNames) {
    // Inside a quoted SQL name a doubled quote stands for one, so the table is called od"d 'name';
    // -- and its key column k"ey. Names and key together hold both kinds of quote, a semicolon and
    // a comment mark, any of which would break SQL put together without quoting.
    Execute(File(),
            "CREATE TABLE \"od\"\"d 'name'; --\" (\"k\"\"ey\" TEXT PRIMARY KEY, \"v\" TEXT)");
    auto table = connection->OpenTable("od\"d 'name'; --", "", 0);
    table->OpenRecord("a'b\"c", 0, "");
    EXPECT_FALSE(table->RecordExists());
    table->SetFieldByName("K\"EY", "a'b\"c");
    table->SetFieldByName("v", "1");
    table->Save("");
    table->OpenRecord("a'b\"c", 0, "");
    EXPECT_TRUE(table->RecordExists());
    EXPECT_EQ(table->GetField(1), "1");
    table->Close();
}

// Another program may change a table while this connection has it cached.
TEST_F(TableTest, ATableChangedBehindTheConnectionIsReadAnew) {
    Execute(File(), "CREATE TABLE Changing (k TEXT PRIMARY KEY, v TEXT)");
    auto table = Open("Changing");
    table->OpenRecord("a", 0, "");
    table->SetField(1, "1");
    table->Save("");

    Execute(File(), "ALTER TABLE Changing ADD COLUMN w TEXT");
    // The same table object has to notice the added column here: position 1 still reads the old
    // value and `w` can be set by name.
    table->OpenRecord("a", 0, "");
    EXPECT_EQ(table->GetField(1), "1");
    table->SetFieldByName("w", "2");
    table->Save("");
    EXPECT_EQ(Query(File(), "SELECT * FROM Changing"),
              (std::vector<std::vector<std::string>>{{"a", "1", "2"}}));

    Execute(File(), "DROP TABLE Changing");
    auto again = Open("Changing");  // still known to the connection; its record is not
    // OpenTable still answered from what the connection remembered, so the missing table only
    // shows when the record is opened. That failure also makes the connection forget the table,
    // and the next OpenTable refuses it.
    std::string description = FailureOf([&] { again->OpenRecord("a", 0, ""); });
    EXPECT_NE(description.find("no table of that name"), std::string::npos) << description;
    FailureOf([&] { Open("Changing"); });
    SaveCounter(*connection, "1");  // and the lock was released
}

TEST_F(TableTest, PositionsAndColumnsOutsideTheTableAreRefused) {
    auto table = Open(kCounterTable);
    table->OpenRecord("Counter", 0, "");
    // The counter table has two columns, so positions 0 and 1 are valid and 2 is the first one
    // past the end. The last name differs from a real column only by a trailing blank.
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
        EXPECT_NE(description.find(kCounterTable), std::string::npos) << description;
    }
    // The record is still open and usable.
    table->SetFieldByName("countervalue", "3");
    table->Save("");
    EXPECT_EQ(ReadCounter(*connection), "3");
}

TEST_F(TableTest, CallsOutOfOrderAreRefused) {
    // `before` brings a freshly opened table into some state, and `refused` is the call that must
    // then throw.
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
        // Close is allowed in every one of these states and may be repeated. It also ends a record
        // that `before` left open; without that the next case could not open one on this
        // connection.
        table->Close();
        table->Close();
    }
    // A saved table may open the next record.
    auto table = Open(kCounterTable);
    saved(*table);
    table->OpenRecord("Counter", 0, "");
    EXPECT_TRUE(table->RecordExists());
}

TEST_F(TableTest, OneRecordAtATimePerConnection) {
    auto first = Open(kCounterTable);
    auto second = Open(kSubmissionTable);
    first->OpenRecord("Counter", 0, "");
    // Refused even though it is another table, because the open record belongs to the connection.
    // The refusal harms neither side: `first` still saves, and `second` can then open its record.
    FailureOf([&] { second->OpenRecord("1", 0, ""); });
    first->Save("");
    second->OpenRecord("1", 0, "");
    second->Save("");
}

TEST_F(TableTest, TableOutlivesItsConnection) {
    auto table = Open(kCounterTable);
    table->OpenRecord("Counter", 0, "");
    table->SetField(1, "12");
    // The connection goes while the record is open and changed. The table has to keep the database
    // alive by itself for Save to commit.
    connection.reset();
    table->Save("");
    table.reset();
    EXPECT_EQ(Query(File(), "SELECT CounterValue FROM BuildControl_SAPCounter")[0][0], "12");
}

TEST_F(TableTest, FieldTextRoundTripsUnchanged) {
    std::string large;
    // Grows past 6 MiB. The line numbers make each line different, so a piece that was lost,
    // repeated or moved would show.
    for (int i = 0; large.size() < 6 * 1024 * 1024; ++i)
        large += "<line n=\"" + std::to_string(i) + "\">é€😀</line>\n";
    // The nul case needs its length of 8 spelled out, four letters, the nul and three more, since
    // a plain literal would end at the nul.
    const std::string texts[] = {
        "Ünïcödé – 日本語 😀",
        std::string("with\0nul", 8),
        "\xff\xfe not UTF-8",
        "  blanks and\nnew lines\r\n",
        large,
    };
    int n = 0;
    for (const std::string& text : texts) {
        // The keys are not ASCII either, so the key column gets the same round trip.
        std::string key = "ключ-" + std::to_string(n++);
        auto table = Open(kSubmissionTable);
        table->OpenRecord(key, 0, "");
        table->SetFieldByName("SAPXML", text);
        table->Save("");
        table->OpenRecord(key, 0, "");
        EXPECT_TRUE(table->RecordExists());
        EXPECT_EQ(table->GetField(0), key);
        // Compared with == inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
        // `n` has already moved on, so the message counts the texts from 1.
        EXPECT_TRUE(table->GetField(2) == text) << "text " << n << " changed";
        table->Close();
    }
}

TEST_F(TableTest, FailedSaveStoresNothingAndReleasesTheLock) {
    Execute(File(), "CREATE TABLE Checked (k TEXT PRIMARY KEY, v TEXT CHECK (v <> 'bad'))");
    auto table = Open("Checked");
    table->OpenRecord("a", 0, "");
    table->SetField(1, "bad");
    std::string description = FailureOf([&] { table->Save(""); });
    EXPECT_NE(description.find("CHECK constraint failed"), std::string::npos) << description;
    EXPECT_NE(description.find("\"a\" of Checked"), std::string::npos) << description;
    // A failed Save also ends the record, so its fields can no longer be read.
    FailureOf([&] { table->GetField(1); });

    // The timeout of 0 proves that the failed Save gave up the write lock, and the lines after it
    // that the table object can still be used.
    auto other = Connected(folder.path(), 0);
    SaveCounter(*other, "1");
    table->OpenRecord("a", 0, "");
    EXPECT_FALSE(table->RecordExists());
    table->Close();
    EXPECT_EQ(Query(File(), "SELECT count(*) FROM Checked")[0][0], "0");
}

// The second writer waits for the first one's Save and then reads what it saved.
TEST_F(TableTest, SecondWriterWaitsForTheFirstOnesSave) {
    SaveCounter(*connection, "1");
    auto first = Open(kCounterTable);
    first->OpenRecord("Counter", 0, "");

    // The flags are read while the thread runs and so are atomic; the strings are read only after
    // join and need no guard.
    std::atomic<bool> started{false}, locked{false};
    std::string seen;
    std::string failure;
    std::thread second([&] {
        try {
            // The second writer has a connection of its own, since one connection holds only one
            // record at a time. Its long timeout lets it outwait `first` even on a slow machine.
            auto other = Connected(folder.path(), 60000);
            auto table = other->OpenTable(kCounterTable, "", 0);
            // Set before OpenRecord, which blocks; set after it, the main thread would wait for a
            // lock that it holds itself.
            started = true;
            table->OpenRecord("Counter", 0, "");
            locked = true;
            seen = table->GetField(1);
            table->SetField(1, seen + "+second");
            table->Save("");
        } catch (const Failure& f) {
            // Also set on failure, or the main thread would loop for ever when connecting throws.
            started = true;
            failure = f.Description();
        }
    });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives the second thread time to reach OpenRecord. If it is slower than that, the check below
    // still passes, so timing cannot cause a false alarm.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(locked);  // cannot be true while `first` holds the lock, however slow the machine
    first->SetField(1, "first");
    first->Save("");
    second.join();
    EXPECT_EQ(failure, "");
    // The value saved by `first`, not the "1" from before: the record is read only once the lock
    // is held.
    EXPECT_EQ(seen, "first");
    EXPECT_EQ(ReadCounter(*connection), "first+second");
}

TEST_F(TableTest, BusyTimeoutExpiryFailsAndLeavesTheDatabaseUsable) {
    auto first = Open(kCounterTable);
    first->OpenRecord("Counter", 0, "");
    // Connecting to a database that already has its tables goes through although `first` holds the
    // write lock; only OpenRecord has to wait.
    auto impatient = Connected(folder.path(), 100);
    auto table = impatient->OpenTable(kSubmissionTable, "", 0);
    // A different table from the one `first` has open, yet it waits and times out, because
    // SQLite's write lock covers the whole database.
    std::string description = FailureOf([&] { table->OpenRecord("BCUID-2", 0, ""); });
    EXPECT_NE(description.find("database is locked"), std::string::npos) << description;
    // The OpenRecord that timed out left no record open, so there is nothing to save.
    FailureOf([&] { table->Save(""); });

    first->SetField(1, "2");
    first->Save("");
    table->OpenRecord("BCUID-2", 0, "");
    // No field was set, but the record is stored all the same, with its key.
    table->Save("");
    EXPECT_EQ(ReadCounter(*impatient), "2");
    EXPECT_EQ(Query(File(), "SELECT count(*) FROM BuildControl_Submitaplan")[0][0], "1");
}

// Read-increment-write loops that run side by side never lose an increment.
class ConcurrentCounterTest : public ::testing::TestWithParam<bool> {};

// Runs once with threads and once with processes, each time with three workers of 100 rounds on
// connections of their own.
TEST_P(ConcurrentCounterTest, NoIncrementIsLost) {
    const bool processes = GetParam();
    constexpr int kWorkers = 3;
    constexpr int kRounds = 100;
    TempFolder folder{"cvtable-"};
    // Makes the tables up front and closes at the end of this statement, so no SQLite connection
    // is open when fork is called; one must not be carried into a child process.
    Connected(folder.path());

    auto work = [&] {
        auto connection = Connected(folder.path(), 60000);
        for (int i = 0; i < kRounds; ++i) {
            auto table = connection->OpenTable(kCounterTable, "", 0);
            // The lock is taken before the value is read and held until Save. If it came only with
            // the write, two workers could read the same number and one increment would be lost.
            table->OpenRecord("Counter", 0, "");
            std::string text = table->GetField(1);
            // A counter never saved reads empty and counts as 0, so the first round stores "1".
            table->SetField(1, std::to_string((text.empty() ? 0 : std::stoi(text)) + 1));
            table->Save("");
            table->Close();
        }
    };
    if (processes) {
        std::vector<pid_t> children;
        for (int w = 0; w < kWorkers; ++w) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                try {
                    work();
                } catch (...) {
                    // _exit ends the child here, without destroying its copies of the test's
                    // objects or running the remaining tests a second time. The exit status is all
                    // the parent learns of a failure.
                    _exit(1);
                }
                _exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // WIFEXITED comes first because the exit status means nothing for a child that was
            // killed by a signal.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    } else {
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int w = 0; w < kWorkers; ++w)
            threads.emplace_back([&] {
                // An exception that left the thread function would end the whole test program, so
                // it is counted here and checked after the joins.
                try {
                    work();
                } catch (...) {
                    ++failures;
                }
            });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures, 0);
    }
    auto connection = Connected(folder.path());
    // 3 workers times 100 rounds must give exactly "300"; a lost increment would make it less.
    EXPECT_EQ(ReadCounter(*connection), std::to_string(kWorkers * kRounds));
}

// Bool supplies false and true, and the lambda turns them into readable test names in place of
// numbers.
INSTANTIATE_TEST_SUITE_P(ThreadsAndProcesses, ConcurrentCounterTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Processes" : "Threads"; });

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
