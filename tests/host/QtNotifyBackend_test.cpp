// The Qt notification area on a real X server: Xvfb, with trayer as the tray (the first test runs
// before any tray exists). The icon a window adds with Shell_NotifyIconA shows in the tray with
// its tip and picture, and real clicks on it (xdotool) reach the window as the shell's codes.
// Skipped when Xvfb, trayer or xdotool is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "XSession.h"
#include "host/HostIcon.h"
#include "host/QtNotifyBackend.h"
#include "platform/RecordingNotifyBackend.h"
#include "platform/notify/NotifyIcon.h"

namespace {

constexpr const char* kTip = "mis Corvane Control.  Do NOT stop this process!";
// Only reached when something is wrong (a tray that never comes up, a click that never lands).
constexpr int kPatienceMs = 20000;

using xsession::End;
using xsession::FindProgram;
using xsession::Spawn;

struct Display {
    std::string trayer, xdotool;
    pid_t server = -1;
    pid_t tray = -1;
};
Display g_display;
bool g_haveDisplay = false;

// Xvfb on a free display number, and the tools the tests need.
bool StartServer() {
    const std::optional<std::string> trayer = FindProgram("trayer");
    const std::optional<std::string> xdotool = FindProgram("xdotool");
    if (!trayer || !xdotool) return false;
    g_display.trayer = *trayer;
    g_display.xdotool = *xdotool;
    return xsession::StartServer(g_display.server);
}

bool TrayStarted() {
    return g_display.tray > 0;
}

// trayer, at the top right of the screen, and the wait until Qt sees it.
bool StartTray() {
    if (!TrayStarted()) g_display.tray = xsession::StartTrayer(g_display.trayer);
    return QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kPatienceMs);
}

class RealTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_haveDisplay) GTEST_SKIP() << "needs Xvfb, trayer and xdotool";
        cvb::notify::ResetShell();
        backend = std::make_unique<QtNotifyBackend>();
        hWnd = cvb::notify::RegisterWindow([this](uint32_t message, int32_t code) {
            if (message == WM_MOUSEMOVE) codes.push_back(code);
        });
    }
    void TearDown() override {
        cvb::notify::UnregisterWindow(hWnd);
        backend.reset();
        cvb::notify::ResetShell();
    }

    NOTIFYICONDATAA Record() const {
        NOTIFYICONDATAA record{};
        record.cbSize = sizeof record;
        record.hWnd = hWnd;
        record.uID = 1;
        record.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        record.uCallbackMessage = WM_MOUSEMOVE;
        record.hIcon = QtNotifyBackend::IconHandle(icon);
        std::strncpy(record.szTip, kTip, sizeof record.szTip - 1);
        return record;
    }

    // Runs xdotool with `args` to its end.
    static bool XDoTool(std::vector<std::string> args) {
        args.insert(args.begin(), g_display.xdotool);
        pid_t pid = Spawn(args);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    QIcon icon = HostIcon();
    std::unique_ptr<QtNotifyBackend> backend;
    HWND hWnd = 0;
    std::vector<int32_t> codes;
};

TEST_F(RealTray, WithoutATrayTheIconIsDroppedSilently) {
    if (TrayStarted()) GTEST_SKIP() << "a tray is already up in this process";
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const NOTIFYICONDATAA record = Record();
    EXPECT_EQ(Shell_NotifyIconA(NIM_ADD, &record), 1);
    EXPECT_EQ(backend->TrayIcon(hWnd, 1), nullptr);
    // The shell still knows it, so --show and --menu can reach the window.
    EXPECT_EQ(cvb::notify::AddedIcons().size(), 1u);
    EXPECT_EQ(Shell_NotifyIconA(NIM_DELETE, &record), 1);
}

TEST_F(RealTray, ShowsTheIconWithItsTipAndPictureUntilDeleted) {
    ASSERT_TRUE(StartTray());
    const NOTIFYICONDATAA record = Record();
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, &record), 1);
    QSystemTrayIcon* tray = backend->TrayIcon(hWnd, 1);
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    EXPECT_EQ(tray->toolTip(), kTip);
    EXPECT_EQ(tray->icon().cacheKey(), icon.cacheKey());
    EXPECT_TRUE(QTest::qWaitFor([tray] { return tray->geometry().x() > 0; }, kPatienceMs));

    EXPECT_EQ(Shell_NotifyIconA(NIM_DELETE, &record), 1);
    EXPECT_EQ(backend->TrayIcon(hWnd, 1), nullptr);
    EXPECT_FALSE(tray->isVisible());
}

TEST_F(RealTray, ClicksOnTheIconReachTheWindowAsTheShellsCodes) {
    ASSERT_TRUE(StartTray());
    const NOTIFYICONDATAA record = Record();
    ASSERT_EQ(Shell_NotifyIconA(NIM_ADD, &record), 1);
    QSystemTrayIcon* tray = backend->TrayIcon(hWnd, 1);
    ASSERT_NE(tray, nullptr);
    // Docked in the tray (at the top right), not where an unmapped window starts.
    ASSERT_TRUE(QTest::qWaitFor([tray] { return tray->geometry().x() > 0; }, kPatienceMs));
    const QPoint centre = tray->geometry().center();
    ASSERT_TRUE(XDoTool({"mousemove", std::to_string(centre.x()), std::to_string(centre.y())}));

    // No two left clicks follow each other, so Qt never takes two cases for one double click.
    const struct {
        const char* what;
        std::vector<std::string> click;
        std::vector<int32_t> codes;
    } cases[] = {
        {"left click", {"click", "1"}, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {"right click", {"click", "3"}, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
        {"double click",
         {"click", "--repeat", "2", "--delay", "40", "1"},
         {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        codes.clear();
        ASSERT_TRUE(XDoTool(item.click));
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return codes.size() >= item.codes.size(); }, kPatienceMs));
        QCoreApplication::processEvents();
        EXPECT_EQ(codes, item.codes);
    }
}

}  // namespace

// On xcb Qt looks for a desktop bus through libdbus, which keeps a buffer for the life of the
// process; the leak checker of the sanitizer build would call that a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_haveDisplay = StartServer();
    int status;
    {
        // Without a server the tests skip; the application still needs a platform to start on.
        if (!g_haveDisplay) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        status = RUN_ALL_TESTS();
    }
    End(g_display.tray);
    End(g_display.server);
    return status;
}
