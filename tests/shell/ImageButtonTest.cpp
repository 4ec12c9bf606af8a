/*
 * Paints an image button without showing it and compares the result pixel by pixel. The helpers
 * bring a button into a look by sending it enter, leave and focus events or by setting it down,
 * and Grab then turns it into an RGB32 image. With CTestStyle the expected backgrounds are known
 * plain colours; with the real styles the reference is another grab, of the same button in another
 * state or of one whose picture is all transparent. The later cases rely on the program picture
 * being 218 by 21 with a transparent corner, which the first tests establish. Each test owns its
 * style and has to keep it alive while buttons use it.
 */
#include "shell/ImageButton.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>

#include <QApplication>
#include <QEnterEvent>
#include <QFile>
#include <QFocusEvent>
#include <QStyleFactory>
#include <QtEndian>

#include <gtest/gtest.h>

#include "TestStyle.h"
#include "resources/ResourcePaths.h"

// The alpha byte is ff, as QImage::pixel gives it for an opaque format, so the constant can be
// compared with pixels directly.
static constexpr QRgb g_crTransparent = 0xfffff6e5; // RGB (255, 246, 229)

// A QImage whose file cannot be loaded is null and raises no error, so a missing resource shows up
// here only as an empty size.
static QImage ProgramPicture()
{
    return QImage(QString::fromLatin1(g_pszButtonPicture));
}

// The conversion makes every alpha byte ff and gives all grabs one format, whatever the pixmap
// used, so pixels and whole images can be compared with plain equality.
static QImage Grab(QWidget& widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// sendEvent delivers the event before it returns, so the button has already reacted when the
// caller grabs it. No real mouse pointer is involved.
static void SendEnter(QWidget& widget)
{
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&widget, &event);
}

static void SendLeave(QWidget& widget)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&widget, &event);
}

// The event goes straight to the widget, so no window has to be shown or active, as real keyboard
// focus would require.
static void SendFocus(QWidget& widget, bool bIn)
{
    QFocusEvent event(bIn ? QEvent::FocusIn : QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&widget, &event);
}

enum class Look { Normal, Hot, Pressed, HotPressed };

static const char* LookName(Look look)
{
    switch (look) {
    case Look::Normal:
        return "Normal";
    case Look::Hot:
        return "Hot";
    case Look::Pressed:
        return "Pressed";
    case Look::HotPressed:
        return "HotPressed";
    }
    // Reached only by a value outside the enumeration. Without a default label the compiler can
    // still warn about a look that is missing above.
    return "?";
}

// Only adds states and never takes one away: Normal does nothing at all. Call it on a button that
// is not yet hot or down, or the earlier state stays mixed in.
static void ApplyLook(CImageButton& button, Look look)
{
    if (look == Look::Hot || look == Look::HotPressed)
        SendEnter(button);
    if (look == Look::Pressed || look == Look::HotPressed)
        button.setDown(true);
}

// Checks a grabbed face against the picture placed at `offset`: every pixel of the picture that
// is not exactly the transparent colour appears unchanged, every other pixel of the button is
// what `background` shows there. Reports the first few mismatches only.
static void ExpectPictureOver(const QImage& grabbed, const QImage& background, const QImage& picture, QPoint offset)
{
    // The loop below reads the background at the coordinates of the grab, so the sizes must agree.
    // In a helper this assertion leaves only the helper, and the calling test goes on.
    ASSERT_EQ(grabbed.size(), background.size());
    const QImage source = picture.convertToFormat(QImage::Format_RGB32);
    const QRgb crTransparent = source.pixel(0, 0);
    int nMismatches = 0;
    for (int y = 0; y < grabbed.height(); ++y) {
        for (int x = 0; x < grabbed.width(); ++x) {
            // Turns a button position into a picture position. With offset (1, 1) the button's
            // pixel (0, 0) becomes (-1, -1), which lies outside the picture, so the background is
            // expected there.
            const QPoint at = QPoint(x, y) - offset;
            const bool bOpaque = source.rect().contains(at) && source.pixel(at) != crTransparent;
            const QRgb crExpected = bOpaque ? source.pixel(at) : background.pixel(x, y);
            // The counter rises only on a mismatch, because && stops before it otherwise. It goes
            // on counting past five, so the final check still sees the full number.
            if (grabbed.pixel(x, y) != crExpected && ++nMismatches <= 5) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << grabbed.pixel(x, y)
                              << ", expected " << crExpected << (bOpaque ? " (picture)" : " (background)");
            }
        }
    }
    EXPECT_EQ(nMismatches, 0);
}

// ---------------------------------------------------------------------------------------------
// The program's own picture.

TEST(ProgramPicture, IsA24BitPictureOfTheButtonsSizeWithTheTransparentCorner)
{
    // Reads the raw bytes instead of a QImage, because a loaded image may have another depth than
    // the file.
    QFile file(QString::fromLatin1(g_pszButtonPicture));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "the resources are not compiled into the program";
    const QByteArray bytes = file.readAll();
    // A bitmap's file header of 14 bytes and its information header of 40 make 54. The check also
    // keeps the read at offset 28 within the data.
    ASSERT_GE(bytes.size(), 54);
    EXPECT_EQ(bytes.left(2), QByteArray("BM"));
    // The field is a 16-bit little-endian number. qFromLittleEndian reads it the same way on any
    // host and at any alignment.
    EXPECT_EQ(qFromLittleEndian<quint16>(bytes.constData() + 28), 24) << "bits per pixel";

    const QImage picture = ProgramPicture();
    ASSERT_EQ(picture.size(), QSize(218, 21));
    EXPECT_EQ(picture.pixel(0, 0), g_crTransparent);
}

TEST(ProgramPicture, HasADesignAndNearColoursThatMustStayVisible)
{
    const QImage picture = ProgramPicture().convertToFormat(QImage::Format_RGB32);
    int nOpaque = 0;
    int nNear = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb cr = picture.pixel(x, y);
            if (cr == g_crTransparent)
                continue;
            ++nOpaque;
            // Adds up the differences of the three channels, so a distance of 1 means that one
            // channel is off by one, as in (254, 246, 229).
            const int nDistance = std::abs(qRed(cr) - 255) + std::abs(qGreen(cr) - 246) + std::abs(qBlue(cr) - 229);
            if (nDistance == 1)
                ++nNear;
        }
    }
    // The picture has 218 * 21 = 4578 pixels, so more than 2289 of them must be visible.
    EXPECT_GT(nOpaque, picture.width() * picture.height() / 2);
    // These pixels are what makes the picture a useful sample: a mask with some tolerance would
    // punch holes in it, and the face tests would notice.
    EXPECT_GT(nNear, 0);
}

// ---------------------------------------------------------------------------------------------
// Set-up: the face and the size.

TEST(ImageButtonSetUp, DefaultButtonCarriesTheProgramPictureAtItsSize)
{
    CImageButton button;
    EXPECT_EQ(button.TransparentColour(), g_crTransparent);
    EXPECT_EQ(button.Face().size(), QSize(218, 21));
    EXPECT_EQ(button.sizeHint(), QSize(218, 21));
    EXPECT_EQ(button.size(), QSize(218, 21));
    // Equal minimum and maximum sizes mean that a layout can neither stretch nor shrink the
    // button.
    EXPECT_EQ(button.minimumSize(), button.maximumSize()) << "not held at the picture's size";
    EXPECT_TRUE(button.text().isEmpty());
}

TEST(ImageButtonSetUp, MissingPictureLeavesABareButton)
{
    CImageButton button(QImage(), nullptr);
    EXPECT_TRUE(button.Face().isNull());
    EXPECT_TRUE(button.sizeHint().isValid());
    // Without a picture there is no size to take over, so the button gets its own hint before it
    // is grabbed.
    button.resize(button.sizeHint());
    CTestStyle style;
    button.setStyle(&style);
    const QImage grabbed = Grab(button);
    // The middle is where a picture would have been, so plain background there shows that nothing
    // was drawn.
    EXPECT_EQ(grabbed.pixel(grabbed.width() / 2, grabbed.height() / 2), CTestStyle::m_crNormal);
}

// pszFault says what is wrong when the row fails and also serves as the test's name, so it must be
// unique and made of letters and digits only.
struct MaskCase {
    const char* pszFault;
    QRgb crPixel;
    bool bTransparent;
};
// GoogleTest finds this overload through the type of the argument and uses it in its messages,
// instead of dumping the bytes of the row.
static void PrintTo(const MaskCase& row, std::ostream* pOut)
{
    *pOut << row.pszFault;
}

class ImageButtonMaskTest : public testing::TestWithParam<MaskCase> {};

// One pixel of the row's colour in the middle of a picture of the transparent colour.
TEST_P(ImageButtonMaskTest, OnlyTheExactCornerColourIsTransparent)
{
    const MaskCase& row = GetParam();
    // In 9 by 5 pixels (4, 2) is the exact middle, so changing it leaves the corner, from which
    // the transparent colour is taken, as it was.
    QImage picture(9, 5, QImage::Format_RGB888);
    picture.fill(QColor::fromRgb(g_crTransparent));
    picture.setPixel(4, 2, row.crPixel);

    CTestStyle style;
    CImageButton button(picture, nullptr);
    button.setStyle(&style);
    EXPECT_EQ(qAlpha(button.Face().pixel(4, 2)), row.bTransparent ? 0 : 255);
    // The face is checked above and the painted result here, so a mask that is right but ignored
    // in painting fails too. The alpha byte is set to match the grab's format.
    EXPECT_EQ(Grab(button).pixel(4, 2), row.bTransparent ? CTestStyle::m_crNormal : (row.crPixel | 0xff000000u));
}

// Each channel is moved by one in both directions, except red, which is already at 255 and can
// only go down.
INSTANTIATE_TEST_SUITE_P(Colours, ImageButtonMaskTest,
                         testing::Values(MaskCase{"ExactColourDrawn", g_crTransparent, true},
                                         MaskCase{"RedOneLowerLost", qRgb(254, 246, 229), false},
                                         MaskCase{"GreenOneLowerLost", qRgb(255, 245, 229), false},
                                         MaskCase{"GreenOneHigherLost", qRgb(255, 247, 229), false},
                                         MaskCase{"BlueOneLowerLost", qRgb(255, 246, 228), false},
                                         MaskCase{"BlueOneHigherLost", qRgb(255, 246, 230), false},
                                         MaskCase{"BlackLost", qRgb(0, 0, 0), false}),
                         [](const testing::TestParamInfo<MaskCase>& info) { return info.param.pszFault; });

TEST(ImageButtonSetUp, TransparentColourIsTheTopLeftPixelOfEachPicture)
{
    QImage picture(4, 3, QImage::Format_RGB888);
    picture.fill(QColor(10, 20, 30));
    // The corner alone differs from the rest, so the button can pass only by taking the colour
    // from this pixel. A built-in colour or the most frequent one would give another result.
    picture.setPixel(0, 0, qRgb(1, 2, 3));
    CImageButton button(picture, nullptr);
    EXPECT_EQ(button.TransparentColour(), qRgb(1, 2, 3));
    EXPECT_EQ(qAlpha(button.Face().pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(button.Face().pixel(1, 0)), 255);

    // A second set-up replaces the face and the colour.
    EXPECT_TRUE(button.SetUp(ProgramPicture()));
    EXPECT_EQ(button.TransparentColour(), g_crTransparent);
    EXPECT_EQ(button.size(), QSize(218, 21));
}

// ---------------------------------------------------------------------------------------------
// The face in each look, in the test style and in the real ones.

struct FaceCase {
    const char* pszStyle; // nullptr: CTestStyle
    Look look;
};
static void PrintTo(const FaceCase& row, std::ostream* pOut)
{
    *pOut << (row.pszStyle ? row.pszStyle : "TestStyle") << ' ' << LookName(row.look);
}

class ImageButtonFaceTest : public testing::TestWithParam<FaceCase> {
protected:
    // The factory returns null for a style it does not know, so callers check the result. They
    // also own it, because setStyle does not take ownership.
    std::unique_ptr<QStyle> MakeStyle() const
    {
        if (GetParam().pszStyle == nullptr)
            return std::make_unique<CTestStyle>();
        return std::unique_ptr<QStyle>(QStyleFactory::create(QString::fromLatin1(GetParam().pszStyle)));
    }
};

TEST_P(ImageButtonFaceTest, TransparentPixelsShowTheBackgroundAndTheRestThePicture)
{
    const FaceCase& row = GetParam();
    // Declared before both buttons, so it is destroyed after them.
    std::unique_ptr<QStyle> pStyle = MakeStyle();
    ASSERT_NE(pStyle, nullptr);
    const QImage picture = ProgramPicture();

    CImageButton button(picture, nullptr);
    button.setStyle(pStyle.get());
    ApplyLook(button, row.look);

    // The same button with a picture that is all transparent shows the bare background.
    QImage blank(picture.size(), QImage::Format_RGB888);
    blank.fill(QColor::fromRgb(g_crTransparent));
    CImageButton bare(blank, nullptr);
    bare.setStyle(pStyle.get());
    // The bare button must be in the same look as the real one, or its grab would be the wrong
    // reference.
    ApplyLook(bare, row.look);
    const QImage background = Grab(bare);

    // A pixel of the transparent colour here would mean that the blank picture was painted and not
    // masked, and the grab would be no background at all. Each comparison adds 0 or 1.
    int nTransparentColoured = 0;
    for (int y = 0; y < background.height(); ++y)
        for (int x = 0; x < background.width(); ++x)
            nTransparentColoured += background.pixel(x, y) == g_crTransparent;
    EXPECT_EQ(nTransparentColoured, 0) << "the transparent colour itself is drawn";

    // Being hot does not move the picture; only being down shifts it, by one pixel each way.
    const bool bDown = row.look == Look::Pressed || row.look == Look::HotPressed;
    ExpectPictureOver(Grab(button), background, picture, bDown ? QPoint(1, 1) : QPoint(0, 0));
}

INSTANTIATE_TEST_SUITE_P(Looks, ImageButtonFaceTest,
                         testing::Values(FaceCase{nullptr, Look::Normal}, FaceCase{nullptr, Look::Hot},
                                         FaceCase{nullptr, Look::Pressed}, FaceCase{nullptr, Look::HotPressed},
                                         FaceCase{"Fusion", Look::Normal}, FaceCase{"Fusion", Look::Hot},
                                         FaceCase{"Fusion", Look::Pressed}, FaceCase{"Windows", Look::Normal},
                                         FaceCase{"Windows", Look::Hot}, FaceCase{"Windows", Look::Pressed}),
                         [](const testing::TestParamInfo<FaceCase>& info) {
                             // Style and look together make the name unique, for example
                             // "FusionHot" or "TestStyleNormal".
                             return std::string(info.param.pszStyle ? info.param.pszStyle : "TestStyle") +
                                    LookName(info.param.look);
                         });

// ---------------------------------------------------------------------------------------------
// The background's look follows the mouse and the button state, and nothing else.

class ImageButtonLookTest : public testing::Test {
protected:
    void SetUp() override { m_button.setStyle(&m_style); }

    // The top-left pixel of the program's picture is transparent, and the corner is never
    // covered by the focus rectangle, so it shows the background in every look.
    QRgb Corner() { return Grab(m_button).pixel(0, 0); }
    // back() needs at least one recorded state, so let the button paint first, for instance
    // through Corner().
    QStyle::State LastState() const { return m_style.m_backgroundStates.back(); }

    // The style stands before the button so that it is destroyed after it.
    CTestStyle m_style;
    CImageButton m_button;
};

TEST_F(ImageButtonLookTest, HotWhileTheMouseIsOverIt)
{
    EXPECT_EQ(Corner(), CTestStyle::m_crNormal);
    SendEnter(m_button);
    EXPECT_TRUE(m_button.IsHot());
    EXPECT_EQ(Corner(), CTestStyle::m_crHot);
    SendLeave(m_button);
    EXPECT_FALSE(m_button.IsHot());
    EXPECT_EQ(Corner(), CTestStyle::m_crNormal);
}

TEST_F(ImageButtonLookTest, PressedWhileDownWhetherHotOrNot)
{
    m_button.setDown(true);
    EXPECT_EQ(Corner(), CTestStyle::m_crPressed);
    SendEnter(m_button);
    // Pressed wins over hot when both apply.
    EXPECT_EQ(Corner(), CTestStyle::m_crPressed);
    m_button.setDown(false);
    // The mouse entered during the press and has not left, so letting go shows the hot colour and
    // not the normal one.
    EXPECT_EQ(Corner(), CTestStyle::m_crHot);
    EXPECT_EQ(m_button.FacePosition(), QPoint(0, 0)) << "the shift outlived the press";
}

TEST_F(ImageButtonLookTest, FocusDoesNotChangeTheBackground)
{
    SendFocus(m_button, true);
    EXPECT_TRUE(m_button.IsFocused());
    EXPECT_EQ(Corner(), CTestStyle::m_crNormal);
    // The style must not even be told about the focus; a real style might otherwise draw the
    // background differently.
    EXPECT_FALSE(LastState() & QStyle::State_HasFocus);
    EXPECT_TRUE(LastState() & QStyle::State_Raised);
}

// ---------------------------------------------------------------------------------------------
// Where the picture goes.

struct PlacementCase {
    const char* pszFault;
    QSize size;
    bool bDown;
    // The top-left corner of the picture in button coordinates, negative where the picture sticks
    // out of the button.
    QPoint offset;
};
static void PrintTo(const PlacementCase& row, std::ostream* pOut)
{
    *pOut << row.pszFault;
}

class ImageButtonPlacementTest : public testing::TestWithParam<PlacementCase> {};

TEST_P(ImageButtonPlacementTest, PictureSitsAtTheCentreShiftedWhilePressed)
{
    const PlacementCase& row = GetParam();
    CTestStyle style;
    const QImage picture = ProgramPicture();
    CImageButton button(picture, nullptr);
    button.setStyle(&style);
    // Replaces the size that the constructor took from the picture, which would otherwise hold the
    // button at 218 by 21.
    button.setFixedSize(row.size);
    button.setDown(row.bDown);

    // The test style paints one plain colour per look, so the reference can be filled in and needs
    // no second button.
    QImage background(row.size, QImage::Format_RGB32);
    background.fill(QColor::fromRgb(row.bDown ? CTestStyle::m_crPressed : CTestStyle::m_crNormal));
    ExpectPictureOver(Grab(button), background, picture, row.offset);
}

// Half the picture is taken from half the button, each rounded down. A height of 30 gives 15 - 10
// = 5, where half the difference of 9 would give 4; a height of 22 gives 11 - 10 = 1 instead of 0.
// A width of 200 gives 100 - 109 = -9. The press then adds one to each: (6, 5) becomes (7, 6).
INSTANTIATE_TEST_SUITE_P(Sizes, ImageButtonPlacementTest,
                         testing::Values(PlacementCase{"NotAtTheOriginWhenSizedToThePicture", {218, 21}, false, {0, 0}},
                                         PlacementCase{"NotShiftedRightAndDownWhilePressed", {218, 21}, true, {1, 1}},
                                         PlacementCase{"NotCentredInALargerButton", {231, 30}, false, {6, 5}},
                                         PlacementCase{"ShiftNotAddedToTheCentring", {231, 30}, true, {7, 6}},
                                         PlacementCase{"HalvesNotRoundedDownSeparately", {219, 22}, false, {0, 1}},
                                         PlacementCase{"NotCentredInASmallerButton", {200, 21}, false, {-9, 0}}),
                         [](const testing::TestParamInfo<PlacementCase>& info) { return info.param.pszFault; });

// ---------------------------------------------------------------------------------------------
// The hot look can be seen: where the picture lets the background through, the background takes
// on a clearly different colour while the mouse is over the button, in the real styles too.

static int ChannelDistance(QRgb a, QRgb b)
{
    // Takes the largest change in a single channel, not the sum. From (200, 200, 200) to (200,
    // 200, 240) is 40, while a shift of 30 in all three channels is only 30.
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

class ImageButtonHotTest : public testing::TestWithParam<const char*> {};

TEST_P(ImageButtonHotTest, MostOfTheVisibleBackgroundChangesClearly)
{
    std::unique_ptr<QStyle> pStyle(QStyleFactory::create(QString::fromLatin1(GetParam())));
    ASSERT_NE(pStyle, nullptr);
    const QImage picture = ProgramPicture().convertToFormat(QImage::Format_RGB32);
    CImageButton button;
    button.setStyle(pStyle.get());
    const QImage normal = Grab(button);
    SendEnter(button);
    const QImage hot = Grab(button);

    int nSeen = 0;
    int nChanged = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            // The button has the picture's size and is not pressed, so picture and button
            // coordinates are the same, and pixels covered by the picture can be skipped.
            if (picture.pixel(x, y) != g_crTransparent)
                continue;
            ++nSeen;
            // A third of the way from black to white and more: not a shade, another colour.
            nChanged += ChannelDistance(normal.pixel(x, y), hot.pixel(x, y)) >= 40;
        }
    }
    // With no visible background the comparison below would be 0 >= 0 and pass without testing
    // anything.
    ASSERT_GT(nSeen, 0);
    // Doubling avoids the rounding of an integer half: 4 of 9 fails because 8 < 9, and 5 of 9
    // passes.
    EXPECT_GE(nChanged * 2, nSeen) << nChanged << " of " << nSeen << " background pixels changed";
}

INSTANTIATE_TEST_SUITE_P(Styles, ImageButtonHotTest, testing::Values("Fusion", "Windows"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// ---------------------------------------------------------------------------------------------
// The focus rectangle: a dotted one-pixel ring 3 pixels inside the edges that inverts every other
// pixel under it, whatever the style, and nothing else.

struct FocusCase {
    const char* pszStyle; // nullptr: CTestStyle
    Look look;
};
static void PrintTo(const FocusCase& row, std::ostream* pOut)
{
    *pOut << (row.pszStyle ? row.pszStyle : "TestStyle") << ' ' << LookName(row.look);
}

class ImageButtonFocusTest : public testing::TestWithParam<FocusCase> {};

TEST_P(ImageButtonFocusTest, DottedRingThreePixelsInsideTheEdgesInvertsWhatIsUnderIt)
{
    const FocusCase& row = GetParam();
    std::unique_ptr<QStyle> pStyle =
        row.pszStyle == nullptr ? std::make_unique<CTestStyle>()
                                : std::unique_ptr<QStyle>(QStyleFactory::create(QString::fromLatin1(row.pszStyle)));
    ASSERT_NE(pStyle, nullptr);
    CImageButton button;
    button.setStyle(pStyle.get());
    ApplyLook(button, row.look);
    // Taken after the look is applied, so that the focus is the only difference between the two
    // grabs.
    const QImage unfocused = Grab(button);

    SendFocus(button, true);
    EXPECT_TRUE(button.IsFocused());
    const QImage focused = Grab(button);
    // The rectangle is 212 by 15 from (3, 3), so its last column is 214 and its last row 17.
    const QRect ring(3, 3, 218 - 6, 21 - 6);
    EXPECT_EQ(button.FocusRect(), ring);

    int nMismatches = 0;
    int nDots = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            // This test takes the positions of the dots from IsFocusDot and checks their colour
            // and number; the test of single points below checks the positions themselves.
            const bool bDot = CImageButton::IsFocusDot(ring, QPoint(x, y));
            nDots += bDot;
            const QRgb crBefore = unfocused.pixel(x, y);
            // Inverting flips the alpha byte as well, so it is set again: ff102030 becomes
            // 00efdfcf and then ffefdfcf.
            const QRgb crExpected = bDot ? (~crBefore | 0xff000000u) : crBefore;
            if (focused.pixel(x, y) != crExpected && ++nMismatches <= 5) {
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << std::hex << focused.pixel(x, y)
                              << ", expected " << crExpected << (bDot ? " (dot)" : " (unchanged)");
            }
        }
    }
    EXPECT_EQ(nMismatches, 0);
    // Every other pixel of the ring: a dotted line, not a solid one and not a missing one.
    const int nRing = 2 * ring.width() + 2 * (ring.height() - 2);
    // The ring has 2 * 212 + 2 * 13 = 450 pixels, with the corners counted once, so 225 dots are
    // expected.
    EXPECT_EQ(nDots, nRing / 2);

    SendFocus(button, false);
    EXPECT_FALSE(button.IsFocused());
    // Losing the focus also ends a press (the base button's rule); press again to compare.
    ApplyLook(button, row.look);
    // Compares the whole image, so a single dot left behind is enough to fail.
    EXPECT_EQ(Grab(button), unfocused) << "the focus rectangle outlived the focus";
}

INSTANTIATE_TEST_SUITE_P(Styles, ImageButtonFocusTest,
                         testing::Values(FocusCase{nullptr, Look::Normal}, FocusCase{nullptr, Look::Hot},
                                         FocusCase{nullptr, Look::Pressed}, FocusCase{"Fusion", Look::Normal},
                                         FocusCase{"Fusion", Look::Hot}, FocusCase{"Windows", Look::Normal},
                                         FocusCase{"Windows", Look::Pressed}),
                         [](const testing::TestParamInfo<FocusCase>& info) {
                             return std::string(info.param.pszStyle ? info.param.pszStyle : "TestStyle") +
                                    LookName(info.param.look);
                         });

struct DotCase {
    const char* pszFault;
    QPoint at;
    bool bDot;
};
static void PrintTo(const DotCase& row, std::ostream* pOut)
{
    *pOut << row.pszFault;
}

class ImageButtonFocusDotTest : public testing::TestWithParam<DotCase> {};

TEST_P(ImageButtonFocusDotTest, DotsAlternateAroundTheRing)
{
    // The same ring as that of a button of the picture's size, so the points below match what is
    // seen on the program's button.
    const QRect ring(3, 3, 212, 15); // right 214, bottom 17
    EXPECT_EQ(CImageButton::IsFocusDot(ring, GetParam().at), GetParam().bDot);
}

// On this ring the dots fall where x + y is even: (3, 3), (5, 3), (3, 17) and (214, 4) are dots,
// while (4, 3), (3, 4) and (214, 5) are not. The points (10, 10) and (5, 19) have an even sum too
// but lie off the ring, so a test of the sum alone would fail there.
INSTANTIATE_TEST_SUITE_P(
    Points, ImageButtonFocusDotTest,
    testing::Values(DotCase{"TopLeftCornerMissing", {3, 3}, true}, DotCase{"TopLineSolid", {4, 3}, false},
                    DotCase{"TopLineNotDotted", {5, 3}, true}, DotCase{"LeftLineSolid", {3, 4}, false},
                    DotCase{"BottomLeftCornerMissing", {3, 17}, true}, DotCase{"RightLineMissing", {214, 4}, true},
                    DotCase{"RightLineOutOfStep", {214, 5}, false}, DotCase{"InsideDrawn", {10, 10}, false},
                    DotCase{"OutsideDrawn", {2, 3}, false}, DotCase{"BelowDrawn", {5, 19}, false}),
    [](const testing::TestParamInfo<DotCase>& info) { return info.param.pszFault; });
