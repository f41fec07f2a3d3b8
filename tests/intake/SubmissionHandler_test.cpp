// The DataRead handler on a real SQLite database and real documents; the database faults come
// from a wrapper around the real engine.
#include "SubmissionHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "CVConnection.h"
#include "CVXML.h"
#include "FaultInjectingDatabase.h"

namespace {

using Op = FaultInjectingDatabase::Op;

constexpr const char* kApplication =
    "<?xml version=\"1.0\"?>\n<CVSAPApplication1_0><Applicant>A. Builder</Applicant>"
    "<APPNO/></CVSAPApplication1_0>";

class SubmissionHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "intake-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        connection.DataFolder(folder);
        connection.DatabaseName("intake.db");
        connection.Connect(0, "");
        faults = &FaultInjectingDatabase::Install(connection);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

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

    std::filesystem::path folder;
    CVConnection connection;
    std::vector<std::string> statuses;
    SubmissionHandler handler{connection, [this](const std::string& text) { statuses.push_back(text); }};
    FaultInjectingDatabase* faults = nullptr;
    std::string lastDocument;
};

TEST(IsSAPDocument, TestsTheExactPrefix) {
    const struct {
        const char* type;
        bool expected;
    } cases[] = {
        {"CVSAP", true},          {"CVSAPApplication1_0", true}, {"CVSAPanything", true},
        {"cvsapApplication1_0", false}, {"CVSA", false},         {"", false},
        {" CVSAPApplication1_0", false}, {"XCVSAP", false},      {"CvSAP", false},
    };
    for (const auto& c : cases) EXPECT_EQ(SubmissionHandler::IsSAPDocument(c.type), c.expected) << c.type;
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
        {kCounterTable, Op::OpenTable, "5"},      {kCounterTable, Op::OpenRecord, "5"},
        {kCounterTable, Op::GetField, "5"},       {kCounterTable, Op::SetField, "5"},
        {kCounterTable, Op::Save, "5"},           {kSubmissionTable, Op::OpenTable, "6"},
        {kSubmissionTable, Op::OpenRecord, "6"},  {kSubmissionTable, Op::SetFieldByName, "6"},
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
