#include "WindowFrame.h"

#include <xcb/xcb.h>
#include <QGuiApplication>
#include <QWidget>
#include <cstdint>
#include <cstring>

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
        connection,
        xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

bool Offscreen() {
    return QGuiApplication::platformName() == QLatin1String("offscreen");
}

}  // namespace

namespace WindowFrame {

void SetFrameHints(QWidget* window, Offer offer) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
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
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                        hintsAtom, hintsAtom, 32, 5, hints);
    xcb_flush(connection);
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
}

}  // namespace WindowFrame
