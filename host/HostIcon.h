// HostIcon: the host's one icon (a submission page with a house on it, 32x32 and 16x16 in 16
// colours), worn by the main window, the tray icon and the settings dialog.
// User-interface thread only, after the QGuiApplication exists.
#pragma once

#include <QIcon>

QIcon HostIcon();
