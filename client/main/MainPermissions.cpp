// The main window's "Permissions..." command and taking ownership of an abandoned database.
#include <QCheckBox>
#include <QPushButton>

#include "admin/PermFrame.h"
#include "admin/Permissions.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/rpc/ngVariantStream.h"
#include "core/session/AccountCalls.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

// Edits the permissions of a database, a folder or the selected records, and lets the current user
// take ownership of a database. PermissionsCommand loads the object, the rows that apply to it and
// the accounts into the dialog, then sends the changes after OK. Folders are changed there
// directly, while records go one at a time through ApplyRecordPermissions, sharing a TRecordApply.
// An object's "options" bits and its "perm_parent_id" together say whose rows apply, so both have
// to change together. The datasets' change logs decide what is sent, which is why preparatory
// edits are merged away before the dialog opens.
constexpr const char* ApplyingMessage = "Applying permissions...";
constexpr const char* SeveralRecordsTitle = "%s, ... (%d)";
// Bits of "options": 0x01 means the object has rows of its own, 0x10 that inherited ones apply
// besides. StateMask covers both, so other bits survive a change: 0x31 & ~0x11 leaves 0x20.
constexpr int OwnRows = 0x01;
constexpr int OwnAndInherited = 0x10;
constexpr int StateMask = 0x11;

using fields::Str;

using fields::Int;

Variant Optional(const std::string& Id)
{
    return Id.empty() ? Variant::Null() : Variant(Id);
}

Variant DeltaOrNull(TClientDataSet& D)
{
    // Null tells the server call that there are no rows to change. An inactive dataset counts as
    // unchanged, and its ChangeCount is not asked for.
    return D.Active() && D.ChangeCount() > 0 ? D.Delta() : Variant::Null();
}

void SetOptional(TField& F, const std::string& Id)
{
    // An empty id is stored as a null field, not as an empty string.
    if (Id.empty())
        F.Clear();
    else
        F.SetAsString(Id);
}

// The state that records of a multi-record change share: the dialog's resulting rows.
struct TRecordApply {
    // The references point at objects of the running PermissionsCommand, so this struct must not
    // outlive that call.
    TSekvarClient& Client;
    TPermissionsForm& Form;
    TClientDataSet& Records;
    // Starts as the dialog's rows. When own rows replace inherited ones, the first record's merged
    // result takes their place.
    TClientDataSet Source;
    std::string DbId;
    // Whether the dialog ended with own rows; worked out once and applied to each record alike.
    bool OwnNow = false;
};

void FetchAndMerge(TRecordApply& A, const std::string& RecordId)
{
    // SetData replaces whatever cdsPerm held, pending changes included. The merge then works the
    // source rows into those the server holds for this record, and the logged differences are what
    // the caller sends.
    A.Form.cdsPerm.SetData(
        A.Client.Call("GetPermissions", {Variant(A.DbId), Variant(RecordId), Variant::Null()}));
    A.Form.MergePermissions(A.Source, A.Form.cdsPerm, RecordId);
}

// The permission state and rows of the current record.
void ApplyRecordPermissions(TRecordApply& A, bool First)
{
    // If "options" changes, the record's row and its permission rows go out together in
    // ApplyRecords. If it does not, at most the permission rows are sent, by the part after the
    // large block.
    TClientDataSet& ds = A.Records;
    const int oldOptions = Int(ds, "options");
    const std::string id = Str(ds, "record_id");
    const bool inherit = A.Form.cbInherit->isChecked();
    const bool log = ds.LogChanges();
    // The change has to be logged to appear in Delta(). The grid's earlier setting is put back
    // after the call, and also when the call fails.
    ds.SetLogChanges(true);
    ds.Edit();
    // With old options 0x20, own rows give 0x21, own rows plus inheritance 0x31, and no own rows
    // 0x20.
    ds.FieldByName("options").SetAsInteger((oldOptions & ~StateMask) | (A.OwnNow ? OwnRows : 0) |
                                           (A.OwnNow && inherit ? OwnAndInherited : 0));
    ds.Post();
    if (ds.ChangeCount() > 0) {
        if (A.OwnNow) {
            // Without inheritance the dialog's rows must become the record's own, so they are
            // merged into its server rows. With it, the first record sends the dialog's logged
            // changes as they are, and only later records need the merge.
            if (!inherit) {
                FetchAndMerge(A, id);
                // Later records get the first record's resulting rows.
                if (First) {
                    // Only the copy's log is merged. cdsPerm has to keep its own log, because the
                    // call below sends its delta.
                    A.Source.SetData(A.Form.cdsPerm.Data());
                    A.Source.MergeChangeLog();
                }
            } else if (!First) {
                FetchAndMerge(A, id);
            }
        }
        Variant reply;
        try {
            reply = A.Client.Call("ApplyRecords", {Variant(A.DbId), ds.Delta(), DeltaOrNull(A.Form.cdsPerm)});
        } catch (...) {
            // A rejected change is undone locally, so the grid does not show a state the server
            // never accepted.
            ds.CancelUpdates();
            ds.SetLogChanges(log);
            throw;
        }
        ds.MergeChangeLog();
        // Logging is off while the server's values are written back; otherwise they would count as
        // new changes and be sent again.
        ds.SetLogChanges(false);
        const int n = reply.IsArray() ? VarArrayHighBound(reply, 1) + 1 : 0;
        // Elements 2 and 3 are read, so at least four are needed; a shorter reply leaves the row
        // as posted. "time_modified" may be absent from the dataset, hence FindField.
        if (n > 3) {
            ds.Edit();
            ds.FieldByName("perm_parent_id").SetAsVariant(reply.GetElementAt(3));
            if (TField* f = ds.FindField("time_modified")) f->SetAsVariant(reply.GetElementAt(2));
            ds.Post();
        }
        ds.SetLogChanges(log);
        if (A.Form.cdsPerm.Active()) A.Form.cdsPerm.MergeChangeLog();
        return;
    }
    ds.SetLogChanges(log);
    // The state stayed the same. A record without own rows needs nothing sent; for one with them,
    // the first record uses the dialog's changes and later ones merge first.
    if (oldOptions & OwnRows) {
        if (!First) FetchAndMerge(A, id);
        if (A.Form.cdsPerm.ChangeCount() > 0) {
            A.Client.Call("ApplyPermissions", {Variant(A.DbId), A.Form.cdsPerm.Delta()});
            A.Form.cdsPerm.MergeChangeLog();
        }
    }
}

} // namespace

void TMainForm::CreatePermissionCommands()
{
    acPermissions->OnExecute = [this](vcl::TAction&) { TryAndShow([this] { acPermissionsExecute(); }); };
    TakeOwnership = [this](const std::string& DbId) { TryAndShow([this, &DbId] { TakeOwnershipOf(DbId); }); };
}

void TMainForm::acPermissionsExecute()
{
    const bool folderMode = FoldersFocused();
    if (!folderMode && !RecordsFocused()) return;
    TFolderNode* n = frmFolders->CurrentNode();
    // Nodes without a database and folders with the id "-" have no permissions to edit here.
    if (!n || n->D.DbId.empty() || n->D.FolderId == "-") return;
    TSekvarClient& client = frmFolders->GetNodeClient(n);
    // Passed by reference so that it is known even after an exception: if the third of five
    // records fails, the views still show the two already changed.
    bool changed = false;
    // Whatever happens, the rights are read again and, after a change, the views follow.
    auto cleanUp = [&] {
        client.ClearRightsCache();
        if (changed) RefreshViews(rfRecords);
    };
    try {
        PermissionsCommand(client, n, folderMode, changed);
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

// "holder" is the id of the object whose permission rows apply. If it equals objectId, the rows
// are the object's own; a database has both ids empty and so counts as owning its rows.
void TMainForm::PermissionsCommand(TSekvarClient& client, TFolderNode* n, bool folderMode, bool& changed)
{
    const std::string db = n->D.DbId;
    TBusyCursor busy;
    auto f = vcl::CreateForm<TPermissionsForm>(client, this);
    f->DatabaseId = db;
    f->SetIsFolder(folderMode);
    TClientDataSet folderRow; // the folder's own row, untouched by reloads of the tree
    std::string objectId, holder, parentHolder, title;
    int flags = 0;
    bool own = false, canChange = false;
    TClientDataSet& records = frmRecords->cdsRecords;
    if (folderMode) {
        objectId = n->D.FolderId;
        if (!objectId.empty()) {
            folderRow.SetData(client.Call("GetFolders", {Variant(db), Variant(), Variant(objectId)}));
            // If the server returns no row for the folder, the command ends without a dialog.
            if (folderRow.IsEmpty()) return;
            holder = Str(folderRow, "perm_parent_id");
            flags = Int(folderRow, "options");
            auto* parent = dynamic_cast<TFolderNode*>(n->parent());
            parentHolder = parent ? parent->D.PermParentId : std::string();
            const std::string parentFolder = parent ? parent->D.FolderId : std::string();
            // Owner rights on the folder or on its parent are enough. For a database, user
            // management also suffices unless it is private.
            canChange = client.HasRight(db, urObjectOwner, n->D.PermParentId, objectId) ||
                        client.HasRight(db, urObjectOwner, parentHolder, parentFolder);
        } else {
            canChange = client.HasRight(db, urObjectOwner) ||
                        (!n->D.IsPrivate && client.HasRight({}, urUserManagement));
        }
        title = n->D.Name;
        own = objectId == holder;
        f->cbInherit->setChecked(objectId != holder || (flags & OwnAndInherited));
    } else {
        if (!records.Active() || records.IsEmpty()) return;
        auto& selected = frmRecords->gRecords->SelectedRows();
        // The count and the loop over records work on the selection, so an empty one is first
        // filled with the current row.
        if (selected.Count() == 0) selected.SetCurrentRowSelected(true);
        title = Str(records, "record_title");
        if (selected.Count() > 1) title = Format(SeveralRecordsTitle, {title, selected.Count()});
        flags = Int(records, "options");
        // Records go by the 0x01 bit, where folders compare ids; the holder is then either the
        // record itself or its stored parent.
        own = flags & OwnRows;
        f->cbInherit->setChecked(!(flags & OwnRows) || (flags & OwnAndInherited));
        objectId = Str(records, "record_id");
        holder = own ? objectId : Str(records, "perm_parent_id");
        f->cbReset->setVisible(false);
        // Disabled as well as hidden, because the check further down combines isEnabled() with
        // canChange and does not look at visibility.
        f->cbReset->setEnabled(false);
        f->cbAdvancedPerm->setVisible(false);
        canChange = client.HasRight(db, urApplyRecord | urOwner, holder) ||
                    client.HasRight(db, urObjectOwner, n->D.PermParentId, n->D.FolderId);
    }
    f->btOk->setEnabled(canChange);
    f->setWindowTitle(f->windowTitle() + QString::fromStdString(": " + title));
    f->ObjectId = objectId;
    f->SourceId = holder;
    f->DatabaseMode = folderMode && objectId.empty();
    f->cbInherit->setEnabled(!f->DatabaseMode && canChange);
    f->cbReset->setEnabled(f->cbReset->isEnabled() && canChange);
    // Compared after OK to tell a switch of inheritance from an edit of rows.
    const bool inheritAtStart = f->cbInherit->isChecked();

    f->cdsUsersAll.SetData(client.Call("GetUsers", {Variant(db), Variant(f->DatabaseMode)}));
    // cdsUsers is thinned out below, while cdsUsersAll keeps the full list.
    f->cdsUsers.SetData(f->cdsUsersAll.Data());
    f->cdsPerm.SetData(CallGetPermissions(client, db, holder));
    bool advanced = false;
    TClientDataSet& perm = f->cdsPerm;
    for (perm.First(); !perm.Eof(); perm.Next()) {
        // Shown on an object without rows of its own, every row is inherited.
        if (!own) {
            perm.Edit();
            perm.FieldByName("inh_action").SetAsInteger(Int(perm, "action"));
            perm.Post();
        }
        if (Int(perm, "inh_perm_id") & urApplyMask) f->InheritedAdvancedFlag = true;
        if (Int(perm, "permission_id") & urApplyMask) advanced = true;
    }
    // The edits above only prepare the display. Merged away, they do not count as the user's
    // changes in the ChangeCount tests after OK.
    perm.MergeChangeLog();
    f->cbAdvancedPerm->setChecked(advanced);
    if (advanced && !own) f->InheritedAdvancedFlag = true;
    // The accounts listed: those with rows here (all of them where the database's rows apply),
    // and at the database level those with database access.
    TClientDataSet& users = f->cdsUsers;
    // The loop header has no Next(): after Delete() the following row is already current, and
    // moving on would skip it.
    for (users.First(); !users.Eof();) {
        const std::string id = Str(users, "user_id");
        bool entries = false, inherited = false;
        for (perm.First(); !perm.Eof(); perm.Next())
            if (Str(perm, "user_id") == id) {
                entries = true;
                if (Int(perm, "inh_action") != 0) inherited = true;
            }
        // At the database level a null permission_id drops an account even if it has rows; one
        // without rows stays only with urAccess. Elsewhere accounts without rows go, unless the
        // holder is empty.
        const bool drop = f->DatabaseMode ? (!entries && Int(users, "permission_id") != urAccess) ||
                                                users.FieldByName("permission_id").IsNull()
                                          : !entries && !holder.empty();
        if (drop) {
            users.Delete();
            continue;
        }
        f->SetAccountType(id,
                          !f->DatabaseMode && ((f->cbInherit->isChecked() && !entries) || inherited) ? 1 : 0);
        users.Next();
    }
    // The removals were only for display; afterwards a change in cdsUsers means the user made it,
    // which decides whether CallApplyUsers runs.
    users.MergeChangeLog();
    f->ReloadUsers();
    busy.End();
    if (f->ShowModal() != QDialog::Accepted) return;

    TBusyCursor applying;
    if (folderMode) {
        const bool inherit = f->cbInherit->isChecked();
        // Read after the dialog closed: its state, not whether it is on screen.
        const bool reset = f->cbReset->isEnabled() && f->cbReset->isChecked();
        auto applyFolder = [&](const Variant& permissions) {
            // Does nothing if the folder's row is unchanged. Otherwise the row, the reset flag and
            // the permission rows go in one call, and the tree node takes over the new holder.
            if (folderRow.ChangeCount() == 0) return;
            client.Call("ApplyFolders", {Variant(db), folderRow.Delta(), Variant(reset), permissions});
            n->D.PermParentId = Str(folderRow, "perm_parent_id");
            changed = true;
        };
        if (inherit == inheritAtStart) {
            // Inheritance stays on, but the folder gained its first own row or lost its last.
            // Gaining turns options 0x00 into 0x11 with the folder as holder; losing turns 0x11
            // into 0x00 with the parent's holder.
            if (inherit && !objectId.empty() && f->HasOwnPermissions() != own) {
                folderRow.Edit();
                if (f->HasOwnPermissions()) {
                    folderRow.FieldByName("perm_parent_id").SetAsString(objectId);
                    // Own rows kept together with the inherited ones: both bits, as the state
                    // 0x10 is only defined with rows of its own.
                    folderRow.FieldByName("options").SetAsInteger(flags | OwnRows | OwnAndInherited);
                } else {
                    SetOptional(folderRow.FieldByName("perm_parent_id"), parentHolder);
                    // The row changes are dropped, so DeltaOrNull passes Null and the folder's new
                    // state alone ends its own rows.
                    perm.CancelUpdates();
                    folderRow.FieldByName("options").SetAsInteger(flags & ~StateMask);
                }
                folderRow.Post();
                applyFolder(DeltaOrNull(perm));
            } else {
                // The folder's row does not change here, so the reset needs a call of its own,
                // made before the folder's rows are sent.
                if (reset) {
                    client.Call("ResetChildPermissions", {Variant(db), Optional(objectId)});
                    changed = true;
                }
                if (perm.ChangeCount() > 0) {
                    client.Call("ApplyPermissions", {Variant(db), perm.Delta()});
                    changed = true;
                }
            }
        } else {
            // Inheritance was switched. Its check box is disabled in database mode, where
            // folderRow was not loaded. Switching it off turns flags 0x31 into 0x21; switching it
            // on clears both bits and sends no permission rows.
            folderRow.Edit();
            int options = flags & ~StateMask;
            if (inherit) {
                SetOptional(folderRow.FieldByName("perm_parent_id"), parentHolder);
            } else {
                folderRow.FieldByName("perm_parent_id").SetAsString(objectId);
                options |= OwnRows;
            }
            folderRow.FieldByName("options").SetAsInteger(options);
            folderRow.Post();
            Variant permissions = Variant::Null();
            if (folderRow.ChangeCount() > 0 && !inherit) {
                // The dialog's rows become the folder's own, merged into what the server holds for it.
                TClientDataSet shown;
                // perm is the dialog's dataset and is overwritten next, so its rows are copied
                // first.
                shown.SetData(perm.Data());
                perm.SetData(
                    client.Call("GetPermissions", {Variant(db), Variant(objectId), Variant::Null()}));
                f->MergePermissions(shown, perm, objectId);
                permissions = DeltaOrNull(perm);
            }
            applyFolder(permissions);
        }
        if (f->DatabaseMode && f->cdsUsers.ChangeCount() > 0) {
            CallApplyUsers(client, Variant::Null(), f->cdsUsers.Delta(), Variant::Null(), Variant());
            changed = true;
        }
        return;
    }

    // Record mode: the current record first, then every other selected one.
    TRecordApply a{client, *f, records, {}, db, f->HasOwnPermissions()};
    // Copied before the first record is applied, because FetchAndMerge overwrites the dialog's
    // dataset.
    a.Source.SetData(perm.Data());
    auto& selected = frmRecords->gRecords->SelectedRows();
    // Applying moves the dataset from record to record. finish returns it to the record the dialog
    // was opened for before the controls follow again, on success and on failure.
    records.DisableControls();
    // The maximum counts the other records: 4 for a selection of five, and never below 0.
    TProgressForm& progress = StartProgress(ApplyingMessage, nullptr, std::max(0, selected.Count() - 1));
    auto finish = [&] {
        records.Locate("record_id", Variant(objectId));
        records.EnableControls();
        progress.Finish();
    };
    try {
        progress.SetStepText(Str(records, "record_title"));
        // Set before the call, since a failure partway may come after some records were stored.
        changed = true;
        ApplyRecordPermissions(a, true);
        for (int i = 0; i < selected.Count(); ++i) {
            // The current record was done first and is skipped, as is a selected row that can no
            // longer be reached.
            if (!selected.GotoItem(i) || Str(records, "record_id") == objectId) continue;
            progress.SetStepText(Str(records, "record_title"));
            progress.SetPosition(i);
            ApplyRecordPermissions(a, false);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// Works in two steps: the user is first given access to the database, then the owner permissions
// on it. The rights cache and the views are refreshed only if the calls succeed.
void TMainForm::TakeOwnershipOf(const std::string& DbId)
{
    TSekvarClient& client = frmFolders->GetCurrentClient();
    TBusyCursor busy;
    TClientDataSet scratch;
    // The fetched rows supply the columns; the delta sent below holds only the appended row.
    scratch.SetData(client.Call("GetUserRights", {Variant(client.UserId)}));
    scratch.Append();
    scratch.FieldByName("rec_id").SetAsString("-");
    scratch.FieldByName("object_id").SetAsString(DbId);
    scratch.FieldByName("user_id").SetAsString(client.UserId);
    scratch.FieldByName("permission_id").SetAsInteger(urAccess);
    scratch.FieldByName("action").SetAsInteger(paAllow);
    scratch.Post();
    CallApplyUsers(client, Variant::Null(), scratch.Delta(), Variant::Null(), Variant());
    // The dataset is reused, so the access right has to be sent before its rows are replaced.
    scratch.SetData(CallGetPermissions(client, DbId, {}, client.UserId));
    scratch.First();
    const bool advanced = TfrmPerm::HasAdvancedPermissions(scratch);
    auto grant = [&](int id) {
        bool found = false;
        // The break leaves the found row current for Edit(). A user's existing row is thus set to
        // allow instead of being joined by a second row for the same permission.
        for (scratch.First(); !scratch.Eof(); scratch.Next())
            if (Str(scratch, "user_id") == client.UserId && Int(scratch, "permission_id") == id) {
                found = true;
                break;
            }
        if (found) {
            scratch.Edit();
        } else {
            scratch.Append();
            scratch.FieldByName("rec_id").SetAsString("-");
            scratch.FieldByName("user_id").SetAsString(client.UserId);
            scratch.FieldByName("permission_id").SetAsInteger(id);
        }
        scratch.FieldByName("action").SetAsInteger(paAllow);
        scratch.Post();
    };
    // With advanced permissions ownership is spread over three ids, each granted separately;
    // otherwise the single urOwner covers it.
    if (advanced) {
        for (int id : {int(urObjectOwner), urApplyFolder | urOwner, urApplyRecord | urOwner})
            grant(id);
    } else {
        grant(urOwner);
    }
    if (scratch.ChangeCount() > 0) client.Call("ApplyPermissions", {Variant(DbId), scratch.Delta()});
    // The cache goes before the refresh, so the views do not work with rights from before the
    // change.
    client.ClearRightsCache();
    RefreshViews(rfAll);
}

} // namespace kastelo
