// The fault-injecting database that tests of the request handler build on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

#include "FaultInjectingDatabase.h"
#include "TempFolder.h"
#include "platform/Failure.h"
#include "storage/CVConnection.h"

using Op = FaultInjectingDatabase::Op;

// Gives each test its own folder, connection and fault layer. Store and Stored both go through
// that connection, so an armed fault reaches either of them as a Failure thrown from the call it
// names.
class FaultInjectingTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection.DataFolder(folder.path());
        connection.Connect(0, "");
        // Taken before Install, so a test can check that the fault layer leaves the connection's
        // description unchanged.
        description = connection.Describe();
        faults = &FaultInjectingDatabase::Install(connection);
    }

    // Stores one submission row; the step names which call it got to.
    void Store(const std::string& key) {
        // These calls run in the order of the ops array in the first test. A fault in one leaves
        // the function at once, so the later calls, Close included, are skipped.
        auto table = connection.OpenTable(kSubmissionTable, "", 0);
        table->OpenRecord(key, 0, "");
        table->GetField(1);
        table->SetField(1, "ref");
        table->SetFieldByName("SAPXML", "<doc/>");
        table->Save("");
        table->Close();
    }
    bool Stored(const std::string& key) {
        auto table = connection.OpenTable(kSubmissionTable, "", 0);
        table->OpenRecord(key, 0, "");
        bool exists = table->RecordExists();
        table->Close();
        return exists;
    }

    // Declared before the connection because members are destroyed in reverse order: the
    // connection goes first, its folder after it.
    TempFolder folder{"cvfaults-"};
    CVConnection connection;
    std::string description;
    FaultInjectingDatabase* faults = nullptr;
};

TEST_F(FaultInjectingTableTest, EachOperationFailsOnceAndStoresNothing) {
    EXPECT_EQ(connection.Describe(), description);
    const Op ops[] = {Op::OpenTable, Op::OpenRecord,     Op::GetField,
                      Op::SetField,  Op::SetFieldByName, Op::Save};
    // Serves as key suffix and as expected total: in the third round the key is BCUID-3 and
    // Fired() must be 3, as it counts on across calls to Fail.
    int n = 0;
    for (Op op : ops) {
        std::string key = "BCUID-" + std::to_string(++n);
        SCOPED_TRACE(key);
        faults->Fail(kSubmissionTable, op, true, "disk on fire");
        try {
            Store(key);
            ADD_FAILURE() << "no Failure";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.Description(), "disk on fire");
            EXPECT_EQ(failure.Source(), "CVTable");
        }
        EXPECT_EQ(faults->Fired(), n);
        // Stored opens the table and record itself, so this also needs the fault to be used up
        // already.
        EXPECT_FALSE(Stored(key));
        Store(key);  // once only
        EXPECT_TRUE(Stored(key));
    }
}

TEST_F(FaultInjectingTableTest, AFaultLastsUntilClearedAndHitsOnlyItsTable) {
    faults->Fail(kSubmissionTable, Op::Save, false);
    EXPECT_THROW(Store("a"), Failure);
    EXPECT_THROW(Store("a"), Failure);

    // The Save fault on the submission table is still armed here, so this save succeeds only if
    // faults are matched by table.
    auto counter = connection.OpenTable(kCounterTable, "", 0);
    counter->OpenRecord("Counter", 0, "");
    counter->SetField(1, "1");
    EXPECT_NO_THROW(counter->Save(""));
    counter->Close();

    faults->Clear();
    Store("a");
    EXPECT_TRUE(Stored("a"));

    // Leaving out the third argument arms the fault for a single use: the first open throws, the
    // second goes through.
    faults->Fail("", Op::OpenTable);
    EXPECT_THROW(connection.OpenTable(kCounterTable, "", 0), Failure);
    EXPECT_NO_THROW(connection.OpenTable(kCounterTable, "", 0));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
