#include "shell/TrayIcon.h"

#include <QFont>

#include "resources/ResourcePaths.h"

CTrayIcon::CTrayIcon(const QIcon& icon, QObject* pParent)
    : QObject(pParent), m_iconShown(icon), m_pRestore(m_menu.addAction(QStringLiteral("Restore"))) {
    m_menu.setTitle(QStringLiteral("Vexa"));
    // The default item is drawn bold by most styles; the font says so for the rest (and for
    // platforms that draw the menu themselves and only honour fonts).
    m_menu.setDefaultAction(m_pRestore);
    QFont font = m_pRestore->font();
    font.setBold(true);
    m_pRestore->setFont(font);

    connect(m_pRestore, &QAction::triggered, this, &CTrayIcon::restoreRequested);
    connect(&m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { OnIconEvent(reason); });

    // Set before the icon is ever shown, so the platform opens it on right-click itself.
    m_icon.setContextMenu(&m_menu);
}

CTrayIcon::~CTrayIcon() {
    // m_icon is destroyed before m_menu (reverse order of the members), so the icon never
    // outlives its menu.
    ApplyIcon(QIcon());
}

bool CTrayIcon::IsAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

QIcon CTrayIcon::ApplicationIcon() { return QIcon(QString::fromLatin1(g_pszApplicationIcon)); }

void CTrayIcon::ApplyIcon(const QIcon& icon) {
    if (icon.isNull()) {
        if (m_icon.isVisible()) m_icon.hide();
        return;
    }
    m_icon.setIcon(icon);
    if (!m_icon.isVisible()) m_icon.show();
}

bool CTrayIcon::OnIconEvent(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Context:
        // The menu set on the icon is already on its way up.
        return true;
    case QSystemTrayIcon::DoubleClick:
        emit restoreRequested();
        return true;
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
        break;
    }
    return false;
}
