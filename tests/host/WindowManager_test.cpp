// The main window and the settings dialog on a real desktop: Xvfb with openbox as the window
// manager and trayer as the notification area. Clicks are real (xdotool on the tray icon); the
// windows' state is read back from the X server (xwininfo's map state, xprop's _NET_WM_STATE,
// _NET_WM_ALLOWED_ACTIONS and _MOTIF_WM_HINTS), not from Qt's idea of it. `cvbhost --show` is the
// real program. Skipped when Xvfb cannot start or a tool is missing.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "XSession.h"
#include "host/HostControlSocket.h"
#include "host/HostSettings.h"
#include "host/QtNotifyBackend.h"
#include "host/frmCVBControl.h"
#include "host/frmCorvaneSettings.h"
#include "middleware/CVXML.h"
#include "middleware/CVane.h"

namespace {

// Only reached when something is wrong (a window manager that never answers, a lost click).
constexpr int kPatienceMs = 10000;

struct Tools {
    std::string xdotool, xprop, xwininfo;
    pid_t server = -1, windowManager = -1, tray = -1;
};
Tools g_tools;
std::string g_skip;  // why the tests cannot run, or empty

bool RunTool(const std::string& program, const std::vector<std::string>& args) {
    return xsession::Output(program, args).has_value();
}

std::string Property(WId window, const char* name) {
    return xsession::Output(g_tools.xprop, {"-id", std::to_string(window), name}).value_or("");
}

// "IsViewable", "IsUnMapped" or "IsUnviewable", as the X server has the window.
std::string MapState(WId window) {
    const std::string info =
        xsession::Output(g_tools.xwininfo, {"-id", std::to_string(window)}).value_or("");
    const size_t at = info.find("Map State: ");
    if (at == std::string::npos) return "";
    return info.substr(at + 11, info.find('\n', at) - at - 11);
}

bool Minimised(WId window) {
    return Property(window, "_NET_WM_STATE").find("_NET_WM_STATE_HIDDEN") != std::string::npos;
}

// Shown to the operator: mapped, viewable and not minimised.
bool OnScreen(WId window) {
    return MapState(window) == "IsViewable" && !Minimised(window);
}

bool Eventually(const std::function<bool()>& condition) {
    return QTest::qWaitFor(condition, kPatienceMs);
}

class WindowManager : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        settings.dataFolder = folder.path() / "cvbhost";
        std::filesystem::create_directories(settings.dataFolder);
        settings.database.dataFolder = settings.dataFolder;
        settings.database.database = "cvbhost.db";
        backend = std::make_unique<QtNotifyBackend>();
        window =
            std::make_unique<frmCVBControl>(settings, [] { return std::make_shared<::CVane>(); });
        window->Load();
        control = std::make_unique<HostControlServer>(settings.dataFolder);
        std::string why;
        ASSERT_TRUE(control->Listen(why)) << why;
        tray = backend->TrayIcon(window->WindowHandle(), 1);
        ASSERT_NE(tray, nullptr);
        ASSERT_TRUE(Eventually([this] { return tray->geometry().x() > 0; }));
    }

    void TearDown() override {
        control.reset();
        window.reset();
        backend.reset();
    }

    WId Main() { return window->winId(); }

    void ClickTray(int button = 1) {
        const QPoint centre = tray->geometry().center();
        ASSERT_TRUE(RunTool(g_tools.xdotool,
                            {"mousemove", std::to_string(centre.x()), std::to_string(centre.y()),
                             "click", std::to_string(button)}));
        // Apart enough that two clicks are never one double click.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
    }

    // `cvbhost --show` for this data folder, run to its end while this process serves it.
    void Show() {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("XDG_DATA_HOME", folder.path().c_str(), 1);
            const std::string program = std::string(CVB_BINARY_DIR) + "/host/cvbhost";
            execl(program.c_str(), program.c_str(), "--show", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = -1;
        ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // Minimised by the window manager, and Qt told so.
    void Minimise(QWidget* widget) {
        const WId id = widget->winId();
        ASSERT_TRUE(RunTool(g_tools.xdotool, {"windowminimize", std::to_string(id)}));
        ASSERT_TRUE(Eventually([&] { return Minimised(id) && widget->isMinimized(); }));
    }

    // Opens the settings dialog from the Corvane menu and runs `inside` while it is open.
    void WithSettingsOpen(const std::function<void(frmCorvaneSettings&)>& inside) {
        bool ran = false;
        QTimer::singleShot(0, [&] {
            frmCorvaneSettings* dlg = nullptr;
            EXPECT_TRUE(Eventually([&] {
                dlg = qobject_cast<frmCorvaneSettings*>(QApplication::activeModalWidget());
                return dlg && OnScreen(dlg->winId()) && dlg->isActiveWindow();
            }));
            if (dlg) {
                inside(*dlg);
                dlg->findChild<QPushButton*>("cmdCancel")->click();
            }
            ran = true;
        });
        window->findChild<QAction*>("mnuCorvaneSettings")->trigger();
        EXPECT_TRUE(ran);
    }

    TempFolder folder{"cvbhost-wm-"};
    HostSettings settings;
    std::unique_ptr<QtNotifyBackend> backend;
    std::unique_ptr<frmCVBControl> window;
    std::unique_ptr<HostControlServer> control;
    QSystemTrayIcon* tray = nullptr;
};

TEST_F(WindowManager, AMinimisedWindowIsRestoredByAClickAndHiddenByTheNext) {
    ClickTray();
    ASSERT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Minimise(window.get());
        ClickTray();
        EXPECT_TRUE(Eventually([this] { return OnScreen(Main()); }));
        EXPECT_TRUE(Eventually([this] { return window->isActiveWindow(); }));
    }
    ClickTray();
    EXPECT_TRUE(Eventually([this] { return MapState(Main()) == "IsUnMapped"; }));
    // Hidden while minimised, the window comes back whole, not minimised again.
    ClickTray();
    ASSERT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    Minimise(window.get());
    ClickTray();  // restores
    ClickTray();  // hides
    ASSERT_TRUE(Eventually([this] { return MapState(Main()) == "IsUnMapped"; }));
    ClickTray();
    EXPECT_TRUE(Eventually([this] { return OnScreen(Main()); }));
}

TEST_F(WindowManager, ShowRestoresAMinimisedWindowAndHidesItNext) {
    Show();
    ASSERT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    ASSERT_TRUE(Eventually([this] { return window->isActiveWindow(); }));
    Minimise(window.get());
    Show();
    EXPECT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    EXPECT_TRUE(Eventually([this] { return window->isActiveWindow(); }));
    Show();
    EXPECT_TRUE(Eventually([this] { return MapState(Main()) == "IsUnMapped"; }));
}

TEST_F(WindowManager, FramesOfferNoResizeOrMaximiseAndTheDialogAsksOnlyToMove) {
    ClickTray();
    ASSERT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    // Motif hints: flags (functions, decorations), functions, decorations. The main window: move,
    // minimise, close; border, title, menu, minimise button. Never resize or maximise.
    EXPECT_NE(Property(Main(), "_MOTIF_WM_HINTS").find("= 0x3, 0x2c, 0x3a, 0x0, 0x0"),
              std::string::npos)
        << Property(Main(), "_MOTIF_WM_HINTS");
    const std::string mainActions = Property(Main(), "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_EQ(mainActions.find("MAXIMIZE"), std::string::npos) << mainActions;
    EXPECT_EQ(mainActions.find("RESIZE"), std::string::npos) << mainActions;

    WithSettingsOpen([](frmCorvaneSettings& dlg) {
        // The dialog: move only; border and title.
        EXPECT_NE(Property(dlg.winId(), "_MOTIF_WM_HINTS").find("= 0x3, 0x4, 0xa, 0x0, 0x0"),
                  std::string::npos)
            << Property(dlg.winId(), "_MOTIF_WM_HINTS");
        const std::string actions = Property(dlg.winId(), "_NET_WM_ALLOWED_ACTIONS");
        EXPECT_EQ(actions.find("MAXIMIZE"), std::string::npos) << actions;
        EXPECT_EQ(actions.find("RESIZE"), std::string::npos) << actions;
        // Openbox takes only move and resize from the Motif hints and offers minimise and close
        // whatever a window asks (the next test shows that a minimised dialog comes back); under a
        // window manager that follows the hints neither is offered.
    });
}

TEST_F(WindowManager, WhileTheDialogIsOpenClicksAndShowBringItToTheFront) {
    ASSERT_EQ(MapState(Main()), "IsUnMapped");
    WithSettingsOpen([this](frmCorvaneSettings& dlg) {
        const struct {
            const char* what;
            std::function<void()> act;
        } routes[] = {
            {"left click", [this] { ClickTray(1); }},
            {"right click", [this] { ClickTray(3); }},
            {"--show", [this] { Show(); }},
        };
        for (const auto& route : routes) {
            SCOPED_TRACE(route.what);
            Minimise(&dlg);
            route.act();
            EXPECT_TRUE(Eventually([&] { return OnScreen(dlg.winId()); }));
            EXPECT_TRUE(Eventually([&] { return dlg.isActiveWindow(); }));
            // The main window is not toggled, and no menu opened over the dialog.
            EXPECT_EQ(MapState(Main()), "IsUnMapped");
            EXPECT_FALSE(window->findChild<QMenu*>("mnuCorvane")->isVisible());
        }
    });
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // The dialog gone, a click shows the window again.
    ClickTray();
    EXPECT_TRUE(Eventually([this] { return OnScreen(Main()); }));
}

TEST_F(WindowManager, ALongStatusIsWholeInTheToolTipAndOnStandardOutput) {
    ClickTray();
    ASSERT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    auto* panel = window->findChild<QLabel*>("stbStatusPanel1");
    const QSize windowSize = window->size();
    const int panelWidth = panel->width();

    std::ostringstream out;
    std::streambuf* saved = std::cout.rdbuf(out.rdbuf());
    CVXML document;
    document.LoadXML("<CVSAPApplication1_0><Site>1 High St</Site></CVSAPApplication1_0>");
    int32_t result = 0;
    window->CVane()->RaiseDataRead(document, 1, result);
    std::cout.rdbuf(saved);

    const std::string text = "Submission not recorded: the document has no APPNO element";
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out.str(), "status: " + text + "\n");
    EXPECT_EQ(panel->toolTip().toStdString(), text);
    EXPECT_EQ(panel->text().toStdString(), text);
    // Longer than the panel: the window and its panel keep their designed sizes.
    EXPECT_GT(panel->fontMetrics().horizontalAdvance(panel->text()), panel->contentsRect().width());
    QCoreApplication::processEvents();
    EXPECT_EQ(window->size(), windowSize);
    EXPECT_EQ(panel->width(), panelWidth);
}

TEST_F(WindowManager, TheFrameIsCentredOnTheScreen) {
    ClickTray();
    ASSERT_TRUE(Eventually([this] { return OnScreen(Main()); }));
    const QRect area = window->screen()->availableGeometry();
    // The frame as the X server has it: the client's place and size widened by the frame's
    // extents (left, right, top, bottom) that the window manager reports.
    int left = 0, right = 0, top = 0, bottom = 0;
    ASSERT_TRUE(Eventually([&] {
        const std::string extents = Property(Main(), "_NET_FRAME_EXTENTS");
        return std::sscanf(extents.c_str(), "_NET_FRAME_EXTENTS(CARDINAL) = %d, %d, %d, %d", &left,
                           &right, &top, &bottom) == 4 &&
               top > 0;
    }));
    QRect frame;
    ASSERT_TRUE(Eventually([&] {
        const std::string info =
            xsession::Output(g_tools.xwininfo, {"-id", std::to_string(Main())}).value_or("");
        int x = 0, y = 0, width = 0, height = 0;
        const size_t at = info.find("Absolute upper-left X:");
        if (at == std::string::npos) return false;
        std::sscanf(info.c_str() + at,
                    "Absolute upper-left X: %d\n Absolute upper-left Y: %d\n"
                    " Relative upper-left X: %*d\n Relative upper-left Y: %*d\n Width: %d\n"
                    " Height: %d",
                    &x, &y, &width, &height);
        frame = QRect(x - left, y - top, width + left + right, height + top + bottom);
        return std::abs(frame.center().x() - area.center().x()) <= 1 &&
               std::abs(frame.center().y() - area.center().y()) <= 1;
    })) << "frame "
        << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height() << " in "
        << area.width() << "x" << area.height();
}

// openbox, and the wait until it has taken the screen (it names itself on the root window).
bool StartWindowManager() {
    const std::optional<std::string> openbox = xsession::FindProgram("openbox");
    if (!openbox) return false;
    g_tools.windowManager = xsession::Spawn({*openbox, "--sm-disable"});
    return QTest::qWaitFor(
        [] {
            return xsession::Output(g_tools.xprop, {"-root", "_NET_SUPPORTING_WM_CHECK"})
                       .value_or("")
                       .find("window id") != std::string::npos;
        },
        kPatienceMs);
}

}  // namespace

// On xcb Qt looks for a desktop bus through libdbus, which keeps a buffer for the life of the
// process; the leak checker of the sanitizer build would call that a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* tools[] = {"xdotool", "xprop", "xwininfo", "trayer", "openbox"};
    for (const char* tool : tools)
        if (!xsession::FindProgram(tool)) g_skip += std::string(g_skip.empty() ? "" : ", ") + tool;
    if (!g_skip.empty()) g_skip = "needs " + g_skip;
    g_tools.xdotool = xsession::FindProgram("xdotool").value_or("");
    g_tools.xprop = xsession::FindProgram("xprop").value_or("");
    g_tools.xwininfo = xsession::FindProgram("xwininfo").value_or("");
    if (g_skip.empty() && !xsession::StartServer(g_tools.server)) g_skip = "Xvfb cannot start";
    int status;
    {
        if (!g_skip.empty()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        if (g_skip.empty() && !StartWindowManager()) g_skip = "openbox did not start";
        if (g_skip.empty()) {
            g_tools.tray = xsession::StartTrayer(*xsession::FindProgram("trayer"));
            if (!QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); },
                                 kPatienceMs))
                g_skip = "trayer did not start";
        }
        status = RUN_ALL_TESTS();
    }
    xsession::End(g_tools.tray);
    xsession::End(g_tools.windowManager);
    xsession::End(g_tools.server);
    return status;
}
