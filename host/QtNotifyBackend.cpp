#include "QtNotifyBackend.h"

#include <xcb/xcb.h>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <vector>

namespace {

std::vector<QIcon>& IconTable() {
    static std::vector<QIcon> icons;
    return icons;
}

// Sent once the tray's own handling of the click has returned: the window may open a menu with
// a loop of its own, in which the icon can be removed, and Qt's tray widget must not be torn
// down beneath its own mouse handler.
void Send(QObject* context, HWND hWnd, uint32_t message, std::vector<int32_t> codes) {
    QTimer::singleShot(0, context, [hWnd, message, codes] {
        for (int32_t code : codes) cvb::notify::SendMessageTo(hWnd, message, code);
    });
}

}  // namespace

QtNotifyBackend::QtNotifyBackend(QObject* parent)
    : QObject(parent), m_previous(cvb::notify::SetBackend(this)) {
    if (QCoreApplication* app = QCoreApplication::instance()) app->installNativeEventFilter(this);
}

QtNotifyBackend::~QtNotifyBackend() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    if (cvb::notify::Backend() == this) cvb::notify::SetBackend(m_previous);
    for (auto& [key, icon] : m_icons) delete icon;
}

void QtNotifyBackend::Add(const NOTIFYICONDATAA& record) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    auto* icon = new QSystemTrayIcon(this);
    m_callbacks.erase({record.hWnd, record.uID});
    if (record.uFlags & NIF_ICON) icon->setIcon(IconFromHandle(record.hIcon));
    if (record.uFlags & NIF_TIP)
        icon->setToolTip(QString::fromStdString(cvb::notify::TipText(record)));
    if (record.uFlags & NIF_MESSAGE) {
        const HWND hWnd = record.hWnd;
        const uint32_t message = record.uCallbackMessage;
        m_callbacks[{record.hWnd, record.uID}] = message;
        connect(icon, &QSystemTrayIcon::activated, this,
                [this, hWnd, message](QSystemTrayIcon::ActivationReason reason) {
                    switch (reason) {
                        case QSystemTrayIcon::Trigger:
                            Send(this, hWnd, message, {WM_LBUTTONDOWN, WM_LBUTTONUP});
                            break;
                        case QSystemTrayIcon::DoubleClick:
                            Send(this, hWnd, message, {WM_LBUTTONDBLCLK, WM_LBUTTONUP});
                            break;
                        case QSystemTrayIcon::Context:
                            Send(this, hWnd, message, {WM_RBUTTONDOWN, WM_RBUTTONUP});
                            break;
                        default:
                            break;
                    }
                });
    }
    delete std::exchange(m_icons[{record.hWnd, record.uID}], icon);
    icon->show();
}

void QtNotifyBackend::Delete(const NOTIFYICONDATAA& record) {
    auto it = m_icons.find({record.hWnd, record.uID});
    if (it == m_icons.end()) return;
    // Kept, hidden, until the backend goes, so that nothing still queued for it dangles.
    it->second->hide();
    m_retired.push_back(it->second);
    m_icons.erase(it);
    m_callbacks.erase({record.hWnd, record.uID});
}

bool QtNotifyBackend::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || m_icons.empty()) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
    if (!QApplication::activeModalWidget()) return false;  // Qt delivers it to the icon itself
    const auto* press = static_cast<const xcb_button_press_event_t*>(message);
    // The press must have gone to the icon's own window, not to a window that lies over it.
    const QWidget* target = QWidget::find(press->event);
    if (!target || !target->isWindow()) return false;
    const QRect targetArea(target->mapToGlobal(QPoint(0, 0)), target->size());
    for (const auto& [key, icon] : m_icons) {
        if (icon->geometry() != targetArea) continue;
        const auto callback = m_callbacks.find(key);
        if (callback == m_callbacks.end()) return true;
        if (press->detail == XCB_BUTTON_INDEX_1)
            Send(this, key.first, callback->second, {WM_LBUTTONDOWN, WM_LBUTTONUP});
        else if (press->detail == XCB_BUTTON_INDEX_3)
            Send(this, key.first, callback->second, {WM_RBUTTONDOWN, WM_RBUTTONUP});
        return true;  // Qt would drop it anyway
    }
    return false;
}

QSystemTrayIcon* QtNotifyBackend::TrayIcon(HWND hWnd, uint32_t uID) const {
    auto it = m_icons.find({hWnd, uID});
    return it == m_icons.end() ? nullptr : it->second;
}

HICON QtNotifyBackend::IconHandle(const QIcon& icon) {
    std::vector<QIcon>& icons = IconTable();
    for (size_t i = 0; i < icons.size(); ++i)
        if (icons[i].cacheKey() == icon.cacheKey()) return static_cast<HICON>(i + 1);
    icons.push_back(icon);
    return static_cast<HICON>(icons.size());
}

QIcon QtNotifyBackend::IconFromHandle(HICON handle) {
    const std::vector<QIcon>& icons = IconTable();
    if (handle == 0 || handle > icons.size()) return QIcon();
    return icons[handle - 1];
}
