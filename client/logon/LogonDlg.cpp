/*
 * Asks for the logon data of one server entry and repeats until the logon succeeds or the user
 * cancels. The dialog only collects and checks input through its TfrmLogon; ShowLogonDialogFor
 * makes the connection after the dialog has closed with OK, and shows the same form again on
 * failure.
 */
#include "client/logon/LogonDlg.h"

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/logon/LogonFrame.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

bool TLogonForm::IntegrationActionActive = false;

TLogonForm::TLogonForm(TServerInfo& Entry, QWidget* parent) : vcl::TForm(parent), entry_(Entry)
{
    setObjectName("LogonForm");
    SetBorderStyle(vcl::TBorderStyle::bsDialog);
    auto* layout = new QVBoxLayout(this);
    frmLogon = new TfrmLogon(this, true);
    layout->addWidget(frmLogon);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // The frame was created with true for its dialog mode, so this applies the user name policy
    // but reads no stored logon of the main server.
    frmLogon->Loaded();
}

void TLogonForm::showEvent(QShowEvent* event)
{
    vcl::TForm::showEvent(event);
    // The form is shown again after each failed logon; the caption and the first focus are set
    // just once.
    if (shown_) return;
    shown_ = true;
    std::string caption = Format(CaptionPattern, {entry_.GetDisplayName()});
    if (IntegrationActionActive) caption = IntegrationPrefix + caption;
    setWindowTitle(QString::fromStdString(caption));
    // The password box counts as visible only during the show, and not while the key file page
    // covers it.
    if (frmLogon->edPassword->isVisible() && !frmLogon->edUserName->text().isEmpty())
        frmLogon->edPassword->setFocus();
}

void TLogonForm::btOkClick()
{
    if (frmLogon->Validate()) accept();
}

bool ShowLogonDialogFor(TServerInfo& Entry)
{
    auto form = vcl::CreateForm<TLogonForm>(Entry);
    if (AppOptions().RememberLastUser) {
        // A name fixed by policy is read-only and must not be replaced by the entry's.
        if (form->frmLogon->edUserName->isEnabled() && !form->frmLogon->edUserName->isReadOnly())
            form->frmLogon->edUserName->setText(QString::fromStdString(Entry.UserName));
        if (!Entry.Client().KeyFile.empty()) {
            form->frmLogon->edKeyFile->setText(QString::fromStdString(Entry.Client().KeyFile));
            // Checking the box also switches the frame to the key file page through its toggled
            // signal.
            form->frmLogon->cbKeyFileAuth->setChecked(true);
        }
    }
    for (;;) {
        ResetWaitCursor();
        if (form->ShowModal() != QDialog::Accepted) return false;
        try {
            if (form->frmLogon->Logon(&Entry) && Entry.Client().IsLoggedOn()) return true;
        } catch (const std::exception&) {
            ShowCurrentException();
        }
    }
}

} // namespace kastelo
