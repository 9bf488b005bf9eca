/*
 * Wires a line edit to its TFieldDataLink: field and activity changes show the value, typing asks
 * for edit state, and the link's update request writes the text into the field.
 */
#include "client/forms/DBEdit.h"

namespace kastelo
{

TDBEdit::TDBEdit(QWidget* Parent) : QLineEdit(Parent)
{
    link_.OnDataChange = [this] { ShowField(); };
    link_.OnActiveChange = [this] { ShowField(); };
    link_.OnUpdateData = [this] {
        if (TField* f = link_.Field()) f->SetAsString(text().toStdString());
    };
    link_.OnFocusControl = [this] { setFocus(); };
    connect(this, &QLineEdit::textEdited, this, [this] {
        if (showing_) return;
        if (link_.Edit())
            link_.Modified();
        else
            ShowField(); // a read-only row keeps its value
    });
}

void TDBEdit::ShowField()
{
    showing_ = true;
    TField* f = link_.Field();
    // A missing field, an inactive link and a null value look alike: empty text.
    setText(f && link_.Active() && !f->IsNull() ? QString::fromStdString(f->AsString()) : QString());
    if (f && f->Size() > 0) setMaxLength(f->Size());
    showing_ = false;
}

} // namespace kastelo
