#include "shell/ImageButton.h"

#include <QEnterEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QPaintEvent>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

#include "resources/ResourcePaths.h"

// The focus rectangle sits this far inside each edge of the button.
static constexpr int g_nFocusInset = 3;

CImageButton::CImageButton(QWidget* pParent) : QAbstractButton(pParent) { SetUp(); }

CImageButton::CImageButton(const QImage& picture, QWidget* pParent) : QAbstractButton(pParent) {
    SetUp(picture);
}

bool CImageButton::SetUp() { return SetUp(QImage(QString::fromLatin1(g_pszButtonPicture))); }

bool CImageButton::SetUp(const QImage& picture) {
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

QSize CImageButton::sizeHint() const {
    // Without a picture, about the size of an ordinary small push button.
    return m_imgFace.isNull() ? QSize(75, 23) : m_imgFace.size();
}

QPoint CImageButton::FacePosition() const {
    const int nShift = isDown() ? 1 : 0;
    return QPoint((width() >> 1) - (m_imgFace.width() >> 1) + nShift,
                  (height() >> 1) - (m_imgFace.height() >> 1) + nShift);
}

QStyleOptionButton CImageButton::BackgroundOption() const {
    QStyleOptionButton option;
    option.initFrom(this);
    // The looks come from this button's own flags alone. The focus is shown by the focus
    // rectangle only, so the background never takes a focused look of its own.
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_HasFocus | QStyle::State_Sunken |
                      QStyle::State_Raised | QStyle::State_On);
    if (m_bHot) option.state |= QStyle::State_MouseOver;
    option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
    option.features = QStyleOptionButton::None;
    return option;
}

void CImageButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    painter.drawControl(QStyle::CE_PushButtonBevel, BackgroundOption());

    if (!m_pixFace.isNull()) painter.drawPixmap(FacePosition(), m_pixFace);

    if (m_bFocused) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rect().adjusted(g_nFocusInset, g_nFocusInset, -g_nFocusInset, -g_nFocusInset);
        // Shown whenever the button has the focus, not only after the keyboard was used.
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_HasFocus;
        focus.backgroundColor = palette().color(QPalette::Button);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void CImageButton::enterEvent(QEnterEvent* pEvent) {
    QAbstractButton::enterEvent(pEvent);
    if (!m_bHot) {
        m_bHot = true;
        update();
    }
}

void CImageButton::leaveEvent(QEvent* pEvent) {
    QAbstractButton::leaveEvent(pEvent);
    if (m_bHot) {
        m_bHot = false;
        update();
    }
}

void CImageButton::focusInEvent(QFocusEvent* pEvent) {
    QAbstractButton::focusInEvent(pEvent);
    m_bFocused = true;
    update();
}

void CImageButton::focusOutEvent(QFocusEvent* pEvent) {
    QAbstractButton::focusOutEvent(pEvent);
    m_bFocused = false;
    update();
}
