// HostControlSocket: the way in from outside for desktops without a notification area.
//
// A running host listens on a local socket whose name is derived from its data folder (in
// $XDG_RUNTIME_DIR, else in a folder of its own in the temporary folder, cvbhost-<uid>, made with
// mode 0700; a folder of that name that another user owns or others may write is refused, and so
// is a socket there that another user made: neither is used or talked to; the socket file is made
// for its owner only, mode 0600). `cvbhost --show` and `cvbhost --menu` connect to it and send one
// line, "show" or "menu"; the host answers "ok" and then makes the notification-area stand-in
// deliver the left-button-up (514) or right-button-up (517) code to the windows that own its icons,
// exactly as a click on an icon would. It answers "no-icon" when it has no icon (the shell refused
// or dropped it) and delivers nothing.
//
// A second host for the same data folder (two hosts may share one database) finds the first one
// answering and starts without the socket, so commands keep reaching the first. A socket file
// left by a host that died is removed and taken over. User-interface thread only.
#pragma once

#include <QObject>
#include <QString>
#include <filesystem>
#include <string>

class QLocalServer;

// The socket's path for hosts of `dataFolder`; empty, with the reason in `why`, when its folder
// cannot be made or is not safe to use.
QString HostControlSocketPath(const std::filesystem::path& dataFolder, std::string& why);

class HostControlServer : public QObject {
    Q_OBJECT

public:
    explicit HostControlServer(std::filesystem::path dataFolder, QObject* parent = nullptr);
    ~HostControlServer() override;

    // Starts listening. False, with the reason in `why`, when another host already serves this
    // data folder or the socket cannot be made; the host goes on without it.
    bool Listen(std::string& why);

private:
    void OnConnection();

    std::filesystem::path m_dataFolder;
    QLocalServer* m_server;
};

// The client side of --show (`code` 514) and --menu (517): sends the command to the host of
// `dataFolder`. Returns 0 when it was delivered; otherwise non-zero with an operator's message
// in `message` (no host running, the host has no icon, no answer).
int SendHostControlCommand(const std::filesystem::path& dataFolder, int code, std::string& message);
