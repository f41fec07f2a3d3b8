// SystemdService: what the host tells systemd when it runs as a service, and the priority its
// status lines carry in the journal.
//
// ServiceNotifier speaks the sd_notify protocol (libsystemd) to the service manager named by
// $NOTIFY_SOCKET: READY=1 once the gate listens, STOPPING=1 when the host begins to end, and,
// when the unit sets WatchdogSec= (sd_watchdog_enabled), WATCHDOG=1 every half of the watchdog
// interval from a timer on the user-interface thread: a host whose event loop is stuck stops
// pinging and systemd restarts it. Without $NOTIFY_SOCKET every call does nothing.
//
// JournalPrefix() gives the "<N>" priority prefix the journal reads at the start of a line of a
// service's standard output, but only when standard output is the journal's stream
// ($JOURNAL_STREAM names its device and inode); elsewhere (a terminal, a pipe, the tests) the
// status lines stay plain "status: TEXT".
//
// User-interface thread only.
#pragma once

#include <QObject>
#include <QTimer>
#include <string>

class ServiceNotifier : public QObject {
public:
    explicit ServiceNotifier(QObject* parent = nullptr);

    // READY=1 with `status` as the unit's status text, and starts the watchdog pings.
    void Ready(const std::string& status);
    // STOPPING=1; the pings end.
    void Stopping();

private:
    QTimer m_watchdog;
};

// The journal's priority of a status line: 6 (info) for a cleared line (an accepted submission
// or a document not for this host), 3 (error) for a submission not recorded, 4 (warning) for any
// other refusal, 5 (notice) for the gate's log-off.
int StatusPriority(const std::string& text);

// "<N>" for StatusPriority(text) when standard output is the journal, else empty.
std::string JournalPrefix(const std::string& text);
