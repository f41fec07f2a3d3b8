// cvbhost: the host process. Reads its settings and runs the main window frmCVBControl, whose load
// step logs on, puts up the tray icon and creates the gate; serves deliveries on the Qt event loop
// until the window is unloaded (File > Exit, its close button, SIGTERM, SIGINT, the session
// ending). With no display, or with --headless, the same window runs on Qt's offscreen platform
// and every status line update is also written to standard output.
//
// `cvbhost --show` and `cvbhost --menu` instead pass a left or right click to the host already
// running for the same data folder (HostControlSocket.h).
#include <sys/socket.h>
#include <unistd.h>
#include <QApplication>
#include <QSocketNotifier>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#ifndef QT_NO_SESSIONMANAGER
#include <QSessionManager>
#endif

#include "gate/CVaneHttpTransport.h"
#include "host/HostControlSocket.h"
#include "host/HostIcon.h"
#include "host/HostSettings.h"
#include "host/QtNotifyBackend.h"
#include "host/QtOwnerThread.h"
#include "host/SystemdService.h"
#include "host/frmCVBControl.h"
#include "operations/HostHealth.h"
#include "operations/HostMetrics.h"
#include "platform/Failure.h"
#include "platform/VersionInfo.h"
#include "platform/notify/NotifyIcon.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    char byte = 1;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

bool Unset(const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
}

// Picks the Qt platform before the application exists: offscreen with nothing to show on; else
// the desktop's own, falling back to offscreen when its display cannot be opened, so a host
// started from a session whose display has gone still serves.
void ChoosePlatform(const HostSettings& settings) {
    const bool noDisplay = Unset("DISPLAY") && Unset("WAYLAND_DISPLAY");
    if (settings.headless || noDisplay) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    } else if (Unset("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM",
               Unset("WAYLAND_DISPLAY") ? "xcb;offscreen" : "wayland;xcb;offscreen", 1);
    }
}

int Serve(int argc, char** argv, HostSettings settings) {
    ChoosePlatform(settings);
    QApplication app(argc, argv);
    std::setlocale(LC_ALL, "");
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        settings.headless = true;
    // The program ends when the main window is unloaded, not when its last window closes: the
    // main window is hidden most of its life, and closing the settings dialog must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(HostIcon());

    // The folder holds the submissions (people's names and addresses): a new one is the
    // owner's alone, as the XDG convention asks for folders a program creates.
    std::error_code ec;
    if (!std::filesystem::exists(settings.dataFolder, ec) &&
        std::filesystem::create_directories(settings.dataFolder, ec))
        std::filesystem::permissions(settings.dataFolder, std::filesystem::perms::owner_all, ec);
    if (ec)
        throw Failure(
            1, "cvbhost",
            "cannot create the data folder " + settings.dataFolder.string() + ": " + ec.message());

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        throw Failure(1, "cvbhost", "cannot set up signal handling");

    QtNotifyBackend tray;
    QtOwnerThread owner(&app);
    // Health and metrics behind the gate's token; they outlive the transport that calls them.
    HostMetrics metrics(cvb::VersionText(cvb::AppVersion()));
    DatabaseProbe probe(settings.database, &metrics);
    CVaneTransportOptions options = settings.gate;
    options.operations = [&metrics, &probe](const std::string& path) {
        return AnswerOperation(path, metrics, probe);
    };
    options.refused = [&metrics](int status) { metrics.Refused(status); };
    CVaneHttpTransport transport(options, owner);

    frmCVBControl window(settings, [&transport] { return transport.CreateGate(); });
    window.Metrics(&metrics);
    // exit(), not quit(): quit() first asks every window to close, and a modal dialog that may
    // only be left through its buttons would keep the program running after its window unloaded.
    // exit() ends every loop, the dialog's and the menu's included.
    bool unloaded = false;
    QObject::connect(&window, &frmCVBControl::Unloaded, &app, [&unloaded] { unloaded = true; });
    QObject::connect(
        &window, &frmCVBControl::Unloaded, &app, [] { QCoreApplication::exit(0); },
        Qt::QueuedConnection);

    // SIGTERM, SIGINT and SIGHUP (the terminal closed) unload the window as File > Exit does;
    // the handler only wakes the loop.
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &window, [&window] {
        char byte;
        ssize_t ignored = read(g_signalPipe[0], &byte, 1);
        (void)ignored;
        window.close();
    });
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGHUP, OnSignal);
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &window,
                     [&window](QSessionManager&) { window.close(); });
#endif
    // However the loop comes to an end, the icon goes first.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, [&window] { window.close(); });

    window.Load();
    probe.Check();  // the counter's value for the metrics, before the first delivery
    // exit() reaches only loops that are running: a window unloaded inside a loop of the load
    // step (a signal while AddIcon's failure box is open) would leave a later exec() running
    // for ever, without its icon and deaf to further signals.
    if (unloaded) return 0;

    HostControlServer control(settings.dataFolder);
    std::string why;
    if (!control.Listen(why))
        std::cerr << "cvbhost: --show and --menu will not reach this host: " << why << std::endl;

    transport.Start();
    std::cout << "cvbhost: listening on " << transport.ListenAddress()
              << ", database: " << window.DatabaseDescription() << std::endl;
    ServiceNotifier service;
    service.Ready("listening on " + transport.ListenAddress());

    app.exec();
    service.Stopping();
    owner.Close();
    transport.Stop();
    return 0;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build's leak checker: libp11-kit, which the gate server's TLS library loads,
// calls newlocale() from its constructor, and under a locale other than C glibc keeps 48 bytes of
// it that nothing frees. The fast unwinder sees only glibc's frames of that allocation.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}
#endif

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    HostSettings settings;
    try {
        settings = LoadHostSettings(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure& failure) {
        std::cerr << "cvbhost: " << failure.Description() << std::endl;
        return 2;
    }
    if (settings.command == HostSettings::Command::Help) {
        std::cout << HostUsage();
        return 0;
    }
    if (settings.command == HostSettings::Command::Version) {
        const cvb::VersionInfo& version = cvb::AppVersion();
        std::cout << version.ProductName << " " << cvb::VersionText(version) << std::endl;
        return 0;
    }
    if (settings.command == HostSettings::Command::Show ||
        settings.command == HostSettings::Command::Menu) {
        QCoreApplication app(argc, argv);
        std::string message;
        const int status = SendHostControlCommand(
            settings.dataFolder,
            settings.command == HostSettings::Command::Show ? WM_LBUTTONUP : WM_RBUTTONUP, message);
        if (status != 0) std::cerr << "cvbhost: " << message << std::endl;
        return status;
    }
    if (!settings.gateWarning.empty())
        std::cerr << "cvbhost: warning: " << settings.gateWarning << std::endl;
    try {
        return Serve(argc, argv, settings);
    } catch (const std::exception& failure) {  // a Failure's what() is its description
        std::cerr << "cvbhost: " << failure.what() << std::endl;
        return 1;
    }
}
