/*
 * Ties a spin edit to a numeric field through an IFieldLink. DataChange shows the field and
 * UpdateData writes the control's value back. Keys and clicks ask the link for edit state before
 * they change anything; each step and the loss of focus then call UpdateRecord, through which the
 * link asks for UpdateData. changeHold_ is raised while the control changes its own text for the
 * link.
 */
#include "client/forms/DBSpinEdit.h"

#include <QFocusEvent>
#include <QKeyEvent>

#include "core/ui/MsgForm.h"

namespace kastelo
{

TDBSpinEdit::TDBSpinEdit(QWidget* parent) : TXCustomSpinEdit(parent)
{
    connect(this, &QLineEdit::textEdited, this, [this]() {
        // keyPressEvent has already asked for edit state by the time typed text arrives here.
        if (link_ && link_->Editing()) link_->Modified();
    });
}

TDBSpinEdit::~TDBSpinEdit()
{
    // Before the line edit's part goes: a link firing now must not reach this control.
    if (link_) link_->Unsubscribe(this);
}

void TDBSpinEdit::SetFieldLink(IFieldLink* link)
{
    if (link_) link_->Unsubscribe(this);
    link_ = link;
    if (link_) {
        link_->Subscribe(this, {[this] { DataChange(); }, [this] { EditingChange(); },
                                [this] { UpdateData(); }, [this] { ActiveChange(); },
                                [this] {
                                    // link_ must be null before ActiveChange runs, so that it
                                    // disables and clears the control without asking the dying
                                    // link.
                                    link_ = nullptr;
                                    ActiveChange();
                                }});
        ActiveChange();
        DataChange();
    }
}

void TDBSpinEdit::SetEnabledFlag(bool value)
{
    // The wish is kept even while the link is inactive, so ActiveChange can restore it later.
    enabledFlag_ = value;
    setEnabled(value && (!link_ || link_->Active()));
}

void TDBSpinEdit::ActiveChange()
{
    if (!link_ || !link_->Active()) {
        setEnabled(false);
        ++changeHold_;
        clear();
        --changeHold_;
    } else {
        setEnabled(enabledFlag_);
    }
}

void TDBSpinEdit::EditingChange()
{
    if (link_) setReadOnly(link_->ReadOnly() || !link_->CanModify());
}

void TDBSpinEdit::DataChange()
{
    if (!link_ || !link_->Active() || !link_->HasField()) return;
    ++changeHold_;
    // The destructor lowers the count on every way out, also when a call below throws.
    struct THold {
        int& n;
        ~THold() { --n; }
    } hold{changeHold_};
    switch (link_->FieldKind()) {
    case TLinkFieldKind::Float: {
        // The edit format goes before the display format; with neither, the current format stays.
        const std::string f = !link_->EditFormat().empty() ? link_->EditFormat() : link_->DisplayFormat();
        if (!f.empty()) SetFloatDisplayFormat(f);
        break;
    }
    case TLinkFieldKind::String:
        // 32767 is QLineEdit's default limit, so a length set on purpose is not overwritten.
        if (maxLength() == 32767 && link_->Size() > 0) setMaxLength(link_->Size());
        break;
    default:
        break;
    }
    if (!link_->IsNull()) {
        SetValue(link_->FieldKind() == TLinkFieldKind::Float ? link_->AsFloat()
                                                             : static_cast<double>(link_->AsInteger()));
    } else if (useDefaultValue_) {
        SetValue(defaultValue_);
        // The default is shown in any case but stored only during editing; otherwise the field
        // stays null. For a field that is not Float the cast cuts the fraction, so 2.7 is stored
        // as 2.
        if (link_->Editing()) {
            // Written without echoing back into the control.
            loading_ = true;
            if (link_->FieldKind() == TLinkFieldKind::Float)
                link_->SetFloat(defaultValue_);
            else
                link_->SetInteger(static_cast<int64_t>(defaultValue_));
            loading_ = false;
        }
    } else {
        // Clearing comes last, so that null leaves an empty text and not the minimum.
        SetValue(MinValue());
        clear();
    }
}

void TDBSpinEdit::UpdateData()
{
    if (!link_ || !link_->CanModify() || !link_->HasField()) return;
    link_->Edit();
    const std::string t = text().toStdString();
    // Empty text means null, except when BlankIfValue() is on and the blank text is itself empty:
    // then the value is stored.
    if (!t.empty() || (BlankIfValue() && t == BlankText())) {
        if (link_->FieldKind() == TLinkFieldKind::Float)
            link_->SetFloat(Value());
        else
            link_->SetInteger(static_cast<int64_t>(Value()));
    } else {
        link_->SetNull();
    }
}

void TDBSpinEdit::keyPressEvent(QKeyEvent* event)
{
    // The record goes into edit state before the key changes the text (which re-shows the field).
    const bool changesText = (!event->text().isEmpty() && event->text().at(0).isPrint()) ||
                             event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete;
    // Keys that change no text, such as Home, pass even when editing is refused.
    if (changesText && link_ && !link_->Edit()) {
        Beep();
        return;
    }
    TXCustomSpinEdit::keyPressEvent(event);
}

void TDBSpinEdit::UpClick()
{
    if (link_ && !link_->Edit()) {
        Beep();
        return;
    }
    TXCustomSpinEdit::UpClick();
}

void TDBSpinEdit::DownClick()
{
    if (link_ && !link_->Edit()) {
        Beep();
        return;
    }
    TXCustomSpinEdit::DownClick();
}

void TDBSpinEdit::StepUpdate()
{
    // After every step the value goes into the field at once.
    if (link_ && link_->Editing()) {
        // Modified has to come first, because a link asks for the value only when it is marked as
        // changed.
        link_->Modified();
        link_->UpdateRecord();
    }
}

void TDBSpinEdit::CommitEdit()
{
    // Empty text is not normalised, so it can still be stored as null.
    if (!text().isEmpty()) UpdateDisplay();
    if (link_) link_->UpdateRecord();
}

void TDBSpinEdit::focusInEvent(QFocusEvent* event)
{
    if (link_) setReadOnly(!link_->CanModify());
    TXCustomSpinEdit::focusInEvent(event);
}

void TDBSpinEdit::focusOutEvent(QFocusEvent* event)
{
    try {
        CommitEdit();
    } catch (...) {
        // When the write fails, the user is brought back to the selected text before the error is
        // shown.
        selectAll();
        setFocus();
        ShowCurrentException();
    }
    QLineEdit::focusOutEvent(event);
}

void TDBSpinEdit::SetMinValue(double value)
{
    TXCustomSpinEdit::SetMinValue(value);
    // A new limit can change the value, so during editing the field is written again at once;
    // SetMaxValue does the same.
    if (link_ && link_->Active() && link_->Editing()) UpdateData();
}

void TDBSpinEdit::SetMaxValue(double value)
{
    TXCustomSpinEdit::SetMaxValue(value);
    if (link_ && link_->Active() && link_->Editing()) UpdateData();
}

} // namespace kastelo
