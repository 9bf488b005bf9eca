/*
 * Shows an integer field as the text of a matching combo item. DataChange finds the item by its
 * stored integer, and UpdateData finds it by the shown text and writes the integer back. A user's
 * change only asks the link for edit state and marks it modified; the write waits until the link
 * calls UpdateData, which CommitEdit requests when focus leaves. While dropped_ is set, DataChange
 * holds back so that the open list is not disturbed.
 */
#include "client/forms/DBDicCombo.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include "core/ui/MsgForm.h"

namespace kastelo
{

TDBDicCombo::TDBDicCombo(QWidget* parent) : QComboBox(parent)
{
    // Qt emits activated for the user's choices only, so setCurrentIndex in DataChange does not
    // end up in UserChanged.
    connect(this, qOverload<int>(&QComboBox::activated), this, [this](int) { UserChanged(); });
}

TDBDicCombo::~TDBDicCombo()
{
    // Before the combo box's part goes: a link firing now must not reach this control.
    if (link_) link_->Unsubscribe(this);
}

void TDBDicCombo::SetFieldLink(IFieldLink* link)
{
    if (link_) link_->Unsubscribe(this);
    link_ = link;
    if (link_) {
        link_->Subscribe(this, {[this] { DataChange(); },
                                [this] {
                                    if (isEditable() && lineEdit())
                                        lineEdit()->setReadOnly(!link_->Editing());
                                },
                                [this] { UpdateData(); }, [this] { setEnabled(link_->Active()); },
                                [this] {
                                    // The link is being destroyed, so the pointer is dropped
                                    // without calling Unsubscribe on it.
                                    link_ = nullptr;
                                    setEnabled(false);
                                }});
        // Subscribe fires no handler, so the present state is shown by hand.
        setEnabled(link_->Active());
        if (isEditable() && lineEdit()) lineEdit()->setReadOnly(!link_->Editing());
        DataChange();
    }
}

void TDBDicCombo::AddObject(const QString& text, int value)
{
    InsertObject(count(), text, value);
}

void TDBDicCombo::InsertObject(int index, const QString& text, int value)
{
    if (count() >= maxCount()) throw Exception(kUnableToInsertLine);
    const QString shown = currentText();
    showing_ = true;
    insertItem(index, text, value);
    showing_ = false;
    (void)shown;
}

void TDBDicCombo::ClearItems()
{
    const QString shown = currentText();
    showing_ = true;
    clear();
    // clear() empties the edit line as well, so the text is put back.
    if (isEditable()) setEditText(shown);
    showing_ = false;
}

void TDBDicCombo::DataChange()
{
    if (dropped_ || !link_) return;
    showing_ = true;
    int index = -1;
    // With items 1 "Red" and 2 "Blue", a field of 2 selects index 1; a null field or a value of 7
    // leaves -1, which shows no item.
    if (link_->Active() && link_->HasField() && !link_->IsNull())
        index = findData(static_cast<int>(link_->AsInteger()));
    setCurrentIndex(index);
    if (index < 0 && isEditable()) setEditText(QString());
    showing_ = false;
}

void TDBDicCombo::UpdateData()
{
    if (!link_) return;
    // The text decides, not the index, so typed input counts: "blue" matches "Blue". Among equal
    // texts the first item wins.
    const QString t = currentText();
    for (int i = 0; i < count(); ++i)
        if (itemText(i).compare(t, Qt::CaseInsensitive) == 0) {
            link_->SetInteger(itemData(i).toInt());
            return;
        }
    // A text that matches no item leaves the field as it was.
}

void TDBDicCombo::UserChanged()
{
    if (showing_ || !link_) return;
    if (link_->Edit()) {
        link_->Modified();
    } else {
        // The link cannot edit: the shown value comes back.
        hidePopup();
        // Works only because hidePopup has cleared dropped_; DataChange returns at once while it
        // is set.
        DataChange();
    }
}

void TDBDicCombo::CommitEdit()
{
    if (link_) link_->UpdateRecord();
}

void TDBDicCombo::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && link_) {
        link_->Reset();
        if (lineEdit()) lineEdit()->selectAll();
        event->accept();
        return;
    }
    // Up and Down would choose another item, so they are swallowed when the record cannot be
    // edited.
    if ((event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) && (!link_ || !link_->Edit())) return;
    if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
        if (!link_ || !link_->HasField()) {
            ++beeps_;
            QApplication::beep();
            return;
        }
        if (!link_->Edit()) {
            ++beeps_;
            QApplication::beep();
            return;
        }
        link_->Modified();
    }
    QComboBox::keyPressEvent(event);
}

void TDBDicCombo::focusOutEvent(QFocusEvent* event)
{
    try {
        CommitEdit();
    } catch (...) {
        if (lineEdit()) lineEdit()->selectAll();
        setFocus();
        ShowCurrentException();
    }
    QComboBox::focusOutEvent(event);
}

void TDBDicCombo::showPopup()
{
    if (link_) link_->Edit();
    dropped_ = true;
    QComboBox::showPopup();
}

void TDBDicCombo::hidePopup()
{
    QComboBox::hidePopup();
    // dropped_ is cleared before DataChange, which would otherwise do nothing. While editing, the
    // field is not shown again, as that would overwrite the user's choice.
    const bool was = dropped_;
    dropped_ = false;
    if (was && link_ && !link_->Editing()) DataChange();
}

} // namespace kastelo
