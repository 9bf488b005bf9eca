#pragma once
#include <QLineEdit>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

namespace kastelo
{
namespace vcl
{
class TUiTimer;
}

// The up and down button of a spin edit. A press on a half clicks it at once and, while the mouse
// stays down, again after 400 ms and then every 100 ms (timer of the current UI clock).
class TXSpinButton : public QWidget
{
    Q_OBJECT
public:
    enum class THalf { None, Top, Bottom };
    static constexpr int kInitRepeatPause = 400;
    static constexpr int kRepeatPause = 100;

    explicit TXSpinButton(QWidget* parent = nullptr);
    ~TXSpinButton() override;

    QPixmap UpGlyph() const { return upGlyph_; }
    QPixmap DownGlyph() const { return downGlyph_; }
    // A null pixmap restores the default arrow.
    void SetUpGlyph(const QPixmap& glyph);
    void SetDownGlyph(const QPixmap& glyph);

    std::function<void()> OnTopClick;
    std::function<void()> OnBottomClick;

    THalf Pressed() const { return pressed_; }
    // Whether the pressed half is drawn pressed (the pointer is still on its side).
    bool PressedLook() const { return pressedLook_; }
    bool RepeatRunning() const;
    QSize sizeHint() const override { return {20, 20}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void Click(THalf half);
    void TimerExpired();
    bool OnSideOf(THalf half, const QPoint& p) const;
    THalf pressed_ = THalf::None;
    THalf hot_ = THalf::None;
    bool pressedLook_ = false;
    QPixmap upGlyph_, downGlyph_;
    std::unique_ptr<vcl::TUiTimer> repeat_;
};

enum class TValueType { vtInteger, vtFloat };

// A numeric edit with an up/down button. Unlike Qt's spin boxes it keeps any typed text until
// the edit is left, treats equal bounds as no bounds, can show a blank text for one value, and
// rounds integers half to even.
class TXCustomSpinEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit TXCustomSpinEdit(QWidget* parent = nullptr);
    ~TXCustomSpinEdit() override;

    double Value() const;
    void SetValue(double value);
    double Clamp(double value) const;

    double MinValue() const { return minValue_; }
    double MaxValue() const { return maxValue_; }
    virtual void SetMinValue(double value);
    virtual void SetMaxValue(double value);
    double Increment() const { return increment_; }
    void SetIncrement(double value) { increment_ = value; }
    TValueType ValueType() const { return valueType_; }
    void SetValueType(TValueType value);
    const std::string& BlankText() const { return blankText_; }
    void SetBlankText(const std::string& value);
    double BlankValue() const { return blankValue_; }
    void SetBlankValue(double value);
    bool BlankIfValue() const { return blankIfValue_; }
    void SetBlankIfValue(bool value);
    bool EditorEnabled() const { return editorEnabled_; }
    void SetEditorEnabled(bool value) { editorEnabled_ = value; }
    bool AutoSelect() const { return autoSelect_; }
    void SetAutoSelect(bool value) { autoSelect_ = value; }
    const std::string& FloatDisplayFormat() const { return floatFormat_; }
    void SetFloatDisplayFormat(const std::string& value);

    // May change the value read from the text / the text shown for a value.
    std::function<void(TXCustomSpinEdit&, const std::string& text, double& value)> OnGetValue;
    std::function<void(TXCustomSpinEdit&, std::string& text, double value)> OnSetValue;

    TXSpinButton* Button() const { return button_; }
    virtual void UpClick();
    virtual void DownClick();
    // Rewrites the value, normalising the text (on leaving the edit).
    virtual void UpdateDisplay();
    virtual bool IsValidChar(QChar c) const;
    // 4 x the border height + the font height + the smaller of the font height and the system
    // font height divided by 4, + 1.
    int MinHeight() const;
    // Times the edit beeped at a refused key or click.
    int BeepCount() const { return beeps_; }

signals:
    // One notification per change of the text (held back inside a click).
    void Change();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    virtual void StepUpdate() {}
    void Beep();
    void Rewrite() { SetValue(Value()); }
    int changeHold_ = 0;

private:
    void Step(double delta);
    void LayoutButton();
    TXSpinButton* button_;
    double minValue_ = 0, maxValue_ = 0, increment_ = 1, blankValue_ = 0;
    TValueType valueType_ = TValueType::vtInteger;
    std::string blankText_;
    bool blankIfValue_ = false, editorEnabled_ = true, autoSelect_ = true;
    std::string floatFormat_ = "0.0";
    int beeps_ = 0;
};

class TXSpinEdit : public TXCustomSpinEdit
{
    Q_OBJECT
public:
    using TXCustomSpinEdit::TXCustomSpinEdit;
    int GetAsInteger() const { return static_cast<int>(Value()); }
    void SetAsInteger(int value) { SetValue(value); }
};

// Rounds half to even.
double RoundHalfEven(double value);

} // namespace kastelo
