#include "shell/ImageButton.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPolygon>
#include <QStyle>
#include <QStylePainter>

#include "resources/ResourcePaths.h"

// The focus rectangle sits this far inside each edge of the button.
static constexpr int g_nFocusInset = 3;
// How much of the highlight colour the colours of the bevel take while the mouse is over the
// button. The styles of the Linux desktops change a hovered push button by a few grey levels
// only, and the picture covers all of the face but a margin of one or two pixels, which shows
// the bevel's edge lines more than its fill; at one half that margin turns clearly towards the
// highlight colour.
static constexpr int g_nHotHighlightPercent = 50;
// The colours styles draw a push button's bevel with: fill, edge lines and outline.
static constexpr QPalette::ColorRole g_bevelRoles[] = {QPalette::Button,   QPalette::Window, QPalette::Light,
                                                       QPalette::Midlight, QPalette::Mid,    QPalette::Dark,
                                                       QPalette::Shadow};

static QColor Mix(const QColor& a, const QColor& b, int nPercentOfB)
{
    const auto mix = [nPercentOfB](int x, int y) { return (x * (100 - nPercentOfB) + y * nPercentOfB) / 100; };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

CImageButton::CImageButton(QWidget* pParent) : QAbstractButton(pParent)
{
    SetUp();
}

CImageButton::CImageButton(const QImage& picture, QWidget* pParent) : QAbstractButton(pParent)
{
    SetUp(picture);
}

bool CImageButton::SetUp()
{
    return SetUp(QImage(QString::fromLatin1(g_pszButtonPicture)));
}

bool CImageButton::SetUp(const QImage& picture)
{
    m_imgFace = QImage();
    m_pixFace = QPixmap();
    m_crTransparent = 0;
    if (picture.isNull()) {
        update();
        return false;
    }

    // Compare colours only: whatever alpha the source carries, the face is opaque except
    // where the colour is exactly the top-left one.
    QImage face = picture.convertToFormat(QImage::Format_ARGB32);
    m_crTransparent = face.pixel(0, 0) | 0xff000000u;
    for (int y = 0; y < face.height(); ++y) {
        QRgb* pLine = reinterpret_cast<QRgb*>(face.scanLine(y));
        for (int x = 0; x < face.width(); ++x) {
            const QRgb colour = pLine[x] | 0xff000000u;
            pLine[x] = colour == m_crTransparent ? qRgba(0, 0, 0, 0) : colour;
        }
    }
    m_imgFace = face;
    m_pixFace = QPixmap::fromImage(face);
    setFixedSize(face.size());
    updateGeometry();
    update();
    return true;
}

QSize CImageButton::sizeHint() const
{
    // Without a picture, about the size of an ordinary small push button.
    return m_imgFace.isNull() ? QSize(75, 23) : m_imgFace.size();
}

QPoint CImageButton::FacePosition() const
{
    const int nShift = isDown() ? 1 : 0;
    return QPoint((width() >> 1) - (m_imgFace.width() >> 1) + nShift,
                  (height() >> 1) - (m_imgFace.height() >> 1) + nShift);
}

QStyleOptionButton CImageButton::BackgroundOption() const
{
    QStyleOptionButton option;
    option.initFrom(this);
    // The looks come from this button's own flags alone. The focus is shown by the focus
    // rectangle only, so the background never takes a focused look of its own.
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_HasFocus | QStyle::State_Sunken | QStyle::State_Raised |
                      QStyle::State_On);
    if (m_bHot) {
        option.state |= QStyle::State_MouseOver;
        // The style still draws its own hot bevel, in colours it cannot draw faintly.
        const QColor crHighlight = option.palette.color(QPalette::Highlight);
        for (const QPalette::ColorRole role : g_bevelRoles) {
            option.palette.setColor(role, Mix(option.palette.color(role), crHighlight, g_nHotHighlightPercent));
        }
    }
    option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    option.features = QStyleOptionButton::None;
    return option;
}

QRect CImageButton::FocusRect() const
{
    return rect().adjusted(g_nFocusInset, g_nFocusInset, -g_nFocusInset, -g_nFocusInset);
}

bool CImageButton::IsFocusDot(const QRect& ring, QPoint at)
{
    const bool bOnRing = ring.contains(at) && (at.x() == ring.left() || at.x() == ring.right() ||
                                               at.y() == ring.top() || at.y() == ring.bottom());
    return bOnRing && (at.x() - ring.left() + at.y() - ring.top()) % 2 == 0;
}

void CImageButton::DrawFocusRect(QPainter& painter) const
{
    // Drawn here rather than by the style: the styles of the Linux desktops show the focus as a
    // faint tint, and over a picture no single colour stays visible everywhere. Like the classic
    // focus rectangle this is a dotted one-pixel ring that inverts every other pixel under it, so
    // it shows on any picture and on any background.
    const QRect ring = FocusRect();
    if (ring.width() <= 0 || ring.height() <= 0)
        return;
    QPolygon dots;
    for (int x = ring.left(); x <= ring.right(); ++x) {
        for (const int y : {ring.top(), ring.bottom()}) {
            if (IsFocusDot(ring, QPoint(x, y)))
                dots << QPoint(x, y);
            if (ring.height() == 1)
                break;
        }
    }
    for (int y = ring.top() + 1; y < ring.bottom(); ++y) {
        for (const int x : {ring.left(), ring.right()}) {
            if (IsFocusDot(ring, QPoint(x, y)))
                dots << QPoint(x, y);
            if (ring.width() == 1)
                break;
        }
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (painter.paintEngine()->hasFeature(QPaintEngine::RasterOpModes)) {
        painter.setCompositionMode(QPainter::RasterOp_NotDestination);
        painter.setPen(QPen(Qt::black, 1));
    } else {
        // An engine without raster operations gets the dots in the text colour instead.
        painter.setPen(QPen(palette().color(QPalette::ButtonText), 1));
    }
    painter.drawPoints(dots);
    painter.restore();
}

void CImageButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_PushButtonBevel, BackgroundOption());

    if (!m_pixFace.isNull())
        painter.drawPixmap(FacePosition(), m_pixFace);

    // Shown whenever the button has the focus, not only after the keyboard was used.
    if (m_bFocused)
        DrawFocusRect(painter);
}

void CImageButton::enterEvent(QEnterEvent* pEvent)
{
    QAbstractButton::enterEvent(pEvent);
    if (!m_bHot) {
        m_bHot = true;
        update();
    }
}

void CImageButton::leaveEvent(QEvent* pEvent)
{
    QAbstractButton::leaveEvent(pEvent);
    if (m_bHot) {
        m_bHot = false;
        update();
    }
}

void CImageButton::focusInEvent(QFocusEvent* pEvent)
{
    QAbstractButton::focusInEvent(pEvent);
    m_bFocused = true;
    update();
}

void CImageButton::focusOutEvent(QFocusEvent* pEvent)
{
    QAbstractButton::focusOutEvent(pEvent);
    m_bFocused = false;
    update();
}
