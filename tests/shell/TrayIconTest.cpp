/*
 * Drives a tray icon through its event handler, its menu and its show and remove cycle, without a
 * user or a desktop. A context event with the right button held only arms the menu, and the
 * matching release, sent to an ordinary widget, opens it; with no button held it opens at once.
 * Restoring is observed through a spy on restoreRequested, so a test can tell an opened menu from
 * a chosen item. A parameterized suite feeds the same table of events in directly and through Qt's
 * activated signal.
 */
#include "shell/TrayIcon.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

class TrayIconTest : public testing::Test {
protected:
    CTrayIcon m_tray;
    // Declared after m_tray because the spy connects to it on construction, and members are built
    // in declaration order.
    QSignalSpy m_restores{&m_tray, &CTrayIcon::restoreRequested};
};

TEST_F(TrayIconTest, MenuHoldsOnlyRestoreAsTheBoldDefaultItem)
{
    const QList<QAction*> actions = m_tray.ContextMenu().actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions.front()->text(), QStringLiteral("Restore"));
    // Being the same object, RestoreAction can stand for the menu entry when another test triggers
    // it.
    EXPECT_EQ(actions.front(), &m_tray.RestoreAction());
    EXPECT_EQ(m_tray.ContextMenu().defaultAction(), actions.front());
    EXPECT_TRUE(actions.front()->font().bold());
    // Qt's icon would open a menu it knows on the press; this one opens on the release.
    EXPECT_EQ(m_tray.SystemTrayIcon().contextMenu(), nullptr);
}

// A mouse button's release, as the icon's window in this process receives it.
static void SendRelease(QWidget& target, Qt::MouseButton button)
{
    // The button argument is the one that changed; NoButton says that none is still held after the
    // release.
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(3, 3), QPointF(40, 30), button, Qt::NoButton,
                        Qt::NoModifier);
    // sendEvent delivers before it returns, so the caller can check the menu on its next line. The
    // tray object is never given the target widget and has to notice the release by itself.
    QApplication::sendEvent(&target, &release);
}

TEST_F(TrayIconTest, RightPressOnlyArmsTheMenuAndItsReleaseOpensIt)
{
    QWidget iconWindow;
    // The event counts as handled although the menu is not open yet.
    EXPECT_TRUE(m_tray.OnIconEvent(QSystemTrayIcon::Context, Qt::RightButton));
    EXPECT_TRUE(m_tray.IsMenuArmed());
    EXPECT_FALSE(m_tray.ContextMenu().isVisible()) << "opened on the press";

    SendRelease(iconWindow, Qt::LeftButton);
    EXPECT_FALSE(m_tray.ContextMenu().isVisible()) << "opened by another button";
    EXPECT_TRUE(m_tray.IsMenuArmed());

    SendRelease(iconWindow, Qt::RightButton);
    EXPECT_TRUE(m_tray.ContextMenu().isVisible()) << "not opened on the release";
    EXPECT_FALSE(m_tray.IsMenuArmed());
    EXPECT_EQ(m_restores.count(), 0) << "restored without the choice";
    // Hidden first, so that a wrong second opening would show in the check below.
    m_tray.ContextMenu().hide();

    // One release opens it once: the next one does nothing.
    SendRelease(iconWindow, Qt::RightButton);
    EXPECT_FALSE(m_tray.ContextMenu().isVisible());
}

TEST_F(TrayIconTest, AMenuAskedForWithNoButtonHeldOpensAtOnce)
{
    // The desktop drew the icon and saw the click; no release will come to this process.
    EXPECT_TRUE(m_tray.OnIconEvent(QSystemTrayIcon::Context, Qt::NoButton));
    EXPECT_FALSE(m_tray.IsMenuArmed());
    EXPECT_TRUE(m_tray.ContextMenu().isVisible());
    m_tray.ContextMenu().hide();
}

TEST(TrayIconLifetime, AnArmedIconCanGoBeforeTheRelease)
{
    QWidget iconWindow;
    {
        // The inner scope destroys the icon while it is still armed. The test has no expectation
        // after that: it passes if the late release does not crash.
        CTrayIcon tray;
        tray.OnIconEvent(QSystemTrayIcon::Context, Qt::RightButton);
        ASSERT_TRUE(tray.IsMenuArmed());
    }
    SendRelease(iconWindow, Qt::RightButton); // reaches no destroyed icon
}

TEST_F(TrayIconTest, IconIsTheApplicationIconWithoutTooltip)
{
    const QIcon icon = CTrayIcon::ApplicationIcon();
    ASSERT_FALSE(icon.isNull()) << "the resources are not compiled into the program";
    EXPECT_TRUE(icon.availableSizes().contains(QSize(32, 32)));
    m_tray.show();
    EXPECT_FALSE(m_tray.SystemTrayIcon().icon().isNull());
    EXPECT_TRUE(m_tray.SystemTrayIcon().toolTip().isEmpty());
}

TEST_F(TrayIconTest, ChoosingRestoreAsksForTheWindowOnce)
{
    // Triggering the action emits what a choice in the menu would, with no menu on screen.
    m_tray.RestoreAction().trigger();
    EXPECT_EQ(m_restores.count(), 1);
}

struct IconEventCase {
    // Names the failure the row catches, not the expected behaviour: DoubleClickDoesNotRestore
    // expects one restore. It also becomes part of the test's name, so it must be unique and hold
    // no blanks.
    const char* pszFault;
    QSystemTrayIcon::ActivationReason reason;
    // The expected result of OnIconEvent. It is separate from nRestores because a context event is
    // handled and yet restores nothing.
    bool bHandled;
    int nRestores;
};

// Each row runs with a fresh fixture, so the restore count starts at 0.
class TrayIconEventTest : public TrayIconTest, public testing::WithParamInterface<IconEventCase> {};

TEST_P(TrayIconEventTest, EventMapsToItsAction)
{
    const IconEventCase& row = GetParam();
    EXPECT_EQ(m_tray.OnIconEvent(row.reason), row.bHandled);
    EXPECT_EQ(m_restores.count(), row.nRestores);
}

TEST_P(TrayIconEventTest, PlatformEventReachesTheSameAction)
{
    const IconEventCase& row = GetParam();
    // Emitting Qt's own signal checks the connection to the handler. A signal hands back no
    // result, so bHandled is not compared here.
    emit m_tray.SystemTrayIcon().activated(row.reason);
    EXPECT_EQ(m_restores.count(), row.nRestores);
}

INSTANTIATE_TEST_SUITE_P(
    Events, TrayIconEventTest,
    testing::Values(IconEventCase{"DoubleClickDoesNotRestore", QSystemTrayIcon::DoubleClick, true, 1},
                    IconEventCase{"SingleClickRestores", QSystemTrayIcon::Trigger, false, 0},
                    IconEventCase{"MiddleClickRestores", QSystemTrayIcon::MiddleClick, false, 0},
                    IconEventCase{"UnknownEventRestores", QSystemTrayIcon::Unknown, false, 0},
                    // The menu comes up; the event must not restore without the choice.
                    IconEventCase{"RightClickRestoresWithoutTheMenu", QSystemTrayIcon::Context, true, 0}),
    [](const testing::TestParamInfo<IconEventCase>& info) { return info.param.pszFault; });

TEST_F(TrayIconTest, IconIsPresentFromShowUntilRemoved)
{
    EXPECT_FALSE(m_tray.IsPresent());
    m_tray.show();
    EXPECT_TRUE(m_tray.IsPresent());

    // A second icon replaces the first in place.
    QPixmap other(32, 32);
    // A new pixmap has undefined content until it is filled; the solid red lets one pixel tell
    // which icon is set.
    other.fill(Qt::red);
    m_tray.ApplyIcon(QIcon(other));
    EXPECT_TRUE(m_tray.IsPresent());
    EXPECT_EQ(m_tray.SystemTrayIcon().icon().pixmap(32, 32).toImage().pixel(5, 5), QColor(Qt::red).rgb());

    // A null icon is the request to remove the one shown.
    m_tray.ApplyIcon(QIcon());
    EXPECT_FALSE(m_tray.IsPresent());
    // Removing again when nothing is shown is harmless.
    m_tray.ApplyIcon(QIcon());
    EXPECT_FALSE(m_tray.IsPresent());
    // And a later show adds it afresh.
    m_tray.show();
    EXPECT_TRUE(m_tray.IsPresent());
}
