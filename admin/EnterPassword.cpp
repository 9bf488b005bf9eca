/*
 * Asks for an existing password in a small modal dialog. AskPassword creates the form, passes the
 * caller's message to SetMessage and, once the dialog is accepted, hands the entered text back as
 * UTF-8. OK and Cancel are wired to accept and reject, and that result alone decides between true
 * and false.
 */
#include "admin/EnterPassword.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

TEnterPasswordForm::TEnterPasswordForm(QWidget* parent) : vcl::TForm(parent)
{
    setObjectName("EnterPasswordForm");
    setWindowTitle(Caption);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    txEnterPassword = new QLabel(this);
    txEnterPassword->setObjectName("txEnterPassword");
    txEnterPassword->setWordWrap(true);
    txEnterPassword->setMinimumWidth(320);
    layout->addWidget(txEnterPassword);
    auto* form = new QFormLayout();
    edPassword = new QLineEdit(this);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    form->addRow(tr("Old password:"), edPassword);
    layout->addLayout(form);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TEnterPasswordForm::SetMessage(const std::string& Text)
{
    txEnterPassword->setText(QString::fromStdString(Text));
    adjustSize(); // the layout gives the wrapped text the height it needs
}

// Password is written only when the dialog is accepted; after a cancel the caller's string keeps
// its old content. An empty entry also returns true, so a caller that needs some text has to check
// for it.
bool AskPassword(const std::string& Message, std::string& Password)
{
    auto form = vcl::CreateForm<TEnterPasswordForm>();
    form->SetMessage(Message);
    form->edPassword->setFocus();
    if (form->ShowModal() != QDialog::Accepted) return false;
    const QByteArray bytes = form->edPassword->text().toUtf8();
    Password.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    form->edPassword->clear();
    return true;
}

} // namespace kastelo
