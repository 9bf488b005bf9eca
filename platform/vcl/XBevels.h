#pragma once
#include <QFrame>
#include <QWidget>

namespace kastelo::vcl
{

// A bevel: a frame or a line, lowered or raised; frames are drawn as group-box frames.
class TXBevel : public QWidget
{
    Q_OBJECT
public:
    enum class TShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };
    enum class TStyle { bsLowered, bsRaised };
    explicit TXBevel(QWidget* parent = nullptr, TShape shape = TShape::bsBox);
    TShape Shape() const { return shape_; }
    void SetShape(TShape shape);
    TStyle Style() const { return style_; }
    void SetStyle(TStyle style);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TShape shape_;
    TStyle style_ = TStyle::bsLowered;
};

// A caption on an etched horizontal line.
class TBeveledLabel : public QWidget
{
    Q_OBJECT
public:
    explicit TBeveledLabel(QWidget* parent = nullptr);
    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    int Offset() const { return offset_; }
    void SetOffset(int value);
    int Margin() const { return margin_; }
    void SetMargin(int value);
    Qt::Alignment Alignment() const { return alignment_; }
    void SetAlignment(Qt::Alignment value);
    // The box the caption sits in (left and width; empty for an empty caption).
    QRect TextBox() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void Measure();
    QString caption_;
    int offset_ = 16, margin_ = 4;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    int textWidth_ = 0, textHeight_ = 0;
};

} // namespace kastelo::vcl
