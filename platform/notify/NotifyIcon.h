// The notification area (tray) as the shell offers it to a window: the 88-byte NOTIFYICONDATAA
// record, Shell_NotifyIconA with NIM_ADD and NIM_DELETE, and the window messages the shell sends
// back when the pointer does something over an icon.
//
// The shell side is split in two. This file keeps the icons that windows have added (by hWnd and
// uID) and a table of window handles, so that a notification can be sent to the window that owns
// an icon as its callback message with the notification code (WM_LBUTTONUP 514, ...). What the
// operator sees is a NotifyBackend's business: the Qt one shows a real tray icon, the tests' one
// records calls. With no backend installed, or with a backend that has no tray, an icon is
// still kept here (so notifications can reach its window from outside, see DeliverToIcons) but
// nothing is shown.
//
// Everything is called on the user-interface thread; the tables are nevertheless locked so that a
// stray call from elsewhere cannot corrupt them. Window procedures are called without the lock
// held, so they may add or delete icons themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Handles are 32-bit numbers, as the record stores them.
using HWND = uint32_t;
using HICON = uint32_t;
using BOOL = int32_t;

struct NOTIFYICONDATAA {
    uint32_t cbSize;
    HWND hWnd;
    uint32_t uID;
    uint32_t uFlags;
    uint32_t uCallbackMessage;
    HICON hIcon;
    char szTip[64];  // system ANSI code page, NUL-terminated
};

static_assert(sizeof(NOTIFYICONDATAA) == 88);
static_assert(offsetof(NOTIFYICONDATAA, cbSize) == 0);
static_assert(offsetof(NOTIFYICONDATAA, hWnd) == 4);
static_assert(offsetof(NOTIFYICONDATAA, uID) == 8);
static_assert(offsetof(NOTIFYICONDATAA, uFlags) == 12);
static_assert(offsetof(NOTIFYICONDATAA, uCallbackMessage) == 16);
static_assert(offsetof(NOTIFYICONDATAA, hIcon) == 20);
static_assert(offsetof(NOTIFYICONDATAA, szTip) == 24);

inline constexpr uint32_t NIM_ADD = 0;
inline constexpr uint32_t NIM_DELETE = 2;
inline constexpr uint32_t NIF_MESSAGE = 1;
inline constexpr uint32_t NIF_ICON = 2;
inline constexpr uint32_t NIF_TIP = 4;

inline constexpr uint32_t WM_MOUSEMOVE = 0x200;
inline constexpr int32_t WM_LBUTTONDOWN = 513;
inline constexpr int32_t WM_LBUTTONUP = 514;
inline constexpr int32_t WM_LBUTTONDBLCLK = 515;
inline constexpr int32_t WM_RBUTTONDOWN = 516;
inline constexpr int32_t WM_RBUTTONUP = 517;

// NIM_ADD: adds the icon named by hWnd and uID; FALSE (0) when cbSize is not 88 or that icon
// exists already. NIM_DELETE: removes it; FALSE when there is none. Other messages: FALSE.
// TRUE is 1. The installed backend shows or removes the icon.
BOOL Shell_NotifyIconA(uint32_t dwMessage, const NOTIFYICONDATAA* lpData);

namespace cvb::notify {

// A window's message procedure: receives (message, lParam) as the shell sends them.
using WindowProc = std::function<void(uint32_t message, int32_t lParam)>;

// Gives a window a handle (never 0) under which the shell can reach it.
HWND RegisterWindow(WindowProc proc);
// Forgets the handle; messages for it are dropped from then on.
void UnregisterWindow(HWND hWnd);
// Sends `message` with `lParam` to the window; false when no window has that handle.
bool SendMessageTo(HWND hWnd, uint32_t message, int32_t lParam);

// The icons added and not yet deleted, in the order they were added.
std::vector<NOTIFYICONDATAA> AddedIcons();

// Sends each added icon's callback message with `code` to its window, as a pointer action over
// the icon would. For hosts on desktops without a tray. Returns how many icons were notified.
size_t DeliverToIcons(int32_t code);

// The tip of a record as Unicode (UTF-8): the bytes of szTip up to its NUL (at most 64),
// decoded from the ANSI code page.
std::string TipText(const NOTIFYICONDATAA& record);

// What the operator sees of the icons. Called with the record of a successful NIM_ADD or
// NIM_DELETE. A backend may throw Failure, which Shell_NotifyIconA lets through to its caller.
class NotifyBackend {
public:
    virtual ~NotifyBackend() = default;
    virtual void Add(const NOTIFYICONDATAA& record) = 0;
    virtual void Delete(const NOTIFYICONDATAA& record) = 0;
};

// Installs the backend (not owned; nullptr: none) and returns the previous one.
NotifyBackend* SetBackend(NotifyBackend* backend);
NotifyBackend* Backend();

}  // namespace cvb::notify
