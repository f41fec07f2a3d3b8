// QtNotifyBackend: the notification area on a real desktop. Each icon that a window adds with
// Shell_NotifyIconA becomes a QSystemTrayIcon with the record's icon and its tip (decoded from the
// ANSI code page); the tray's clicks go back to the owning window as the record's callback message
// with the shell's notification codes: a left click 513 then 514; a double click then adds 515 and
// 514 (Qt reports its first click as a click of its own, so the whole double click is 513, 514,
// 515, 514); a right click 516 then 517. Where the desktop has no tray the icon is dropped
// silently. The window learns nothing of this, as the shell tells it nothing either.
//
// While a modal dialog or message box is open Qt drops the mouse events of every other window,
// the X11 tray's icons included, so the operator's click would be lost; the backend then picks
// the press on an icon out of the X server's events itself and sends the same codes, so the
// window decides what a click means then (it brings the open dialog to the front).
//
// Icon handles: a window gets the handle of its icon from IconHandle() and puts it in the record;
// the backend turns it back into the picture. The backend installs itself on construction and
// puts back the backend it replaced when destroyed. User-interface thread only.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <map>
#include <utility>
#include <vector>

#include "platform/notify/NotifyIcon.h"

class QtNotifyBackend : public QObject,
                        public cvb::notify::NotifyBackend,
                        private QAbstractNativeEventFilter {
    Q_OBJECT

public:
    explicit QtNotifyBackend(QObject* parent = nullptr);
    ~QtNotifyBackend() override;

    void Add(const NOTIFYICONDATAA& record) override;
    void Delete(const NOTIFYICONDATAA& record) override;

    // The tray icon shown for hWnd and uID, or null (none added, or no tray).
    QSystemTrayIcon* TrayIcon(HWND hWnd, uint32_t uID) const;

    // A handle (never 0) for `icon`; the same icon always gets the same handle.
    static HICON IconHandle(const QIcon& icon);
    // The icon behind `handle`; a null icon for an unknown handle.
    static QIcon IconFromHandle(HICON handle);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    cvb::notify::NotifyBackend* m_previous;
    std::map<std::pair<HWND, uint32_t>, QSystemTrayIcon*> m_icons;
    std::map<std::pair<HWND, uint32_t>, uint32_t> m_callbacks;  // of icons with NIF_MESSAGE
    uint32_t m_lastPress = 0;  // X server time of the last press passed on while a box is modal
    std::vector<QSystemTrayIcon*> m_retired;  // deleted, hidden, children of this
};
