// The desktop host as a whole, through the real programs: cvbhost on Qt's offscreen platform
// (no display), deliveries by cvbsubmit, the window toggled and its menu opened from outside
// with `cvbhost --show` and `cvbhost --menu`, log-off, and the ways it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostProcess.h"

namespace {

using e2e::HostProcess;
using e2e::RunResult;
using e2e::TempHome;

RunResult Submit(const HostProcess& host, std::vector<std::string> args) {
    args.insert(args.begin(), {"--url", host.Url()});
    return e2e::Run(e2e::SubmitBinary(), args, {});
}

std::string Sample(const char* name) {
    return (e2e::SamplesFolder() / name).string();
}

RunResult Command(const TempHome& home, const char* option) {
    return e2e::Run(e2e::HostBinary(), {option}, home.environment());
}

TEST(Shell, ServesTogglesLogsOffAndEndsCleanlyOnSigterm) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();

    RunResult delivered = Submit(host, {Sample("application.xml"), Sample("building-notice.xml")});
    EXPECT_EQ(delivered.exitCode, 0) << delivered.out << delivered.err;
    EXPECT_NE(delivered.out.find("result -1 1"), std::string::npos) << delivered.out;
    EXPECT_NE(delivered.out.find("result -1 BCUID-2"), std::string::npos) << delivered.out;
    EXPECT_EQ(host.NextStatus(), "");
    EXPECT_EQ(host.NextStatus(), "");

    // Shown, then hidden again, as two clicks on the icon would; the host goes on serving.
    for (int i = 0; i < 2; ++i) {
        RunResult shown = Command(home, "--show");
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
    }
    delivered = Submit(host, {Sample("unknown-type.xml")});
    EXPECT_NE(delivered.out.find("result 6"), std::string::npos) << delivered.out;
    EXPECT_EQ(host.NextStatus(), "Unknown Application Type, Type =CVSAPDemolitionNotice1_0");

    RunResult loggedOff = e2e::Run(e2e::SubmitBinary(), {"--url", host.Url(), "--logoff"}, {});
    EXPECT_EQ(loggedOff.exitCode, 0) << loggedOff.err;
    EXPECT_EQ(host.NextStatus(), "Log Off Event");
    delivered = Submit(host, {Sample("replacement-doors-and-windows.xml")});
    EXPECT_NE(delivered.exitCode, 0);
    EXPECT_NE(delivered.err.find("503"), std::string::npos) << delivered.out << delivered.err;
    // The window and its icon outlive the gate.
    EXPECT_EQ(Command(home, "--show").exitCode, 0);

    EXPECT_EQ(host.Stop(SIGTERM), 0) << host.Errors();
    EXPECT_TRUE(host.NoStatusWaiting());
    // The host's command socket went with it.
    RunResult after = Command(home, "--show");
    EXPECT_NE(after.exitCode, 0);
    EXPECT_NE(after.err.find("no host is running"), std::string::npos) << after.err;
}

TEST(Shell, DeliveriesAreAnsweredWhileTheMenuIsOpenAndSigintEndsIt) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    // Nobody can close a menu on the offscreen platform: it stays open in its own loop.
    ASSERT_EQ(Command(home, "--menu").exitCode, 0);
    RunResult delivered = Submit(host, {Sample("regularisation-certificate.xml")});
    EXPECT_EQ(delivered.exitCode, 0) << delivered.out << delivered.err;
    EXPECT_EQ(host.NextStatus(), "");
    EXPECT_EQ(Command(home, "--show").exitCode, 0);
    EXPECT_EQ(host.Stop(SIGINT), 0) << host.Errors();
}

TEST(Shell, CommandsWithoutARunningHostSaySoAndFail) {
    TempHome home;
    for (const char* option : {"--show", "--menu"}) {
        RunResult result = Command(home, option);
        EXPECT_EQ(result.exitCode, 1) << option;
        EXPECT_NE(result.err.find("no host is running for the data folder"), std::string::npos)
            << option << ": " << result.err;
    }
}

TEST(Shell, ASecondHostForTheSameFolderServesWhileCommandsStayWithTheFirst) {
    TempHome home;
    HostProcess first(home);
    ASSERT_TRUE(first.Start()) << first.Errors();
    HostProcess second(home);
    ASSERT_TRUE(second.Start()) << second.Errors();

    RunResult delivered = Submit(second, {Sample("application.xml")});
    EXPECT_EQ(delivered.exitCode, 0) << delivered.out << delivered.err;
    EXPECT_EQ(second.NextStatus(), "");
    EXPECT_EQ(second.Stop(SIGTERM), 0);
    EXPECT_NE(second.Errors().find("another host already serves commands"), std::string::npos)
        << second.Errors();

    // The second host's end took nothing from the first.
    EXPECT_EQ(Command(home, "--show").exitCode, 0);
    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Errors();
}

TEST(Shell, TheCommandSocketIsForItsOwnerOnly) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    std::vector<std::filesystem::path> sockets;
    for (const auto& entry : std::filesystem::directory_iterator(home.root))
        if (entry.is_socket()) sockets.push_back(entry.path());
    ASSERT_EQ(sockets.size(), 1u);
    struct stat info {};
    ASSERT_EQ(stat(sockets[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Shell, ALoadStepFailureEndsTheStartWithItsDescription) {
    TempHome home;
    HostProcess host(home, {"--db-name", (home.root / "no such folder" / "x.db").string()});
    EXPECT_FALSE(host.Start());
    EXPECT_NE(host.Wait(), 0);
    EXPECT_NE(host.Errors().find("cvbhost: "), std::string::npos) << host.Errors();
    EXPECT_EQ(Command(home, "--show").exitCode, 1);  // no icon, no socket left behind
}

}  // namespace
