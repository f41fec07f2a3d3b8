/*
 * Runs the host as a small fixed-size window behind a tray icon. Load() connects the database,
 * builds the submission handler and its delivery queue on that connection, adds the icon and only
 * then creates the gate, whose events come back to the window. Tray notifications and real mouse
 * moves share one path: both are turned into twips and end in Form_MouseMove(), which decodes the
 * X coordinate. Deliveries pass through DataRead() to the handler, whose texts return through
 * ShowStatus(). Unloading settles held answers and removes the icon before Unloaded() is emitted,
 * and the destructor does the same work if no close came first.
 */
#include "host/frmCVBControl.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QFont>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QScreen>
#include <QStatusBar>
#include <chrono>
#include <cstring>
#include <iostream>

#include "host/GateDeliveryQueue.h"
#include "host/HostIcon.h"
#include "host/QtNotifyBackend.h"
#include "host/QtOwnerThread.h"
#include "host/SystemdService.h"
#include "host/Twips.h"
#include "host/WindowFrame.h"
#include "host/frmCorvaneSettings.h"
#include "intake/SubmissionHandler.h"
#include "operations/HostMetrics.h"
#include "platform/AnsiCodePage.h"
#include "platform/Failure.h"
#include "platform/VersionInfo.h"
#include "storage/CVConnection.h"

namespace {

// The window design, in twips.
constexpr int kClientWidth = 4080;
// This height includes the status bar but not the menu bar, so the central widget gets 825 - 345 =
// 480 twips. At 15 twips per pixel that is 272 by 32 pixels, with 23 more for the status bar.
constexpr int kClientHeight = 825;
constexpr int kStatusBarHeight = 345;

// The record filled in AddIcon() carries this number and is handed back unchanged to remove the
// icon.
constexpr uint32_t kIconId = 1;

// `tip` in the ANSI code page, at most 63 characters and never more than 63 bytes, cut between
// characters so that the shell never shows half a character.
std::string TipBytes(const std::string& tip) {
    // UCS-4 holds one element per code point, so dropping an element cannot split a surrogate pair
    // as cutting a UTF-16 string could.
    QList<uint> characters = QString::fromStdString(tip).toUcs4();
    if (characters.size() > 63) characters.resize(63);
    for (;;) {
        // Converted again after each dropped character, because the byte length of a character
        // depends on the code page. With 63 characters of two bytes each, the first pass gives 126
        // bytes and the loop ends at 31 characters, 62 bytes.
        std::string ansi =
            cvb::ToAnsi(QString::fromUcs4(reinterpret_cast<const char32_t*>(characters.constData()),
                                          characters.size())
                            .toStdString());
        if (ansi.size() <= 63) return ansi;
        characters.removeLast();
    }
}

}  // namespace

frmCVBControl::frmCVBControl(HostSettings settings, GateFactory createGate, QWidget* parent)
    : QMainWindow(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                              Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint),
      m_settings(std::move(settings)),
      m_createGate(std::move(createGate)) {
    setObjectName(QStringLiteral("frmCVBControl"));
    setWindowTitle(QString::fromUtf8(kCaption));
    setWindowIcon(HostIcon());

    QFont font(QStringLiteral("Verdana"));
    font.setPointSizeF(9.75);
    font.setWeight(QFont::Normal);
    // Where Verdana is not installed, the hint steers Qt's substitute towards a sans serif face.
    font.setStyleHint(QFont::SansSerif);
    setFont(font);

    mnuFile = menuBar()->addMenu(QStringLiteral("File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuFileExit = mnuFile->addAction(QStringLiteral("Exit"));
    mnuFileExit->setObjectName(QStringLiteral("mnuFileExit"));
    mnuCorvane = menuBar()->addMenu(QStringLiteral("Corvane"));
    mnuCorvane->setObjectName(QStringLiteral("mnuCorvane"));
    mnuCorvaneSettings = mnuCorvane->addAction(QStringLiteral("CVane Settings"));
    mnuCorvaneSettings->setObjectName(QStringLiteral("mnuCorvaneSettings"));
    connect(mnuFileExit, &QAction::triggered, this,
            [this] { RunCommand(&frmCVBControl::mnuFileExit_Click); });
    connect(mnuCorvaneSettings, &QAction::triggered, this,
            [this] { RunCommand(&frmCVBControl::mnuCorvaneSettings_Click); });

    // The scale is read once here, so the pixel sizes stay those of the screen the window was
    // built on. The mouse handlers read it anew for each event.
    const double twipsX = Twips::TwipsPerPixelX(screen());
    const double twipsY = Twips::TwipsPerPixelY(screen());
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("ClientArea"));
    client->setFixedSize(Twips::ToPixels(kClientWidth, twipsX),
                         Twips::ToPixels(kClientHeight - kStatusBarHeight, twipsY));
    // Without tracking, Qt reports moves only while a button is held. The client widget receives
    // them rather than the window, hence the event filter.
    client->setMouseTracking(true);
    client->installEventFilter(this);
    setCentralWidget(client);

    stbStatus = new QStatusBar(this);
    stbStatus->setObjectName(QStringLiteral("stbStatus"));
    stbStatus->setSizeGripEnabled(false);
    stbStatus->setFixedHeight(Twips::ToPixels(kStatusBarHeight, twipsY));
    stbStatusPanel1 = new QLabel(stbStatus);
    stbStatusPanel1->setObjectName(QStringLiteral("stbStatusPanel1"));
    stbStatusPanel1->setFrameShape(QFrame::Panel);
    stbStatusPanel1->setFrameShadow(QFrame::Sunken);
    // The window keeps its designed size: a long status text is cut, it never widens the bar;
    // the panel's tool tip and the program's standard output carry the whole text.
    stbStatusPanel1->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    stbStatusPanel1->setMinimumWidth(0);
    stbStatus->addWidget(stbStatusPanel1, 1);
    setStatusBar(stbStatus);

    // The layout holds the window at its size hint, so the fixed sizes of the client widget and
    // the status bar decide how large it is and the operator cannot drag it larger.
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    // The callback captures this window, so the registration must end before the window does; the
    // destructor sees to that.
    m_hWnd = cvb::notify::RegisterWindow(
        [this](uint32_t message, int32_t lParam) { WindowProc(message, lParam); });
}

frmCVBControl::~frmCVBControl() {
    // A window destroyed without an unload must not leave its icon behind.
    if (!m_blnUnloaded) Form_QueryUnload();
    cvb::notify::UnregisterWindow(m_hWnd);
    // Unsubscribes from the gate first, so that no event reaches the window while the handler is
    // being destroyed. The handler was built on *m_objConnection and therefore goes before the
    // connection.
    SetCVane(nullptr);
    m_objHandler.reset();
    m_objConnection.reset();
}

void frmCVBControl::Load() {
    m_objConnection = std::make_unique<CVConnection>();
    m_objConnection->Location(m_settings.database);
    // The pointer is read here for the commit layer, so Metrics() has to be called before Load().
    // Set later, it would count deliveries but no commits.
    if (m_metrics) m_objConnection->Interpose(m_metrics->CommitLayer());
    m_objConnection->Connect(0, "");
    m_objHandler = std::make_unique<SubmissionHandler>(
        *m_objConnection, [this](const std::string& text) { ShowStatus(text); });
    // Must exist before the gate does: DataRead() dereferences the queue whenever there is a
    // handler. The redelivery callback holds its own shared reference and asks for the delivery
    // only when it is called.
    m_objQueue = std::make_shared<GateDeliveryQueue>(this);
    m_objHandler->GroupCommits(m_objQueue);
    m_objHandler->Redelivery(m_settings.redelivery,
                             [queue = m_objQueue] { return queue->Delivery(); });
    AddIcon(kToolTip);
    hide();
    // Comes after the handler is complete, since creating the gate subscribes this window to its
    // events. If this step throws, the icon is already up and the destructor removes it.
    InitialiseCVane();
    setWindowTitle(QString::fromUtf8(kCaption));
    mnuCorvane->menuAction()->setVisible(true);
    // Shown last, so that no text from an earlier load step replaces the warning in the panel.
    if (!m_settings.gateWarning.empty()) ShowStatus("Warning: " + m_settings.gateWarning);
}

void frmCVBControl::AddIcon(const std::string& ToolTip) {
    try {
        // Starts from a zeroed record, so a repeated call keeps nothing of the last one. It is a
        // member because Form_QueryUnload() needs the same record to delete the icon.
        m_udtNotifyIcon = NOTIFYICONDATAA{};
        m_udtNotifyIcon.cbSize = sizeof(NOTIFYICONDATAA);
        m_udtNotifyIcon.hWnd = m_hWnd;
        m_udtNotifyIcon.uID = kIconId;
        m_udtNotifyIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        m_udtNotifyIcon.uCallbackMessage = WM_MOUSEMOVE;
        m_udtNotifyIcon.hIcon = QtNotifyBackend::IconHandle(windowIcon());
        const std::string tip = TipBytes(ToolTip);
        std::memcpy(m_udtNotifyIcon.szTip, tip.data(), tip.size());
        // TipBytes() returns at most 63 bytes, so the terminating zero lands at index 63 at the
        // latest.
        m_udtNotifyIcon.szTip[tip.size()] = '\0';
        Shell_NotifyIconA(NIM_ADD, &m_udtNotifyIcon);
    } catch (const std::exception& failure) {  // a Failure's what() is its description
        ShowFailure(failure.what());
    }
}

std::shared_ptr<::CVane> frmCVBControl::InitialiseCVane() {
    // A gate already held is returned untouched. The identity is written only on creation, so
    // values changed later in the settings dialog are not overwritten here.
    if (!m_objCVane) {
        SetCVane(m_createGate());
        if (!m_objCVane)
            throw Failure(kFailureCannotCreate, "frmCVBControl", "The gate could not be created");
        const cvb::VersionInfo& version = cvb::AppVersion();
        m_objCVane->ProductName(version.ProductName);
        m_objCVane->CompanyName(version.CompanyName);
        m_objCVane->ProgramName(cvb::ExecutableName());
        m_objCVane->ProgramVersionMajor(version.Major);
        m_objCVane->ProgramVersionMinor(version.Minor);
        m_objCVane->ProgramVersionBuild(version.Revision);
    }
    return m_objCVane;
}

void frmCVBControl::SetCVane(std::shared_ptr<::CVane> gate) {
    // Setting the same gate again must not drop and renew the subscription.
    if (gate == m_objCVane) return;
    if (m_objCVane) m_objCVane->Advise(nullptr);
    m_objCVane = std::move(gate);
    if (m_objCVane) m_objCVane->Advise(this);
}

void frmCVBControl::ShowStatus(const std::string& text) {
    const QString line = QString::fromStdString(text);
    stbStatusPanel1->setText(line);
    stbStatusPanel1->setToolTip(line);
    // Not a log: the program's output, for the terminal, the journal or a supervisor, in every
    // mode, since the panel may cut the text. A gate's task flushes it when it ends, after its
    // answer has been handed back.
    std::cout << JournalPrefix(text) << "status: " << text << '\n';
    if (!QtOwnerThread::InTask()) std::cout.flush();
}

QString frmCVBControl::StatusText() const {
    return stbStatusPanel1->text();
}

std::string frmCVBControl::DatabaseDescription() const {
    return m_objConnection ? m_objConnection->Describe() : std::string();
}

QString frmCVBControl::BoxTitle() const {
    return QString::fromStdString(cvb::AppVersion().ProductName) + QStringLiteral(" - ") +
           windowTitle();
}

void frmCVBControl::ShowFailure(const std::string& description) {
    while (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
    // Nobody could press OK on a headless host, so exec() would never return.
    if (m_settings.headless) {
        std::cerr << BoxTitle().toStdString() << ": " << description << std::endl;
        return;
    }
    QMessageBox box(QMessageBox::Information, BoxTitle(), QString::fromStdString(description),
                    QMessageBox::Ok);
    box.setWindowIcon(windowIcon());
    box.exec();
}

void frmCVBControl::WindowProc(uint32_t message, int32_t lParam) {
    // The shell's notification arrives as an ordinary mouse move whose X, in pixels, is the code.
    if (message != WM_MOUSEMOVE) return;
    // The code is scaled to twips only for Form_MouseMove() to scale it back. At 15 twips per
    // pixel, 514 becomes 7710 and then 514 again.
    Form_MouseMove(Qt::NoButton, Qt::NoModifier, lParam * Twips::TwipsPerPixelX(screen()), 0.0);
}

bool frmCVBControl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == centralWidget() && event->type() == QEvent::MouseMove) {
        auto* move = static_cast<QMouseEvent*>(event);
        Form_MouseMove(move->buttons(), move->modifiers(),
                       move->position().x() * Twips::TwipsPerPixelX(screen()),
                       move->position().y() * Twips::TwipsPerPixelY(screen()));
    }
    return QMainWindow::eventFilter(watched, event);
}

void frmCVBControl::Form_MouseMove(Qt::MouseButtons, Qt::KeyboardModifiers, double X, double) {
    try {
        // Rounding, not truncation, recovers the code when the scale is not a whole number: a
        // quotient of 513.9999 must still give 514.
        const double pixels = Twips::RoundHalfEven(X / Twips::TwipsPerPixelX(screen()));
        // Guards the cast below, since converting a double outside the range of int32_t is
        // undefined. Comparisons with NaN are false, so the negated form returns for it as well.
        if (!(pixels >= INT32_MIN && pixels <= INT32_MAX)) return;  // NaN included
        switch (static_cast<int32_t>(pixels)) {
            case WM_LBUTTONUP:
                // While a dialog or a message box is open it is all the operator may use: the
                // click brings it to the front (it may be hidden behind others, or minimised).
                if (QWidget* modal = QApplication::activeModalWidget())
                    WindowFrame::BringToFront(modal);
                else if (WindowFrame::IsShownToOperator(this))
                    hide();
                else
                    WindowFrame::BringToFront(this);
                break;
            case WM_RBUTTONUP: {
                if (QWidget* modal = QApplication::activeModalWidget()) {
                    WindowFrame::BringToFront(modal);
                    break;
                }
                // exec() below runs its own event loop, so another right click can arrive here
                // while the menu is still open.
                if (mnuCorvane->isVisible()) break;  // already open: a second one cannot be
                const QPoint at = QCursor::pos();
                // Before its first showing the menu may not have its final style and font, and
                // sizeHint() would give the wrong width. With the pointer at x = 1900 and a width
                // of 150, the menu opens at 1750.
                mnuCorvane->ensurePolished();
                // Opens to the left of the pointer: the menu's right side lies at the pointer.
                mnuCorvane->exec(QPoint(at.x() - mnuCorvane->sizeHint().width(), at.y()));
                break;
            }
            default:
                break;
        }
    } catch (const std::exception& failure) {  // a Failure's what() is its description
        ShowFailure(failure.what());
    }
}

void frmCVBControl::DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                             CVaneEventContext& context) {
    const auto begin = std::chrono::steady_clock::now();
    if (m_objHandler) {
        // Lives just for this block, tying the delivery's context to the queue while the handler
        // runs. The time measured below includes its end.
        GateDeliveryQueue::Handling handling(*m_objQueue, context);
        m_objHandler->m_objCVane_DataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult);
    }
    // Runs without a handler too; the result is then whatever the gate passed in, and the last
    // argument is false.
    if (m_metrics)
        m_metrics->Delivered(r_lngCVaneResult, std::chrono::steady_clock::now() - begin,
                             m_objHandler && m_objHandler->StoredLast());
}

void frmCVBControl::LogOff(int16_t& r_blnCancel) {
    m_objCVane_LogOff(r_blnCancel);
}

void frmCVBControl::m_objCVane_LogOff(int16_t&) {
    ShowStatus("Log Off Event");
    // Only Load() creates a gate, so from here on the settings command finds none and shows its
    // message. The cancel argument keeps the caller's value.
    SetCVane(nullptr);
}

void frmCVBControl::RunCommand(void (frmCVBControl::*command)()) {
    try {
        (this->*command)();
    } catch (const std::exception& failure) {  // a Failure's what() is its description
        ShowFailure(failure.what());
    }
}

void frmCVBControl::mnuFileExit_Click() {
    // Goes through closeEvent(), so Exit and the close button share one unload path.
    close();
}

void frmCVBControl::mnuCorvaneSettings_Click() {
    if (!m_objCVane) {
        QMessageBox box(QMessageBox::Information, BoxTitle(),
                        QStringLiteral("The gate has logged off. Start the host again to view "
                                       "or change the CVane settings."),
                        QMessageBox::Ok);
        box.setWindowIcon(windowIcon());
        box.exec();
        return;
    }
    frmCorvaneSettings dlg;
    dlg.setWindowIcon(windowIcon());
    // The dialog holds its own shared reference, so the gate outlives a log-off that arrives while
    // exec() is running.
    dlg.CVane(m_objCVane);
    dlg.exec();
}

void frmCVBControl::Form_QueryUnload() {
    // Set before the work starts, so that neither a second close nor the destructor runs it again.
    m_blnUnloaded = true;
    // Answers held for a flush go out (or are refused) before the gate stops.
    if (m_objHandler) m_objHandler->Settle();
    try {
        Shell_NotifyIconA(NIM_DELETE, &m_udtNotifyIcon);
    } catch (const std::exception&) {
        // The result is not examined, and nothing may stop the unload.
    }
}

void frmCVBControl::closeEvent(QCloseEvent* event) {
    event->accept();
    // A repeated close is accepted but does not emit Unloaded() a second time.
    if (m_blnUnloaded) return;
    Form_QueryUnload();
    emit Unloaded();
}

void frmCVBControl::showEvent(QShowEvent* event) {
    // Written on every show, whereas the centring below happens once, so a window the operator has
    // moved is not centred again after hiding.
    WindowFrame::SetFrameHints(this, {.minimise = true, .close = true});
    if (!m_blnPlaced) {
        m_blnPlaced = true;
        if (const QScreen* where = screen())
            WindowFrame::CentreFrame(this, where->availableGeometry());
    }
    QMainWindow::showEvent(event);
}
