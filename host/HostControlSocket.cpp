#include "host/HostControlSocket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cstring>

#include "platform/notify/NotifyIcon.h"

namespace {

// Long enough for a host busy with a large delivery; reached only when something is wrong.
constexpr int kPatienceMs = 10000;
// The longest socket path the system takes is 107 bytes; keep well inside it.
constexpr int kLongestPath = 100;

constexpr const char* kShow = "show";
constexpr const char* kMenu = "menu";

}  // namespace

namespace {

// The folder the socket lives in: $XDG_RUNTIME_DIR, which only its user may enter, else a folder
// of the host's own in the temporary folder, made for the user only. A folder there that another
// user owns, that is no folder, or that others may write is someone else's trap and is refused:
// whoever can write it can put their own socket where the host's command goes.
QString SocketFolder(std::string& why) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime).isAbsolute()) return runtime;
    const QString own =
        QDir(QDir::tempPath())
            .filePath(QStringLiteral("cvbhost-%1").arg(static_cast<qulonglong>(geteuid())));
    const QByteArray local = QFile::encodeName(own);
    if (::mkdir(local.constData(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the folder " + own.toStdString() + ": " + std::strerror(errno);
        return {};
    }
    struct stat info {};
    if (::lstat(local.constData(), &info) != 0) {
        why = "cannot examine the folder " + own.toStdString() + ": " + std::strerror(errno);
        return {};
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        why = "the folder " + own.toStdString() +
              " is not a folder of this user's that only this user may enter (another user "
              "may have made it); it is not used";
        return {};
    }
    return own;
}

// True when `path` holds something another user made: never used or talked to.
bool TakenByAnotherUser(const QString& path, std::string& why) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return false;
    if (info.st_uid == geteuid()) return false;
    why = "the socket " + path.toStdString() + " belongs to another user (uid " +
          std::to_string(info.st_uid) + "); it is not used";
    return true;
}

}  // namespace

QString HostControlSocketPath(const std::filesystem::path& dataFolder, std::string& why) {
    std::error_code ec;
    std::filesystem::path folder =
        std::filesystem::weakly_canonical(std::filesystem::absolute(dataFolder, ec), ec);
    if (ec) folder = dataFolder;
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(folder.string()),
                                                       QCryptographicHash::Sha256)
                                  .toHex()
                                  .left(16);
    const QString name = QStringLiteral("cvbhost-%1-%2.sock")
                             .arg(static_cast<qulonglong>(getuid()))
                             .arg(QString::fromLatin1(digest));
    const QString dir = SocketFolder(why);
    if (dir.isEmpty()) return {};
    const QString path = QDir(dir).filePath(name);
    if (path.toUtf8().size() > kLongestPath) {
        why = "the socket path " + path.toStdString() + " is longer than the system takes";
        return {};
    }
    return path;
}

HostControlServer::HostControlServer(std::filesystem::path dataFolder, QObject* parent)
    : QObject(parent), m_dataFolder(std::move(dataFolder)), m_server(new QLocalServer(this)) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &HostControlServer::OnConnection);
}

HostControlServer::~HostControlServer() = default;

bool HostControlServer::Listen(std::string& why) {
    const QString path = HostControlSocketPath(m_dataFolder, why);
    if (path.isEmpty() || TakenByAnotherUser(path, why)) return false;
    // Qt makes the owner-only socket beside its place and renames it over whatever is there, so
    // a host that answers on it must be found first, or the second host would take its commands.
    if (QFileInfo::exists(path)) {
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(kPatienceMs)) {
            why = "another host already serves commands for this data folder";
            return false;
        }
        // Left by a host that ended without removing it.
        QLocalServer::removeServer(path);
    }
    if (m_server->listen(path)) return true;
    why = "cannot listen on " + path.toStdString() + ": " + m_server->errorString().toStdString();
    return false;
}

void HostControlServer::OnConnection() {
    while (QLocalSocket* client = m_server->nextPendingConnection()) {
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, client, [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > 64) client->abort();  // not one of ours
                return;
            }
            const QByteArray command = client->readLine(65).trimmed();
            int32_t code = 0;
            if (command == kShow) code = WM_LBUTTONUP;
            if (command == kMenu) code = WM_RBUTTONUP;
            if (code == 0) {
                client->write("unknown\n");
            } else if (cvb::notify::AddedIcons().empty()) {
                client->write("no-icon\n");
            } else {
                client->write("ok\n");
                // After answering: the menu runs a loop of its own until it is closed. Not tied
                // to the client, which may be deleted (it has disconnected) before this runs.
                QTimer::singleShot(0, this, [code] { cvb::notify::DeliverToIcons(code); });
            }
            client->flush();
            client->disconnectFromServer();
        });
    }
}

int SendHostControlCommand(const std::filesystem::path& dataFolder, int code,
                           std::string& message) {
    std::string why;
    const QString path = HostControlSocketPath(dataFolder, why);
    if (path.isEmpty() || TakenByAnotherUser(path, why)) {
        message = "cannot reach the host for the data folder " + dataFolder.string() + ": " + why;
        return 1;
    }
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(kPatienceMs)) {
        message = "no host is running for the data folder " + dataFolder.string();
        return 1;
    }
    socket.write(code == WM_RBUTTONUP ? "menu\n" : "show\n");
    if (!socket.waitForBytesWritten(kPatienceMs)) {
        message = "the host running for " + dataFolder.string() + " did not take the command";
        return 1;
    }
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(kPatienceMs))
        answer += socket.readAll();
    answer += socket.readAll();
    answer = answer.trimmed();
    if (answer == "ok") return 0;
    if (answer == "no-icon") {
        message = "the host running for " + dataFolder.string() +
                  " has no notification icon (the notification area refused or dropped it)";
        return 1;
    }
    message = "the host running for " + dataFolder.string() + " did not answer the command";
    return 1;
}
