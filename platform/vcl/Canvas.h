#pragma once
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPixmap>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

namespace kastelo::vcl
{

// A colour as the settings store and the drawing code keep it: 0x00BBGGRR for an RGB colour,
// 0x80000000 | index for a system colour (a negative number when read as a signed integer).
using TColor = int32_t;

namespace clr
{
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor System(int index)
{
    return static_cast<TColor>(0x80000000u | static_cast<uint32_t>(index));
}
constexpr TColor clWindowText = System(8);
constexpr TColor clWindow = System(5);
constexpr TColor clBtnFace = System(15);
constexpr TColor clBtnShadow = System(16);
constexpr TColor clBtnHighlight = System(20);
constexpr TColor clHighlight = System(13);
constexpr TColor clHighlightText = System(14);
constexpr TColor clInactiveCaption = System(3);
constexpr TColor clInfoBk = System(24);
constexpr TColor clInfoText = System(23);
constexpr TColor clGrayText = System(17);
} // namespace clr

// The RGB value of a colour (system colours through the application's palette) as 0x00BBGGRR.
TColor ColorToRGB(TColor Color);
QColor ToQColor(TColor Color);
TColor FromQColor(const QColor& C);

// The drawing surface handed to cell-drawing code: a QPainter with the brush, pen and font
// state of the platform's canvas.
class TCanvas
{
public:
    explicit TCanvas(QPainter* painter = nullptr) : p_(painter) {}

    QPainter* Painter() const { return p_; }
    void SetPainter(QPainter* p) { p_ = p; }

    QFont Font;
    TColor FontColor = clr::clWindowText;
    TColor BrushColor = clr::clWindow;
    bool BrushClear = false;
    TColor PenColor = clr::clBlack;

    void FillRect(const QRect& r);
    void FrameRect(const QRect& r); // one-pixel frame in the brush colour
    void Line(int x1, int y1, int x2, int y2);
    void Polyline(const std::vector<QPoint>& pts);
    // Text at (x, y) (top-left of the line) clipped to r; r filled with the brush first unless clear.
    void TextRect(const QRect& r, int x, int y, const QString& text);
    int TextWidth(const QString& text) const;
    int TextHeight(const QString& text) const;
    void Draw(int x, int y, const QPixmap& image);
    void DrawFocusRect(const QRect& r);
    // Raised (or sunken) inner edge of a button.
    void DrawEdge(const QRect& r, bool sunken);
    // Themed header section and tool button (the style's own look).
    void DrawThemedHeader(QWidget* w, const QRect& r, bool pressed, bool hot);
    void DrawThemedToolButton(QWidget* w, const QRect& r);
    void DrawComboButton(QWidget* w, const QRect& r, bool pressed, bool enabled);

private:
    void Apply();
    QPainter* p_;
};

} // namespace kastelo::vcl
