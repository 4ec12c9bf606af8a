/*
 * Runs a picture button in a real window, from mouse or key input through to the URL it opens. The
 * fixture swaps the URL opener for one that records into m_opened, so a click passes from the
 * button's signal through OpenPictureButtonTarget into that vector. Tests of clicks compare both
 * ends: the signal count and the recorded URLs. The focus, hot and drawing tests read the button's
 * own state or its pixels instead.
 */
#include "shell/PictureButtonTarget.h"

#include <vector>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "TestStyle.h"
#include "shell/ImageButton.h"

TEST(PictureButtonTarget, IsTheBuildSetting)
{
    const QUrl url = PictureButtonTarget();
    EXPECT_TRUE(url.isValid());
    // fromUserInput gives a bare host name a scheme, so the build setting may be written without
    // one.
    EXPECT_EQ(url, QUrl::fromUserInput(QStringLiteral(VEXA_PICTURE_BUTTON_TARGET)));
    EXPECT_FALSE(url.isRelative()) << "a target without a scheme cannot be opened";
}

// A small window the way the main window holds the button: another push button to take the
// focus, the picture button, and its click wired to the opener.
class PictureButtonClickTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetUrlOpener([this](const QUrl& url) {
            m_opened.push_back(url);
            return true;
        });
        auto* pLayout = new QVBoxLayout(&m_window);
        m_pOther = new QPushButton(QStringLiteral("Other"), &m_window);
        m_pButton = new CImageButton(&m_window);
        pLayout->addWidget(m_pOther);
        pLayout->addWidget(m_pButton);
        QObject::connect(m_pButton, &CImageButton::clicked, [] { OpenPictureButtonTarget(); });
        m_window.show();
        m_window.activateWindow();
        // Keyboard focus needs an active window; without this wait the hasFocus checks could fail
        // by timing alone.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    }

    // The installed opener captures this fixture, so it is replaced before m_opened goes away.
    void TearDown() override { SetUrlOpener({}); }

    // The key goes to the window, not to a widget, so Qt hands it to whichever child has the
    // focus. That lets one helper serve the focused and the unfocused case.
    void PressSpace() { QTest::keyClick(m_window.windowHandle(), Qt::Key_Space); }

    QWidget m_window;
    QPushButton* m_pOther = nullptr;
    CImageButton* m_pButton = nullptr;
    std::vector<QUrl> m_opened;
};

TEST_F(PictureButtonClickTest, ClickOpensTheTargetOnce)
{
    QSignalSpy clicks(m_pButton, &CImageButton::clicked);
    QTest::mouseClick(m_pButton, Qt::LeftButton, {}, m_pButton->rect().center());
    EXPECT_EQ(clicks.count(), 1);
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_EQ(m_opened.front(), PictureButtonTarget());
}

TEST_F(PictureButtonClickTest, SpaceOpensTheTargetOnceWhileTheButtonHasTheFocus)
{
    QSignalSpy clicks(m_pButton, &CImageButton::clicked);
    m_pButton->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(m_pButton->hasFocus());
    EXPECT_TRUE(m_pButton->IsFocused());
    PressSpace();
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_EQ(m_opened.size(), 1u);
}

TEST_F(PictureButtonClickTest, SpaceElsewhereLeavesTheTargetAlone)
{
    QSignalSpy clicks(m_pButton, &CImageButton::clicked);
    m_pOther->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(m_pOther->hasFocus());
    EXPECT_FALSE(m_pButton->IsFocused());
    PressSpace();
    EXPECT_EQ(clicks.count(), 0);
    EXPECT_TRUE(m_opened.empty());
}

TEST_F(PictureButtonClickTest, TabbingToTheButtonAndAwayTracksTheFocus)
{
    m_pOther->setFocus(Qt::TabFocusReason);
    QTest::keyClick(m_window.windowHandle(), Qt::Key_Tab);
    EXPECT_TRUE(m_pButton->IsFocused());
    // The window has two focusable children, so the second Tab wraps round to m_pOther.
    QTest::keyClick(m_window.windowHandle(), Qt::Key_Tab);
    EXPECT_FALSE(m_pButton->IsFocused());
}

TEST_F(PictureButtonClickTest, MouseOverMakesTheButtonHotAndLeavingEndsIt)
{
    // geometry() is in the window's coordinates, which a move sent to the window handle needs;
    // rect() would be relative to the button.
    QTest::mouseMove(m_window.windowHandle(), m_pButton->geometry().center());
    EXPECT_TRUE(m_pButton->IsHot());
    QTest::mouseMove(m_window.windowHandle(), m_pOther->geometry().center());
    EXPECT_FALSE(m_pButton->IsHot());
}

TEST_F(PictureButtonClickTest, KeyboardFocusShowsAsTheRectangleOnly)
{
    CTestStyle style;
    m_pButton->setStyle(&style);
    const QImage before = m_pButton->grab().toImage().convertToFormat(QImage::Format_RGB32);
    m_pButton->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(m_pButton->hasFocus());
    const QImage face = m_pButton->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The focus rectangle inverts what lies under it. A pixel of 0xff808080 becomes 0x007f7f7f
    // under ~, and the OR puts the alpha back: 0xff7f7f7f.
    EXPECT_EQ(face.pixel(3, 3), ~before.pixel(3, 3) | 0xff000000u) << "no focus rectangle";
    ASSERT_FALSE(style.m_backgroundStates.empty());
    // The style must not be told of the focus, or it could draw its own focus look beside the
    // rectangle.
    EXPECT_FALSE(style.m_backgroundStates.back() & QStyle::State_HasFocus);
    EXPECT_EQ(face.pixel(0, 0), CTestStyle::m_crNormal);
    // setStyle takes no ownership and the button outlives the local style, so it is detached
    // first.
    m_pButton->setStyle(nullptr);
}
