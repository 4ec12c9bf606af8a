#include "shell/TrayIcon.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMouseEvent>

#include "resources/ResourcePaths.h"

CTrayIcon::CTrayIcon(const QIcon& icon, QObject* pParent)
    : QObject(pParent),
      m_iconShown(icon),
      m_pRestore(m_menu.addAction(QStringLiteral("Restore")))
{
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
}

CTrayIcon::~CTrayIcon()
{
    ArmMenu(false);
    ApplyIcon(QIcon());
}

bool CTrayIcon::IsAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon CTrayIcon::ApplicationIcon()
{
    return QIcon(QString::fromLatin1(g_pszApplicationIcon));
}

void CTrayIcon::ApplyIcon(const QIcon& icon)
{
    if (icon.isNull()) {
        if (m_icon.isVisible())
            m_icon.hide();
        return;
    }
    m_icon.setIcon(icon);
    if (!m_icon.isVisible())
        m_icon.show();
}

bool CTrayIcon::OnIconEvent(QSystemTrayIcon::ActivationReason reason)
{
    return OnIconEvent(reason, QGuiApplication::mouseButtons());
}

bool CTrayIcon::OnIconEvent(QSystemTrayIcon::ActivationReason reason, Qt::MouseButtons buttonsHeld)
{
    switch (reason) {
    case QSystemTrayIcon::Context:
        // Reported on the press: the menu waits for the release. With no button held here the
        // desktop saw the click itself and asks for the menu now.
        if (buttonsHeld & Qt::RightButton)
            ArmMenu(true);
        else
            OpenMenu(QCursor::pos());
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

void CTrayIcon::ArmMenu(bool bArmed)
{
    if (bArmed == m_bMenuArmed)
        return;
    m_bMenuArmed = bArmed;
    if (QCoreApplication* pApp = QCoreApplication::instance()) {
        if (bArmed)
            pApp->installEventFilter(this);
        else
            pApp->removeEventFilter(this);
    }
}

bool CTrayIcon::eventFilter(QObject* pWatched, QEvent* pEvent)
{
    if (m_bMenuArmed && pEvent->type() == QEvent::MouseButtonRelease) {
        const auto* pMouse = static_cast<QMouseEvent*>(pEvent);
        if (pMouse->button() == Qt::RightButton) {
            ArmMenu(false);
            OpenMenu(pMouse->globalPosition().toPoint());
        }
    }
    return QObject::eventFilter(pWatched, pEvent);
}

void CTrayIcon::OpenMenu(const QPoint& at)
{
    m_menu.popup(at);
}
