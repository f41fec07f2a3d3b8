// WindowFrame: what the host's windows ask of a window manager, and how they are brought back to
// the operator.
//
// Qt's window flags say which frame buttons a window wants, but on X11 Qt still offers resizing
// in the window's Motif hints, so SetFrameHints() writes _MOTIF_WM_HINTS itself after Qt: move
// always, minimise and close only when asked, never resize or maximise; title and border, plus the
// minimise button and the window menu when asked. Window managers that honour the hints (most)
// then draw no other button. Openbox takes from them only move and resize, so there the host also
// copes with what it cannot forbid (see frmCorvaneSettings and frmCVBControl). Elsewhere than
// X11 the flags alone apply and SetFrameHints() does nothing.
//
// User-interface thread only; the widget must be a window.
#pragma once

class QRect;
class QWidget;

namespace WindowFrame {

// The buttons and functions a window's frame may offer beyond moving it.
struct Offer {
    bool minimise = false;
    bool close = false;
};

// Writes the window's Motif hints (creating its native window if it has none yet).
void SetFrameHints(QWidget* window, Offer offer);

// Places the window so that its frame, as the window manager will draw it, is centred on `area`.
// Before the window is first mapped its frame is not there yet: on X11 the window manager is asked
// for the frame's extents (_NET_REQUEST_FRAME_EXTENTS) and waited for briefly; a window manager
// that does not offer that request, or no window manager, counts as no frame.
void CentreFrame(QWidget* window, const QRect& area);

// The window can be seen by the operator: shown and not minimised.
bool IsShownToOperator(const QWidget* window);

// Un-minimises, shows, raises and activates the window (on the offscreen platform only shows it:
// there is no stacking or focus there to change).
void BringToFront(QWidget* window);

}  // namespace WindowFrame
