// QtNotifyBackend: the notification area on a real desktop. Each icon that a window adds with
// Shell_NotifyIconA becomes a QSystemTrayIcon with the record's icon and its tip (decoded from the
// ANSI code page); the tray's clicks go back to the owning window as the record's callback message
// with the shell's notification codes: a left click 513 then 514; a double click then adds 515 and
// 514 (Qt reports its first click as a click of its own, so the whole double click is 513, 514,
// 515, 514); a right click 516 then 517. Where the desktop has no tray the icon is dropped
// silently. The window learns nothing of this, as the shell tells it nothing either.
//
// Icon handles: a window gets the handle of its icon from IconHandle() and puts it in the record;
// the backend turns it back into the picture. The backend installs itself on construction and
// puts back the backend it replaced when destroyed. User-interface thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>
#include <map>
#include <utility>
#include <vector>

#include "notify/NotifyIcon.h"

class QtNotifyBackend : public QObject, public cvb::notify::NotifyBackend {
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
    cvb::notify::NotifyBackend* m_previous;
    std::map<std::pair<HWND, uint32_t>, QSystemTrayIcon*> m_icons;
    std::vector<QSystemTrayIcon*> m_retired;  // deleted, hidden, children of this
};
