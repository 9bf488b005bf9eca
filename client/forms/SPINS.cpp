/*
 * Implements a numeric line edit and the two-half button that sits inside it. A click on the
 * button or an arrow key goes through UpClick or DownClick to Step, which reads Value, adds the
 * increment and hands the sum to SetValue. No number is stored apart from the text: Value parses
 * it on each call, and SetValue clamps, formats and writes it back. Setters that change how the
 * text is read therefore have to take the value before the change and write it afterwards.
 */
#include "client/forms/SPINS.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <cmath>

#include "platform/rtl/SysUtils.h"
#include "platform/vcl/UiClock.h"

namespace kastelo
{
namespace
{

QString Q(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The whole trimmed text must be a decimal integer that fits 64 bits; for "12a" or an empty text
// it returns false and leaves out untouched.
bool ParseInteger(const QString& text, double& out)
{
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok, 10);
    if (ok) out = static_cast<double>(v);
    return ok;
}

// With the program's decimal separator.
bool ParseFloat(const QString& text, double& out)
{
    return TryStrToFloat(text.toStdString(), out, FormatSettings);
}

} // namespace

double RoundHalfEven(double value)
{
    return std::nearbyint(value);
}

// ---------------------------------------------------------------------------------------------

TXSpinButton::TXSpinButton(QWidget* parent) : QWidget(parent), repeat_(vcl::TUiClock::Current().CreateTimer())
{
    setObjectName(QStringLiteral("SpinButton"));
    resize(20, 20);
    setMouseTracking(true);
    repeat_->OnTimer = [this]() { TimerExpired(); };
}

TXSpinButton::~TXSpinButton() = default;

void TXSpinButton::SetUpGlyph(const QPixmap& glyph)
{
    upGlyph_ = glyph;
    update();
}

void TXSpinButton::SetDownGlyph(const QPixmap& glyph)
{
    downGlyph_ = glyph;
    update();
}

bool TXSpinButton::RepeatRunning() const
{
    return repeat_->Active();
}

void TXSpinButton::Click(THalf half)
{
    if (half == THalf::Top && OnTopClick)
        OnTopClick();
    else if (half == THalf::Bottom && OnBottomClick)
        OnBottomClick();
}

bool TXSpinButton::OnSideOf(THalf half, const QPoint& p) const
{
    if (!rect().contains(p)) return false;
    // The diagonal from the lower-left to the upper-right corner splits the halves.
    const int w = std::max(1, width()), h = height();
    // Cross-multiplied to stay in integers. In a 20 x 20 button the point (15, 3) gives 60 < 100
    // and is above the diagonal, while (15, 8) gives 160 and is below it.
    const bool above = p.y() * w < h * w - p.x() * h;
    return half == THalf::Top ? above : !above;
}

void TXSpinButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton || !isEnabled()) return;
    pressed_ = event->position().toPoint().y() <= height() / 2 ? THalf::Top : THalf::Bottom;
    pressedLook_ = true;
    update();
    Click(pressed_);
    // The click handler may have let the release through, for instance by running a dialog. Then
    // pressed_ is already None and the repeat must not start.
    if (pressed_ != THalf::None) {
        repeat_->SetInterval(kInitRepeatPause);
        repeat_->Start();
    }
}

void TXSpinButton::TimerExpired()
{
    repeat_->SetInterval(kRepeatPause);
    // The button holds the mouse from the press until the release.
    if (pressed_ == THalf::None) {
        repeat_->Stop();
        return;
    }
    // A handler that throws ends the repeat, otherwise it would be called again at the next tick.
    try {
        Click(pressed_);
    } catch (...) {
        repeat_->Stop();
        throw;
    }
}

void TXSpinButton::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint p = event->position().toPoint();
    // While a half is held, moving the pointer changes just its look. The repeat keeps clicking
    // the half that was pressed, even with the pointer outside.
    if (pressed_ != THalf::None) {
        const bool look = OnSideOf(pressed_, p);
        if (look != pressedLook_) {
            pressedLook_ = look;
            update();
        }
    } else {
        const THalf hot =
            !rect().contains(p) ? THalf::None : (p.y() <= height() / 2 ? THalf::Top : THalf::Bottom);
        if (hot != hot_) {
            hot_ = hot;
            update();
        }
    }
}

void TXSpinButton::mouseReleaseEvent(QMouseEvent*)
{
    repeat_->Stop();
    pressed_ = THalf::None;
    pressedLook_ = false;
    update();
}

void TXSpinButton::leaveEvent(QEvent*)
{
    hot_ = THalf::None;
    update();
}

void TXSpinButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const int half = height() / 2;
    // With an odd height the lower half takes the spare row: 21 gives 10 and 11.
    const QRect halves[2] = {QRect(0, 0, width(), half), QRect(0, half, width(), height() - half)};
    for (int i = 0; i < 2; ++i) {
        const THalf which = i == 0 ? THalf::Top : THalf::Bottom;
        const bool down = pressed_ == which && pressedLook_;
        QStyleOptionButton bevel;
        bevel.initFrom(this);
        bevel.rect = halves[i];
        bevel.state |= down ? QStyle::State_Sunken : QStyle::State_Raised;
        if (hot_ == which) bevel.state |= QStyle::State_MouseOver;
        style()->drawPrimitive(QStyle::PE_PanelButtonBevel, &bevel, &p, this);
        const QPixmap& glyph = i == 0 ? upGlyph_ : downGlyph_;
        QRect inner = halves[i].adjusted(3, 2, -3, -2).translated(down ? 1 : 0, down ? 1 : 0);
        if (!glyph.isNull()) {
            const QPixmap shown = isEnabled() ? glyph : QIcon(glyph).pixmap(glyph.size(), QIcon::Disabled);
            p.drawPixmap(inner.center() - QPoint(shown.width() / 2, shown.height() / 2), shown);
        } else {
            QStyleOption arrow;
            arrow.initFrom(this);
            arrow.rect = inner;
            style()->drawPrimitive(i == 0 ? QStyle::PE_IndicatorArrowUp : QStyle::PE_IndicatorArrowDown,
                                   &arrow, &p, this);
        }
    }
}

// ---------------------------------------------------------------------------------------------

TXCustomSpinEdit::TXCustomSpinEdit(QWidget* parent) : QLineEdit(parent), button_(new TXSpinButton(this))
{
    // Set before textChanged is connected, so the initial text emits no Change.
    setText(QStringLiteral("0"));
    button_->OnTopClick = [this]() { UpClick(); };
    button_->OnBottomClick = [this]() { DownClick(); };
    connect(this, &QLineEdit::textChanged, this, [this]() {
        if (changeHold_ == 0) emit Change();
    });
    setMinimumHeight(MinHeight());
    LayoutButton();
}

TXCustomSpinEdit::~TXCustomSpinEdit() = default;

int TXCustomSpinEdit::MinHeight() const
{
    constexpr int kBorderHeight = 1;
    const int fontHeight = fontMetrics().height();
    const int systemHeight = QFontMetrics(QApplication::font()).height();
    // With both fonts 16 high this is 4 + 16 + 4 + 1 = 25.
    return 4 * kBorderHeight + fontHeight + std::min(fontHeight, systemHeight) / 4 + 1;
}

double TXCustomSpinEdit::Clamp(double value) const
{
    if (minValue_ == maxValue_) return value;
    if (value < minValue_) return minValue_;
    if (value > maxValue_) return maxValue_;
    return value;
}

// The result isn't clamped: with bounds 1 to 10 a typed "50" reads as 50 until SetValue rewrites
// it as "10". Text that doesn't parse, such as "3.7" in integer mode, counts as the minimum.
double TXCustomSpinEdit::Value() const
{
    const bool isInt = valueType_ == TValueType::vtInteger;
    double v = 0;
    const QString t = text();
    if (blankIfValue_ && t == Q(blankText_)) {
        v = isInt ? std::trunc(blankValue_) : blankValue_;
    } else if (!(isInt ? ParseInteger(t, v) : ParseFloat(t, v))) {
        v = isInt ? std::trunc(minValue_) : minValue_;
    }
    if (OnGetValue) {
        // The hook runs last, so it can override the blank and fallback values too. Its answer is
        // truncated again in integer mode: 2.9 becomes 2.
        OnGetValue(const_cast<TXCustomSpinEdit&>(*this), t.toStdString(), v);
        if (isInt) v = std::trunc(v);
    }
    return v;
}

void TXCustomSpinEdit::SetValue(double value)
{
    const double v = Clamp(value);
    std::string shown;
    // Compared after clamping, so when the bounds differ the blank value must lie within them to
    // be shown as blank text.
    if (blankIfValue_ && v == blankValue_)
        shown = blankText_;
    else if (valueType_ == TValueType::vtFloat)
        shown = FormatFloat(floatFormat_, v, FormatSettings);
    else
        shown = std::to_string(static_cast<long long>(RoundHalfEven(v)));
    if (OnSetValue) OnSetValue(*this, shown, v);
    const QString q = Q(shown);
    // Setting equal text would still move the cursor and clear the undo history and the modified
    // flag.
    if (q != text()) setText(q);
}

void TXCustomSpinEdit::SetMinValue(double value)
{
    // The text is rewritten against both bounds as they stand now, so set the bounds before the
    // value.
    minValue_ = value;
    Rewrite();
}

void TXCustomSpinEdit::SetMaxValue(double value)
{
    maxValue_ = value;
    Rewrite();
}

void TXCustomSpinEdit::SetValueType(TValueType value)
{
    // Read under the old type and written under the new one: 2.5 shown as a float becomes "2" as
    // an integer.
    const double v = Value();
    valueType_ = value;
    SetValue(v);
}

void TXCustomSpinEdit::SetBlankText(const std::string& value)
{
    // The shown text may be the old blank text, which Value recognises only until blankText_ is
    // replaced.
    const double v = Value();
    blankText_ = value;
    SetValue(v);
}

void TXCustomSpinEdit::SetBlankValue(double value)
{
    const double v = Value();
    blankValue_ = value;
    SetValue(v);
}

void TXCustomSpinEdit::SetBlankIfValue(bool value)
{
    // Read while the old flag still holds, so that switching it off turns a shown blank text back
    // into its number.
    const double v = Value();
    blankIfValue_ = value;
    SetValue(v);
}

void TXCustomSpinEdit::SetFloatDisplayFormat(const std::string& value)
{
    const double v = Value();
    floatFormat_ = value;
    SetValue(v);
}

void TXCustomSpinEdit::Beep()
{
    ++beeps_;
    QApplication::beep();
}

// Change is held back while the text is rewritten and emitted once at the end, after the hold is
// released. A step that ends on the same text, such as one up from 10 with a maximum of 10, emits
// nothing.
void TXCustomSpinEdit::Step(double delta)
{
    if (isReadOnly()) {
        Beep();
        return;
    }
    const QString before = text();
    ++changeHold_;
    try {
        SetValue(Value() + delta);
    } catch (...) {
        // Without this a throwing hook would leave the hold raised and silence Change for good.
        --changeHold_;
        throw;
    }
    --changeHold_;
    if (text().compare(before, Qt::CaseInsensitive) != 0) {
        // setText has cleared the modified flag, and a step counts as a user's edit.
        setModified(true);
        emit Change();
    }
    if (!hasFocus()) setFocus();
    StepUpdate();
}

void TXCustomSpinEdit::UpClick()
{
    Step(increment_);
}
void TXCustomSpinEdit::DownClick()
{
    Step(-increment_);
}

void TXCustomSpinEdit::UpdateDisplay()
{
    Rewrite();
}

// Judges one character without its position, so "1-2" can be typed; Value then falls back to the
// minimum. With the editor disabled, control characters other than backspace still pass.
bool TXCustomSpinEdit::IsValidChar(QChar c) const
{
    const bool control = c.unicode() < 32 || c.unicode() == 127;
    if (!editorEnabled_) return control && c.unicode() != 8;
    if (control) return true;
    if (c == u'+' || c == u'-' || (c >= u'0' && c <= u'9')) return true;
    return valueType_ == TValueType::vtFloat && c == QLatin1Char(FormatSettings.DecimalSeparator);
}

void TXCustomSpinEdit::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Up:
        UpClick();
        return;
    case Qt::Key_Down:
        DownClick();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Dialog keys go to the form (default and cancel buttons).
        event->ignore();
        return;
    case Qt::Key_Delete:
        if (!editorEnabled_) return;
        break;
    default:
        break;
    }
    // Pasted text skips the character check below and is sorted out when Value parses it.
    if (event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Paste)) {
        if (!editorEnabled_ || isReadOnly()) return;
        QLineEdit::keyPressEvent(event);
        return;
    }
    const QString t = event->text();
    // Ctrl and Alt combinations are shortcuts rather than typed text, so they go unchecked to the
    // base class.
    if (!t.isEmpty() && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        for (QChar c : t)
            if (!IsValidChar(c)) {
                Beep();
                return;
            }
    }
    QLineEdit::keyPressEvent(event);
}

void TXCustomSpinEdit::contextMenuEvent(QContextMenuEvent* event)
{
    if (!editorEnabled_) return;
    QLineEdit::contextMenuEvent(event);
}

void TXCustomSpinEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    // Delayed to the next turn of the event loop, because a mouse press that brings the focus goes
    // on to place the cursor and would drop the selection.
    if (autoSelect_) QTimer::singleShot(0, this, [this]() { selectAll(); });
}

void TXCustomSpinEdit::focusOutEvent(QFocusEvent* event)
{
    // Done before the base class, which may emit editingFinished, so its handlers see the
    // normalised text.
    UpdateDisplay();
    QLineEdit::focusOutEvent(event);
}

void TXCustomSpinEdit::LayoutButton()
{
    const int h = height();
    // In a 100 x 24 edit the button lies at x = 77, 20 wide and 22 high, and the right text margin
    // becomes 25, which keeps the text clear of it.
    button_->setGeometry(width() - h + 1, 1, std::max(1, h - 4), std::max(1, h - 2));
    setTextMargins(0, 0, width() - button_->x() + 2, 0);
}

void TXCustomSpinEdit::resizeEvent(QResizeEvent* event)
{
    QLineEdit::resizeEvent(event);
    LayoutButton();
}

void TXCustomSpinEdit::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) button_->setEnabled(isEnabled());
    QLineEdit::changeEvent(event);
}

void TXCustomSpinEdit::leaveEvent(QEvent* event)
{
    // Passed on so that the button drops its highlighted half as well.
    QApplication::sendEvent(button_, event);
    QLineEdit::leaveEvent(event);
}

} // namespace kastelo
