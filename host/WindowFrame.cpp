#include "host/WindowFrame.h"

#include <xcb/xcb.h>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMargins>
#include <QRect>
#include <QThread>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// The Motif window manager hints, as window managers read them: five 32-bit values.
constexpr uint32_t kMwmFlagFunctions = 1 << 0;
constexpr uint32_t kMwmFlagDecorations = 1 << 1;
constexpr uint32_t kMwmFuncMove = 1 << 2;
constexpr uint32_t kMwmFuncMinimize = 1 << 3;
constexpr uint32_t kMwmFuncClose = 1 << 5;
constexpr uint32_t kMwmDecorBorder = 1 << 1;
constexpr uint32_t kMwmDecorTitle = 1 << 3;
constexpr uint32_t kMwmDecorMenu = 1 << 4;
constexpr uint32_t kMwmDecorMinimize = 1 << 5;

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, FreeReply>;

PropertyReply GetProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property,
                          uint32_t longs) {
    return PropertyReply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ANY, 0, longs),
        nullptr));
}

// The window manager names the requests it answers in the root window's _NET_SUPPORTED.
bool Supported(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t atom) {
    const PropertyReply reply =
        GetProperty(connection, root, Atom(connection, "_NET_SUPPORTED"), 1024);
    if (!reply || reply->format != 32) return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == atom) return true;
    return false;
}

std::optional<QMargins> ReadExtents(xcb_connection_t* connection, xcb_window_t window,
                                    xcb_atom_t extents) {
    const PropertyReply reply = GetProperty(connection, window, extents, 4);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 16)
        return std::nullopt;
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    // left, right, top, bottom
    return QMargins(static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]),
                    static_cast<int>(v[3]));
}

// The frame's extents around the window's client area: left, top, right, bottom.
QMargins FrameExtents(QWidget* window) {
    xcb_connection_t* connection = X11Connection();
    if (!connection) return {};
    const auto id = static_cast<xcb_window_t>(window->winId());
    const xcb_atom_t extents = Atom(connection, "_NET_FRAME_EXTENTS");
    if (std::optional<QMargins> known = ReadExtents(connection, id, extents)) return *known;
    const xcb_atom_t request = Atom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen || !Supported(connection, screen->root, request)) return {};
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = id;
    message.type = request;
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
    // The window manager answers at once; this waits only for the round trip through it.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 250) {
        if (std::optional<QMargins> answered = ReadExtents(connection, id, extents))
            return *answered;
        QThread::msleep(5);
    }
    return {};
}

// Asks the window manager to activate (un-minimise, raise, focus) the window, as a taskbar does
// for the operator's click on the window's button (source indication 2). Qt's own request says it
// comes from the application, with the time of the last input Qt saw; a window manager that
// prevents focus stealing refuses that when the operator's click went to the tray, a window Qt
// may not even have been told of (a modal dialog blocks it), or when it came as `--show`.
void RequestActivation(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen) return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = Atom(connection, "_NET_ACTIVE_WINDOW");
    message.data.data32[0] = 2;
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

bool Offscreen() {
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

}  // namespace

namespace WindowFrame {

void SetFrameHints(QWidget* window, Offer offer) {
    xcb_connection_t* connection = X11Connection();
    if (!connection) return;
    const xcb_atom_t hintsAtom = Atom(connection, "_MOTIF_WM_HINTS");
    if (hintsAtom == XCB_ATOM_NONE) return;
    uint32_t functions = kMwmFuncMove;
    uint32_t decorations = kMwmDecorBorder | kMwmDecorTitle;
    if (offer.minimise) {
        functions |= kMwmFuncMinimize;
        decorations |= kMwmDecorMinimize;
    }
    if (offer.close) {
        functions |= kMwmFuncClose;
        decorations |= kMwmDecorMenu;
    }
    const uint32_t hints[5] = {kMwmFlagFunctions | kMwmFlagDecorations, functions, decorations, 0,
                               0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(window->winId()), hintsAtom, hintsAtom, 32, 5,
                        hints);
    xcb_flush(connection);
}

void CentreFrame(QWidget* window, const QRect& area) {
    const QMargins frame = FrameExtents(window);
    const QSize outer = window->size().grownBy(frame);
    const QPoint frameTopLeft(area.x() + (area.width() - outer.width()) / 2,
                              area.y() + (area.height() - outer.height()) / 2);
    // The client area's own place: unlike move(), which Qt takes as the frame's place only once
    // it knows the frame, this means the same before and after the first mapping.
    window->setGeometry(QRect(frameTopLeft + QPoint(frame.left(), frame.top()), window->size()));
}

bool IsShownToOperator(const QWidget* window) {
    return window->isVisible() && !window->isMinimized();
}

void BringToFront(QWidget* window) {
    // Shown while still marked minimised, a window would be mapped iconic again: out of sight, and
    // (being out of the taskbar) out of reach.
    if (window->windowState() & Qt::WindowMinimized)
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    if (Offscreen()) return;
    window->raise();
    window->activateWindow();
    if (xcb_connection_t* connection = X11Connection())
        RequestActivation(connection, static_cast<xcb_window_t>(window->winId()));
}

}  // namespace WindowFrame
