/*
 * Paints two small decorative widgets with pairs of dark and light one-pixel lines that look
 * etched or raised. The bevel picks its lines from shape and style at each paint. The label works
 * in two stages: Measure stores the text size whenever caption, margin or font changes, and
 * TextBox places the caption from those stored sizes, so painting and the size hint agree.
 */
#include "platform/vcl/XBevels.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace kastelo::vcl
{

TXBevel::TXBevel(QWidget* parent, TShape shape) : QWidget(parent), shape_(shape)
{
    resize(50, 50);
}

void TXBevel::SetShape(TShape shape)
{
    shape_ = shape;
    update();
}

void TXBevel::SetStyle(TStyle style)
{
    style_ = style;
    update();
}

void TXBevel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The widget style draws this frame by itself; lowered or raised makes no difference here.
    if (shape_ == TShape::bsFrame) {
        QStyleOptionFrame opt;
        opt.initFrom(this);
        opt.rect = rect();
        opt.lineWidth = 1;
        opt.midLineWidth = 0;
        opt.frameShape = QFrame::StyledPanel;
        style()->drawPrimitive(QStyle::PE_FrameGroupBox, &opt, &p, this);
        return;
    }
    const QColor dark = palette().color(QPalette::Dark), light = palette().color(QPalette::Light);
    // Light seems to fall from the top left, so a lowered bevel has its dark edge there and a
    // raised one its light edge.
    const QColor c1 = style_ == TStyle::bsLowered ? dark : light,
                 c2 = style_ == TStyle::bsLowered ? light : dark;
    // The last column and row inside the widget: 49 for a size of 50.
    const int w = width() - 1, h = height() - 1;
    auto line = [&](int x1, int y1, int x2, int y2, const QColor& c) {
        p.setPen(c);
        p.drawLine(x1, y1, x2, y2);
    };
    // The c2 lines are drawn second and so own the two corners they share with c1 lines. A spacer
    // reaches the default and stays blank.
    switch (shape_) {
    case TShape::bsBox:
        line(0, 0, w, 0, c1);
        line(0, 0, 0, h, c1);
        line(0, h, w, h, c2);
        line(w, 0, w, h, c2);
        break;
    case TShape::bsTopLine:
        line(0, 0, w, 0, c1);
        line(0, 1, w, 1, c2);
        break;
    case TShape::bsBottomLine:
        line(0, h - 1, w, h - 1, c1);
        line(0, h, w, h, c2);
        break;
    case TShape::bsLeftLine:
        line(0, 0, 0, h, c1);
        line(1, 0, 1, h, c2);
        break;
    case TShape::bsRightLine:
        line(w - 1, 0, w - 1, h, c1);
        line(w, 0, w, h, c2);
        break;
    default:
        break;
    }
}

TBeveledLabel::TBeveledLabel(QWidget* parent) : QWidget(parent)
{
    resize(120, 2);
    Measure();
}

void TBeveledLabel::SetCaption(const QString& caption)
{
    caption_ = caption;
    Measure();
}

void TBeveledLabel::SetOffset(int value)
{
    // The text size doesn't depend on the offset, so a repaint is enough.
    offset_ = value;
    update();
}

void TBeveledLabel::SetMargin(int value)
{
    margin_ = value;
    Measure();
}

void TBeveledLabel::SetAlignment(Qt::Alignment value)
{
    alignment_ = value;
    update();
}

void TBeveledLabel::Measure()
{
    const QFontMetrics fm(font());
    if (caption_.isEmpty()) {
        textWidth_ = 0;
        // An empty caption still needs a height, taken from a sample with a capital and a
        // descender.
        textHeight_ = fm.boundingRect(QStringLiteral("Xy")).height();
    } else {
        textWidth_ = fm.horizontalAdvance(caption_);
        textHeight_ = fm.height();
    }
    // Equal minimum and maximum pin the height to the text, so layouts can stretch only the width.
    resize(width(), textHeight_);
    setMinimumHeight(textHeight_);
    setMaximumHeight(textHeight_);
    update();
}

// For text 60 wide, margin 4, offset 16 and widget width 200 the box is 68 wide. Its left edge is
// 16 when left-aligned, (200 - 68) / 2 = 66 when centred and 200 - 16 - 68 = 116 when
// right-aligned. A box too wide for the widget starts at 0, so the caption's beginning stays
// visible.
QRect TBeveledLabel::TextBox() const
{
    const int boxWidth = caption_.isEmpty() ? 0 : textWidth_ + 2 * margin_;
    int left;
    if (alignment_ & Qt::AlignRight)
        left = width() - offset_ - boxWidth;
    else if (alignment_ & Qt::AlignHCenter)
        left = (width() - boxWidth) / 2;
    else
        left = offset_;
    return QRect(std::max(0, left), 0, boxWidth, textHeight_);
}

QSize TBeveledLabel::sizeHint() const
{
    return {std::max(120, TextBox().width() + 2 * offset_), textHeight_};
}

void TBeveledLabel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRect box = TextBox();
    const int mid = height() / 2;
    auto etched = [&](int x1, int x2) {
        if (x2 <= x1) return;
        p.setPen(palette().color(QPalette::Dark));
        p.drawLine(x1, mid - 1, x2, mid - 1);
        p.setPen(palette().color(QPalette::Light));
        p.drawLine(x1, mid, x2, mid);
    };
    etched(0, box.left());
    // Uses left plus width because QRect::right() is one less. With an empty caption the box has
    // no width and both pieces meet in one unbroken line.
    etched(box.left() + box.width(), width());
    if (!caption_.isEmpty()) {
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(QRect(box.left() + margin_, 0, textWidth_, height()), Qt::AlignLeft | Qt::AlignVCenter,
                   caption_);
    }
}

void TBeveledLabel::changeEvent(QEvent* event)
{
    // The stored sizes belong to the old font.
    if (event->type() == QEvent::FontChange) Measure();
    QWidget::changeEvent(event);
}

} // namespace kastelo::vcl
