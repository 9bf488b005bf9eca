/*
 * Asks for a private key password in a modal dialog with a masked field and hands the text back as
 * UTF-8 bytes.
 */
#include "admin/KeyPassword.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

TKeyPasswordForm::TKeyPasswordForm(QWidget* parent) : vcl::TForm(parent)
{
    setObjectName("KeyPasswordForm");
    setWindowTitle(Caption);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Please enter a password for the private key:"), this));
    edKeyPwd = new QLineEdit(this);
    edKeyPwd->setObjectName("edKeyPwd");
    edKeyPwd->setEchoMode(QLineEdit::Password);
    layout->addWidget(edKeyPwd);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool AskKeyPassword(std::string& Password)
{
    auto form = vcl::CreateForm<TKeyPasswordForm>();
    // Any result but Accepted leaves Password as the caller passed it in.
    if (form->ShowModal() != QDialog::Accepted) return false;
    const QByteArray bytes = form->edKeyPwd->text().toUtf8();
    // The length comes from the byte array, not from a terminator, so the password is copied
    // whole. An empty field accepted with OK gives an empty string and still returns true.
    Password.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
    form->edKeyPwd->clear();
    return true;
}

} // namespace kastelo
