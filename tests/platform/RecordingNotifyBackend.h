// RecordingNotifyBackend: a notification area for tests. It records every call that reaches it,
// keeps the icons it "shows", lets a test play the pointer over them (InjectNotification) and can
// restart like a shell that crashed, dropping every icon. It can also make its next call throw,
// as a shell that refuses the record would make the caller fail.
//
// It installs itself for its lifetime. Lives with the tests: the program only knows NotifyBackend.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/notify/NotifyIcon.h"

namespace cvb::notify {

class RecordingNotifyBackend : public NotifyBackend {
public:
    struct Call {
        uint32_t message;  // NIM_ADD or NIM_DELETE
        NOTIFYICONDATAA record;
    };

    RecordingNotifyBackend();            // installs itself, remembering the backend it replaces
    ~RecordingNotifyBackend() override;  // puts that one back

    void Add(const NOTIFYICONDATAA& record) override;
    void Delete(const NOTIFYICONDATAA& record) override;

    const std::vector<Call>& Calls() const { return m_calls; }
    // The icons on show, in the order they were added.
    const std::vector<NOTIFYICONDATAA>& Icons() const { return m_icons; }

    // The pointer does `code` over every icon on show: the icon's window gets its callback
    // message with `code`. Returns how many icons were notified (none after a restart).
    size_t InjectNotification(int32_t code);

    // The shell ends and comes back: every icon is gone, here and in the shell's own table.
    void RestartShell();

    // The next Add or Delete throws Failure with `description` and changes nothing.
    void FailNextCall(std::string description) { m_failNext = std::move(description); }

private:
    void MaybeFail();

    NotifyBackend* m_previous;
    std::vector<Call> m_calls;
    std::vector<NOTIFYICONDATAA> m_icons;
    std::optional<std::string> m_failNext;
};

// The shell as a test starts from: no icons and no backend. Windows are unregistered by whoever
// registered them (handles are never reused, so a test's windows cannot hear the next test's).
void ResetShell();

}  // namespace cvb::notify
