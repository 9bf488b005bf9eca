/*
 * Collects a user name with either a password or a key file and carries out the logon. Loaded
 * fills the controls from policy and stored settings, Validate checks the key file path, and Logon
 * passes the data to a server entry or, without one, to the OnMainLogOn callback. The check box
 * chooses the mode, and cbKeyFileAuthClick brings the visible page into line with it. A name set
 * by policy is marked in userReadOnly_, which the methods that enable, clear or rewrite the user
 * name respect.
 */
#include "client/logon/LogonFrame.h"

#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "core/common/FileUtils.h"
#include "core/rpc/ngClient.h"
#include "core/settings/Policies.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ModalSeam.h"
#include "platform/vcl/Process.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>

namespace kastelo
{

TfrmLogon::TfrmLogon(QWidget* parent, bool InDialog) : QFrame(parent), inDialog_(InDialog)
{
    setObjectName("frmLogon");
    // The caption wraps above the grid, where it gets the height its lines need.
    auto* outer = new QVBoxLayout(this);
    txLogon = new QLabel(QString::fromStdString(Format(LogonCaptionPattern, {std::string("Kastelo")})), this);
    txLogon->setObjectName("txLogon");
    txLogon->setWordWrap(true);
    outer->addWidget(txLogon);
    auto* grid = new QGridLayout();
    outer->addLayout(grid);
    txUserName = new QLabel(tr("User name:"), this);
    edUserName = new QLineEdit(this);
    edUserName->setObjectName("edUserName");
    txUserName->setBuddy(edUserName);
    grid->addWidget(txUserName, 1, 0);
    grid->addWidget(edUserName, 1, 1);
    txPassword = new QLabel(PasswordCaption, this);
    txPassword->setObjectName("txPassword");
    secretPlace = new QStackedWidget(this);
    edPassword = new QLineEdit(secretPlace);
    edPassword->setObjectName("edPassword");
    edPassword->setEchoMode(QLineEdit::Password);
    auto* keyRow = new QWidget(secretPlace);
    auto* keyLayout = new QHBoxLayout(keyRow);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    edKeyFile = new QLineEdit(keyRow);
    edKeyFile->setObjectName("edKeyFile");
    btKeyFileBrowse = new QToolButton(keyRow);
    btKeyFileBrowse->setObjectName("btKeyFileBrowse");
    btKeyFileBrowse->setText("...");
    btKeyFileBrowse->setToolTip(tr("Browse"));
    keyLayout->addWidget(edKeyFile, 1);
    keyLayout->addWidget(btKeyFileBrowse);
    // The order of adding fixes the page numbers cbKeyFileAuthClick relies on: 0 for the password,
    // 1 for the key file.
    secretPlace->addWidget(edPassword);
    secretPlace->addWidget(keyRow);
    txPassword->setBuddy(edPassword);
    grid->addWidget(txPassword, 2, 0);
    grid->addWidget(secretPlace, 2, 1);
    cbKeyFileAuth = new QCheckBox(tr("Authentication using key file"), this);
    cbKeyFileAuth->setObjectName("cbKeyFileAuth");
    grid->addWidget(cbKeyFileAuth, 3, 1);
    // The toggled signal also fires when code changes the box, so setChecked switches the page
    // without a further call.
    connect(cbKeyFileAuth, &QCheckBox::toggled, this, [this] { cbKeyFileAuthClick(); });
    connect(btKeyFileBrowse, &QToolButton::clicked, this, [this] { edKeyFileButtonClick(); });
}

void TfrmLogon::Loaded()
{
    // The policy takes the name of the current system account and locks it, ahead of any
    // remembered name. If no account name is found, loading goes on as without the policy.
    if (GetPolicyBool("CurWinUserLogon", false)) {
        const std::string account = vcl::CurrentLoginName();
        if (!account.empty()) {
            edUserName->setText(QString::fromStdString(account));
            edUserName->setReadOnly(true);
            userReadOnly_ = true;
            return;
        }
    }
    // A dialog for another server must not pick up the main server's stored values.
    if (inDialog_) return;
    TCustomSettings& s = AppSettings();
    if (!s.OpenSection(LogonSection)) return;
    TSettingsSection& sec = s.Section();
    // Read before the RememberLastUser test, so the backup hosts are known even when no user is
    // remembered.
    MainClient().SetBackupHosts(VarToStr(sec.ReadValueDef("BackupServers", Variant(std::string()))));
    if (!AppOptions().RememberLastUser) return;
    edUserName->setText(
        QString::fromStdString(VarToStr(sec.ReadValueDef("LastUser", Variant(std::string())))));
    const bool keyMode = VarToBool(sec.ReadValueDef("UseKeyFile", Variant(false)));
    cbKeyFileAuth->setChecked(keyMode);
    if (keyMode)
        edKeyFile->setText(
            QString::fromStdString(VarToStr(sec.ReadValueDef("KeyFile", Variant(std::string())))));
    // Called directly because setChecked sends no signal when the state stays the same, as with a
    // stored false on an unchecked box.
    cbKeyFileAuthClick();
}

void TfrmLogon::cbKeyFileAuthClick()
{
    const bool keyMode = cbKeyFileAuth->isChecked();
    secretPlace->setCurrentIndex(keyMode ? 1 : 0);
    txPassword->setText(keyMode ? KeyFileCaption : PasswordCaption);
    // The label's buddy has to follow the page, or its shortcut would lead to the hidden box.
    txPassword->setBuddy(keyMode ? edKeyFile : edPassword);
}

void TfrmLogon::edKeyFileButtonClick()
{
    QFileDialog dialog(this, SelectKeyFileTitle);
    dialog.setObjectName("OpenKeyDialog");
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(tr("All files") + " (*)");
    const std::string current = edKeyFile->text().toStdString();
    // Opens in the folder of the path already entered: "/home/keys/my.key" starts the dialog in
    // "/home/keys".
    if (!current.empty())
        dialog.setDirectory(QString::fromStdString(std::filesystem::path(current).parent_path().string()));
    if (vcl::TModalSeam::Exec(dialog) == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        edKeyFile->setText(dialog.selectedFiles().first());
}

void TfrmLogon::SetEnabledControls(bool Enabled)
{
    // A name fixed by policy stays disabled even when everything else is enabled.
    edUserName->setEnabled(Enabled && !userReadOnly_);
    edPassword->setEnabled(Enabled);
    edKeyFile->setEnabled(Enabled);
    btKeyFileBrowse->setEnabled(Enabled);
    cbKeyFileAuth->setEnabled(Enabled);
}

// Gets the frame ready for another logon. Without RememberLastUser the previous user name and key
// file go and the password page returns, but a name fixed by policy stays.
void TfrmLogon::InitControls()
{
    if (!AppOptions().RememberLastUser) {
        if (!userReadOnly_) edUserName->clear();
        cbKeyFileAuth->setChecked(false);
        edKeyFile->clear();
    }
    SetEnabledControls(true);
    TngClient::WipeStack();
}

bool TfrmLogon::Validate()
{
    // With a password there is nothing to check here; even an empty one is passed on and left for
    // the logon to judge.
    if (!cbKeyFileAuth->isChecked()) return true;
    edKeyFile->setText(QString::fromStdString(Trim(edKeyFile->text().toStdString())));
    if (edKeyFile->text().isEmpty()) {
        MsgBox(NoKeyFileMessage, MB_ICONERROR);
        edKeyFile->setFocus();
        return false;
    }
    return true;
}

bool TfrmLogon::Logon(TServerInfo* Entry)
{
    // Paints at once, since the logon below runs in this same call and holds up normal painting.
    repaint();
    // Comes before the controls are disabled, so a refused input leaves the frame ready for
    // correction.
    if (!Validate()) return false;
    SetEnabledControls(false);
    const bool keyMode = cbKeyFileAuth->isChecked();
    std::string password, keyFile;
    if (keyMode) {
        keyFile = edKeyFile->text().toStdString();
    } else {
        const QByteArray typed = edPassword->text().toUtf8();
        password.assign(typed.constData(), static_cast<size_t>(typed.size()));
        // The box is emptied before connecting, so after a failure the password has to be typed
        // again.
        edPassword->clear();
    }
    const std::string user = edUserName->text().toStdString();
    bool ok = false;
    try {
        if (Entry) {
            Entry->UserName = user;
            // The unused one of password and key file is empty and is still assigned, which clears
            // what an earlier attempt in the other mode left in the entry.
            Entry->SetPassword(password);
            Entry->Client().KeyFile = keyFile;
            ok = Entry->Connect();
        } else {
            // Without a callback the logon simply counts as failed.
            ok = OnMainLogOn && OnMainLogOn(user, password, keyFile);
            // Settings are written only after a real logon to the main server; a failed or offline
            // one leaves the stored values as they were.
            if (ok && !OfflineMode) {
                TCustomSettings& s = AppSettings();
                s.OpenSection(LogonSection);
                TSettingsSection& sec = s.Section();
                sec.WriteValue("BackupServers", Variant(MainClient().BackupHosts()));
                if (AppOptions().RememberLastUser) {
                    // Stores the name the session reports, which can differ from the typed one.
                    sec.WriteValue("LastUser", Variant(MainClient().SessionLogonName()));
                    sec.WriteValue("UseKeyFile", Variant(keyMode));
                    // In password mode the old path is deleted, so no key file from an earlier
                    // logon stays stored.
                    if (keyMode)
                        sec.WriteValue("KeyFile", Variant(keyFile));
                    else
                        sec.DeleteValue("KeyFile");
                }
                s.SaveCurrentSection();
            }
        }
        WipeString(password);
        if (ok && !OfflineMode) {
            TSekvarClient& c = Entry ? Entry->Client() : MainClient();
            const std::string shown = c.SessionLogonName();
            // The box then shows the session's name too, unless it is empty or the policy has
            // fixed the user.
            if (!shown.empty() && !userReadOnly_) edUserName->setText(QString::fromStdString(shown));
        }
    } catch (...) {
        // The wipe above is skipped when the logon throws, so it is repeated here before the
        // exception goes on to the caller.
        WipeString(password);
        TngClient::WipeStack();
        SetEnabledControls(true);
        if (secretPlace->isVisible() && !keyMode)
            edPassword->setFocus();
        else
            edUserName->setFocus();
        throw;
    }
    TngClient::WipeStack();
    // After a success the controls stay disabled until InitControls enables them; after a failure
    // they are released here for the next try.
    if (!ok) {
        SetEnabledControls(true);
        if (!keyMode)
            edPassword->setFocus();
        else
            edUserName->setFocus();
    }
    return ok;
}

} // namespace kastelo
