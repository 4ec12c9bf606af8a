#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>

// The relay's icon in the desktop's notification area: the way back to the main window while
// it is hidden. It owns no window; the main window connects restoreRequested() to whatever
// shows and activates it.
//
// The icon has no tooltip and one context menu with one item, "Restore", which is the menu's
// default item (drawn bold). Releasing the right button over the icon opens the menu at the
// cursor; choosing Restore or double-clicking the icon asks for the window back; every other
// mouse event on the icon does nothing.
//
// The menu is not handed to QSystemTrayIcon: Qt's own icon on X11 opens a menu it knows on the
// right button's press, and says nothing of the release. So the press only arms the menu, and
// the release that follows (it reaches the icon's window in this process, which holds the
// pointer from the press) opens it. Where the desktop draws the icon itself and only tells the
// program that a menu is wanted, no button is held here, and the menu opens at once.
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
    // The same, with the mouse buttons held at the time of the event given.
    bool OnIconEvent(QSystemTrayIcon::ActivationReason reason, Qt::MouseButtons buttonsHeld);
    // Whether a right-button press on the icon waits for its release to open the menu.
    bool IsMenuArmed() const { return m_bMenuArmed; }

    QMenu& ContextMenu() { return m_menu; }
    QAction& RestoreAction() { return *m_pRestore; }
    QSystemTrayIcon& SystemTrayIcon() { return m_icon; }

signals:
    // The operator wants the main window back (Restore chosen or the icon double-clicked).
    void restoreRequested();

protected:
    // Watches the application's events for the release of the right button while armed.
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    void ArmMenu(bool bArmed);
    void OpenMenu(const QPoint& at);

    bool m_bMenuArmed = false;
    QIcon m_iconShown;
    QMenu m_menu;
    QAction* m_pRestore; // owned by m_menu
    QSystemTrayIcon m_icon;
};
