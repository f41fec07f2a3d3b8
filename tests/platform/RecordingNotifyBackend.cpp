#include "platform/RecordingNotifyBackend.h"

#include "platform/Failure.h"

namespace cvb::notify {
namespace {

// Forgets every icon without telling the windows or the backend, as a shell that restarts does:
// each icon is deleted with no backend installed.
void DropAllIcons() {
    NotifyBackend* const backend = SetBackend(nullptr);
    for (const NOTIFYICONDATAA& icon : AddedIcons()) Shell_NotifyIconA(NIM_DELETE, &icon);
    SetBackend(backend);
}

}  // namespace

RecordingNotifyBackend::RecordingNotifyBackend() : m_previous(SetBackend(this)) {}

RecordingNotifyBackend::~RecordingNotifyBackend() {
    if (Backend() == this) SetBackend(m_previous);
}

void RecordingNotifyBackend::MaybeFail() {
    if (!m_failNext) return;
    std::string description = std::move(*m_failNext);
    m_failNext.reset();
    throw Failure(kFailureInvalidArgument, "Shell_NotifyIconA", description);
}

void RecordingNotifyBackend::Add(const NOTIFYICONDATAA& record) {
    MaybeFail();
    m_calls.push_back({NIM_ADD, record});
    m_icons.push_back(record);
}

void RecordingNotifyBackend::Delete(const NOTIFYICONDATAA& record) {
    MaybeFail();
    m_calls.push_back({NIM_DELETE, record});
    for (auto it = m_icons.begin(); it != m_icons.end(); ++it) {
        if (it->hWnd == record.hWnd && it->uID == record.uID) {
            m_icons.erase(it);
            break;
        }
    }
}

size_t RecordingNotifyBackend::InjectNotification(int32_t code) {
    const std::vector<NOTIFYICONDATAA> icons = m_icons;  // a window may delete its icon meanwhile
    size_t delivered = 0;
    for (const NOTIFYICONDATAA& icon : icons)
        if (SendMessageTo(icon.hWnd, icon.uCallbackMessage, code)) ++delivered;
    return delivered;
}

void RecordingNotifyBackend::RestartShell() {
    m_icons.clear();
    DropAllIcons();
}

void ResetShell() {
    DropAllIcons();
    SetBackend(nullptr);
}

}  // namespace cvb::notify
