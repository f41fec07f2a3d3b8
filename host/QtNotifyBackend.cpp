#include "host/QtNotifyBackend.h"

#include <xcb/xcb.h>
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <optional>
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

struct ButtonPress {
    xcb_window_t window;
    uint32_t button;
    uint32_t time;
};

// The X Input 2 device event as xcb hands it over (the protocol's layout, with xcb's full sequence
// number after the first 32 bytes); Qt takes the pointer through X Input 2 where the server has it.
struct XIDeviceEvent {
    uint8_t response_type;
    uint8_t extension;
    uint16_t sequence;
    uint32_t length;
    uint16_t event_type;
    uint16_t deviceid;
    uint32_t time;
    uint32_t detail;
    xcb_window_t root;
    xcb_window_t event;
    xcb_window_t child;
    uint32_t full_sequence;
};
constexpr uint16_t kXIButtonPress = 4;

// The major opcode of the X Input extension on Qt's connection; 0 when it has none.
uint8_t XInputOpcode() {
    static const uint8_t opcode = [] {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || !x11->connection()) return uint8_t{0};
        xcb_connection_t* connection = x11->connection();
        const char name[] = "XInputExtension";
        xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
            connection, xcb_query_extension(connection, sizeof name - 1, name), nullptr);
        const uint8_t major = reply && reply->present ? reply->major_opcode : 0;
        std::free(reply);
        return major;
    }();
    return opcode;
}

// A pointer button pressed, from a core or an X Input 2 event.
std::optional<ButtonPress> ReadButtonPress(const void* message) {
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_BUTTON_PRESS) {
        const auto* press = static_cast<const xcb_button_press_event_t*>(message);
        return ButtonPress{press->event, press->detail, press->time};
    }
    if (type == XCB_GE_GENERIC) {
        const auto* device = static_cast<const XIDeviceEvent*>(message);
        if (device->extension != XInputOpcode() || XInputOpcode() == 0 ||
            device->event_type != kXIButtonPress)
            return std::nullopt;
        return ButtonPress{device->event, device->detail, device->time};
    }
    return std::nullopt;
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
    if (!QApplication::activeModalWidget()) return false;  // Qt delivers it to the icon itself
    const std::optional<ButtonPress> press = ReadButtonPress(message);
    if (!press) return false;
    // The press must have gone to the icon's own window, not to a window that lies over it.
    const QWidget* target = QWidget::find(press->window);
    if (!target || !target->isWindow()) return false;
    const QRect targetArea(target->mapToGlobal(QPoint(0, 0)), target->size());
    for (const auto& [key, icon] : m_icons) {
        if (icon->geometry() != targetArea) continue;
        const auto callback = m_callbacks.find(key);
        // One press can come twice, from the device and again from the core pointer.
        if (callback == m_callbacks.end() || press->time == m_lastPress) return true;
        m_lastPress = press->time;
        if (press->button == 1)
            Send(this, key.first, callback->second, {WM_LBUTTONDOWN, WM_LBUTTONUP});
        else if (press->button == 3)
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
