// The DataRead handler on a real SQLite database and real documents; the database faults come
// from a wrapper around the real engine.
#include "intake/SubmissionHandler.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <clocale>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "FaultInjectingDatabase.h"
#include "FixedClock.h"
#include "TempFolder.h"
#include "WalCommits.h"
#include "middleware/CVXML.h"
#include "storage/CVConnection.h"

namespace {

using Op = FaultInjectingDatabase::Op;

constexpr const char* kApplication =
    "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0><Applicant>A. Builder</Applicant>"
    "<APPNO/></CVSAPApplication1_0>";

class SubmissionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The accepted date is the short date of the time locale: 03/04/26 in C.
        ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
        connection.DataFolder(folder.path());
        connection.DatabaseName("intake.db");
        connection.Connect(0, "");
        faults = &FaultInjectingDatabase::Install(connection);
    }

    // Delivers `text` and returns the result; the status lines shown go to `statuses`.
    int32_t Deliver(const std::string& text, int32_t request = 1, int32_t preset = 0) {
        CVXML document;
        document.LoadXML(text);
        int32_t result = preset;
        handler.m_objCVane_DataRead(document, request, result);
        lastDocument = document.XMLText();
        return result;
    }

    std::string Counter() {
        auto table = connection.OpenTable(kCounterTable, "", 0);
        table->OpenRecord("Counter", 0, "");
        std::string value = table->GetField(1);
        table->Close();
        return value;
    }

    bool Stored(const std::string& number) {
        auto table = connection.OpenTable(kSubmissionTable, "", 0);
        table->OpenRecord(number, 0, "");
        bool exists = table->RecordExists();
        table->Close();
        return exists;
    }

    TempFolder folder{"intake-"};
    CVConnection connection;
    std::vector<std::string> statuses;
    SubmissionHandler handler{connection,
                              [this](const std::string& text) { statuses.push_back(text); },
                              FixedClock(LocalInstant(2026, 3, 4, 23, 59, 59))};
    FaultInjectingDatabase* faults = nullptr;
    std::string lastDocument;
};

TEST(IsSAPDocument, TestsTheExactPrefix) {
    const struct {
        const char* type;
        bool expected;
    } cases[] = {
        {"CVSAP", true},
        {"CVSAPApplication1_0", true},
        {"CVSAPanything", true},
        {"cvsapApplication1_0", false},
        {"CVSA", false},
        {"", false},
        {" CVSAPApplication1_0", false},
        {"XCVSAP", false},
        {"CvSAP", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubmissionHandler::IsSAPDocument(c.type), c.expected) << c.type;
}

TEST_F(SubmissionHandlerTest, AcceptsAndShowsOneClearedStatus) {
    EXPECT_EQ(Deliver(kApplication), -1);
    EXPECT_EQ(Deliver(kApplication), -1);
    EXPECT_EQ(statuses, (std::vector<std::string>{"", ""}));
    EXPECT_NE(lastDocument.find("<APPNO>BCUID-2</APPNO>"), std::string::npos);
    EXPECT_TRUE(Stored("1"));
    EXPECT_TRUE(Stored("BCUID-2"));
    EXPECT_EQ(Counter(), "2");
}

// A failure at any step of numbering or recording answers 1, stores nothing and never leaves
// -1 behind; the counter keeps its value unless its own save had already gone through.
TEST_F(SubmissionHandlerTest, FailureAtAnyStepAnswersOneAndStoresNothing) {
    const struct {
        const char* table;
        Op op;
        const char* counterAfter;
    } cases[] = {
        {kCounterTable, Op::OpenTable, "5"},     {kCounterTable, Op::OpenRecord, "5"},
        {kCounterTable, Op::GetField, "5"},      {kCounterTable, Op::SetField, "5"},
        {kCounterTable, Op::Save, "5"},          {kSubmissionTable, Op::OpenTable, "6"},
        {kSubmissionTable, Op::OpenRecord, "6"}, {kSubmissionTable, Op::SetFieldByName, "6"},
        {kSubmissionTable, Op::Save, "6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " op " + std::to_string(static_cast<int>(c.op)));
        {
            auto table = connection.OpenTable(kCounterTable, "", 0);
            table->OpenRecord("Counter", 0, "");
            table->SetField(1, "5");
            table->Save("");
            table->Close();
        }
        statuses.clear();
        faults->Fail(c.table, c.op, true, "disk I/O error");
        EXPECT_EQ(Deliver(kApplication), 1);
        EXPECT_EQ(statuses, (std::vector<std::string>{"Submission not recorded: disk I/O error"}));
        EXPECT_EQ(Counter(), c.counterAfter);
        EXPECT_FALSE(Stored("BCUID-6"));
        faults->Clear();
    }
    // Once the fault clears the next delivery is recorded.
    EXPECT_EQ(Deliver(kApplication), -1);
}

// The counter is read three times when it holds a value and twice when it is empty, the number is
// written before the row is stored, and the row's fields are set in their order; a refused type
// stops after the counter's save.
// A form that left the element out: the operator reads what is wrong with the document, not the
// document object's complaint about a handle.
TEST_F(SubmissionHandlerTest, DocumentWithoutAppNoIsRefusedWithAPlainReason) {
    EXPECT_EQ(Deliver("<CVSAPApplication1_0><Site/></CVSAPApplication1_0>"), 1);
    EXPECT_EQ(
        statuses,
        (std::vector<std::string>{"Submission not recorded: the document has no APPNO element"}));
    EXPECT_EQ(Counter(), "1");  // drawn before the document was looked at, so spent
    EXPECT_FALSE(Stored("1"));
}

TEST_F(SubmissionHandlerTest, CallsTheTablesInTheOrderWritten) {
    const std::string counter = std::string(kCounterTable) + " ";
    const std::string rows = std::string(kSubmissionTable) + " ";
    auto recorded = [&](const std::string& number, const std::string& type) {
        std::string document = kApplication;
        document.replace(document.find("<APPNO/>"), 8, "<APPNO>" + number + "</APPNO>");
        return std::vector<std::string>{
            rows + "OpenTable",
            rows + "OpenRecord " + number,
            rows + "RecordExists",
            rows + "SetFieldByName SAPID " + number,
            rows + "SetFieldByName MISRef ",
            rows + "SetFieldByName SAPXML " + document,
            rows + "SetFieldByName DateAccepted 03/04/26",
            rows + "SetFieldByName AppType " + type,
            rows + "Save",
            rows + "Close",
        };
    };
    const std::vector<std::string> fromEmpty = {
        counter + "OpenTable",  counter + "OpenRecord Counter",
        counter + "GetField 1", counter + "SetField 1 0",
        counter + "GetField 1", counter + "SetField 1 1",
        counter + "Save",       counter + "Close",
    };
    const std::vector<std::string> from41 = {
        counter + "OpenTable",  counter + "OpenRecord Counter",
        counter + "GetField 1", counter + "GetField 1",
        counter + "GetField 1", counter + "SetField 1 42",
        counter + "Save",       counter + "Close",
    };
    const struct {
        const char* what;
        const char* counterBefore;  // null: no counter record (the first case only)
        const char* type;
        std::vector<std::string> calls;
    } cases[] = {
        {"first number", nullptr, "CVSAPApplication1_0", fromEmpty},
        {"counter 41", "41", "CVSAPApplication1_0", from41},
        {"unknown type", "41", "CVSAPDemolitionNotice1_0", from41},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.counterBefore) {  // else the fresh database of the first case: no record yet
            auto table = connection.OpenTable(kCounterTable, "", 0);
            table->OpenRecord("Counter", 0, "");
            table->SetField(1, c.counterBefore);
            table->Save("");
            table->Close();
        }
        faults->ClearCalls();
        std::string document = kApplication;
        if (std::string(c.type) != "CVSAPApplication1_0") {
            for (size_t at; (at = document.find("CVSAPApplication1_0")) != std::string::npos;)
                document.replace(at, 19, c.type);
        }
        bool accepted = std::string(c.type) == "CVSAPApplication1_0";
        EXPECT_EQ(Deliver(document), accepted ? -1 : 6);
        std::vector<std::string> expected = c.calls;
        if (accepted) {
            auto row = recorded(c.counterBefore ? "BCUID-42" : "1", c.type);
            expected.insert(expected.end(), row.begin(), row.end());
        }
        EXPECT_EQ(faults->Calls(), expected);
    }
}

// Counter texts are whole numbers of 0 or more, blanks around them allowed; anything else is
// refused with the counter as it was and nothing stored.
TEST_F(SubmissionHandlerTest, CounterTextsThatAreNoCountAreRefused) {
    const struct {
        const char* stored;
        int32_t result;
        const char* number;  // in the answered document, when accepted
        const char* saved;
    } cases[] = {
        {"+5", -1, "BCUID-6", "6"},
        {"\t7 ", -1, "BCUID-8", "8"},
        {"010", -1, "BCUID-11", "11"},
        {"-5", 1, nullptr, "-5"},
        {"-0", 1, nullptr, "-0"},
        {"+-5", 1, nullptr, "+-5"},
        {"++5", 1, nullptr, "++5"},
        {"+", 1, nullptr, "+"},
        {"  ", 1, nullptr, "  "},
        {"1e3", 1, nullptr, "1e3"},
        {"5 5", 1, nullptr, "5 5"},
        {"0x10", 1, nullptr, "0x10"},
        {"abc", 1, nullptr, "abc"},
        {"4.5", 1, nullptr, "4.5"},
        {"12x", 1, nullptr, "12x"},
        {"99999999999999999999", 1, nullptr, "99999999999999999999"},
        {"9223372036854775806", -1, "BCUID-9223372036854775807", "9223372036854775807"},
        {"9223372036854775807", 1, nullptr, "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        {
            auto table = connection.OpenTable(kCounterTable, "", 0);
            table->OpenRecord("Counter", 0, "");
            table->SetField(1, c.stored);
            table->Save("");
            table->Close();
        }
        statuses.clear();
        EXPECT_EQ(Deliver(kApplication), c.result);
        EXPECT_EQ(Counter(), c.saved);
        ASSERT_EQ(statuses.size(), 1u);
        if (c.number) {
            EXPECT_EQ(statuses[0], "");
            EXPECT_NE(lastDocument.find(std::string("<APPNO>") + c.number + "</APPNO>"),
                      std::string::npos);
            EXPECT_TRUE(Stored(c.number));
        } else {
            EXPECT_EQ(statuses[0].rfind("Submission not recorded: ", 0), 0u) << statuses[0];
            EXPECT_NE(lastDocument.find("<APPNO/>"), std::string::npos);
        }
    }
}

// SQL run on the database file through a connection of its own.
void Execute(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// An accepted delivery's number and row are one commit; a number spent on an unknown type
// commits on its own, as it always did.
TEST_F(SubmissionHandlerTest, AnAcceptedDeliveryIsOneCommit) {
    const std::filesystem::path wal = folder.path() / "intake.db-wal";
    ASSERT_EQ(Deliver(kApplication), -1);  // the counter's record made
    const int before = WalCommits(wal);
    ASSERT_GT(before, 0);
    EXPECT_EQ(Deliver(kApplication), -1);
    EXPECT_EQ(Deliver(kApplication), -1);
    EXPECT_EQ(WalCommits(wal), before + 2);
    std::string unknown = kApplication;
    for (size_t at; (at = unknown.find("CVSAPApplication1_0")) != std::string::npos;)
        unknown.replace(at, 19, "CVSAPDemolitionNotice1_0");
    EXPECT_EQ(Deliver(unknown), 6);
    EXPECT_EQ(WalCommits(wal), before + 3);
    EXPECT_EQ(Counter(), "4");
    EXPECT_TRUE(Stored("BCUID-3"));
}

// A row the database itself refuses, whether SQLite ends only the statement or the whole
// transaction (the counter's write with it), still spends its number: the next delivery gets the
// number after it, never the refused one.
TEST_F(SubmissionHandlerTest, ARowTheDatabaseRefusesStillSpendsItsNumber) {
    const std::filesystem::path file = folder.path() / "intake.db";
    ASSERT_EQ(Deliver(kApplication), -1);
    const char* const kRaises[] = {"ABORT", "FAIL", "ROLLBACK"};
    int number = 1;
    for (const char* raise : kRaises) {
        SCOPED_TRACE(raise);
        Execute(file, std::string("CREATE TRIGGER refuse BEFORE INSERT ON BuildControl_Submitaplan "
                                  "BEGIN SELECT RAISE(") +
                          raise + ", 'refused by the department'); END");
        statuses.clear();
        EXPECT_EQ(Deliver(kApplication), 1);
        ++number;
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_NE(statuses[0].find("refused by the department"), std::string::npos) << statuses[0];
        EXPECT_EQ(Counter(), std::to_string(number));
        EXPECT_FALSE(Stored("BCUID-" + std::to_string(number)));
        Execute(file, "DROP TRIGGER refuse");
        EXPECT_EQ(Deliver(kApplication), -1);
        ++number;
        EXPECT_TRUE(Stored("BCUID-" + std::to_string(number)));
    }
}

TEST_F(SubmissionHandlerTest, SkippedEventsDrawNoNumber) {
    EXPECT_EQ(Deliver(kApplication, 1, -1), -1);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(Deliver("<PlanningEnquiry/>", 1, 3), 3);
    EXPECT_EQ(Deliver(kApplication, 2, 0), 0);
    EXPECT_EQ(Deliver("not xml", 1, 0), 7);
    EXPECT_EQ(statuses, (std::vector<std::string>{"", "Unrecognised request Request ID =2",
                                                  "CVXML data not set"}));
    EXPECT_EQ(Counter(), "");
}

}  // namespace
