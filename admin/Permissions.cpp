/*
 * Runs a dialog that edits the permission rows of one object and shows, on a second tab, the
 * effective rights of an account. The accounts are in cdsUsers and their rows in cdsPerm; choosing
 * an account in gUsers leads to ShowUser, which writes the frame's states back to cdsPerm and then
 * builds the tree for the new account. Code that changes cdsPerm behind the frame therefore first
 * empties the frame and current_, or stale states would be saved over the change. Rights exist in
 * a plain model without scope bits and an advanced one with them, and ConvertModel rewrites the
 * rows between the two. OK runs PrepareForApply, which saves the frame and reduces the rows to
 * what has to be stored.
 */
#include "admin/Permissions.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "admin/PermFrame.h"
#include "admin/SelectUser.h"
#include "core/common/Versions.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "platform/db/FieldValues.h"

namespace kastelo
{

namespace
{

// 0x500 is 1280 in decimal, so the literal 1280 passed as a scope further down means the same
// bits.
constexpr int ScopeThis = 0x500;

using fields::Str;

using fields::Int;

// Callers depend on the side effect: on success D's cursor stays on the account's row, which they
// then read, edit or delete. On failure the cursor has run to the end, so it must not be called on
// a dataset that a loop is still walking.
bool LocateUser(TClientDataSet& D, const std::string& Id)
{
    if (!D.Active()) return false;
    for (D.First(); !D.Eof(); D.Next())
        if (Str(D, "user_id") == Id) return true;
    return false;
}

// The scope bits a normalisation step looks at.
int ScopeBits(int Scope)
{
    return Scope == 1280 ? ScopeThis : Scope;
}

} // namespace

// Builds both tabs and connects the handlers, but fills in no accounts: that waits for FormShow,
// when the opener's datasets and options are in place. The handlers run inside TryAndShow.
TPermissionsForm::TPermissionsForm(TSekvarClient& Client, QWidget* Owner) : TFormEx(Owner), client_(Client)
{
    setObjectName("PermissionsForm");
    setWindowTitle(tr(Caption));
    SetHelpContext(HelpContextId);
    setMinimumSize(475, 400);
    auto* layout = new QVBoxLayout(this);
    pages = new QTabWidget(this);
    pages->setObjectName("pages");
    layout->addWidget(pages);

    tabPerm = new QWidget;
    tabPerm->setObjectName("tabPerm");
    auto* permLayout = new QVBoxLayout(tabPerm);
    splitter = new QSplitter(Qt::Vertical, tabPerm);
    auto* usersPanel = new QWidget(splitter);
    auto* usersLayout = new QHBoxLayout(usersPanel);
    usersLayout->setContentsMargins(0, 0, 0, 0);
    gUsers = new QTreeWidget(usersPanel);
    gUsers->setObjectName("gUsers");
    gUsers->setColumnCount(2);
    gUsers->setHeaderLabels({tr("Name"), tr("Full name")});
    gUsers->setRootIsDecorated(false);
    gUsers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    usersLayout->addWidget(gUsers);
    auto* userButtons = new QVBoxLayout;
    btAdd = new QPushButton(tr("Add..."), usersPanel);
    btAdd->setObjectName("btAdd");
    btRemove = new QPushButton(tr("Remove"), usersPanel);
    btRemove->setObjectName("btRemove");
    userButtons->addWidget(btAdd);
    userButtons->addWidget(btRemove);
    userButtons->addStretch();
    usersLayout->addLayout(userButtons);
    frmPermissions = new TfrmPerm(splitter);
    frmPermissions->setObjectName("frmPermissions");
    frmPermissions->SetClient(&Client);
    splitter->addWidget(usersPanel);
    splitter->addWidget(frmPermissions);
    splitter->setSizes({DefaultUsersHeight, 220});
    permLayout->addWidget(splitter);
    cbInherit = new QCheckBox(tr(InheritCaption), tabPerm);
    cbInherit->setObjectName("cbInherit");
    cbAdvancedPerm = new QCheckBox(tr(AdvancedCaption), tabPerm);
    cbAdvancedPerm->setObjectName("cbAdvancedPerm");
    cbReset = new QCheckBox(tr(ResetCaption), tabPerm);
    cbReset->setObjectName("cbReset");
    permLayout->addWidget(cbInherit);
    permLayout->addWidget(cbAdvancedPerm);
    permLayout->addWidget(cbReset);
    pages->addTab(tabPerm, tr("Permissions"));

    tabEffectivePerm = new QWidget;
    tabEffectivePerm->setObjectName("tabEffectivePerm");
    auto* effLayout = new QVBoxLayout(tabEffectivePerm);
    auto* userRow = new QHBoxLayout;
    userRow->addWidget(new QLabel(tr("Current user:"), tabEffectivePerm));
    edCurUser = new QLineEdit(tabEffectivePerm);
    edCurUser->setObjectName("edCurUser");
    edCurUser->setReadOnly(true);
    btCurUser = new QToolButton(tabEffectivePerm);
    btCurUser->setObjectName("btCurUser");
    btCurUser->setText("...");
    btCurUser->setToolTip(tr("Select user account"));
    userRow->addWidget(edCurUser, 1);
    userRow->addWidget(btCurUser);
    effLayout->addLayout(userRow);
    effLayout->addWidget(new QLabel(tr("Effective permissions:"), tabEffectivePerm));
    frmEPerm = new TfrmPerm(tabEffectivePerm);
    frmEPerm->setObjectName("frmEPerm");
    frmEPerm->SetClient(&Client);
    frmEPerm->SetEffectiveMode(true);
    effLayout->addWidget(frmEPerm);
    pages->addTab(tabEffectivePerm, tr("Effective permissions"));

    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;

    frmPermissions->ShowAccess = true;
    frmPermissions->KeepZero = true;
    // The effective tab starts with the session's own account until ChooseEffectiveUser picks
    // another.
    frmEPerm->SetUserId(Client.UserId);
    edCurUser->setText(QString::fromStdString(Client.UserDisplayName));

    connect(btOk, &QPushButton::clicked, this, [this] {
        TryAndShow([this] {
            // Must come before accept: if it throws, accept is not reached and the dialog stays
            // open with its rows.
            PrepareForApply();
            accept();
        });
    });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(btAdd, &QPushButton::clicked, this, [this] { TryAndShow([this] { AddClick(); }); });
    connect(btRemove, &QPushButton::clicked, this, [this] { TryAndShow([this] { RemoveClick(); }); });
    connect(cbInherit, &QCheckBox::clicked, this, [this] { TryAndShow([this] { cbInheritClick(); }); });
    // clicked, unlike toggled, is not emitted by setChecked, so cbInheritClick can set this box
    // from code without starting a second conversion.
    connect(cbAdvancedPerm, &QCheckBox::clicked, this, [this] {
        if (isVisible()) TryAndShow([this] { cbAdvancedPermClick(); });
    });
    // Clearing and refilling the list also changes the current item; loading_ keeps those changes
    // from running ShowUser on a half-built list. A null item becomes an empty id, which leaves
    // the frame empty.
    connect(gUsers, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (loading_) return;
        TryAndShow(
            [this, item] { ShowUser(item ? item->data(0, Qt::UserRole).toString().toStdString() : ""); });
    });
    // The effective rights are built when their tab is first opened, not when the dialog starts.
    connect(pages, &QTabWidget::currentChanged, this, [this](int index) {
        if (pages->widget(index) == tabEffectivePerm) TryAndShow([this] { ShowEffective(); });
    });
    connect(btCurUser, &QToolButton::clicked, this,
            [this] { TryAndShow([this] { ChooseEffectiveUser(); }); });
    // This default size has to be set before LoadPosition, so that a stored size can replace it.
    resize(520, 520);
    // Position, size and the users panel's height from the settings store.
    LoadPosition(&ProgramSettings(), objectName().toStdString());
    const int users = VarToInt(Section().ReadValueDef("Splitter", Variant(int32_t(DefaultUsersHeight))));
    // Uses the height after LoadPosition. At a height of 520, a stored 150 gives 150 and 370,
    // while a stored 400 gives 400 and the minimum 220, which the splitter scales to the room it
    // has.
    splitter->setSizes({std::max(users, 0), std::max(220, height() - users)});
}

TPermissionsForm::~TPermissionsForm()
{
    // An exception leaving a destructor would end the program, so a failing settings store is just
    // logged. The layout is saved after Cancel as well as after OK.
    try {
        Section().WriteValue("Splitter", Variant(int32_t(splitter->sizes().value(0))));
        SavePosition(&ProgramSettings(), objectName().toStdString());
    } catch (...) {
        LogCurrentException();
    }
}

// The flag is held by the frames and not by the form. Both must be set together, since GetIsFolder
// reads the first frame but also decides how the effective tree is built.
void TPermissionsForm::SetIsFolder(bool Value)
{
    frmPermissions->IsFolder = Value;
    frmEPerm->IsFolder = Value;
}

bool TPermissionsForm::GetIsFolder() const
{
    return frmPermissions->IsFolder;
}

bool TPermissionsForm::Advanced() const
{
    return cbAdvancedPerm->isChecked();
}

// An account not in atype_ counts as type 0, the type AddClick gives to new accounts. Any other
// type is treated as inherited while cbInherit is checked.
int TPermissionsForm::AccountType(const std::string& UserId) const
{
    auto it = atype_.find(UserId);
    return it == atype_.end() ? 0 : it->second;
}

void TPermissionsForm::showEvent(QShowEvent* Event)
{
    TFormEx::showEvent(Event);
    // FormShow cancels pending edits through cbInheritClick, so running it again when the dialog
    // is hidden and shown would lose the user's work.
    if (shown_) return;
    shown_ = true;
    TryAndShow([this] { FormShow(); });
}

void TPermissionsForm::FormShow()
{
    // A ServerVersion of 0 passes this check just as 3.0.282 and later do.
    const bool choose = btOk->isEnabled() &&
                        (client_.ServerVersion == 0 || client_.ServerVersion >= MakeVersion(3, 0, 282)) &&
                        client_.HasRight(DatabaseId, urObjectOwner);
    btCurUser->setEnabled(choose);
    btCurUser->setVisible(choose);
    // The starting states must be recorded before cbInheritClick, which compares the box with
    // them. In this first call both are equal, so no rows are converted.
    initialInherit_ = cbInherit->isChecked();
    initialAdvanced_ = cbAdvancedPerm->isChecked();
    // Sets canAddMore_, which UpdateButtons reads during the cbInheritClick call below.
    CheckUsersComplete();
    cbInheritClick();
}

// Rebuilds the list from cdsUsers with no current item and without notifying ShowUser. The caller
// has to select an item afterwards, and that selection loads the frame.
void TPermissionsForm::ReloadUsers()
{
    loading_ = true;
    gUsers->clear();
    if (cdsUsers.Active())
        for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next()) {
            auto* item = new QTreeWidgetItem(gUsers);
            item->setText(0, QString::fromStdString(Str(cdsUsers, "user_name")));
            item->setText(1, QString::fromStdString(Str(cdsUsers, "full_name")));
            item->setData(0, Qt::UserRole, QString::fromStdString(Str(cdsUsers, "user_id")));
        }
    for (int c = 0; c < 2; ++c) {
        gUsers->resizeColumnToContents(c);
        // Content 30 wide gets 50, the minimum; content 60 wide gets 68.
        gUsers->setColumnWidth(c, std::max(50, gUsers->columnWidth(c) + 8));
    }
    loading_ = false;
}

// Add is worth offering when cdsUsersAll has at least one account that cdsUsers lacks: with a, b
// and c against a and b the result is true. The cursors of both datasets are moved.
void TPermissionsForm::CheckUsersComplete()
{
    canAddMore_ = false;
    if (!btOk->isEnabled() || !cdsUsersAll.Active()) return;
    std::set<std::string> listed;
    if (cdsUsers.Active())
        for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next())
            listed.insert(Str(cdsUsers, "user_id"));
    for (cdsUsersAll.First(); !cdsUsersAll.Eof(); cdsUsersAll.Next())
        if (!listed.count(Str(cdsUsersAll, "user_id"))) canAddMore_ = true;
}

void TPermissionsForm::UpdateButtons()
{
    const bool editable = !frmPermissions->ReadOnly();
    btAdd->setEnabled(canAddMore_ && editable);
    // An inherited account cannot be removed while inheritance is on, because its entry does not
    // come from this object.
    btRemove->setEnabled(editable && gUsers->topLevelItemCount() > 0 &&
                         (!cbInherit->isChecked() || AccountType(current_) == 0));
    cbAdvancedPerm->setEnabled(editable && !(InheritedAdvancedFlag && cbInherit->isChecked()));
}

void TPermissionsForm::ShowUser(const std::string& UserId)
{
    // Has to run first: the frame still holds the nodes and the id of the account being left, and
    // Clear would drop its edits.
    if (cdsPerm.Active()) frmPermissions->SaveToDataSet(cdsPerm, true);
    frmPermissions->Clear();
    current_ = UserId;
    frmPermissions->SetUserId(UserId);
    if (!UserId.empty() && cdsPerm.Active()) {
        // At the database level a deny (2) may stand just in the account's cdsUsers row. It is
        // copied to the access rows before the nodes are built, so that the tree shows it.
        if (DatabaseMode && LocateUser(cdsUsers, UserId) && Int(cdsUsers, "action") == 2)
            AddAccessRows(UserId, 2, true);
        // The plain model shows unscoped rights, a folder in the advanced model shows its several
        // scopes, and a single record needs the record scope alone.
        if (!Advanced())
            frmPermissions->AddRightNodes(nullptr, &cdsPerm, 0, DatabaseMode, ObjectId);
        else if (GetIsFolder())
            frmPermissions->AddScopedRightNodes(nullptr, &cdsPerm, DatabaseMode, ObjectId);
        else
            frmPermissions->AddRightNodes(nullptr, &cdsPerm, urApplyRecord, DatabaseMode, ObjectId);
    }
    UpdateButtons();
}

// Rows made here carry rec_id "-", as opposed to "*", which HasOwnPermissions and MergePermissions
// treat as not the object's own. inh_action is written when it is not 0 and the dataset has such a
// field.
void TPermissionsForm::AddRightRow(const std::string& UserId, int PermissionId, int InhAction, int Action)
{
    cdsPerm.Append();
    cdsPerm.FieldByName("rec_id").SetAsString("-");
    if (!ObjectId.empty()) cdsPerm.FieldByName("object_id").SetAsString(ObjectId);
    cdsPerm.FieldByName("user_id").SetAsString(UserId);
    cdsPerm.FieldByName("permission_id").SetAsInteger(PermissionId);
    cdsPerm.FieldByName("action").SetAsInteger(Action);
    if (InhAction != 0)
        if (TField* f = cdsPerm.FindField("inh_action")) f->SetAsInteger(InhAction);
    cdsPerm.Post();
}

// Ensures one access row for the account in the given scope. An existing row keeps its action
// unless Overwrite is set; a missing one is added with Action.
void TPermissionsForm::EnsureAccessScope(const std::string& UserId, int Scope, int Action, bool Overwrite)
{
    const int id = urAccess | Scope;
    for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next())
        if (Str(cdsPerm, "user_id") == UserId && Str(cdsPerm, "object_id") == ObjectId &&
            Int(cdsPerm, "permission_id") == id) {
            if (Overwrite) {
                cdsPerm.Edit();
                cdsPerm.FieldByName("action").SetAsInteger(Action);
                cdsPerm.Post();
            }
            return;
        }
    AddRightRow(UserId, id, 0, Action);
}

// The scopes follow the model: one unscoped row in the plain model, three rows for a folder in the
// advanced one, and just the record row for anything else. PrepareForApply walks the same scopes,
// so the two must change together.
void TPermissionsForm::AddAccessRows(const std::string& UserId, int Action, bool Overwrite)
{
    if (!Advanced()) {
        EnsureAccessScope(UserId, 0, Action, Overwrite);
        return;
    }
    if (GetIsFolder()) {
        EnsureAccessScope(UserId, 1280, Action, Overwrite);
        EnsureAccessScope(UserId, urApplyFolder, Action, Overwrite);
    }
    EnsureAccessScope(UserId, urApplyRecord, Action, Overwrite);
}

void TPermissionsForm::AddClick()
{
    TBusyCursor busy;
    auto f = vcl::CreateForm<TSelectUserForm>(this);
    f->AllowOrgUnits = true;
    std::set<std::string> listed;
    if (cdsUsers.Active())
        for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next())
            listed.insert(Str(cdsUsers, "user_id"));
    // The candidates are the opener's accounts in both modes: at the database level those are
    // every account with its access row, so no second account list is fetched.
    f->LoadUsers(cdsUsersAll, listed);
    busy.End();
    if (f->ShowModal() != QDialog::Accepted) return;
    // Saved here because the frame is emptied below before the next ShowUser. A cancelled
    // selection returns earlier and changes nothing.
    if (cdsPerm.Active()) frmPermissions->SaveToDataSet(cdsPerm, true);
    std::string last;
    for (std::string id = f->NextSelectedId(); !id.empty(); id = f->NextSelectedId()) {
        // The second LocateUser does more than check: it puts cdsUsersAll on the row that is
        // copied below.
        if (LocateUser(cdsUsers, id) || !LocateUser(cdsUsersAll, id)) continue;
        cdsUsers.Append();
        // Fields are matched by name, and those cdsUsers does not have are skipped.
        for (int i = 0; i < cdsUsersAll.FieldCount(); ++i)
            if (TField* to = cdsUsers.FindField(cdsUsersAll.Fields(i).FieldName()))
                to->SetValue(cdsUsersAll.Fields(i).Value());
        // At the database level the account's own cdsUsers row carries the access right, so no
        // cdsPerm row is added. Otherwise access is an ordinary cdsPerm row.
        if (DatabaseMode) {
            if (Str(cdsUsers, "rec_id").empty()) cdsUsers.FieldByName("rec_id").SetAsString("-");
            cdsUsers.FieldByName("object_id").SetAsString(DatabaseId);
            cdsUsers.FieldByName("permission_id").SetAsInteger(urAccess);
            cdsUsers.FieldByName("action").SetAsInteger(paAllow);
            cdsUsers.Post();
        } else {
            cdsUsers.Post();
            atype_[id] = 0;
            AddAccessRows(id, 1, true);
        }
        last = id;
    }
    CheckUsersComplete();
    current_.clear();
    frmPermissions->SetUserId({});
    frmPermissions->Clear();
    ReloadUsers();
    // The account added last becomes the current one.
    for (int i = 0; i < gUsers->topLevelItemCount(); ++i)
        if (gUsers->topLevelItem(i)->data(0, Qt::UserRole).toString().toStdString() == last)
            gUsers->setCurrentItem(gUsers->topLevelItem(i));
    // If nothing was added, last is empty and matches no item, so the first account is selected
    // instead.
    if (!gUsers->currentItem() && gUsers->topLevelItemCount() > 0)
        gUsers->setCurrentItem(gUsers->topLevelItem(0));
    UpdateButtons();
}

void TPermissionsForm::RemoveClick()
{
    // The ids are collected before the list is rebuilt, which destroys the items. Without a
    // selection the current account is taken.
    std::vector<std::string> ids;
    for (auto* item : gUsers->selectedItems())
        ids.push_back(item->data(0, Qt::UserRole).toString().toStdString());
    if (ids.empty() && !current_.empty()) ids.push_back(current_);
    if (ids.empty()) return;
    // Empties the frame before the rows go; otherwise the save at the start of the next ShowUser
    // could write the removed account's states back.
    frmPermissions->SetUserId({});
    frmPermissions->Clear();
    current_.clear();
    for (const auto& id : ids) {
        // Delete leaves the cursor on the following row, so Next is called just for rows that
        // stay. The other deleting loops here work the same way.
        for (cdsPerm.First(); !cdsPerm.Eof();)
            if (Str(cdsPerm, "user_id") == id)
                cdsPerm.Delete();
            else
                cdsPerm.Next();
        if (LocateUser(cdsUsers, id)) cdsUsers.Delete();
    }
    CheckUsersComplete();
    ReloadUsers();
    if (gUsers->topLevelItemCount() > 0) gUsers->setCurrentItem(gUsers->topLevelItem(0));
    UpdateButtons();
}

// Applies the inheritance box, starting again from the unedited rows. Turning inheritance on where
// it was off makes the frame read-only; returning to an initial "on" restores the starting state;
// turning off an initial "on" makes the inherited rows the object's own.
void TPermissionsForm::cbInheritClick()
{
    const bool inherit = cbInherit->isChecked();
    frmPermissions->SetReadOnly(!btOk->isEnabled() || (inherit && !initialInherit_));
    frmPermissions->InheritMode = inherit;
    frmPermissions->SetUserId({});
    frmPermissions->Clear();
    current_.clear();
    // Switching the inheritance discards every edit made so far.
    if (cdsUsers.Active()) cdsUsers.CancelUpdates();
    if (cdsPerm.Active()) cdsPerm.CancelUpdates();
    // The rows are back in their starting model after CancelUpdates, so the advanced box must
    // match them again.
    if (inherit && initialInherit_) cbAdvancedPerm->setChecked(initialAdvanced_);
    if (!inherit && initialInherit_ && cdsPerm.Active()) {
        for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next()) {
            const int id = Int(cdsPerm, "permission_id"), base = id & urCodeMask, scope = id & urApplyMask;
            // Outside database mode rows with codes 102 to 109 are not taken over and keep their
            // object_id.
            if (!DatabaseMode && base >= 102 && base <= 109) continue;
            // A record takes over neither folder scopes nor the insert right.
            if (!GetIsFolder() && (scope == ScopeThis || scope == urApplyFolder || base == urInsertData))
                continue;
            // Insert has no "this" variant, in line with ConvertModel, which creates none either.
            if (GetIsFolder() && id == (ScopeThis | urInsertData)) continue;
            cdsPerm.Edit();
            if (ObjectId.empty())
                cdsPerm.FieldByName("object_id").Clear();
            else
                cdsPerm.FieldByName("object_id").SetAsString(ObjectId);
            cdsPerm.Post();
        }
        // A record in the advanced model falls back to the plain one. Rows that already fit the
        // target model pass through ConvertModel unchanged.
        if (GetIsFolder() || !Advanced())
            ConvertModel(Advanced());
        else {
            cbAdvancedPerm->setChecked(false);
            ConvertModel(false);
        }
        if (cdsUsers.Active())
            for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next()) {
                const std::string id = Str(cdsUsers, "user_id");
                // Gives every listed account an access row to show, while an action taken over
                // from the inherited rows is kept.
                AddAccessRows(id, 1, false);
                LocateUser(cdsUsers, id);
            }
    }
    ReloadUsers();
    if (gUsers->topLevelItemCount() > 0)
        gUsers->setCurrentItem(gUsers->topLevelItem(0));
    else
        ShowUser({});
    UpdateButtons();
}

// Rewrites this object's rows between the models and leaves other objects' rows alone. To
// advanced, one modify row with action 1 outside database mode becomes three rows with action 1:
// this, folder and record. To plain, the scoped variants of a right shrink to a single row.
void TPermissionsForm::ConvertModel(bool ToAdvanced)
{
    if (!cdsPerm.Active()) return;
    struct TRowData {
        std::string User;
        int Id, Action, Inh;
    };
    std::vector<TRowData> added;
    std::set<std::pair<std::string, int>> bases;
    // Collected in a pass of its own because an unscoped row may come after its scoped variants,
    // and it must win over them.
    if (!ToAdvanced)
        for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next())
            if (Str(cdsPerm, "object_id") == ObjectId && !(Int(cdsPerm, "permission_id") & urApplyMask))
                bases.insert({Str(cdsPerm, "user_id"), Int(cdsPerm, "permission_id")});
    for (cdsPerm.First(); !cdsPerm.Eof();) {
        if (Str(cdsPerm, "object_id") != ObjectId) {
            cdsPerm.Next();
            continue;
        }
        const int id = Int(cdsPerm, "permission_id");
        const std::string user = Str(cdsPerm, "user_id");
        if (ToAdvanced) {
            // Compares the whole id, so a row that already has scope bits is passed over and a
            // repeated conversion adds nothing.
            const bool scopable =
                id == urAccess || id == urOwner || (id >= urPrintExport && id <= urDeleteData);
            if (!scopable) {
                cdsPerm.Next();
                continue;
            }
            // New rows are kept aside and appended after the loop, so that the loop does not meet
            // them.
            added.push_back({user, id | urApplyFolder, Int(cdsPerm, "action"), Int(cdsPerm, "inh_action")});
            added.push_back({user, id | urApplyRecord, Int(cdsPerm, "action"), Int(cdsPerm, "inh_action")});
            // These rights get just the folder and record variants, so the original row goes
            // instead of becoming the "this" variant.
            if (id == urInsertData || (DatabaseMode && (id == urModifyData || id == urDeleteData))) {
                cdsPerm.Delete();
                continue;
            }
            cdsPerm.Edit();
            cdsPerm.FieldByName("permission_id").SetAsInteger(id | ScopeThis);
            cdsPerm.Post();
            cdsPerm.Next();
        } else {
            if (!(id & urApplyMask)) {
                cdsPerm.Next();
                continue;
            }
            const int base = id & urCodeMask;
            // The first variant in row order decides: if a deny (2) for folders precedes an allow
            // (1) for records, the plain row is a deny.
            if (bases.count({user, base})) {
                cdsPerm.Delete();
                continue;
            }
            bases.insert({user, base}); // the first converted variant keeps its action
            cdsPerm.Edit();
            cdsPerm.FieldByName("permission_id").SetAsInteger(base);
            cdsPerm.Post();
            cdsPerm.Next();
        }
    }
    for (const auto& r : added)
        AddRightRow(r.User, r.Id, r.Inh, r.Action);
}

void TPermissionsForm::cbAdvancedPermClick()
{
    // The frame's edits are written first so that the conversion carries them.
    if (cdsPerm.Active()) frmPermissions->SaveToDataSet(cdsPerm, true);
    // A copy is needed because current_ is cleared before ShowUser gets the id.
    const std::string user = current_;
    ConvertModel(Advanced());
    // The nodes still carry ids of the old model, and ShowUser would save them into the converted
    // rows.
    frmPermissions->SetUserId({});
    frmPermissions->Clear();
    current_.clear();
    ShowUser(user);
}

// Reduces one account's rows in one scope to what must be stored. Returns true when the account
// itself was removed, which tells the caller to skip its remaining scopes.
bool TPermissionsForm::NormalizeUserAccessScope(const std::string& UserId, int Scope)
{
    const int bits = ScopeBits(Scope);
    // Scope 0 applies no scope filter, so in the plain model it covers all the account's rows on
    // the object.
    auto visible = [&](TClientDataSet& d) {
        return Str(d, "user_id") == UserId && Str(d, "object_id") == ObjectId &&
               (Scope == 0 || (Int(d, "permission_id") & urApplyMask) == bits);
    };
    int count = 0;
    for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next())
        if (visible(cdsPerm)) ++count;
    const int a = urAccess | Scope;
    const bool inherited = cbInherit->isChecked() && AccountType(UserId) != 0;
    bool found = false;
    for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next())
        if (visible(cdsPerm) && Int(cdsPerm, "permission_id") == a) {
            found = true;
            // The cursor must stay on the access row, as the code below reads and changes the
            // current row.
            break;
        }
    if (found) {
        const int b = Int(cdsPerm, "action");
        if (b == 0 && frmPermissions->IsMainAccess(a)) {
            // An inherited account cannot be removed here; its unset row is dropped at the end of
            // PrepareForApply.
            if (inherited) return false;
            // No access left: the account and all its rows on the object go.
            for (cdsPerm.First(); !cdsPerm.Eof();)
                if (Str(cdsPerm, "user_id") == UserId && Str(cdsPerm, "object_id") == ObjectId)
                    cdsPerm.Delete();
                else
                    cdsPerm.Next();
            if (LocateUser(cdsUsers, UserId)) cdsUsers.Delete();
            return true;
        }
        if (DatabaseMode) {
            // The account's cdsUsers row mirrors the access action of the plain scope or of the
            // folder itself; the other two scopes do not touch it.
            if ((Scope == 1280 || Scope == 0) && LocateUser(cdsUsers, UserId) &&
                Int(cdsUsers, "action") != b) {
                cdsUsers.Edit();
                cdsUsers.FieldByName("action").SetAsInteger(b);
                cdsUsers.Post();
            }
            for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next())
                if (visible(cdsPerm) && Int(cdsPerm, "permission_id") == a) break;
            // An unset access in the folder or record scope becomes 3, the stored "none", and so
            // survives the check below.
            if (b == 0 && (Scope == urApplyFolder || Scope == urApplyRecord)) {
                cdsPerm.Edit();
                cdsPerm.FieldByName("action").SetAsInteger(3);
                cdsPerm.Post();
            }
            const int action = Int(cdsPerm, "action");
            // Deny (2) and "none" (3) stay as rows. With scope 0 an allow (1) is held by the
            // cdsUsers row, so its cdsPerm row goes.
            if (action != 2 && action != 3) cdsPerm.Delete();
        } else {
            const int i = Int(cdsPerm, "inh_action");
            // A row is redundant if it repeats the inherited action or, with nothing inherited,
            // does not deny. Inherited 1 with action 1 is redundant, inherited 1 with action 2 is
            // not.
            const bool redundant = (i != 0 && (b == 0 || b == i)) || (i == 0 && b != 2);
            // The last row of an account that is not inherited stays even if redundant, since it
            // is what keeps the account on the object: with action 1 and nothing inherited it goes
            // at a count of 3 but stays at a count of 1.
            if (redundant && (count > 1 || inherited)) cdsPerm.Delete();
        }
    } else if (!DatabaseMode && !inherited && count == 0) {
        // A listed account without any row in this scope would otherwise have nothing to store, so
        // it is given allow.
        AddAccessRows(UserId, 1, true);
    }
    return false;
}

// Turns the edited rows into the set to be applied. The order matters: save the frame, drop rows
// without effect, normalise the access rows, then drop what is still unset.
void TPermissionsForm::PrepareForApply()
{
    // Called for its first step, which saves the frame's states to cdsPerm.
    ShowUser(current_);
    if (!cdsPerm.Active()) return;
    std::set<std::string> listed;
    if (cdsUsers.Active())
        for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next())
            listed.insert(Str(cdsUsers, "user_id"));
    for (cdsPerm.First(); !cdsPerm.Eof();) {
        const int id = Int(cdsPerm, "permission_id");
        const bool gone = !listed.count(Str(cdsPerm, "user_id"));
        // Unset access rows are kept for now because NormalizeUserAccessScope reads them as the
        // account's removal or, at the database level, may turn them into 3.
        const bool zero = Int(cdsPerm, "action") == 0 && !frmPermissions->IsMainAccess(id) &&
                          !(DatabaseMode && (id & urCodeMask) == urAccess);
        if (gone || zero)
            cdsPerm.Delete();
        else
            cdsPerm.Next();
    }
    std::vector<int> scopes;
    if (!Advanced())
        scopes = {0};
    else if (GetIsFolder())
        scopes = {1280, urApplyFolder, urApplyRecord};
    else
        scopes = {urApplyRecord};
    // Walks the copied ids and not cdsUsers, since normalising may delete rows from it.
    for (const auto& user : listed)
        for (int s : scopes)
            if (NormalizeUserAccessScope(user, s)) break;
    // A row left "not set" (an inherited account's kept access) is no row: it is not sent.
    for (cdsPerm.First(); !cdsPerm.Eof();)
        if (Int(cdsPerm, "action") == 0)
            cdsPerm.Delete();
        else
            cdsPerm.Next();
    frmPermissions->SetUserId({});
    frmPermissions->Clear();
    current_.clear();
}

// Newly chosen inheritance means no own rows, whatever cdsPerm still holds. Otherwise one row of
// this object with a rec_id other than "*" is enough.
bool TPermissionsForm::HasOwnPermissions()
{
    if (cbInherit->isChecked() && !initialInherit_) return false;
    if (!cdsPerm.Active()) return false;
    for (cdsPerm.First(); !cdsPerm.Eof(); cdsPerm.Next())
        if (Str(cdsPerm, "object_id") == ObjectId && Str(cdsPerm, "rec_id") != "*") return true;
    return false;
}

// Makes Dest's rows for Object match Source's rows for this dialog's object: matching rows are
// updated, missing ones appended, and leftovers deleted.
void TPermissionsForm::MergePermissions(TClientDataSet& Source, TClientDataSet& Dest,
                                        const std::string& Object)
{
    struct TRowData {
        std::string User;
        int Id, Action, Inh;
    };
    std::vector<TRowData> rows;
    for (Source.First(); !Source.Eof(); Source.Next())
        if (Str(Source, "object_id") == ObjectId)
            rows.push_back({Str(Source, "user_id"), Int(Source, "permission_id"), Int(Source, "action"),
                            Int(Source, "inh_action")});
    // On success Dest's cursor stays on the match, which the Edit below relies on.
    auto locate = [&](const std::string& user, int id) {
        for (Dest.First(); !Dest.Eof(); Dest.Next())
            if (Str(Dest, "user_id") == user && Int(Dest, "permission_id") == id &&
                Str(Dest, "object_id") == Object)
                return true;
        return false;
    };
    for (const auto& r : rows) {
        // For a record without inheritance, a record-scoped row also counts as a match. Its
        // permission_id is then rewritten to the plain id below, so the right does not end up in
        // two rows.
        if (locate(r.User, r.Id) ||
            (!GetIsFolder() && !cbInherit->isChecked() && locate(r.User, r.Id | urApplyRecord))) {
            Dest.Edit();
        } else {
            Dest.Append();
            Dest.FieldByName("rec_id").SetAsString("-");
            if (!Object.empty()) Dest.FieldByName("object_id").SetAsString(Object);
            Dest.FieldByName("user_id").SetAsString(r.User);
            if (TField* f = Dest.FindField("inh_action"); f && r.Inh != 0) f->SetAsInteger(r.Inh);
        }
        Dest.FieldByName("permission_id").SetAsInteger(r.Id);
        Dest.FieldByName("action").SetAsInteger(r.Action);
        Dest.Post();
    }
    for (Dest.First(); !Dest.Eof();) {
        const std::string user = Str(Dest, "user_id");
        const int id = Int(Dest, "permission_id");
        const bool inSource = std::any_of(rows.begin(), rows.end(),
                                          [&](const TRowData& r) { return r.User == user && r.Id == id; });
        // Rows marked "*" stay even without a counterpart. The test compares account and right but
        // not object_id, so Dest is taken to hold rows of Object alone.
        if (Str(Dest, "rec_id") != "*" && !inSource)
            Dest.Delete();
        else
            Dest.Next();
    }
}

void TPermissionsForm::ShowEffective()
{
    const std::string account = frmEPerm->UserId();
    // Returning to the tab keeps the finished tree as long as the account is the same.
    if (account == effectiveBuiltFor_ && frmEPerm->tvPerm->topLevelItemCount() > 0) return;
    TBusyCursor busy;
    frmEPerm->Clear();
    frmEPerm->SetDatabaseId(DatabaseId);
    frmEPerm->SetUsers(&cdsUsersAll);
    const std::string object = SourceId.empty() ? DatabaseId : SourceId;
    auto rights = frmEPerm->GetRightsFor(DatabaseId, object);
    TObjectPermissions* entry = rights ? rights->FindObject(SourceId) : nullptr;
    // Without explicit rights on the object there are no scopes to tell apart, so the plain tree
    // is enough. No dataset is passed: the frame is in effective mode.
    if (!entry || entry->HasNoExplicitRights())
        frmEPerm->AddRightNodes(nullptr, nullptr, 0, ObjectId.empty(), ObjectId);
    else if (GetIsFolder())
        frmEPerm->AddScopedRightNodes(nullptr, nullptr, ObjectId.empty(), ObjectId);
    else
        frmEPerm->AddRightNodes(nullptr, nullptr, urApplyRecord, false, ObjectId);
    frmEPerm->AddSystemRightNodes(nullptr, nullptr);
    // Set last, so that a first build that throws is tried again the next time the tab is opened.
    effectiveBuiltFor_ = account;
}

void TPermissionsForm::ChooseEffectiveUser()
{
    auto f = vcl::CreateForm<TSelectUserForm>(this);
    f->AllowOrgUnits = true;
    f->SetMultiSelect(false);
    f->LoadUsers(cdsUsersAll);
    f->SelectUser(frmEPerm->UserId());
    if (f->ShowModal() != QDialog::Accepted) return;
    const std::string id = f->NextSelectedId();
    // Choosing nothing or the same account keeps the present tree.
    if (id.empty() || id == frmEPerm->UserId()) return;
    frmEPerm->Clear();
    frmEPerm->SetUserId(id);
    // Relies on the form's Users cursor being on the account that NextSelectedId has just
    // returned. A full name is appended after a comma, and an empty one adds nothing.
    std::string text = Str(f->Users, "user_name");
    if (!Str(f->Users, "full_name").empty()) text += ", " + Str(f->Users, "full_name");
    edCurUser->setText(QString::fromStdString(text));
    effectiveBuiltFor_.clear();
    ShowEffective();
}

} // namespace kastelo
