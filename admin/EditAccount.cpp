// Creating, editing and saving accounts: the users frame's account dialog and the one call that
// sends an account with its rights, memberships, password and place among the units.
#include "admin/AddUser.h"
#include "admin/DomainAccounts.h"
#include "admin/PermFrame.h"
#include "admin/UserMFA.h"
#include "admin/Users.h"
#include "core/common/StrCipher.h"
#include "core/rpc/ngMultiIO.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/AccountCalls.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/Wipe.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>

namespace kastelo
{

namespace
{

// Stands in for user_id in a record the server has not yet numbered. The save compares against it
// to tell a new account from an existing one, then overwrites it with the id in the reply.
constexpr const char* NewId = "-";
constexpr int BackupServerOptions = uoBackupServer | uoPrivTransfer;

// A column the dataset lacks reads as an empty string, so optional ones such as "path" and "sid"
// need no check by the caller.
std::string Str(const TClientDataSet& ds, const char* field)
{
    TField* f = ds.FindField(field);
    return f ? f->AsString() : std::string();
}

// The unit that holds an account: the component of its path before its own id.
std::string UnitOfPath(const std::string& path)
{
    // A path with no backslash, or only a leading one, gives an empty unit. Stopping at position 0
    // also keeps last - 1 below from wrapping round to npos.
    const auto last = path.rfind('\\');
    if (last == std::string::npos || last == 0) return {};
    // For "U1\U2\A7", last is 5 and before is 2, so the result is the two characters from 3, "U2".
    // For "U1\A7" there is no earlier backslash, start is 0 and the result is "U1".
    const auto before = path.rfind('\\', last - 1);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    return path.substr(start, last - start);
}

// Covers both an edited and an appended record. Post and Cancel are guarded with it because a
// built-in account, or one the user may not manage, is shown without entering edit mode.
bool Editing(const TClientDataSet& ds)
{
    return ds.State() == TDataSetState::dsEdit || ds.State() == TDataSetState::dsInsert;
}

} // namespace

// Runs the dialog for the focused account (Edit) or for a new one of the kind in Options, and
// repeats it until a save succeeds or the user cancels. Throughout, cdsUsers has to stand on the
// account being handled, since the form setup, the save and the tree update all read its current
// record.
void TfrmUsers::EditAccount(bool Edit, int Options)
{
    if (!cdsUsers.Active() || !Client) return;
    BeginWaitCursor();
    // Ends the wait cursor exactly once: on an early return or exception through the destructor,
    // or by the explicit End before the dialog becomes modal. The flag stops the destructor from
    // ending it a second time.
    struct TEndBusy {
        bool On = true;
        void End()
        {
            if (On) EndWaitCursor();
            On = false;
        }
        ~TEndBusy() { End(); }
    } busy;
    if (!Edit && invalidView_) ViewAll();
    TUserNode* focused = FocusedNode();
    if (focused) SelectNode(focused);
    // Editing needs a focused node whose record can be located, because everything below reads the
    // current record. A new account can do without one and only loses the focused unit as its
    // default.
    if (Edit && (!focused || focused->Id.empty() || !LocateNodeRecord(focused))) return;
    if (!Edit && focused && (focused->Id.empty() || !LocateNodeRecord(focused))) focused = nullptr;

    // The unit at the start: the account's own, or for a new account the focused unit.
    std::string unitId, unitName, startUnit;
    if (HasPath()) {
        if (Edit)
            unitId = UnitOfPath(Str(cdsUsers, "path"));
        else if (focused && focused->Options == uoOrgUnitOptions)
            unitId = focused->Id;
        // The unit is looked up through a cloned cursor so that cdsUsers stays on the account's
        // own record. A unit that is not in the dataset shows as "?".
        if (!unitId.empty()) {
            TClientDataSet clone;
            clone.CloneCursor(cdsUsers, true);
            unitName = clone.Locate("user_id", Variant(unitId)) ? Str(clone, "user_name") : std::string("?");
        }
        // Stays empty for a new account even when a unit is preset. The preset then differs from
        // startUnit at save time, so it is sent as a placement.
        if (Edit) startUnit = unitId;
    }
    auto form = vcl::CreateForm<TAddUserForm>(*this);
    // Domain accounts can be checked here when a directory is set up.
    form->IsNT = DomainAccountsAvailable();
    form->OrgUnitId = unitId;
    form->edOrgUnit->setText(QString::fromStdString(unitName));
    form->EditExisting = Edit;
    const bool manage = CanManage();
    form->btOk->setEnabled(manage);
    int options = 0;
    if (Edit) {
        options = cdsUsers.FieldByName("options").AsInteger();
        form->ReadOnlyAccount = (options & uoBuiltIn) != 0;
        if (!form->ReadOnlyAccount && manage) cdsUsers.Edit();
        // The unit bit is tested before the group bit because units are also handled as groups
        // further down; the other order would title a unit as a group.
        form->setWindowTitle((options & uoOrgUnit) ? tr("Organizational unit properties")
                             : (options & uoGroup) ? tr("Group properties")
                                                   : tr("User properties"));
        // The stored password is not shown. The fields hold a fixed placeholder instead, and the
        // save takes that unchanged text to mean that no new password was entered.
        if (!(options & uoGroup)) {
            form->edPassword1->setText(TAddUserForm::PasswordPlaceholder);
            form->edPassword2->setText(TAddUserForm::PasswordPlaceholder);
        }
        form->edUserName->setText(QString::fromStdString(Str(cdsUsers, "user_name")));
    } else {
        // The requested kind is turned into the option bits to store: a backup server account also
        // starts with uoPrivTransfer, a unit gets the full uoOrgUnitOptions, and other values pass
        // through as they are.
        options = Options == uoBackupServer ? BackupServerOptions
                  : Options == uoOrgUnit    ? uoOrgUnitOptions
                                            : Options;
        cdsUsers.Append();
        cdsUsers.FieldByName("user_id").SetAsString(NewId);
        cdsUsers.FieldByName("deleted").SetAsInteger(0);
        cdsUsers.FieldByName("options").SetAsInteger(options);
        if (Options == uoBackupServer && cdsUsers.FindField("notes"))
            cdsUsers.FieldByName("notes").SetAsString(BackupServerDescription);
        if (Options == uoGroup) form->setWindowTitle(tr("New group"));
        if (Options == uoBackupServer) form->setWindowTitle(tr("New backup server account"));
        if (Options == uoOrgUnit) form->setWindowTitle(tr("New organizational unit"));
    }
    form->cbCreateHomeDb->setChecked((options & uoHomeDb) != 0);
    // findData returns -1 for a type the list does not have; max turns that into 0, so the first
    // entry is selected rather than none.
    form->cbAccount->setCurrentIndex(std::max(0, form->cbAccount->findData(options & uoTypeMask)));

    const bool group = (options & uoGroup) != 0;
    const bool unit = (options & uoOrgUnit) != 0;
    const bool backup = (options & uoBackupServer) != 0;
    if (group) {
        form->pcPages->setTabText(form->pcPages->indexOf(form->tabMembers), tr("Members"));
        for (QWidget* w :
             {static_cast<QWidget*>(form->cbKeyFile), static_cast<QWidget*>(form->edPassword1),
              static_cast<QWidget*>(form->edPassword2), static_cast<QWidget*>(form->lbPassword1),
              static_cast<QWidget*>(form->lbPassword2), static_cast<QWidget*>(form->cbChangePassword),
              static_cast<QWidget*>(form->cbUserDisabled)})
            w->hide();
        form->cbKeyFile->setProperty("hiddenByKind", true);
        // Nested in the group branch, so a unit first loses the password and key file controls and
        // then the account type, home database and browse controls too.
        if (unit)
            for (QWidget* w :
                 {static_cast<QWidget*>(form->cbAccount), static_cast<QWidget*>(form->lbAccount),
                  static_cast<QWidget*>(form->cbCreateHomeDb), static_cast<QWidget*>(form->btUserNameBrowse)})
                w->hide();
        form->HideMfaPage();
    } else {
        form->cbKeyFile->setChecked((options & uoKeyFile) != 0);
        form->cbUserDisabled->setChecked((options & uoDisabled) != 0);
        form->cbChangePassword->setChecked((options & uoChangePassword) != 0);
        if (backup) {
            form->cbPrivTransfer->show();
            form->cbPrivTransfer->setChecked((options & uoPrivTransfer) != 0);
            for (QWidget* w : {form->tabMembers, form->tabPermissions})
                form->pcPages->removeTab(form->pcPages->indexOf(w));
            form->HideMfaPage();
            for (QWidget* w :
                 {static_cast<QWidget*>(form->btUserNameBrowse), static_cast<QWidget*>(form->cbAccount),
                  static_cast<QWidget*>(form->lbAccount), static_cast<QWidget*>(form->cbKeyFile),
                  static_cast<QWidget*>(form->cbChangePassword), static_cast<QWidget*>(form->cbCreateHomeDb)})
                w->hide();
            form->cbKeyFile->setProperty("hiddenByKind", true);
            form->adjustSize();
        }
    }
    // Locks the fields for a built-in account and for a user without management rights. Only the
    // first case with management rights gets OK back, which leaves the password as the thing to
    // change.
    if (form->ReadOnlyAccount || !manage) {
        for (QLineEdit* e : {form->edFullName, form->edDescr})
            e->setReadOnly(true);
        for (QWidget* w :
             {static_cast<QWidget*>(form->cbAccount), static_cast<QWidget*>(form->cbKeyFile),
              static_cast<QWidget*>(form->cbChangePassword), static_cast<QWidget*>(form->cbUserDisabled),
              static_cast<QWidget*>(form->cbCreateHomeDb), static_cast<QWidget*>(form->btAddMember),
              static_cast<QWidget*>(form->edOrgUnit), static_cast<QWidget*>(form->btOrgUnit)})
            w->setEnabled(false);
        // The password stays editable: a built-in account may get a new one.
        if (form->ReadOnlyAccount && manage) form->btOk->setEnabled(true);
    }
    if (!HasPath())
        for (QWidget* w : {static_cast<QWidget*>(form->edOrgUnit), static_cast<QWidget*>(form->btOrgUnit),
                           static_cast<QWidget*>(form->lbOrgUnit)})
            w->setEnabled(false);
    form->ShowForm();
    busy.End();

    bool saved = false, keyFileWanted = false;
    std::string lastId;
    // Each pass is one showing of the dialog. Cancel and a completed save leave the loop; an
    // exception during the save falls through to the next pass with the same form and its input.
    for (;;) {
        if (form->ShowModal() != QDialog::Accepted) {
            // Cancel drops the record still being edited, and CancelUpdates then drops changes
            // already posted to the log, such as an appended account whose earlier save attempt
            // failed.
            if (Editing(cdsUsers)) cdsUsers.Cancel();
            cdsUsers.CancelUpdates();
            break;
        }
        TBusyCursor saving;
        keyFileWanted =
            !form->cbKeyFile->isHidden() && form->cbKeyFile->isEnabled() && form->cbKeyFile->isChecked();
        std::string password;
        try {
            // Post comes before Delta because an edit still pending in the record is not yet in
            // the change log and would be missing from what is sent.
            if (Editing(cdsUsers)) cdsUsers.Post();
            const Variant usersDelta = cdsUsers.Delta();
            // Lists that were not loaded are sent as Null, which the send step below counts as
            // having no changes.
            const Variant rightsDelta = form->RightsLoaded() ? form->cdsRights.Delta() : Variant::Null();
            const Variant membersDelta = form->MembersLoaded() ? form->cdsMembers.Delta() : Variant::Null();
            if (form->IsUser() && form->edPassword1->isEnabled() &&
                form->edPassword1->text() != TAddUserForm::PasswordPlaceholder &&
                !form->edPassword1->text().isEmpty()) {
                QByteArray bytes = form->edPassword1->text().toUtf8();
                password.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
                std::fill(bytes.begin(), bytes.end(), '\0');
            }
            const Variant passwordValue =
                password.empty() ? Variant() : Variant(EncryptStr(password, TPassphraseKind::Credentials));
            // The plain text is needed only until it has been encrypted. The catch block wipes it
            // as well, for an exception thrown before this point.
            WipeString(password);
            // Left empty, the value means that the unit did not change. Once filled, it pairs the
            // account id with the new unit's id, or with Null when the account is to belong to no
            // unit.
            Variant placement;
            if (HasPath() && form->OrgUnitId != startUnit)
                placement =
                    ngVarArray({Variant(Str(cdsUsers, "user_id")),
                                form->OrgUnitId.empty() ? Variant::Null() : Variant(form->OrgUnitId)});
            // The account's record stays current through the whole save.
            const std::string firstId = Str(cdsUsers, "user_id");
            // Sends one account and returns its id: the server's reply, or firstId when no dataset
            // or placement change exists. The other deltas, the password and the placement are
            // captured, so further accounts sent through it receive the same ones.
            auto send = [&](const Variant& users) -> std::string {
                if (users.IsNull() && rightsDelta.IsNull() && membersDelta.IsNull() && placement.IsEmpty()) {
                    // Only the password can have changed. The accounts dataset logs no change for
                    // an edit that rewrote every field with its own value, so an unchanged
                    // editable account arrives here too (not only a built-in one).
                    if (!passwordValue.IsEmpty())
                        Client->RequestVariant(
                            ngCmdChangePassword,
                            ngVarArray({passwordValue, Variant::Null(), Variant(firstId)}));
                    return firstId;
                }
                std::vector<Variant> params =
                    ApplyUsersParams(users, rightsDelta, membersDelta, passwordValue);
                // The extended call takes the placement as one more parameter, so it is added even
                // when empty; without paths the plain call is used and the parameter is left out.
                if (HasPath()) params.push_back(placement);
                return VarToStr(Client->Call(HasPath() ? "ApplyUsersEx" : "ApplyUsers", params));
            };
            // Brings the tree in line with what was just saved. The variable established follows
            // the unit that the membership changes put the account in, so that the last step moves
            // the node only if the form names a different one.
            auto placeNode = [&](TUserNode* node) {
                std::string established = startUnit;
                if (!membersDelta.IsNull() && form->cdsMembers.FindField("options")) {
                    if (node->Options == uoOrgUnitOptions) {
                        // Members added in the dialog move under the unit, removed ones to the top.
                        TClientDataSet& ds = form->cdsMembers;
                        for (ds.First(); !ds.Eof(); ds.Next())
                            if (TUserNode* m = FindNodeById(Str(ds, "user_id")))
                                MoveToOrgUnit(m, node->Id, node);
                        // Compares the former members with the current list: whoever is no longer
                        // in it loses the unit as parent.
                        for (form->cdsMembersOld.First(); !form->cdsMembersOld.Eof();
                             form->cdsMembersOld.Next()) {
                            const std::string id = Str(form->cdsMembersOld, "user_id");
                            if (!form->cdsMembers.Locate("user_id", Variant(id)))
                                if (TUserNode* m = FindNodeById(id)) MoveToOrgUnit(m, {}, nullptr);
                        }
                    } else {
                        // For an account that is not a unit, the unit is found among its
                        // memberships by its options. If several rows match, the last one counts;
                        // if none does, the node goes to the top.
                        established.clear();
                        for (form->cdsMembers.First(); !form->cdsMembers.Eof(); form->cdsMembers.Next())
                            if (form->cdsMembers.FieldByName("options").AsInteger() == uoOrgUnitOptions)
                                established = Str(form->cdsMembers, "group_id");
                        MoveToOrgUnit(node, established, nullptr);
                    }
                }
                if (form->OrgUnitId != established) MoveToOrgUnit(node, form->OrgUnitId, nullptr);
            };
            // The server call precedes all changes to the tree, so if it throws, the tree still
            // shows the state before the save.
            const std::string reply = send(usersDelta);
            TUserNode* node = nullptr;
            // The reply replaces the placeholder id before the node is added. A path of just the
            // id means the top level, the same case in which UnitOfPath returns an empty string;
            // placeNode then moves the node to its unit.
            if (firstId == NewId) {
                cdsUsers.Edit();
                cdsUsers.FieldByName("user_id").SetAsString(reply);
                if (TField* path = cdsUsers.FindField("path")) path->SetAsString(reply);
                cdsUsers.Post();
                node = AddNode(nullptr);
            } else {
                node = FindNodeById(firstId);
            }
            if (node) FillNodeData(*node);
            // Makes the saved record the new baseline. Without this the next Delta would send the
            // same account again, and a later CancelUpdates would undo it locally although the
            // server has it.
            cdsUsers.MergeChangeLog();
            lastId = Str(cdsUsers, "user_id");
            saved = true;
            if (node) placeNode(node);
            // The database's own rights and the multi-factor settings follow the account.
            auto sendExtras = [&](const std::string& id) {
                form->frmPerm->SetUserId(id);
                if (form->RightsLoaded()) form->frmPerm->ApplyDatabaseRights();
                if (form->MfaLoaded() && form->frmUserMFA) {
                    // Caught here because the outer handler would open the dialog again for an
                    // account that is already saved.
                    try {
                        form->frmUserMFA->SaveSettings(Str(cdsUsers, "user_name"), id, Str(cdsUsers, "sid"));
                    } catch (...) {
                        ShowCurrentException(); // the account stays saved
                    }
                }
            };
            sendExtras(lastId);
            // Further verified names: copies of the first account created in this call.
            const std::string copyFrom = lastId;
            while (firstId == NewId && !form->Accounts.empty()) {
                // Append moves cdsUsers to the new row, so a second cursor holds the first account
                // as the source of the copied fields.
                TClientDataSet source;
                source.CloneCursor(cdsUsers, true);
                if (!source.Locate("user_id", Variant(copyFrom))) break;
                const TAccountInfo next = form->Accounts.front();
                // Lists the names still to be created, including this one: with B and C left, the
                // field reads "B;C". If sending fails, the dialog opens again with that text.
                std::string rest;
                for (const auto& a : form->Accounts)
                    rest += (rest.empty() ? "" : ";") + a.Name;
                form->edUserName->setText(QString::fromStdString(rest));
                cdsUsers.Append();
                for (int i = 0; i < source.FieldCount(); ++i)
                    cdsUsers.FieldByName(source.Fields(i).FieldName()).SetValue(source.Fields(i).Value());
                // Must follow the copying loop, which has just filled in the first account's real
                // id. The captured placement also names the account by this placeholder, so it
                // fits each copy.
                cdsUsers.FieldByName("user_id").SetAsString(NewId);
                cdsUsers.FieldByName("user_name").SetAsString(next.Name);
                if (!next.Sid.empty()) cdsUsers.FieldByName("sid").SetAsString(next.Sid);
                form->Accounts.erase(form->Accounts.begin());
                cdsUsers.Post();
                // The log was merged after the previous account, so this Delta holds just the one
                // appended record.
                const std::string id = send(cdsUsers.Delta());
                cdsUsers.Edit();
                cdsUsers.FieldByName("user_id").SetAsString(id);
                if (TField* path = cdsUsers.FindField("path")) path->SetAsString(id);
                cdsUsers.Post();
                cdsUsers.MergeChangeLog();
                TUserNode* n = AddNode(nullptr);
                placeNode(n);
                lastId = id;
                sendExtras(id);
            }
            break;
        } catch (...) {
            WipeString(password);
            ShowCurrentException();
            // The dialog opens again with the user's input; what was sent stays sent.
            if (!Editing(cdsUsers) && !form->ReadOnlyAccount && manage) cdsUsers.Edit();
        }
    }
    // lastId outlives the loop, so the last account created is selected even when a later one
    // failed and the user then cancelled.
    if (!lastId.empty())
        if (TUserNode* n = FindNodeById(lastId)) SelectNode(n);
    // A new user who is to log on with a key file gets it at once.
    if (saved && !Edit && keyFileWanted && cdsUsers.Locate("user_id", Variant(lastId)) &&
        !(cdsUsers.FieldByName("options").AsInteger() & uoKeyFile))
        CreateKeyFile();
    // The account's password field is cleared; the text the toolkit kept is its own.
    form->edPassword1->clear();
    form->edPassword2->clear();
    // Set as soon as one account is through, so listeners are also told when the user cancels
    // after a partly completed save.
    if (saved) NotifyChanged();
}

} // namespace kastelo
