/*
 * Reports the service's state to systemd and ranks status texts for the journal. Ready starts
 * watchdog pings on the Qt event loop, so a blocked loop misses them; Stopping ends them.
 */
#include "host/SystemdService.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent) {
    m_watchdog.setTimerType(Qt::CoarseTimer);
    QObject::connect(&m_watchdog, &QTimer::timeout, this, [] { sd_notify(0, "WATCHDOG=1"); });
}

void ServiceNotifier::Ready(const std::string& status) {
    sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        const uint64_t half = usec / 2000;  // milliseconds
        // A 30000000 microsecond limit gives a ping every 15000 ms; one under 2000 gives 0, raised
        // to 1 so the timer doesn't fire continuously.
        m_watchdog.start(static_cast<int>(half < 1 ? 1 : (half > INT32_MAX ? INT32_MAX : half)));
    }
}

void ServiceNotifier::Stopping() {
    m_watchdog.stop();
    sd_notify(0, "STOPPING=1");
}

int StatusPriority(const std::string& text) {
    if (text.empty()) return 6;
    // Matches only at the start of the text, so details may follow.
    if (text.rfind("Submission not recorded", 0) == 0) return 3;
    if (text == "Log Off Event") return 5;
    return 4;
}

namespace {

// True when $JOURNAL_STREAM ("DEVICE:INODE") is standard output's file.
bool StdoutIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat info {};
    if (fstat(STDOUT_FILENO, &info) != 0) return false;
    // Child processes inherit the variable even when their output is redirected, so its presence
    // alone proves nothing.
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

}  // namespace

std::string JournalPrefix(const std::string& text) {
    // Tested once; redirecting standard output later goes unnoticed.
    static const bool journal = StdoutIsJournal();
    if (!journal) return {};
    return "<" + std::to_string(StatusPriority(text)) + ">";
}
