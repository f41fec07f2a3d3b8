// The settings example of the README starts the host when copied as it stands.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "HostProcess.h"

TEST(Readme, TheSettingsExampleStartsTheHostAsItStands) {
    const std::string readme = e2e::ReadFile(std::filesystem::path(CVB_SOURCE_DIR) / "README.md");
    const size_t open = readme.find("```ini\n");
    ASSERT_NE(open, std::string::npos);
    const size_t close = readme.find("```", open + 7);
    ASSERT_NE(close, std::string::npos);
    e2e::TempHome home;
    home.WriteConfig(readme.substr(open + 7, close - open - 7));
    // Only the port is the test's own, from the command line, which wins over the file.
    e2e::HostProcess host(home, {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.Start()) << host.Errors();
    EXPECT_NE(host.Output().find("embedded SQLite database"), std::string::npos) << host.Output();
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();
}
