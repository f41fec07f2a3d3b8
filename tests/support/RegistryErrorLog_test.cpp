// The two support classes together, as an application would use them: a handler of CRegistry's
// Error event passes its five texts unchanged to CErrorLog::WriteError, so Error.log holds the
// whole chain of one failure, innermost first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "FaultInjectingRegistry.h"
#include "TempFolder.h"
#include "platform/registry/Registry.h"
#include "support/CErrorLog.h"
#include "support/CRegistry.h"

namespace {

namespace fs = std::filesystem;

class RegistryWithErrorLog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        cvb::RegistrySetStorePath(m_folder.path() / "registry.db");
    }

    // The log's lines, without their CR LF endings; a line not ending so is kept as it is.
    std::vector<std::string> LogLines() {
        std::ifstream in(m_folder.path() / "Error.log", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> lines;
        size_t start = 0;
        for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            lines.push_back(text.substr(start, end - start));
        }
        if (start < text.size()) lines.push_back(text.substr(start));
        return lines;
    }

    TempFolder m_folder{"creg-example-"};
    FaultInjectingRegistry m_faults;
};

// Subscribes a handler that passes every Error event of `registry` on to the log.
void LogErrors(CRegistry& registry, CErrorLog& errorLog, std::vector<std::string>& stamps,
               std::vector<int16_t>& results) {
    registry.Error.Subscribe([&](std::string vstrErrorDate, std::string vstrErrorTime,
                                 std::string vstrErrorValue, std::string vstrErrorDescription,
                                 std::string vstrErrorProcedure) {
        stamps.push_back("Error Date =" + vstrErrorDate);
        stamps.push_back("Error Time =" + vstrErrorTime);
        results.push_back(errorLog.WriteError(vstrErrorDate, vstrErrorTime, vstrErrorValue,
                                              vstrErrorDescription, vstrErrorProcedure));
    });
}

TEST_F(RegistryWithErrorLog, EventHandlerLogsTheWholeChain) {
    CErrorLog errorLog([this] { return m_folder.path(); });
    std::vector<std::string> stamps;
    std::vector<int16_t> results;

    // A read of a key that does not exist: the listing and the setter of Key report it.
    CRegistry reader;
    LogErrors(reader, errorLog, stamps, results);
    EXPECT_EQ(reader.GetRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Nowhere", "V", "default"),
              "default");

    // A write the registry refuses: the creation fails in the listing and again in SetValue.
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, "Software\\Locked");
    CRegistry writer;
    LogErrors(writer, errorLog, stamps, results);
    EXPECT_EQ(writer.SaveRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Locked\\App", "V", "x"), 0);

    const struct {
        const char* value;
        const char* description;
        const char* procedure;
    } chain[] = {
        {"-2147220991", "Unable to open Key", "Name.GetKeyInfo"},
        {"-2147220991", "Unable to open Key", "Name.Key"},
        {"-2147220983", "Unknown Error: 5", "Name.CreateEx"},
        {"-2147220983", "Unknown Error: 5", "Name.GetKeyInfo"},
        {"-2147220991", "Unable to open Key", "Name.Key"},
        {"-2147220983", "Unknown Error: 5", "Name.CreateEx"},
        {"-2147220983", "Unknown Error: 5", "Name.OpenKey"},
    };
    const size_t records = std::size(chain);
    EXPECT_EQ(results, std::vector<int16_t>(records, -1));
    std::vector<std::string> expected;
    for (size_t i = 0; i < records && 2 * i + 1 < stamps.size(); ++i) {
        expected.push_back(stamps[2 * i]);
        expected.push_back(stamps[2 * i + 1]);
        expected.push_back(std::string("Error Value =") + chain[i].value);
        expected.push_back(std::string("Error Description =") + chain[i].description);
        expected.push_back(std::string("Error Procedure =") + chain[i].procedure);
        expected.push_back("");
    }
    EXPECT_EQ(LogLines(), expected);
}

TEST_F(RegistryWithErrorLog, NumbersKeepTheirSignPlace) {
    // A text value without its terminating zero cannot be listed: failure 5.
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Broken", 0, nullptr, 0, 63, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "V", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 0), 0);
    RegCloseKey(key);

    CRegistry registry;
    CErrorLog errorLog([this] { return m_folder.path(); });
    std::vector<std::string> stamps;
    std::vector<int16_t> results;
    LogErrors(registry, errorLog, stamps, results);
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, "Software\\Broken", "V", "d"), "d");
    std::vector<std::string> lines = LogLines();
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[2], "Error Value = 5");
    EXPECT_EQ(lines[3], "Error Description =Invalid procedure call or argument");
    EXPECT_EQ(lines[4], "Error Procedure =Name.GetKeyInfo");
    EXPECT_EQ(lines[8], "Error Value =-2147220991");
    EXPECT_EQ(lines[9], "Error Description =Unable to open Key");
    EXPECT_EQ(lines[10], "Error Procedure =Name.Key");
}

}  // namespace
