#pragma once

#include <vector>

#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

// A style whose push-button background is one flat colour per look, so a drawn face can be
// checked pixel by pixel. It remembers the states it was asked to draw the background in.
class CTestStyle : public QProxyStyle {
public:
    static constexpr QRgb m_crNormal = 0xff808080;
    static constexpr QRgb m_crHot = 0xff20a020;
    static constexpr QRgb m_crPressed = 0xffa02020;

    CTestStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

    static QRgb BackgroundFor(QStyle::State state)
    {
        if (state & State_Sunken)
            return m_crPressed;
        if (state & State_MouseOver)
            return m_crHot;
        return m_crNormal;
    }

    void drawControl(ControlElement element, const QStyleOption* pOption, QPainter* pPainter,
                     const QWidget* pWidget) const override
    {
        if (element == CE_PushButtonBevel) {
            m_backgroundStates.push_back(pOption->state);
            pPainter->fillRect(pOption->rect, QColor::fromRgb(BackgroundFor(pOption->state)));
            return;
        }
        QProxyStyle::drawControl(element, pOption, pPainter, pWidget);
    }

    mutable std::vector<QStyle::State> m_backgroundStates;
};
