#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

// The relay's icon in the desktop's notification area: the way back to the main window while
// it is hidden. It owns no window; the main window connects restoreRequested() to whatever
// shows and activates it.
//
// The icon has no tooltip and one context menu with one item, "Restore", which is the menu's
// default item (drawn bold). Right-click opens the menu (the platform does that for the menu
// set on the icon); choosing Restore or double-clicking the icon asks for the window back;
// every other mouse event on the icon does nothing.
class CTrayIcon : public QObject {
    Q_OBJECT

public:
    // `icon` is what show() puts in the notification area (the application icon by default).
    explicit CTrayIcon(const QIcon& icon = ApplicationIcon(), QObject* pParent = nullptr);
    // Takes the icon out of the notification area with the object.
    ~CTrayIcon() override;

    CTrayIcon(const CTrayIcon&) = delete;
    CTrayIcon& operator=(const CTrayIcon&) = delete;

    // Whether the desktop has a notification area at all. Where it has none the icon can be
    // "shown" but nobody sees it, so the window must stay reachable another way.
    static bool IsAvailable();

    // The application icon from the program's resources.
    static QIcon ApplicationIcon();

    // Puts `icon` in the notification area, replaces the icon shown there, or, with a null
    // icon, takes it out (nothing to do when none is shown).
    void ApplyIcon(const QIcon& icon);
    // ApplyIcon with the icon given at construction: what the main window does while it
    // initialises. From then on the icon stays until this object is destroyed.
    void show() { ApplyIcon(m_iconShown); }
    bool IsPresent() const { return m_icon.isVisible(); }

    // Maps one event on the icon to its action. Returns true when the event means something
    // here (it was handled), false when it is ignored.
    virtual bool OnIconEvent(QSystemTrayIcon::ActivationReason reason);

    QMenu& ContextMenu() { return m_menu; }
    QAction& RestoreAction() { return *m_pRestore; }
    QSystemTrayIcon& SystemTrayIcon() { return m_icon; }

signals:
    // The operator wants the main window back (Restore chosen or the icon double-clicked).
    void restoreRequested();

private:
    QIcon m_iconShown;
    QMenu m_menu;
    QAction* m_pRestore;  // owned by m_menu
    QSystemTrayIcon m_icon;
};
