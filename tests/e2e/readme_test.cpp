// The README's examples hold when they are run: the settings example starts the host as it stands,
// and the quick start's deliveries print the very lines the README shows a newcomer.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "HostProcess.h"

namespace {

std::string Readme() {
    return e2e::ReadFile(std::filesystem::path(CVB_SOURCE_DIR) / "README.md");
}

// The text of the section that `heading` opens, up to the next heading of its level.
std::string Section(const std::string& readme, const std::string& heading) {
    const size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) return {};
    const size_t end = readme.find("\n## ", start + 1);
    return readme.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The contents of the fenced code blocks of `text`, in order.
std::vector<std::string> CodeBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    size_t at = 0;
    while ((at = text.find("\n```", at)) != std::string::npos) {
        const size_t body = text.find('\n', at + 1);
        const size_t close = text.find("\n```", body);
        if (body == std::string::npos || close == std::string::npos) break;
        blocks.push_back(text.substr(body + 1, close - body));
        at = close + 4;
    }
    return blocks;
}

TEST(Readme, TheSettingsExampleStartsTheHostAsItStands) {
    const std::string readme = Readme();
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

// Each `build/tools/cvbsubmit ...` block of the quick start is followed by the block of what it
// prints; run in order against a new database, they print exactly that.
TEST(Readme, TheQuickStartPrintsWhatItShows) {
    const std::vector<std::string> blocks = CodeBlocks(Section(Readme(), "## Quick start"));
    const std::string command = "build/tools/cvbsubmit ";
    e2e::TempHome home;
    e2e::HostProcess host(home, {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.Start()) << host.Errors();

    bool startLineShown = false;
    for (const std::string& block : blocks)
        if (block.rfind("cvbhost: listening on ", 0) == 0) {
            startLineShown = true;
            EXPECT_NE(block.find(", database: embedded SQLite database "), std::string::npos)
                << block;
            EXPECT_NE(host.Output().find(", database: embedded SQLite database "),
                      std::string::npos)
                << host.Output();
        }
    EXPECT_TRUE(startLineShown) << "the quick start shows no start-up line";

    int deliveries = 0;
    for (size_t i = 0; i + 1 < blocks.size(); ++i) {
        if (blocks[i].rfind(command, 0) != 0) continue;
        ++deliveries;
        // From the source folder, so that the sample names print as the README shows them.
        const std::string line = blocks[i].substr(0, blocks[i].find('\n'));
        const std::string shell = "cd '" + std::string(CVB_SOURCE_DIR) + "' && '" +
                                  e2e::SubmitBinary().string() + "' --url " + host.Url() + " " +
                                  line.substr(command.size());
        const e2e::RunResult run = e2e::Run("/bin/sh", {"-c", shell}, home.environment());
        EXPECT_EQ(run.out, blocks[i + 1]) << line << "\n" << run.err;
    }
    EXPECT_GE(deliveries, 2) << "the quick start shows fewer deliveries than it explains";
    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();
}

}  // namespace
