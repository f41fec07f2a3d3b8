// frmCVBControl: the main window, which is the host itself.
//
// Load() logs on to the database, puts the tray icon up, hides the window and creates the gate
// with the host's identity; from then on the window answers the tray icon's notifications (the
// callback message 512, whose code it decodes from the mouse-move coordinate), its two menu
// commands and the gate's events: DataRead goes to the SubmissionHandler with this window's
// connection and status line, LogOff releases the gate for good. Every kind of unload (File >
// Exit, the close button, close() from the program when it is told to end) first removes the tray
// icon, then emits Unloaded(), on which the program ends.
//
// The window owns the connection, its reference to the gate and the tray icon record. It is not
// shown in the taskbar (a Qt::Tool window, which window managers leave out of taskbars), has a
// fixed size and a minimise and close button but no maximise button (WindowFrame), and its frame
// is centred on its screen when first shown. Not being in the taskbar, a minimised window is out
// of the operator's reach: the tray's left click (and `cvbhost --show`) counts it as not shown
// and restores it; the next click hides it. While a modal dialog or message box is open, both
// clicks bring that box to the front instead, whichever way they arrive.
//
// ShowStatus() sets the panel and its tool tip (the panel keeps its width and may cut the text)
// and writes "status: TEXT" to standard output.
//
// Failures: Load() has no trap: a failure of any step but AddIcon reaches its caller as Failure.
// AddIcon and the tray callback show the failure box (pointer reset, an information box titled
// product name, " - " and caption); a headless host, which nobody can see, writes the box's
// title and text to standard error instead. Menu commands that fail also end in the failure box,
// since nothing may escape into the event loop. User-interface thread only.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

#include "host/HostSettings.h"
#include "middleware/CVane.h"
#include "platform/notify/NotifyIcon.h"

class CVConnection;
class HostMetrics;
class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QShowEvent;
class QStatusBar;
class GateDeliveryQueue;
class SubmissionHandler;

class frmCVBControl : public QMainWindow, private CVaneEvents {
    Q_OBJECT

public:
    // Makes a new gate; the transport's CreateGate() in the program.
    using GateFactory = std::function<std::shared_ptr<::CVane>()>;

    // The caption and the tip the load step uses.
    static constexpr const char* kCaption = "Corvane Build Control Application";
    static constexpr const char* kToolTip = "mis Corvane Control.  Do NOT stop this process!";

    // Builds the window as designed (hidden, empty status line); nothing is connected yet.
    frmCVBControl(HostSettings settings, GateFactory createGate, QWidget* parent = nullptr);
    ~frmCVBControl() override;

    // The load step. Throws Failure when a step other than AddIcon fails.
    void Load();

    // Fills m_udtNotifyIcon for this window and adds the icon with `ToolTip` (cut to 63 bytes of
    // the ANSI code page). Failures show the failure box.
    void AddIcon(const std::string& ToolTip);

    // The gate held in m_objCVane, or null.
    std::shared_ptr<::CVane> CVane() const { return m_objCVane; }

    // The window's mouse-move event: the tray callback. `X` and `Y` in twips; the code is X in
    // pixels, rounded half to even. 514 hides the window when the operator can see it and
    // otherwise restores it (un-minimised, raised, activated); 517 pops the Corvane menu up with
    // its right side at the pointer; while a modal dialog or message box is open both bring that
    // box to the front instead. Other codes are ignored. Failures show the failure box.
    void Form_MouseMove(Qt::MouseButtons Button, Qt::KeyboardModifiers Shift, double X, double Y);

    // The handle under which the shell reaches this window (hWnd of the icon record).
    HWND WindowHandle() const { return m_hWnd; }
    // The status line.
    QString StatusText() const;
    // Engine and place of the database for the start-up line; empty before Load().
    std::string DatabaseDescription() const;
    // Where deliveries and commits are counted from Load() on (null: nowhere); outlives the window.
    void Metrics(HostMetrics* metrics) { m_metrics = metrics; }

signals:
    // The window has been unloaded (its tray icon already removed): the program ends now.
    void Unloaded();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // CVaneEvents of m_objCVane.
    void DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                  CVaneEventContext& context) override;
    void LogOff(int16_t& r_blnCancel) override;
    void m_objCVane_LogOff(int16_t& r_blnCancel);

    std::shared_ptr<::CVane> InitialiseCVane();
    // Stores `gate` in m_objCVane, moving the event subscription from the old gate to it.
    void SetCVane(std::shared_ptr<::CVane> gate);
    void ShowStatus(const std::string& text);
    void ShowFailure(const std::string& description);
    QString BoxTitle() const;

    void mnuFileExit_Click();
    void mnuCorvaneSettings_Click();
    // Runs a menu command, turning its failure into the failure box.
    void RunCommand(void (frmCVBControl::*command)());
    void Form_QueryUnload();
    void WindowProc(uint32_t message, int32_t lParam);

    HostSettings m_settings;
    GateFactory m_createGate;
    HWND m_hWnd = 0;
    bool m_blnPlaced = false;
    bool m_blnUnloaded = false;

    HostMetrics* m_metrics = nullptr;
    std::unique_ptr<CVConnection> m_objConnection;
    std::unique_ptr<SubmissionHandler> m_objHandler;
    // The handler's view of the gate's queue of deliveries, given each DataRead's context.
    std::shared_ptr<GateDeliveryQueue> m_objQueue;
    std::shared_ptr<::CVane> m_objCVane;
    NOTIFYICONDATAA m_udtNotifyIcon{};

    QMenu* mnuFile;
    QAction* mnuFileExit;
    QMenu* mnuCorvane;
    QAction* mnuCorvaneSettings;
    QStatusBar* stbStatus;
    QLabel* stbStatusPanel1;
};
