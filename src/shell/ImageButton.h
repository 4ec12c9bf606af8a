#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QRgb>
#include <QSize>
#include <QStyleOptionButton>

class QEnterEvent;
class QEvent;
class QFocusEvent;
class QPaintEvent;
class QPainter;

// A push button whose face is a picture: the style's push-button background (normal, hot
// while the mouse is over it, in a button colour half way to the highlight colour, pressed
// while it is held down), the picture over it with every pixel of exactly the picture's
// top-left colour left transparent, the picture one pixel right and down while pressed, and a
// dotted focus rectangle 3 pixels inside the edges while the button has the keyboard focus.
// It has no caption.
//
// The transparency is worked out once, in SetUp; each paint draws the prepared face.
// clicked() comes from QAbstractButton: a mouse click, or the space bar while focused.
class CImageButton : public QAbstractButton {
    Q_OBJECT

public:
    // With the program's own picture (resources/ResourcePaths.h).
    explicit CImageButton(QWidget* pParent = nullptr);
    // With `picture` instead (SetUp(picture)).
    CImageButton(const QImage& picture, QWidget* pParent);

    // Takes `picture` as the face and sizes the button to it. A null picture leaves no face:
    // the button keeps its size and shows only the background. Returns whether a face was made.
    bool SetUp(const QImage& picture);
    // SetUp with the program's own picture (resources/ResourcePaths.h).
    bool SetUp();

    bool IsHot() const { return m_bHot; }
    bool IsFocused() const { return m_bFocused; }
    // The colour drawn as transparent: the picture's top-left pixel (alpha always 255).
    QRgb TransparentColour() const { return m_crTransparent; }
    // The prepared face: the picture with its transparent pixels at alpha 0, all others opaque.
    const QImage& Face() const { return m_imgFace; }
    // Where the face goes for the current pressed state, in the button's own coordinates.
    QPoint FacePosition() const;
    // The option the background is drawn with, so its state can be checked without pixels.
    QStyleOptionButton BackgroundOption() const;
    // The ring the focus rectangle is drawn on: 3 pixels inside each edge.
    QRect FocusRect() const;
    // Whether the focus rectangle on `ring` inverts the pixel `at`: the pixels of the ring that
    // fall on the squares of a checkerboard whose first square is the ring's top-left corner.
    static bool IsFocusDot(const QRect& ring, QPoint at);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* pEvent) override;
    void enterEvent(QEnterEvent* pEvent) override;
    void leaveEvent(QEvent* pEvent) override;
    void focusInEvent(QFocusEvent* pEvent) override;
    void focusOutEvent(QFocusEvent* pEvent) override;

private:
    void DrawFocusRect(QPainter& painter) const;

    bool m_bFocused = false;
    bool m_bHot = false;
    QRgb m_crTransparent = 0;
    QImage m_imgFace;
    QPixmap m_pixFace; // m_imgFace, ready for the screen
};
