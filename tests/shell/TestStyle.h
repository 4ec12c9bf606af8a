#pragma once

#include <vector>

#include <QPainter>
#include <QProxyStyle>
#include <QRect>
#include <QStyleFactory>
#include <QStyleOption>

// A style whose push-button background is one flat colour per look and whose focus rectangle
// is a solid one-pixel outline, so a drawn face can be checked pixel by pixel. It remembers
// what it was asked to draw.
class CTestStyle : public QProxyStyle {
public:
    static constexpr QRgb m_crNormal = 0xff808080;
    static constexpr QRgb m_crHot = 0xff20a020;
    static constexpr QRgb m_crPressed = 0xffa02020;
    static constexpr QRgb m_crFocus = 0xffff00ff;

    CTestStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    static QRgb BackgroundFor(QStyle::State state) {
        if (state & State_Sunken) return m_crPressed;
        if (state & State_MouseOver) return m_crHot;
        return m_crNormal;
    }

    void drawControl(ControlElement element, const QStyleOption* pOption, QPainter* pPainter,
                     const QWidget* pWidget) const override {
        if (element == CE_PushButtonBevel) {
            m_backgroundStates.push_back(pOption->state);
            pPainter->fillRect(pOption->rect, QColor::fromRgb(BackgroundFor(pOption->state)));
            return;
        }
        QProxyStyle::drawControl(element, pOption, pPainter, pWidget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* pOption, QPainter* pPainter,
                       const QWidget* pWidget) const override {
        if (element == PE_FrameFocusRect) {
            const QRect r = pOption->rect;
            m_focusRects.push_back(r);
            const QColor colour = QColor::fromRgb(m_crFocus);
            pPainter->fillRect(QRect(r.left(), r.top(), r.width(), 1), colour);
            pPainter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), colour);
            pPainter->fillRect(QRect(r.left(), r.top(), 1, r.height()), colour);
            pPainter->fillRect(QRect(r.right(), r.top(), 1, r.height()), colour);
            return;
        }
        QProxyStyle::drawPrimitive(element, pOption, pPainter, pWidget);
    }

    mutable std::vector<QStyle::State> m_backgroundStates;
    mutable std::vector<QRect> m_focusRects;
};
