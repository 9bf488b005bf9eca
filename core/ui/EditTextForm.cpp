/*
 * Lays out a non-wrapping text editor with OK and Cancel buttons, restores its placement in
 * FormCreate and saves it on destruction, using the program's settings when none are given.
 */
#include "core/ui/EditTextForm.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/settings/CustomSettings.h"

namespace kastelo
{

TEditTextForm::TEditTextForm(QWidget* owner, TCustomSettings* settings)
    : TFormEx(owner), settings_(settings ? settings : &ProgramSettings())
{
    setObjectName("EditTextForm");
    SetHelpContext(kHelpContext);
    auto* layout = new QVBoxLayout(this);
    edText = new QPlainTextEdit(this);
    edText->setObjectName("edText");
    edText->setLineWrapMode(QPlainTextEdit::NoWrap);
    edText->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edText->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    layout->addWidget(edText, 1);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    resize(420, 300);
}

TEditTextForm::~TEditTextForm()
{
    // Saved here while the window and its section still exist; an exception leaving a destructor
    // would end the program.
    try {
        SavePosition();
    } catch (...) {
    }
}

void TEditTextForm::FormCreate()
{
    // Comes before LoadPosition, which reads width and height only for a sizeable form.
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
    LoadPosition(settings_, objectName().toStdString());
}

} // namespace kastelo
