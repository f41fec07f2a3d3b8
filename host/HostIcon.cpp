#include "host/HostIcon.h"

#include <QPixmap>

// The resources live in a static library, so nothing would pull them in without this call.
static void InitialiseHostResources() {
    Q_INIT_RESOURCE(cvbhost);
}

QIcon HostIcon() {
    static const bool initialised = (InitialiseHostResources(), true);
    (void)initialised;
    QIcon icon;
    icon.addPixmap(QPixmap(QStringLiteral(":/cvbhost/cvbhost-32.xpm")));
    icon.addPixmap(QPixmap(QStringLiteral(":/cvbhost/cvbhost-16.xpm")));
    return icon;
}
