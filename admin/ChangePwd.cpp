/*
 * Asks for a new password and sends it to the server. The form checks only what can be judged
 * locally, that the two new entries agree and are not empty; ChangeUserPassword shows it, sends
 * the encrypted passwords and shows it again when the request fails. Plain copies held in its
 * strings are wiped once they have served.
 */
#include "admin/ChangePwd.h"

#include "core/common/StrCipher.h"
#include "core/rpc/ngMultiIO.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/Wipe.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

QLineEdit* PasswordEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

std::string TextOf(QLineEdit* e)
{
    const QByteArray bytes = e->text().toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

} // namespace

TChangePwdForm::TChangePwdForm(QWidget* parent) : vcl::TForm(parent)
{
    setObjectName("ChangePwdForm");
    setWindowTitle(Caption);
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    edUser = new QLineEdit(this);
    edUser->setObjectName("edUser");
    edUser->setReadOnly(true);
    edCurPwd = PasswordEdit(this, "edCurPwd");
    edNewPwd = PasswordEdit(this, "edNewPwd");
    edNewPwd2 = PasswordEdit(this, "edNewPwd2");
    form->addRow(tr("User:"), edUser);
    form->addRow(tr("Current password:"), edCurPwd);
    form->addRow(tr("New password:"), edNewPwd);
    form->addRow(tr("Re-type new password:"), edNewPwd2);
    layout->addLayout(form);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    // OK goes through btOkClick rather than straight to accept, so an Accepted result means that
    // the new password passed both checks.
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// A failed check leaves the dialog open and uses up none of the attempts counted in
// ChangeUserPassword. The current password is not checked here; that is left to the server.
void TChangePwdForm::btOkClick()
{
    if (edNewPwd->text() != edNewPwd2->text()) {
        MsgBox(MismatchMessage, MB_ICONERROR);
        edNewPwd->setFocus();
        return;
    }
    if (edNewPwd->text().isEmpty()) {
        MsgBox(EmptyMessage, MB_ICONERROR);
        edNewPwd->setFocus();
        return;
    }
    accept();
}

bool ChangeUserPassword(TSekvarClient& Client, bool Forced, std::string* NewPassword)
{
    auto form = vcl::CreateForm<TChangePwdForm>();
    const std::string user = Client.SessionLogonName();
    form->edUser->setText(QString::fromStdString(user.empty() ? Client.UserDisplayName : user));
    // The field is disabled and painted in the button colour to look it; its empty text is still
    // sent as the current password.
    if (Forced) {
        form->edCurPwd->setEnabled(false);
        QPalette p = form->edCurPwd->palette();
        p.setColor(QPalette::Base, p.color(QPalette::Button));
        form->edCurPwd->setPalette(p);
    }
    // Only failed requests count as attempts; cancelling returns false at once. The same form is
    // used throughout, and after the third failure the function gives up.
    for (int attempt = 0; attempt < TChangePwdForm::MaxAttempts; ++attempt) {
        (Forced ? form->edNewPwd : form->edCurPwd)->setFocus();
        if (form->ShowModal() != QDialog::Accepted) return false;
        std::string fresh = TextOf(form->edNewPwd);
        std::string current = TextOf(form->edCurPwd);
        try {
            TBusyCursor busy;
            // The order matters: the new password comes first, then the current one.
            const Variant request =
                ngVarArray({Variant(EncryptStr(fresh, TPassphraseKind::Credentials)),
                            Variant(EncryptStr(current, TPassphraseKind::Credentials)), Variant::Null()});
            // No longer needed once it is encrypted, so it does not stay in memory during the
            // server call. The handler wipes it again for the case that building the request
            // threw.
            WipeString(current);
            Client.RequestVariant(ngCmdChangePassword, request);
        } catch (const std::exception&) {
            WipeString(fresh);
            WipeString(current);
            ShowCurrentException();
            continue;
        }
        // Copied before the wipe below, or the caller would receive a wiped string.
        if (NewPassword) *NewPassword = fresh;
        WipeString(fresh);
        if (!Forced) MsgBox(TChangePwdForm::ChangedMessage, MB_ICONINFORMATION);
        return true;
    }
    return false;
}

} // namespace kastelo
