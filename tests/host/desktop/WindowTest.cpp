// The window as the operator meets it: field checks and where the focus goes, the enabling of the
// controls, hiding and restoring, Enter and Escape, a Start that cannot listen, and the server list
// following real peers.

#include "host/desktop/PeerTree.h"
#include "host/desktop/VexaDlg.h"
#include "settings/ConnectionSettings.h"
#include "settings/ProfileFile.h"
#include "shell/TrayIcon.h"
#include "support/FreePort.h"
#include "testpeer/PeerMessages.h"
#include "testpeer/TestPeer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace {

// Runs the Qt event loop on the test's own thread until the condition holds, or returns false once
// the time is up. The relay and the window's timer live on this thread, so a plain sleep would
// stop the very thing being waited for. The condition is tested first: if it already holds, no
// event is processed.
bool SpinUntil(const std::function<bool()>& condition, int nTimeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > nTimeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

uint16_t FreePort()
{
    return FindFreePort();
}

// Each test gets its own profile directory and message list. The window is not built in SetUp but
// at its first use, which leaves a test time to write a profile for it to load.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_strProfile = m_dir.filePath(QStringLiteral("vexa-relay.INI")).toStdString();
    }

    // Builds the window on the first call and returns the same one afterwards. The message sink
    // and the notification area are set before Initialise and show, so they are in place from the
    // start. After m_pDlg is reset, the next call builds a new window that reads the profile
    // again.
    CVexaDlg& Window()
    {
        if (!m_pDlg) {
            ControllerSettings settings;
            settings.m_strProfilePath = m_strProfile;
            settings.m_relayLimits.m_nAcceptPauseMs = 20;
            m_pDlg = std::make_unique<CVexaDlg>(settings);
            // Messages are collected here so that a test can count and compare them.
            m_pDlg->SetMessageSink([this](const QString& strMessage) { m_messages << strMessage; });
            m_pDlg->SetNotificationAreaAvailable(true);
            m_pDlg->Initialise();
            m_pDlg->show();
        }
        return *m_pDlg;
    }

    // Finds a control by its object name, building the window if need be. A missing control fails
    // the test but still returns null, so a caller that goes on to use the pointer relies on the
    // name being right or asserts it first.
    template <typename T> T* Child(const char* pszName)
    {
        T* pChild = Window().findChild<T*>(QString::fromLatin1(pszName));
        EXPECT_NE(pChild, nullptr) << pszName;
        return pChild;
    }
    QLineEdit* Port() { return Child<QLineEdit>("port"); }
    QLineEdit* Password() { return Child<QLineEdit>("password"); }
    QPushButton* StartButton() { return Child<QPushButton>("start"); }

    // Changes the port alone; the password stays as loaded or typed. When the relay starts, this
    // also hides or minimises the window, so tests that need it on screen restore it afterwards.
    void StartOn(uint16_t nPort)
    {
        Port()->setText(QString::number(nPort));
        QTest::mouseClick(StartButton(), Qt::LeftButton);
    }

    QTemporaryDir m_dir;
    std::string m_strProfile;
    QStringList m_messages;
    // Declared last so that it is destroyed first, while the message list its sink writes to and
    // the profile directory still exist.
    std::unique_ptr<CVexaDlg> m_pDlg;
};

struct FieldCase {
    const char* pszName;
    const char* pszPort;
    const char* pszMessage;
};

// Where Tab takes the focus, from the first control on, in each state and with every control
// enabled: Start, Stop, Quit, the server list, the port field, the password field, the picture.
TEST_F(WindowTest, TabFollowsTheOrderOfTheControls)
{
    Window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Window()));
    // Returns the names met, starting with the first control, so nSteps presses give nSteps + 1
    // names. With five controls in reach, five presses come back to the start, which proves the
    // round is closed.
    auto walk = [&](const char* pszFirst, int nSteps) {
        Child<QWidget>(pszFirst)->setFocus(Qt::TabFocusReason);
        QStringList names{Window().focusWidget()->objectName()};
        for (int i = 0; i < nSteps; ++i) {
            QTest::keyClick(Window().focusWidget(), Qt::Key_Tab);
            names << Window().focusWidget()->objectName();
        }
        return names.join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(walk("start", 5), "start quit port password picture start") << "Idle";

    StartOn(FreePort());
    ASSERT_TRUE(Window().Controller().IsRunning());
    // Start has hidden the window, and it must be shown and active again before Tab can be
    // followed.
    Window().TrayIcon()->RestoreAction().trigger();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&Window()));
    EXPECT_EQ(walk("stop", 5), "stop quit servers peers picture stop") << "Running";

    // Tab skips disabled controls, so the two walks above each see a part of the order. Enabling
    // all of them shows how the parts fit together: eight controls, eight presses.
    for (QWidget* pWidget : Window().findChildren<QWidget*>())
        pWidget->setEnabled(true);
    EXPECT_EQ(walk("start", 8), "start stop quit servers peers port password picture start") << "every control enabled";
}

TEST_F(WindowTest, TheWindowHasAFixedSizeThatHoldsItsControls)
{
    const QSize size = Window().size();
    // Equal minimum and maximum sizes are what fixes the window; the resize further down is then
    // held to the old size.
    EXPECT_EQ(Window().minimumSize(), size);
    EXPECT_EQ(Window().maximumSize(), size);
    EXPECT_TRUE(size.width() >= Window().layout()->totalMinimumSize().width() &&
                size.height() >= Window().layout()->totalMinimumSize().height());
    Window().resize(size + QSize(100, 100));
    EXPECT_EQ(Window().size(), size);
    EXPECT_FALSE(Window().windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint));
    // The picture button keeps the picture's size inside it.
    EXPECT_EQ(Child<QWidget>("picture")->size(), QSize(218, 21));
}

// The peer view has room of its own beside the template: the server list still reaches across
// the template's column to the right edge of Quit, and the widest rows the view usually shows fit
// whole, without cutting a column or needing the horizontal scroll bar.
TEST_F(WindowTest, ThePeerViewHasItsRoomBesideTheTemplate)
{
    auto* pList = Child<QListWidget>("servers");
    auto* pQuit = Child<QPushButton>("quit");
    auto* pTree = Child<QTreeWidget>("peers");
    ASSERT_TRUE(pList && pQuit && pTree);
    // Positions are converted to the window's coordinates, because a widget's own coordinates
    // start at its own corner and cannot be compared with another's.
    const int nListRight = pList->mapTo(&Window(), QPoint(pList->width(), 0)).x();
    const int nQuitRight = pQuit->mapTo(&Window(), QPoint(pQuit->width(), 0)).x();
    EXPECT_NEAR(nListRight, nQuitRight, 2);
    EXPECT_LT(nListRight, pTree->mapTo(&Window(), QPoint(0, 0)).x());

    const QString strAmount = QStringLiteral("1023.9 KiB");
    // Rows are put in by hand, with no relay running, to get the widest texts. Each item belongs
    // to the parent it is made with, so the clear at the end deletes them.
    auto* pGroup = new QTreeWidgetItem(
        pTree, QStringList{QString::fromLatin1(kUnattachedViewers), QString(), strAmount, strAmount});
    QFont italic = pGroup->font(0);
    italic.setItalic(true);
    pGroup->setFont(0, italic);
    const QString strName = QStringLiteral("reception-desk-2"); // 16 letters
    // The longest address and port that IPv4 allows, 21 characters.
    new QTreeWidgetItem(pGroup, QStringList{strName, QStringLiteral("255.255.255.255:65535"), strAmount, strAmount});
    pGroup->setExpanded(true);
    // Lets pending layout work finish, so that the widths measured below are the final ones.
    QCoreApplication::processEvents();

    // The header's length is the sum of its column widths; once it exceeds the viewport, the
    // horizontal scroll bar is needed.
    EXPECT_LE(pTree->header()->length(), pTree->viewport()->width());
    const QFontMetrics metrics(pTree->font());
    // A viewer's row sits two indentations in, one for the top level and one for its parent, and
    // its name has only the rest of the column.
    const int nNameRoom = pTree->header()->sectionSize(0) - 2 * pTree->indentation();
    EXPECT_GE(nNameRoom, metrics.horizontalAdvance(strName)) << "the name column";
    // The group's own row is a level higher, so one indentation is given back. It is measured in
    // italics, the font it was given above.
    EXPECT_GE(nNameRoom + pTree->indentation(), QFontMetrics(italic).horizontalAdvance(pGroup->text(0)));
    pTree->clear();
}

TEST_F(WindowTest, EachRejectedPortShowsItsMessageAndSelectsTheField)
{
    // 1024 and 65536 are the nearest numbers outside the range of 1025 to 65535. Zero counts as a
    // number out of range, so it gets that message and not the one for an empty field.
    const FieldCase cases[] = {
        {"empty", "", "Enter a positive integer."},
        {"just below the range", "1024", "Enter an integer between 1025 and 65535."},
        {"just above the range", "65536", "Enter an integer between 1025 and 65535."},
        {"zero", "0", "Enter an integer between 1025 and 65535."},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.pszName);
        // The rows share one window, so the last row's message has to go before counting.
        m_messages.clear();
        // The focus starts on the other field, so finding it on the port shows that the refusal
        // moved it.
        Password()->setFocus();
        Port()->setText(QString::fromLatin1(c.pszPort));
        QTest::mouseClick(StartButton(), Qt::LeftButton);
        ASSERT_EQ(m_messages.size(), 1);
        EXPECT_EQ(m_messages.front(), QString::fromLatin1(c.pszMessage));
        EXPECT_EQ(Window().focusWidget(), Port());
        // The whole text is selected, ready to be typed over; for the empty row both sides are
        // empty.
        EXPECT_EQ(Port()->selectedText(), Port()->text());
        EXPECT_FALSE(Window().Controller().IsRunning());
        EXPECT_TRUE(StartButton()->isEnabled());
    }
}

TEST_F(WindowTest, TheEdgesOfThePortRangeAreAccepted)
{
    // The fields are read directly instead of pressing Start, so the test does not depend on
    // either port being free.
    for (const uint32_t nPort : {1025u, 65535u}) {
        Port()->setText(QString::number(nPort));
        uint32_t nRead = 0;
        std::string strPassword;
        EXPECT_TRUE(Window().ReadSettings(nRead, strPassword)) << nPort;
        EXPECT_EQ(nRead, nPort);
        // No profile was written, so this is the password the window starts with, the same one the
        // peers below log in with.
        EXPECT_EQ(strPassword, "wemb");
    }
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(WindowTest, AStoredPasswordOverTheLimitIsRefusedWithTheFocusOnIt)
{
    {
        // Written before anything touches Window(), which loads the profile when it is built. The
        // inner block ends the profile object before that happens.
        CProfileFile profile(m_strProfile);
        ConnectionSettings stored;
        stored.m_strPort = "8370";
        stored.m_strPassword = std::string(300, 'p');
        SaveConnectionSettings(profile, stored);
    }
    // The field shows all 300 characters: a stored password that is too long is loaded whole and
    // refused at Start, not cut to fit.
    EXPECT_EQ(Password()->text().size(), 300);
    StartOn(FreePort());
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_EQ(m_messages.front(), QStringLiteral("Enter no more than 255 characters."));
    EXPECT_EQ(Window().focusWidget(), Password());
    EXPECT_FALSE(Window().Controller().IsRunning());
}

// The password field gives back the profile's bytes when the operator left it alone, and the
// locale's encoding of what was typed otherwise, whatever the stored bytes are.
TEST_F(WindowTest, ThePasswordIsSavedAsItWasLoadedOrAsTheLocaleEncodesWhatWasTyped)
{
    struct Row {
        const char* pszName;
        std::string strStored;
        // Without a value the field is left untouched, and the stored bytes must come back as they
        // were.
        std::optional<QString> strTyped;
        std::string strSaved;
    };
    // Not the text shown for the stored one: what reads the same is taken as left alone.
    const QString strCafe = QString::fromUtf8("Caf\xC3\xA9!");
    // The byte E9 alone is not valid UTF-8. Shown as a character and encoded again in a UTF-8
    // locale it would become the two bytes C3 A9, so the untouched rows pass only when the
    // original bytes are kept beside the shown text.
    const Row rows[] = {
        {"a Windows-1252 byte", "caf\xE9", std::nullopt, "caf\xE9"},
        {"UTF-8", "caf\xC3\xA9", std::nullopt, "caf\xC3\xA9"},
        {"C1 bytes and a cut sequence", "\x80\x9B\xFF\xC3", std::nullopt, "\x80\x9B\xFF\xC3"},
        {"typed over a Windows-1252 one", "caf\xE9", strCafe, strCafe.toLocal8Bit().toStdString()},
        {"typed after a UTF-8 one", "x", QStringLiteral("y"), "y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        // Drops the previous row's window, with the relay it was running, so that Password() below
        // builds one that loads this row's profile.
        m_pDlg.reset();
        {
            CProfileFile profile(m_strProfile);
            ConnectionSettings stored;
            stored.m_strPort = "8370";
            stored.m_strPassword = row.strStored;
            SaveConnectionSettings(profile, stored);
        }
        // A replacement character would mean that a stored byte had been lost on the way to the
        // screen.
        EXPECT_FALSE(Password()->text().contains(QChar::ReplacementCharacter));
        if (row.strTyped)
            Password()->setText(*row.strTyped);
        StartOn(FreePort());
        ASSERT_TRUE(Window().Controller().IsRunning());
        // Checked twice: in the running controller, and further down in the file read back from
        // disk.
        EXPECT_EQ(Window().Controller().Password(), row.strSaved);
        ConnectionSettings saved;
        LoadConnectionSettings(CProfileFile(m_strProfile), saved);
        EXPECT_EQ(saved.m_strPassword, row.strSaved);
    }
}

TEST_F(WindowTest, ServerNamesAreShownDecodedOrOneCharacterPerByte)
{
    struct Row {
        const char* pszName;
        std::string strName;
        QString strShown;
    };
    // Valid UTF-8 is decoded, so the five bytes of the first name show as four characters. A name
    // with an invalid sequence is shown byte by byte as Latin-1: the last one has four bytes and
    // four characters.
    const Row rows[] = {
        {"UTF-8", "Caf\xC3\xA9", QString::fromUtf8("Caf\xC3\xA9")},
        {"Windows-1252", "Caf\xE9", QString::fromLatin1("Caf\xE9")},
        {"C1 byte and an invalid sequence", "a\x9B\xFF\xC3", QString::fromLatin1("a\x9B\xFF\xC3")},
    };
    QListWidget* pList = Child<QListWidget>("servers");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszName);
        Window().AddServerName(row.strName);
        ASSERT_EQ(pList->count(), 1);
        EXPECT_EQ(pList->item(0)->text(), row.strShown);
        EXPECT_FALSE(pList->item(0)->text().contains(QChar::ReplacementCharacter));
        // Removal takes the original bytes, not the text shown, so it has to work for names that
        // were not decoded as well.
        EXPECT_TRUE(Window().RemoveServerName(row.strName));
        EXPECT_EQ(pList->count(), 0);
    }
}

TEST_F(WindowTest, ControlsFollowTheIdleAndRunningColumns)
{
    struct Row {
        const char* pszName;
        bool bIdle;
        bool bRunning;
    };
    const Row rows[] = {
        {"start", true, false},     {"stop", false, true},     {"passwordLabel", true, false},
        {"portLabel", true, false}, {"password", true, false}, {"port", true, false},
        {"servers", false, true},   {"quit", true, true},      {"picture", true, true},
    };
    // A lambda without a result, because ASSERT_NE returns from the function it stands in and
    // needs that to be void.
    auto check = [&](bool bRunning, const char* pszWhen) {
        for (const Row& row : rows) {
            QWidget* pWidget = Child<QWidget>(row.pszName);
            ASSERT_NE(pWidget, nullptr);
            EXPECT_EQ(pWidget->isEnabled(), bRunning ? row.bRunning : row.bIdle) << row.pszName << " " << pszWhen;
        }
    };
    check(false, "after initialisation");
    StartOn(FreePort());
    ASSERT_TRUE(Window().Controller().IsRunning());
    check(true, "after Start");
    // The click goes straight to the button; the window is still hidden from Start and is not
    // restored first.
    QTest::mouseClick(Child<QPushButton>("stop"), Qt::LeftButton);
    check(false, "after Stop");
}

TEST_F(WindowTest, StartHidesTheWindowAndRestoreBringsItBack)
{
    StartOn(FreePort());
    EXPECT_FALSE(Window().isVisible());

    CTrayIcon& tray = *Window().TrayIcon();
    // The result tells whether the event was acted on: false for a single or middle click, true
    // for the double click that restores the window.
    EXPECT_FALSE(tray.OnIconEvent(QSystemTrayIcon::Trigger)) << "a single click does nothing";
    EXPECT_FALSE(tray.OnIconEvent(QSystemTrayIcon::MiddleClick));
    EXPECT_FALSE(Window().isVisible());

    EXPECT_TRUE(tray.OnIconEvent(QSystemTrayIcon::DoubleClick));
    EXPECT_TRUE(Window().isVisible());

    Window().close(); // the close box hides; the relay keeps running
    EXPECT_FALSE(Window().isVisible());
    EXPECT_TRUE(Window().Controller().IsRunning());

    // Restore is the one entry in the menu, so the program cannot be ended from there.
    ASSERT_EQ(tray.ContextMenu().actions().size(), 1);
    EXPECT_EQ(tray.ContextMenu().actions().front()->text(), QStringLiteral("Restore"));
    tray.RestoreAction().trigger();
    EXPECT_TRUE(Window().isVisible());
    EXPECT_TRUE(Window().Controller().IsRunning());
}

TEST_F(WindowTest, WithoutANotificationAreaStartMinimisesInsteadOfHiding)
{
    // Overrides what Window() has set. It has to come before Start, which is where the window is
    // either hidden or minimised.
    Window().SetNotificationAreaAvailable(false);
    StartOn(FreePort());
    EXPECT_TRUE(Window().isMinimized());
    Window().TrayIcon()->RestoreAction().trigger();
    EXPECT_FALSE(Window().isMinimized());
}

TEST_F(WindowTest, EscapeEndsWithoutTheChecksEvenWhileRunning)
{
    StartOn(FreePort());
    Window().TrayIcon()->RestoreAction().trigger();
    // The field is disabled while the relay runs; it is enabled and emptied so that any check of
    // the fields would produce a message.
    Port()->setEnabled(true);
    Port()->setText(QString()); // would fail the check
    QSignalSpy finished(&Window(), &QDialog::finished);
    QTest::keyClick(&Window(), Qt::Key_Escape);
    ASSERT_EQ(finished.size(), 1);
    // Escape ends with Rejected, whereas Enter, which goes through Quit, ends with Accepted in the
    // test below.
    EXPECT_EQ(finished.front().front().toInt(), int(QDialog::Rejected));
    EXPECT_TRUE(m_messages.isEmpty());
}

TEST_F(WindowTest, EnterRunsQuitWithItsChecks)
{
    // Set up before the first key press, so the spy counts endings over both attempts: none after
    // the refused port, one after the valid one.
    QSignalSpy finished(&Window(), &QDialog::finished);
    Port()->setText(QStringLiteral("80"));
    QTest::keyClick(Port(), Qt::Key_Return);
    EXPECT_EQ(finished.size(), 0);
    ASSERT_EQ(m_messages.size(), 1);
    EXPECT_EQ(m_messages.front(), QStringLiteral("Enter an integer between 1025 and 65535."));

    Port()->setText(QStringLiteral("8370"));
    QTest::keyClick(Port(), Qt::Key_Return);
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.front().front().toInt(), int(QDialog::Accepted));
}

TEST_F(WindowTest, AStartThatCannotListenSaysSoAndStaysIdle)
{
    // Lives to the end of the test, so its port is still in use when Start tries to listen there.
    CPortHolder taken;
    StartOn(taken.Port());
    ASSERT_EQ(m_messages.size(), 1);
    // Only the beginning is compared; whatever follows the port number is left open.
    EXPECT_TRUE(m_messages.front().startsWith(QStringLiteral("Cannot listen on port %1").arg(taken.Port())))
        << m_messages.front().toStdString();
    EXPECT_FALSE(Window().Controller().IsRunning());
    EXPECT_TRUE(StartButton()->isEnabled());
    EXPECT_FALSE(Child<QPushButton>("stop")->isEnabled());
    // A failed Start must not hide the window, or the operator would lose sight of an idle relay.
    EXPECT_TRUE(Window().isVisible());
}

TEST_F(WindowTest, TheServerListFollowsAdmissionsAndDepartures)
{
    const uint16_t nPort = FreePort();
    StartOn(nPort);
    ASSERT_TRUE(Window().Controller().IsRunning());
    QListWidget* pList = Child<QListWidget>("servers");
    auto lines = [pList] {
        QStringList texts;
        for (int i = 0; i < pList->count(); ++i)
            texts << pList->item(i)->text();
        return texts;
    };

    // The peers block on the relay, which runs on this thread: they live on their own thread.
    std::atomic<bool> bDropBob{false};
    std::atomic<bool> bDone{false};
    // Carries the outcome of the logins to the test's thread: an empty string for success,
    // otherwise the error text.
    std::promise<std::string> failure;
    std::thread peers([&] {
        std::string strError;
        auto pBob = ConnectAndLogin("127.0.0.1", nPort, "bob", 0, "wemb", 5000, &strError);
        // Each login is tried only if the one before it succeeded. A viewer at the end therefore
        // means that all three are in, and strError keeps the first failure.
        auto pAlice = pBob ? ConnectAndLogin("127.0.0.1", nPort, "Alice", 0, "wemb", 5000, &strError) : nullptr;
        auto pViewer = pAlice ? ConnectAndLogin("127.0.0.1", nPort, "carol", 1, "wemb", 5000, &strError) : nullptr;
        failure.set_value(pViewer ? std::string() : strError);
        // Holds the three connections open until the test has looked at the list; leaving the
        // thread's function would drop them all.
        while (!bDropBob)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Drops bob alone, so that one departure can be seen while Alice stays connected.
        pBob.reset();
        while (!bDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto failed = failure.get_future();
    // Asks the future with a wait of zero, because blocking on it here would stop the relay that
    // the logins are waiting for.
    EXPECT_TRUE(SpinUntil([&] { return failed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(failed.get(), "");

    // Three peers are connected but two lines are expected. The viewer logs in with 1 where the
    // other two pass 0.
    EXPECT_TRUE(SpinUntil([&] { return pList->count() == 2; }));
    EXPECT_EQ(lines(), (QStringList{QStringLiteral("Alice"), QStringLiteral("bob")})) << "sorted, viewers not listed";

    bDropBob = true;
    EXPECT_TRUE(SpinUntil([&] { return pList->count() == 1; }));
    EXPECT_EQ(lines(), QStringList{QStringLiteral("Alice")});

    // Must be set before the join, since the thread loops until it sees it. Its end drops the two
    // remaining peers, which empties the list.
    bDone = true;
    peers.join();
    EXPECT_TRUE(SpinUntil([&] { return pList->count() == 0; }));
}

// Beside the server list, the peer view shows each server with its attached viewers and what
// each relayed, following the relay by itself about once a second.
TEST_F(WindowTest, ThePeerViewShowsEachServersViewersAndTheirBytes)
{
    const uint16_t nPort = FreePort();
    StartOn(nPort);
    auto* pTree = Child<QTreeWidget>("peers");
    ASSERT_NE(pTree, nullptr);
    EXPECT_EQ(pTree->topLevelItemCount(), 0);

    std::atomic<bool> bDone = false;
    std::atomic<uint64_t> nViewerReceived = 0;
    std::promise<std::string> failure;
    std::thread peers([&] {
        std::string strError;
        auto pServer = ConnectAndLogin("127.0.0.1", nPort, "S", 0, "wemb", 5000, &strError);
        auto pViewer = pServer ? ConnectAndLogin("127.0.0.1", nPort, "V", 1, "wemb", 5000, &strError) : nullptr;
        auto pLoose = pViewer ? ConnectAndLogin("127.0.0.1", nPort, "L", 1, "wemb", 5000, &strError) : nullptr;
        // The order matters: V asks to join S, and S waits for the control message before it sends
        // its 3000 bytes, so the viewer is attached by the time there is data to relay. L never
        // joins and stays among the unattached viewers.
        if (pLoose && pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")) && pServer->ReceiveKind(PK_CONTROL, 5000) &&
            pServer->Send(MakeServerData("S", PatternBytes(3000))) && pViewer->ReceiveKind(PK_SERVER_DATA, 5000)) {
            // Stored before the promise is fulfilled, so the test's thread reads the final count
            // once the future is ready.
            nViewerReceived = pViewer->BytesReceived();
            failure.set_value({});
        } else {
            // When the logins succeed but the exchange fails, strError is empty. A text is put in
            // its place, because an empty result would count as success.
            failure.set_value(strError.empty() ? std::string("the exchange failed") : strError);
        }
        while (!bDone)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    auto failed = failure.get_future();
    EXPECT_TRUE(SpinUntil([&] { return failed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(failed.get(), "");

    // What the viewer counted as received must equal what the relay shows as sent to it, in column
    // 3. Both are compared as formatted text, so they agree to the precision the view displays.
    const QString strSent = QString::fromStdString(FormatBytes(nViewerReceived));
    // Two top-level rows are expected, S and the group of unattached viewers. The counts are
    // tested before the child is used, because the rows may not exist yet on the first passes.
    auto viewerShown = [&] {
        return pTree->topLevelItemCount() == 2 && pTree->topLevelItem(0)->childCount() == 1 &&
               pTree->topLevelItem(0)->child(0)->text(3) == strSent;
    };
    // No refresh by hand: the window's own timer brings the view up to date.
    EXPECT_TRUE(SpinUntil(viewerShown, 5000));
    QTreeWidgetItem* pServer = pTree->topLevelItem(0);
    ASSERT_NE(pServer, nullptr);
    EXPECT_EQ(pServer->text(0), QStringLiteral("S"));
    EXPECT_TRUE(pServer->text(1).startsWith(QStringLiteral("127.0.0.1:")));
    // The server's row is open without a click, so its viewers are visible as soon as they appear.
    EXPECT_TRUE(pServer->isExpanded());
    ASSERT_EQ(pServer->childCount(), 1);
    EXPECT_EQ(pServer->child(0)->text(0), QStringLiteral("V"));
    QTreeWidgetItem* pLoose = pTree->topLevelItem(1);
    ASSERT_NE(pLoose, nullptr);
    EXPECT_EQ(pLoose->text(0), QString::fromLatin1(kUnattachedViewers));
    ASSERT_EQ(pLoose->childCount(), 1);
    EXPECT_EQ(pLoose->child(0)->text(0), QStringLiteral("L"));
    // The server list itself lists servers only, as before.
    auto* pList = Child<QListWidget>("servers");
    ASSERT_EQ(pList->count(), 1);
    EXPECT_EQ(pList->item(0)->text(), QStringLiteral("S"));

    bDone = true;
    peers.join();
    // With all peers gone, the group of unattached viewers has to disappear along with the
    // server's row.
    EXPECT_TRUE(SpinUntil([&] { return pTree->topLevelItemCount() == 0; }, 5000));
    QTest::mouseClick(Child<QPushButton>("stop"), Qt::LeftButton);
}

} // namespace

int main(int argc, char** argv)
{
    // The test list is also read at build time, where no display may exist.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need an application object, so it is created before the tests run and outlives them;
    // each fixture destroys its own window before that.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
