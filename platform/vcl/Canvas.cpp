/*
 * Draws cells, frames and themed controls through a borrowed QPainter, in colours that are either
 * plain 0x00BBGGRR values or indexes into the palette. A colour reaches the painter through
 * ToQColor(), which lets ColorToRGB() resolve system colours first, so a palette change shows at
 * the next drawing. The public drawing methods do nothing without a painter, while the text
 * measurements need only Font.
 */
#include "platform/vcl/Canvas.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionHeader>

namespace kastelo::vcl
{

namespace
{

// The indexes are those packed by clr::System(), so clWindow, which is System(5), ends up as the
// palette's Base colour. An index without a case gets the window background.
QColor SystemColor(int index)
{
    const QPalette pal = QApplication::palette();
    switch (index) {
    case 5:
        return pal.color(QPalette::Active, QPalette::Base);
    case 8:
        return pal.color(QPalette::Active, QPalette::Text);
    case 13:
        return pal.color(QPalette::Active, QPalette::Highlight);
    case 14:
        return pal.color(QPalette::Active, QPalette::HighlightedText);
    case 15:
        return pal.color(QPalette::Active, QPalette::Button);
    case 16:
        return pal.color(QPalette::Active, QPalette::Dark);
    case 17:
        return pal.color(QPalette::Disabled, QPalette::Text);
    case 20:
        return pal.color(QPalette::Active, QPalette::Light);
    case 3:
        return pal.color(QPalette::Inactive, QPalette::Highlight);
    case 23:
        return pal.color(QPalette::Active, QPalette::ToolTipText);
    case 24:
        return pal.color(QPalette::Active, QPalette::ToolTipBase);
    default:
        return pal.color(QPalette::Active, QPalette::Window);
    }
}

} // namespace

// Red sits in the lowest byte: red 255, green 128, blue 0 gives 0x0080FF. Alpha is dropped.
TColor FromQColor(const QColor& C)
{
    return static_cast<TColor>((C.blue() << 16) | (C.green() << 8) | C.red());
}

TColor ColorToRGB(TColor Color)
{
    const uint32_t u = static_cast<uint32_t>(Color);
    // The top bit marks a system colour and the low byte is its index: clWindowText is 0x80000008,
    // so index 8 is looked up.
    if (u & 0x80000000u) return FromQColor(SystemColor(static_cast<int>(u & 0xFF)));
    return static_cast<TColor>(u & 0xFFFFFF);
}

QColor ToQColor(TColor Color)
{
    const uint32_t u = static_cast<uint32_t>(ColorToRGB(Color));
    return QColor(static_cast<int>(u & 0xFF), static_cast<int>((u >> 8) & 0xFF),
                  static_cast<int>((u >> 16) & 0xFF));
}

void TCanvas::Apply()
{
    p_->setFont(Font);
}

void TCanvas::FillRect(const QRect& r)
{
    if (!p_ || BrushClear) return;
    p_->fillRect(r, ToQColor(BrushColor));
}

void TCanvas::FrameRect(const QRect& r)
{
    if (!p_ || r.isEmpty()) return;
    const QColor c = ToQColor(BrushColor);
    // QRect's right() and bottom() are the last pixels inside, so the four strips lie within r:
    // for left 0 and width 10, right() is 9.
    p_->fillRect(QRect(r.left(), r.top(), r.width(), 1), c);
    p_->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), c);
    p_->fillRect(QRect(r.left(), r.top(), 1, r.height()), c);
    p_->fillRect(QRect(r.right(), r.top(), 1, r.height()), c);
}

void TCanvas::Line(int x1, int y1, int x2, int y2)
{
    if (!p_) return;
    p_->setPen(ToQColor(PenColor));
    p_->drawLine(x1, y1, x2, y2);
}

void TCanvas::Polyline(const std::vector<QPoint>& pts)
{
    if (!p_ || pts.size() < 2) return;
    p_->setPen(ToQColor(PenColor));
    p_->drawPolyline(pts.data(), static_cast<int>(pts.size()));
}

void TCanvas::TextRect(const QRect& r, int x, int y, const QString& text)
{
    if (!p_) return;
    FillRect(r);
    p_->save();
    // Intersecting keeps a clip the caller has set, such as the grid's clip around one cell;
    // replacing it would let text run into neighbouring cells.
    p_->setClipRect(r, Qt::IntersectClip);
    Apply();
    p_->setPen(ToQColor(FontColor));
    const QFontMetrics fm(Font);
    // drawText() takes the baseline, while y is the top of the line, hence the ascent.
    p_->drawText(x, y + fm.ascent(), text);
    p_->restore();
}

int TCanvas::TextWidth(const QString& text) const
{
    return QFontMetrics(Font).horizontalAdvance(text);
}

int TCanvas::TextHeight(const QString& text) const
{
    (void)text;
    return QFontMetrics(Font).height();
}

void TCanvas::Draw(int x, int y, const QPixmap& image)
{
    if (p_) p_->drawPixmap(x, y, image);
}

void TCanvas::DrawFocusRect(const QRect& r)
{
    if (!p_ || r.isEmpty()) return;
    p_->save();
    QPen pen(ToQColor(clr::clWindowText));
    pen.setStyle(Qt::DotLine);
    p_->setPen(pen);
    p_->setBrush(Qt::NoBrush);
    // A one-pixel outline covers one pixel more than the rectangle's width and height, so the
    // rectangle is shrunk to stay inside r.
    p_->drawRect(r.adjusted(0, 0, -1, -1));
    p_->restore();
}

void TCanvas::DrawEdge(const QRect& r, bool sunken)
{
    if (!p_ || r.isEmpty()) return;
    const QColor light = ToQColor(clr::clBtnHighlight), dark = ToQColor(clr::clBtnShadow);
    const QColor tl = sunken ? dark : light, br = sunken ? light : dark;
    p_->fillRect(QRect(r.left(), r.top(), r.width(), 1), tl);
    p_->fillRect(QRect(r.left(), r.top(), 1, r.height()), tl);
    // Painted after the top and left strips, so the top-right and bottom-left corners take this
    // colour.
    p_->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), br);
    p_->fillRect(QRect(r.right(), r.top(), 1, r.height()), br);
}

void TCanvas::DrawThemedHeader(QWidget* w, const QRect& r, bool pressed, bool hot)
{
    if (!p_) return;
    QStyleOptionHeader opt;
    opt.initFrom(w);
    opt.rect = r;
    // Replaces the state initFrom() took from the widget, so the section's look follows the
    // arguments and not the whole widget's focus or hover.
    opt.state = QStyle::State_Enabled | QStyle::State_Horizontal | QStyle::State_Raised;
    if (pressed) opt.state |= QStyle::State_Sunken;
    if (hot) opt.state |= QStyle::State_MouseOver;
    opt.position = QStyleOptionHeader::Middle;
    w->style()->drawControl(QStyle::CE_HeaderSection, &opt, p_, w);
}

void TCanvas::DrawThemedToolButton(QWidget* w, const QRect& r)
{
    if (!p_) return;
    QStyleOption opt;
    opt.initFrom(w);
    opt.rect = r;
    opt.state = QStyle::State_Enabled | QStyle::State_MouseOver | QStyle::State_Raised;
    w->style()->drawPrimitive(QStyle::PE_PanelButtonTool, &opt, p_, w);
}

void TCanvas::DrawComboButton(QWidget* w, const QRect& r, bool pressed, bool enabled)
{
    if (!p_) return;
    QStyleOption opt;
    opt.initFrom(w);
    opt.rect = r;
    opt.state = (enabled ? QStyle::State_Enabled : QStyle::State_None) |
                (pressed ? QStyle::State_Sunken : QStyle::State_Raised);
    w->style()->drawPrimitive(QStyle::PE_PanelButtonCommand, &opt, p_, w);
    QStyleOption arrow = opt;
    // A quarter is cut from each side: a button 16 wide leaves the arrow the middle 8.
    arrow.rect = r.adjusted(r.width() / 4, r.height() / 4, -r.width() / 4, -r.height() / 4);
    w->style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, p_, w);
}

} // namespace kastelo::vcl
