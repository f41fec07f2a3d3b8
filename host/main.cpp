// cvbhost: the host process. Reads its settings, logs on to the database, creates the gate and
// serves deliveries on the Qt event loop until it is told to end.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "CVConnection.h"
#include "CVXML.h"
#include "CVane.h"
#include "CVaneHttpTransport.h"
#include "Failure.h"
#include "HostSettings.h"
#include "QtOwnerThread.h"
#include "SubmissionHandler.h"
#include "VersionInfo.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    char byte = 1;
    ssize_t ignored = write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

// The host without a window: logs on, owns the gate and answers its events.
class HeadlessHost : public CVaneEvents {
public:
    HeadlessHost(const HostSettings& settings, CVaneHttpTransport& transport)
        : m_settings(settings), m_transport(transport) {}

    ~HeadlessHost() {
        if (m_objCVane) m_objCVane->Advise(nullptr);
    }

    void Load() {
        m_objConnection = std::make_unique<CVConnection>();
        m_objConnection->UserName(m_settings.dbUser);
        m_objConnection->Password(m_settings.dbPassword);
        m_objConnection->ServerName(m_settings.dbServer);
        m_objConnection->DatabaseName(m_settings.dbName);
        m_objConnection->DataFolder(m_settings.dataFolder);
        m_objConnection->BusyTimeoutMs(m_settings.dbBusyTimeoutMs);
        m_objConnection->Connect(0, "");
        m_handler = std::make_unique<SubmissionHandler>(
            *m_objConnection, [](const std::string& text) { ShowStatus(text); });
        InitialiseCVane();
    }

    std::string DatabaseDescription() const { return m_objConnection->Describe(); }

    void DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult) override {
        m_handler->m_objCVane_DataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult);
    }

    void LogOff(int16_t&) override {
        ShowStatus("Log Off Event");
        m_objCVane->Advise(nullptr);
        m_objCVane.reset();
    }

private:
    static void ShowStatus(const std::string& text) {
        std::cout << "status: " << text << std::endl;
    }

    void InitialiseCVane() {
        if (m_objCVane) return;
        m_objCVane = m_transport.CreateGate();
        m_objCVane->Advise(this);
        const cvb::VersionInfo& version = cvb::AppVersion();
        m_objCVane->ProductName(version.ProductName);
        m_objCVane->CompanyName(version.CompanyName);
        m_objCVane->ProgramName(cvb::ExecutableName());
        m_objCVane->ProgramVersionMajor(version.Major);
        m_objCVane->ProgramVersionMinor(version.Minor);
        m_objCVane->ProgramVersionBuild(version.Revision);
    }

    const HostSettings& m_settings;
    CVaneHttpTransport& m_transport;
    std::unique_ptr<CVConnection> m_objConnection;
    std::unique_ptr<SubmissionHandler> m_handler;
    std::shared_ptr<CVane> m_objCVane;
};

int Serve(int argc, char** argv, const HostSettings& settings) {
    QCoreApplication app(argc, argv);
    std::setlocale(LC_ALL, "");

    std::error_code ec;
    std::filesystem::create_directories(settings.dataFolder, ec);
    if (ec) throw Failure(1, "cvbhost", "cannot create the data folder " +
                                            settings.dataFolder.string() + ": " + ec.message());

    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        throw Failure(1, "cvbhost", "cannot set up signal handling");
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char byte;
        ssize_t ignored = read(g_signalPipe[0], &byte, 1);
        (void)ignored;
        QCoreApplication::quit();
    });
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);

    QtOwnerThread owner(&app);
    CVaneTransportOptions options;
    options.address = settings.listenAddress;
    options.port = settings.listenPort;
    options.maxDocumentBytes = settings.maxDocumentBytes;
    options.token = settings.gateToken;
    CVaneHttpTransport transport(options, owner);

    HeadlessHost host(settings, transport);
    host.Load();
    transport.Start();
    std::cout << "cvbhost: listening on " << transport.ListenAddress()
              << ", database: " << host.DatabaseDescription() << std::endl;

    app.exec();
    owner.Close();
    transport.Stop();
    return 0;
}

}  // namespace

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
        std::cout << version.ProductName << " " << version.Major << "." << version.Minor << "."
                  << version.Revision << std::endl;
        return 0;
    }
    if (settings.command != HostSettings::Command::Run) {
        std::cerr << "cvbhost: --show and --menu need the desktop host" << std::endl;
        return 1;
    }
    try {
        return Serve(argc, argv, settings);
    } catch (const Failure& failure) {
        std::cerr << "cvbhost: " << failure.Description() << std::endl;
        return 1;
    } catch (const std::exception& failure) {
        std::cerr << "cvbhost: " << failure.what() << std::endl;
        return 1;
    }
}
