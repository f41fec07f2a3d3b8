// The main window driven for real on Qt's offscreen platform: its load step over a real SQLite
// database in a temporary folder, a real gate transport on a free port, and the test-only
// notification area, through which the tests click the tray icon as the shell would.
//
// Set CVB_MAIN_WINDOW_SCREENSHOT to a PNG path to have the Screenshot test save the shown window
// there (run the binary with QT_QPA_PLATFORM=xcb on a real X server; with a window manager
// running there, such as twm on Xvfb, the picture has the frame and the caption).
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "gate/CVaneHttpTransport.h"
#include "host/HostSettings.h"
#include "host/QtNotifyBackend.h"
#include "host/QtOwnerThread.h"
#include "host/Twips.h"
#include "host/frmCVBControl.h"
#include "host/frmCorvaneSettings.h"
#include "platform/Failure.h"
#include "platform/RecordingNotifyBackend.h"
#include "platform/VersionInfo.h"
#include "platform/notify/NotifyIcon.h"

namespace {

using cvb::notify::RecordingNotifyBackend;

// An application type the host accepts. APPNO is sent empty, and the tests look for it filled in
// the body that comes back with result -1.
constexpr const char* kAccepted =
    "<?xml version=\"1.0\"?><CVSAPApplication1_0><APPNO/><Site>1 High St</Site>"
    "</CVSAPApplication1_0>";
// A well-formed document whose root element names a type the host does not take: it brings result
// 6 and a status line that quotes the root's name.
constexpr const char* kUnknownType =
    "<?xml version=\"1.0\"?><CVSAPDemolitionNotice1_0><APPNO/></CVSAPDemolitionNotice1_0>";

struct Answer {
    // Stays 0 when no HTTP response came at all, since the missing attribute converts to 0.
    int status = 0;
    QByteArray result;  // the CVane-Result header
    QByteArray body;
};

// What a box showed, copied before it is clicked away, because the box itself may be gone when the
// test makes its checks.
struct BoxSeen {
    QString title, text;
    QMessageBox::Icon icon;
};

// Runs `action` and answers every message box that opens meanwhile with OK, as an operator would.
std::vector<BoxSeen> AnsweringMessageBoxes(const std::function<void()>& action) {
    std::vector<BoxSeen> seen;
    QTimer timer;
    // An interval of zero fires on each pass of whichever event loop is running, including the
    // nested loop of a modal box. That is how a box gets answered while `action` is still blocked
    // inside it.
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&seen] {
        // Between boxes the active modal widget is null or some other dialog. The cast then gives
        // null and the tick does nothing.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen.push_back({box->windowTitle(), box->text(), box->icon()});
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Must be running before `action`, which does not return while a box is waiting for its
    // answer.
    timer.start();
    action();
    return seen;
}

// Holds one host per test: SetUp prepares the parts without a window, so a test can still change
// `settings` or the backend, and Start() then builds and loads the window and opens the port.
// Post() and the tray codes work only after Start().
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        cvb::notify::ResetShell();
        backend = std::make_unique<RecordingNotifyBackend>();
        settings.dataFolder = folder.path();
        settings.database.dataFolder = folder.path();
        settings.database.database = "cvbhost.db";
        // Needs the QApplication that main creates before any test runs.
        owner = std::make_unique<QtOwnerThread>(qApp);
        CVaneTransportOptions options;
        // Port 0 lets the system pick a free one. Start() keeps the number the transport returns,
        // and Post() builds its addresses from it.
        options.port = 0;
        transport = std::make_unique<CVaneHttpTransport>(options, *owner);
    }

    void TearDown() override {
        // The order matters: the window goes before the transport that made its gate and before
        // the backend that holds its icon, and the owner object outlives the transport that was
        // given a reference to it. The null checks cover a SetUp that stopped half-way.
        if (owner) owner->Close();
        if (transport) transport->Stop();
        window.reset();
        transport.reset();
        backend.reset();
        cvb::notify::ResetShell();
    }

    // Makes and loads the window, then opens the gate's transport, as the program does.
    void Start() {
        // The window calls this factory for its gate, so the transport must exist by the time of
        // Load().
        window =
            std::make_unique<frmCVBControl>(settings, [this] { return transport->CreateGate(); });
        window->Load();
        // Opened only after Load() has returned, so no request can arrive at a half-loaded window.
        // If Load() throws, the port stays 0.
        port = transport->Start();
    }

    // A request to the gate; the event loop runs meanwhile, so the window answers the event.
    Answer Post(const std::string& path, const QByteArray& body = {}) {
        // `path` brings its own leading slash, as in "/dataread".
        QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1%2").arg(port).arg(path.c_str())));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/xml");
        // A kept-alive connection would hold the transport's Stop() until it times out.
        request.setRawHeader("Connection", "close");
        QNetworkReply* reply = network.post(request, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // Ends on `finished`, which Qt emits for error replies too, so a 503 comes back as an
        // ordinary Answer. There is no time limit here: a request that is never answered keeps the
        // test waiting.
        loop.exec();
        // Takes everything out of the reply as values, so the Answer does not depend on the reply
        // once it is deleted.
        Answer answer{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      reply->rawHeader("CVane-Result"), reply->readAll()};
        reply->deleteLater();
        return answer;
    }

    QMenu* CorvaneMenu() { return window->findChild<QMenu*>("mnuCorvane"); }

    // Declared first and so destroyed last, after the window and the other members that may use
    // the database in it.
    TempFolder folder{"cvbhost-window-"};
    HostSettings settings;
    std::unique_ptr<RecordingNotifyBackend> backend;
    std::unique_ptr<QtOwnerThread> owner;
    std::unique_ptr<CVaneHttpTransport> transport;
    std::unique_ptr<frmCVBControl> window;
    QNetworkAccessManager network;
    uint16_t port = 0;
};

TEST_F(MainWindow, StartsHiddenWithItsIconGateAndDesign) {
    Start();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), "Corvane Build Control Application");
    EXPECT_EQ(window->StatusText(), "");

    ASSERT_EQ(backend->Calls().size(), 1u);
    const RecordingNotifyBackend::Call& call = backend->Calls()[0];
    EXPECT_EQ(call.message, NIM_ADD);
    // The record is six four-byte fields and a 64-byte tip: 6 x 4 + 64 = 88.
    EXPECT_EQ(call.record.cbSize, 88u);
    EXPECT_EQ(call.record.hWnd, window->WindowHandle());
    EXPECT_EQ(call.record.uID, 1u);
    // NIF_MESSAGE, NIF_ICON and NIF_TIP together: 1 + 2 + 4.
    EXPECT_EQ(call.record.uFlags, 7u);
    // 512 is WM_MOUSEMOVE. The shell's notifications thus reach the window as pointer moves, with
    // the real code carried as the coordinate, which is why the tests further down drive
    // Form_MouseMove as well.
    EXPECT_EQ(call.record.uCallbackMessage, 512u);
    EXPECT_EQ(cvb::notify::TipText(call.record), "mis Corvane Control.  Do NOT stop this process!");
    const QIcon icon = QtNotifyBackend::IconFromHandle(call.record.hIcon);
    ASSERT_FALSE(icon.isNull());
    // Equal cache keys mean the handle leads to the window's own icon, not to another one that
    // merely looks alike.
    EXPECT_EQ(icon.cacheKey(), window->windowIcon().cacheKey());
    // The lists are compared in order, so the 32-pixel image has to come first.
    EXPECT_EQ(icon.availableSizes(), (QList<QSize>{QSize(32, 32), QSize(16, 16)}));

    // The gate, with the host's identity.
    const std::shared_ptr<CVane> gate = window->CVane();
    ASSERT_TRUE(gate);
    const cvb::VersionInfo& version = cvb::AppVersion();
    EXPECT_EQ(gate->ProductName(), version.ProductName);
    EXPECT_EQ(gate->CompanyName(), version.CompanyName);
    EXPECT_EQ(gate->ProgramName(), "frmCVBControl_test");
    EXPECT_EQ(gate->ProgramVersionMajor(), version.Major);
    EXPECT_EQ(gate->ProgramVersionMinor(), version.Minor);
    // The gate's build number is compared with the version's Revision, not with a build field.
    EXPECT_EQ(gate->ProgramVersionBuild(), version.Revision);

    // The menus.
    const struct {
        const char* name;
        const char* text;
    } actions[] = {{"mnuFileExit", "Exit"}, {"mnuCorvaneSettings", "CVane Settings"}};
    for (const auto& item : actions) {
        auto* action = window->findChild<QAction*>(item.name);
        ASSERT_TRUE(action) << item.name;
        EXPECT_EQ(action->text(), item.text);
    }
    ASSERT_TRUE(window->findChild<QMenu*>("mnuFile"));
    EXPECT_EQ(window->findChild<QMenu*>("mnuFile")->title(), "File");
    EXPECT_EQ(CorvaneMenu()->title(), "Corvane");
    EXPECT_TRUE(CorvaneMenu()->menuAction()->isVisible());
    // Just the File and Corvane menus; an extra top-level entry would fail here.
    EXPECT_EQ(window->menuBar()->actions().size(), 2);

    // Fixed border, no maximise button, out of the taskbar.
    const Qt::WindowFlags flags = window->windowFlags();
    // Window types share bits (Qt::Tool contains those of Dialog and Popup), so the type is masked
    // out and compared whole. The hints below are separate bits and can be tested one by one.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);

    // Client area 4080 x 825 twips, the status bar's one panel 345 high, the font.
    window->show();
    const double twipsX = Twips::TwipsPerPixelX(window->screen());
    const double twipsY = Twips::TwipsPerPixelY(window->screen());
    auto* bar = window->findChild<QStatusBar*>("stbStatus");
    ASSERT_TRUE(bar);
    // At 96 dots per inch a pixel is 15 twips: 4080 / 15 = 272 wide, 825 / 15 = 55 high, of which
    // the status bar takes 345 / 15 = 23 and leaves 32 for the central widget.
    EXPECT_EQ(window->centralWidget()->width(), Twips::ToPixels(4080, twipsX));
    EXPECT_EQ(window->centralWidget()->height() + bar->height(), Twips::ToPixels(825, twipsY));
    EXPECT_EQ(bar->height(), Twips::ToPixels(345, twipsY));
    EXPECT_EQ(bar->width(), window->width());
    // Equal limits are what make the border fixed.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->font().family(), "Verdana");
    EXPECT_DOUBLE_EQ(window->font().pointSizeF(), 9.75);
    EXPECT_EQ(window->font().weight(), QFont::Normal);
    // Centred on its screen when first shown.
    const QPoint centre = window->screen()->availableGeometry().center();
    // One pixel of slack, since the centre of a rectangle with an even side falls between two
    // pixels and is rounded.
    EXPECT_LE(std::abs(window->frameGeometry().center().x() - centre.x()), 1);
    EXPECT_LE(std::abs(window->frameGeometry().center().y() - centre.y()), 1);
}

// Notification codes played over the icon, and whether the window is visible after each one.
struct CodeCase {
    const char* what;
    bool startVisible;
    // Runs in step with `visibleAfter`: the test indexes both with the same counter, so they must
    // have the same length.
    std::vector<int32_t> codes;
    std::vector<bool> visibleAfter;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CodeCase& c, std::ostream* out) {
    *out << c.what;
}

class TrayCodes : public MainWindow, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(TrayCodes, ToggleOnlyOnLeftButtonUp) {
    const CodeCase& item = GetParam();
    Start();
    if (item.startVisible) window->show();
    for (size_t i = 0; i < item.codes.size(); ++i) {
        // The result is the number of icons that received the code; 1 shows that it really reached
        // the window, so an unchanged window means the code was ignored.
        ASSERT_EQ(backend->InjectNotification(item.codes[i]), 1u);
        EXPECT_EQ(window->isVisible(), item.visibleAfter[i]) << "after code " << item.codes[i];
    }
    EXPECT_EQ(backend->Calls().size(), 1u);  // nothing but the first NIM_ADD
    EXPECT_EQ(window->StatusText(), "");
}

// In the double-click cases the first 514 toggles, 515 does nothing and the second 514 toggles
// back, so the window ends as it began. The codes -514 and 65536 + 514 would pass for 514 if the
// sign or the upper 16 bits were dropped; both must be ignored. Each name becomes part of a test
// name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    MainWindow, TrayCodes,
    ::testing::Values(
        CodeCase{"LeftClickTwice", false, {513, 514, 513, 514}, {false, true, true, false}},
        CodeCase{"DoubleClickFromHidden", false, {513, 514, 515, 514}, {false, true, true, false}},
        CodeCase{"DoubleClickFromShown", true, {513, 514, 515, 514}, {true, false, false, true}},
        CodeCase{"OtherCodesWhenHidden",
                 false,
                 {512, 513, 515, 516, 0, 518, -514, 65536 + 514},
                 {false, false, false, false, false, false, false, false}},
        CodeCase{"OtherCodesWhenShown", true, {512, 513, 515, 516}, {true, true, true, true}}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return info.param.what; });

TEST_F(MainWindow, PointerMovesOverTheClientAreaAreDecodedTheSameWay) {
    Start();
    window->show();
    QWidget* client = window->centralWidget();
    const auto move = [client](double x) {
        QMouseEvent event(QEvent::MouseMove, QPointF(x, 5), client->mapToGlobal(QPointF(x, 5)),
                          Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        // Handed straight to the widget without a check that the position lies inside it, so x =
        // 514 arrives although the client area is narrower at ordinary resolutions.
        QApplication::sendEvent(client, &event);
    };
    move(100);  // an ordinary move inside the area
    EXPECT_TRUE(window->isVisible());
    move(514);  // as far right as the code: the same handler, the same answer
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindow, TheCodeIsTheTwipsCoordinateRoundedHalfToEven) {
    Start();
    const double perPixel = Twips::TwipsPerPixelX(window->screen());
    // Halves go to the even neighbour: 513.5 and 514.5 both give 514 and toggle, while 515.5 gives
    // 516. 513.4 gives 513 and 514.6 gives 515, so neither toggles.
    const struct {
        double pixels;
        bool toggles;
    } cases[] = {{514, true},    {513.5, true},  {514.5, true}, {514.4, true},
                 {513.4, false}, {514.6, false}, {515.5, false}};
    for (const auto& item : cases) {
        // Compared with the state just before, because each case starts from whatever the previous
        // one left.
        const bool before = window->isVisible();
        // The handler takes twips, so the pixel value is scaled up here and the handler's division
        // brings it back.
        window->Form_MouseMove(Qt::NoButton, Qt::NoModifier, item.pixels * perPixel, 0);
        EXPECT_EQ(window->isVisible() != before, item.toggles) << item.pixels;
    }
}

TEST_F(MainWindow, RightButtonUpPopsTheCorvaneMenuUpLeftOfThePointer) {
    Start();
    const QPoint pointer(500, 300);
    // Set before the code is injected, since the menu takes its place from the pointer.
    QCursor::setPos(pointer);
    std::optional<QRect> geometry;
    QMenu* seen = nullptr;
    // Queued first because the injection blocks in the menu's own loop; this runs inside that loop
    // and closes the menu, without which the test would never go on.
    QTimer::singleShot(0, [&] {
        seen = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (seen) {
            geometry = seen->geometry();
            seen->close();
        }
    });
    ASSERT_EQ(backend->InjectNotification(517), 1u);  // returns once the menu is closed
    ASSERT_EQ(seen, CorvaneMenu());
    ASSERT_TRUE(geometry);
    // The right edge meets the pointer and the top is level with it, so the menu opens to the left
    // and downwards: a menu 120 wide would start at x = 380. Left plus width is used because
    // QRect::right() is one less.
    EXPECT_EQ(geometry->left() + geometry->width(), pointer.x());
    EXPECT_EQ(geometry->top(), pointer.y());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(MainWindow, CVaneSettingsFromThePopUpShowsTheGatesValues) {
    Start();
    // Changed after loading, so the dialog passes only if it reads the live gate and not the
    // program's version data.
    window->CVane()->ProductName("Edited product");
    QCursor::setPos(QPoint(500, 300));
    QString product;
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        // Queued before the click below, which can lead straight into the dialog's loop. The outer
        // step runs in the menu's loop, this one in the dialog's.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<frmCorvaneSettings*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            product = dialog->findChild<QLineEdit*>("txtProductName")->text();
            dialog->findChild<QPushButton*>("cmdCancel")->click();
        });
        QAction* item = window->findChild<QAction*>("mnuCorvaneSettings");
        // Clicks the item where the menu drew it, so the path from the pop-up to the command is
        // tested as well as the command.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    });
    backend->InjectNotification(517);
    // Still empty if the dialog never opened, so that case fails too.
    EXPECT_EQ(product, "Edited product");
}

// The dialog runs a nested loop on the user-interface thread; the gate's events still arrive.
TEST_F(MainWindow, ADeliveryWhileTheSettingsDialogIsOpenIsAnswered) {
    Start();
    Answer answer;
    QString statusWhileOpen;
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<frmCorvaneSettings*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        // Post() runs a third loop inside the dialog's, and the delivery is answered there.
        EXPECT_EQ(Post("/dataread", kUnknownType).result, "6");
        // Copied now, because the accepted delivery that follows clears the status line.
        statusWhileOpen = window->StatusText();
        answer = Post("/dataread", kAccepted);
        // The spaces around the name are there to be trimmed; the gate is checked below for the
        // bare name.
        dialog->findChild<QLineEdit*>("txtCompanyName")->setText("  Borough Building Control ");
        dialog->findChild<QPushButton*>("cmdOk")->click();
    });
    // Returns only when the step queued above has pressed OK, so the captured locals are filled by
    // then.
    window->findChild<QAction*>("mnuCorvaneSettings")->trigger();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.result, "-1");
    EXPECT_TRUE(answer.body.contains("<APPNO>BCUID-2</APPNO>")) << answer.body.toStdString();
    EXPECT_EQ(statusWhileOpen, "Unknown Application Type, Type =CVSAPDemolitionNotice1_0");
    EXPECT_EQ(window->CVane()->CompanyName(), "Borough Building Control");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainWindow, TipsOfUpTo63CharactersFitLongerOnesAreCut) {
    const std::string tip63(63, 'a');
    // The field has 64 bytes, the last for the terminator. The accented letter takes two: after 62
    // letters it would need 64 bytes and is dropped whole, leaving 62, while after 61 it ends
    // exactly at 63 and stays.
    const struct {
        std::string tip, stored;
    } cases[] = {
        {"", ""},
        {tip63, tip63},
        {tip63 + "b", tip63},
        {std::string(200, 'c'), std::string(63, 'c')},
        // A character the code page writes as two bytes is never cut in half.
        {std::string(62, 'd') + "\xc3\xa9", std::string(62, 'd')},
        {std::string(61, 'd') + "\xc3\xa9", std::string(61, 'd') + "\xc3\xa9"},
    };
    for (const auto& item : cases) {
        // A fresh window for each tip, never loaded: only AddIcon is under test, so a factory that
        // gives no gate is enough.
        frmCVBControl probe(settings, [] { return nullptr; });
        probe.AddIcon(item.tip);
        ASSERT_FALSE(backend->Calls().empty());
        const NOTIFYICONDATAA& record = backend->Calls().back().record;
        EXPECT_EQ(std::string(record.szTip), item.stored) << item.tip;
        EXPECT_EQ(record.szTip[item.stored.size()], '\0');
    }
}

TEST_F(MainWindow, ARestartedShellLeavesTheHostServingWithoutAnIcon) {
    Start();
    backend->RestartShell();
    EXPECT_TRUE(backend->Icons().empty());
    // Zero receivers: the shell has forgotten the icon, so a left click no longer reaches the
    // window.
    EXPECT_EQ(backend->InjectNotification(514), 0u);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(backend->Calls().size(), 1u);  // the icon is not added again

    const Answer answer = Post("/dataread", kAccepted);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.result, "-1");
    // As the first delivery of the run this one gets 1; in the tests where a refused document goes
    // before it, the accepted one gets BCUID-2.
    EXPECT_TRUE(answer.body.contains("<APPNO>1</APPNO>")) << answer.body.toStdString();
}

TEST_F(MainWindow, DeliveriesReportOnTheStatusLine) {
    Start();
    Answer answer = Post("/dataread", kUnknownType);
    EXPECT_EQ(answer.result, "6");
    EXPECT_EQ(window->StatusText(), "Unknown Application Type, Type =CVSAPDemolitionNotice1_0");
    EXPECT_EQ(window->findChild<QLabel*>("stbStatusPanel1")->text(), window->StatusText());

    answer = Post("/dataread", kAccepted);
    EXPECT_EQ(answer.result, "-1");
    EXPECT_TRUE(answer.body.contains("<APPNO>BCUID-2</APPNO>")) << answer.body.toStdString();
    EXPECT_EQ(window->StatusText(), "");

    // The window keeps its designed width however long the text.
    window->show();
    // Taken while the status line is empty, to compare with the size under the long message.
    const QSize designed = window->size();
    EXPECT_EQ(Post("/dataread", kUnknownType).result, "6");
    // Lets any pending layout work happen first; otherwise a resize caused by the text could go
    // unnoticed.
    QApplication::processEvents();
    EXPECT_EQ(window->size(), designed);
    EXPECT_EQ(window->centralWidget()->width(),
              Twips::ToPixels(4080, Twips::TwipsPerPixelX(window->screen())));

    answer = Post("/dataread", "not a document");
    // Text that is not XML has its own result and message, apart from those for an unknown type.
    EXPECT_EQ(answer.result, "7");
    EXPECT_EQ(window->StatusText(), "CVXML data not set");
}

TEST_F(MainWindow, LogOffReleasesTheGateForGood) {
    Start();
    // Weak on purpose: a shared pointer held here would keep the gate alive and `expired()` could
    // never become true.
    const std::weak_ptr<CVane> gate = window->CVane();
    Answer answer = Post("/logoff");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "0");  // the cancel flag as the gate passed it
    EXPECT_EQ(window->StatusText(), "Log Off Event");
    EXPECT_FALSE(window->CVane());
    EXPECT_TRUE(gate.expired());

    answer = Post("/dataread", kAccepted);
    // The transport still listens but has no gate to pass the document to. The unchanged status
    // line shows that the window never heard of it.
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(window->StatusText(), "Log Off Event");
    EXPECT_FALSE(window->CVane());  // no new gate either

    // The icon and the window stay; the settings command says why it has nothing to show.
    EXPECT_EQ(backend->Icons().size(), 1u);
    // The command blocks in its message box, so it has to run under the helper that presses OK.
    const std::vector<BoxSeen> boxes = AnsweringMessageBoxes(
        [&] { window->findChild<QAction*>("mnuCorvaneSettings")->trigger(); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_TRUE(boxes[0].text.contains("logged off")) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains("Start the host again")) << boxes[0].text.toStdString();
}

// Each way of unloading the window, from the program's side.
struct UnloadCase {
    const char* what;
    std::function<void(frmCVBControl&)> unload;
};

void PrintTo(const UnloadCase& c, std::ostream* out) {
    *out << c.what;
}

class Unloading : public MainWindow, public ::testing::WithParamInterface<UnloadCase> {};

TEST_P(Unloading, RemovesTheIconBeforeTheProgramEnds) {
    Start();
    window->show();
    // A copy of the calls made at the moment Unloaded is emitted. Looking only afterwards would
    // not show whether the icon went before or after the signal.
    std::vector<RecordingNotifyBackend::Call> callsAtEnd;
    int unloads = 0;
    QObject::connect(window.get(), &frmCVBControl::Unloaded, [&] {
        ++unloads;
        callsAtEnd = backend->Calls();
    });
    GetParam().unload(*window);
    // Fatal on failure, as is the size check after it, because the lines below index the copied
    // calls.
    ASSERT_EQ(unloads, 1);
    ASSERT_EQ(callsAtEnd.size(), 2u);
    EXPECT_EQ(callsAtEnd[1].message, NIM_DELETE);
    // The record for the removal must match the one for the adding byte for byte, over all 88
    // bytes.
    EXPECT_EQ(std::memcmp(&callsAtEnd[1].record, &callsAtEnd[0].record, 88), 0);
    EXPECT_TRUE(cvb::notify::AddedIcons().empty());
    EXPECT_FALSE(window->isVisible());
    // A second request to end (a signal after Exit, say) changes nothing.
    window->close();
    EXPECT_EQ(unloads, 1);
    EXPECT_EQ(backend->Calls().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    MainWindow, Unloading,
    ::testing::Values(UnloadCase{"FileExit",
                                 [](frmCVBControl& w) {
                                     w.findChild<QAction*>("mnuFileExit")->trigger();
                                 }},
                      UnloadCase{"CloseButton", [](frmCVBControl& w) { w.close(); }},
                      UnloadCase{"ExitFromThePopUpMenu",
                                 [](frmCVBControl& w) {
                                     // Queued before the code is delivered, since delivery blocks
                                     // in the menu's loop. It closes the pop-up and then triggers
                                     // Exit while that call is still on the stack.
                                     QTimer::singleShot(0, [&w] {
                                         w.findChild<QMenu*>("mnuCorvane")->close();
                                         w.findChild<QAction*>("mnuFileExit")->trigger();
                                     });
                                     // Uses the shell's side directly, because a case is given
                                     // only the window and not the fixture's backend.
                                     cvb::notify::DeliverToIcons(517);
                                 }}),
    [](const ::testing::TestParamInfo<UnloadCase>& info) { return info.param.what; });

TEST_F(MainWindow, AnIconTheShellRefusesShowsTheFailureBoxAndStartUpGoesOn) {
    // Armed before Start(), because the call meant to fail is the one that adds the icon during
    // Load().
    backend->FailNextCall("The notification area is full");
    // Qt keeps override cursors on a stack. Two are pushed so that a single restore would leave
    // one behind and fail the null check below.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    const std::vector<BoxSeen> boxes = AnsweringMessageBoxes([&] { Start(); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title.toStdString(),
              cvb::AppVersion().ProductName + " - Corvane Build Control Application");
    EXPECT_EQ(boxes[0].text, "The notification area is full");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(backend->Icons().empty());
    // The gate exists and answers although the icon was refused, so the failure did not cut the
    // loading short.
    EXPECT_TRUE(window->CVane());
    EXPECT_EQ(Post("/dataread", kAccepted).result, "-1");
}

TEST_F(MainWindow, ALoadStepFailureReachesTheCallerBeforeAnyIcon) {
    // SQLite creates a missing file but not a missing folder, so opening the database must fail.
    settings.database.database = (folder.path() / "no such folder" / "cvbhost.db").string();
    // Built by hand and not through Start(), so that only Load() is inside the check and the port
    // is never opened.
    window = std::make_unique<frmCVBControl>(settings, [this] { return transport->CreateGate(); });
    EXPECT_THROW(window->Load(), Failure);
    EXPECT_TRUE(backend->Calls().empty());
    EXPECT_FALSE(window->CVane());
}

TEST_F(MainWindow, Screenshot) {
    Start();
    EXPECT_EQ(Post("/dataread", kUnknownType).result, "6");
    // Shows the window the way an operator would, by a left click on the icon.
    backend->InjectNotification(514);
    ASSERT_TRUE(window->isVisible());
    QApplication::processEvents();
    // Renders the widget itself, so it works on the offscreen platform too, but without frame or
    // caption.
    const QImage image = window->grab().toImage();
    ASSERT_FALSE(image.isNull());
    if (const QByteArray path = qgetenv("CVB_MAIN_WINDOW_SCREENSHOT"); !path.isEmpty()) {
        // Give a real window manager time to map and decorate the window before grabbing it.
        QEventLoop wait;
        // Waits in an event loop and not in a sleep, so the window can go on handling the events
        // that mapping and painting bring.
        QTimer::singleShot(1500, &wait, &QEventLoop::quit);
        wait.exec();
        // Window 0 is the whole screen; the part around the frame is cut out with 8 pixels to
        // spare on each side, which brings in the window manager's decoration.
        const QPixmap shot =
            window->screen()->grabWindow(0).copy(window->frameGeometry().adjusted(-8, -8, 8, 8));
        EXPECT_TRUE(shot.save(QString::fromLocal8Bit(path), "PNG")) << path.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Qt reads this when QApplication is constructed, so it must be set before. A platform chosen
    // by the caller is kept.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The tests hide and close the window again and again. Without this, closing the last one
    // could ask the application to quit and cut short the event loops that later steps wait in.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    // `app` lives until this returns, so each fixture finds a valid qApp.
    return RUN_ALL_TESTS();
}
