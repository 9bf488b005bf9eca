/*
 * Creates and edits user, group and unit accounts in a tabbed dialog over the current row of the
 * users frame's dataset. The caller prepares that row and hides the controls that do not apply,
 * then ShowForm completes the setup. The membership, permission and MFA pages load when first
 * opened. btOkClick validates the names, with Windows or LDAP lookups where needed, and writes the
 * row's fields without posting it. Membership edits stay in cdsMembers, edited rights go to
 * cdsRights, and further new names go to Accounts.
 */
#include "admin/AddUser.h"

#include <algorithm>

#include "admin/DomainAccounts.h"
#include "admin/PermFrame.h"
#include "admin/UserMFA.h"
#include "admin/Users.h"
#include "core/crypto/DCPbase64.h"
#include "core/session/AccountCalls.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ModalSeam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

constexpr int ImgGroup = 15, ImgUser = 14;
// The id of an account that is not stored yet. LoadMembers and LoadRights build empty sets for it
// instead of asking the server for its data, and the account picker leaves its row out.
constexpr const char* NewId = "-";

std::string TextOf(const QLineEdit* e)
{
    return e->text().toStdString();
}

// Reads a missing field as an empty string, so optional columns need no test at the call.
std::string Str(const TClientDataSet& ds, const char* field)
{
    TField* f = ds.FindField(field);
    return f ? f->AsString() : std::string();
}

// The account dialog's order of the databases: those with options bit 0x2, those with 0x1, the
// others, then the group of private databases; the system rights come before them all.
constexpr int OrderDbBit2 = 0x7FFFFFE1, OrderDbBit1 = 0x7FFFFFEB, OrderDb = 0x7FFFFFF5,
              OrderPrivateGroup = 0x7FFFFFFF;
constexpr int ImgDbBit2 = 73, ImgDbBit1 = 72, ImgPrivateGroup = 74;

// Picks accounts from a copy of the users frame's list: the account dialog's member and unit
// choices. It stands in the place of the shared account pick dialog of the permission dialogs,
// with the same frame in selection mode.
class TAccountPicker : public vcl::TForm
{
public:
    TAccountPicker(const QString& Title, QWidget* parent) : vcl::TForm(parent)
    {
        setObjectName("SelectUserForm");
        setWindowTitle(Title);
        auto* layout = new QVBoxLayout(this);
        frmUsers = new TfrmUsers(this);
        frmUsers->SetSelectMode(true);
        layout->addWidget(frmUsers);
        const auto buttons = vcl::AddDialogButtons(*this, *layout);
        connect(buttons.Ok, &QPushButton::clicked, this, &QDialog::accept);
        connect(buttons.Cancel, &QPushButton::clicked, this, &QDialog::reject);
        frmUsers->OnAccountDblClick = [this](TUserNode*) { accept(); };
        resize(560, 380);
    }
    // Copies the accounts that Keep accepts.
    void Fill(TClientDataSet& From, const std::function<bool(TClientDataSet&)>& Keep)
    {
        TClientDataSet& to = frmUsers->cdsUsers;
        TClientDataSet clone;
        // The copy loop runs on its own cursor. Frame.cdsUsers may be in the middle of an edit or
        // insert and the dialog keeps reading its current row, so that row must not move.
        clone.CloneCursor(From, true);
        for (int i = 0; i < clone.FieldCount(); ++i)
            to.FieldDefs().Add(clone.Fields(i).FieldName(), clone.Fields(i).DataType(),
                               clone.Fields(i).Size());
        to.CreateDataSet();
        for (clone.First(); !clone.Eof(); clone.Next()) {
            if (Str(clone, "user_id") == NewId || !Keep(clone)) continue;
            to.Append();
            for (int i = 0; i < clone.FieldCount(); ++i)
                to.FieldByName(clone.Fields(i).FieldName()).SetValue(clone.Fields(i).Value());
            to.Post();
        }
        // Makes the copied rows the base data instead of pending inserts.
        to.MergeChangeLog();
        frmUsers->Rebuild();
    }
    // The cast relies on the items of tvUsers being TUserNode. An empty id stands for the entry
    // that means no account, and the callers test for it.
    std::vector<std::string> SelectedIds() const
    {
        std::vector<std::string> out;
        for (auto* i : frmUsers->tvUsers->selectedItems())
            out.push_back(static_cast<TUserNode*>(i)->Id);
        return out;
    }
    TfrmUsers* frmUsers;
};

QCheckBox* CheckBox(QWidget* parent, const char* name, const char* caption)
{
    auto* b = new QCheckBox(QObject::tr(caption), parent);
    b->setObjectName(name);
    return b;
}

QLineEdit* Edit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    return e;
}

void ShowReadOnly(QLineEdit* e)
{
    e->setReadOnly(true);
    QPalette p = e->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    e->setPalette(p);
}

} // namespace

TAddUserForm::TAddUserForm(TfrmUsers& UsersFrame, QWidget* parent) : TFormEx(parent), Frame(UsersFrame)
{
    setObjectName("AddUserForm");
    setWindowTitle(tr("New user"));
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
    setMinimumWidth(MinWidth);
    auto* layout = new QVBoxLayout(this);
    pcPages = new QTabWidget(this);
    pcPages->setObjectName("pcPages");
    layout->addWidget(pcPages);

    tabGeneral = new QWidget(pcPages);
    tabGeneral->setObjectName("tabGeneral");
    auto* g = new QGridLayout(tabGeneral);
    int row = 0;
    auto addRow = [&](QLabel* label, QWidget* w, QWidget* extra = nullptr) {
        if (label) g->addWidget(label, row, 0);
        if (extra) {
            auto* h = new QHBoxLayout();
            h->addWidget(w, 1);
            h->addWidget(extra);
            g->addLayout(h, row, 1);
        } else {
            g->addWidget(w, row, 1);
        }
        ++row;
    };
    edUserName = Edit(tabGeneral, "edUserName");
    btUserNameBrowse = new QToolButton(tabGeneral);
    btUserNameBrowse->setObjectName("btUserNameBrowse");
    btUserNameBrowse->setText("...");
    btUserNameBrowse->setToolTip(tr("Browse"));
    addRow(new QLabel(tr("Account name:"), tabGeneral), edUserName, btUserNameBrowse);
    lbAccount = new QLabel(tr("Account type:"), tabGeneral);
    cbAccount = new QComboBox(tabGeneral);
    cbAccount->setObjectName("cbAccount");
    cbAccount->addItem(tr("Internal"), atInternal);
    cbAccount->addItem(tr("Windows domain"), atWindows);
    cbAccount->addItem(tr("LDAP"), atLdap);
    addRow(lbAccount, cbAccount);
    cbKeyFile = CheckBox(tabGeneral, "cbKeyFile", "Use key file authentication");
    addRow(nullptr, cbKeyFile);
    lbPassword1 = new QLabel(tr("Password:"), tabGeneral);
    edPassword1 = Edit(tabGeneral, "edPassword1");
    edPassword1->setEchoMode(QLineEdit::Password);
    addRow(lbPassword1, edPassword1);
    lbPassword2 = new QLabel(tr("Re-type password:"), tabGeneral);
    edPassword2 = Edit(tabGeneral, "edPassword2");
    edPassword2->setEchoMode(QLineEdit::Password);
    addRow(lbPassword2, edPassword2);
    cbChangePassword = CheckBox(tabGeneral, "cbChangePassword", "Request password change at next user logon");
    addRow(nullptr, cbChangePassword);
    cbPrivTransfer = CheckBox(tabGeneral, "cbPrivTransfer", "Allow transfer of server private data");
    // Starts hidden, and btOkClick ignores hidden boxes, so it adds its flag only if something has
    // shown it.
    cbPrivTransfer->hide();
    addRow(nullptr, cbPrivTransfer);
    edFullName = Edit(tabGeneral, "edFullName");
    addRow(new QLabel(tr("Full name:"), tabGeneral), edFullName);
    lbOrgUnit = new QLabel(tr("Organizational unit:"), tabGeneral);
    edOrgUnit = Edit(tabGeneral, "edOrgUnit");
    ShowReadOnly(edOrgUnit);
    btOrgUnit = new QToolButton(tabGeneral);
    btOrgUnit->setObjectName("btOrgUnit");
    btOrgUnit->setText("...");
    addRow(lbOrgUnit, edOrgUnit, btOrgUnit);
    edDescr = Edit(tabGeneral, "edDescr");
    addRow(new QLabel(tr("Description:"), tabGeneral), edDescr);
    cbCreateHomeDb = CheckBox(tabGeneral, "cbCreateHomeDb", "Create home database");
    addRow(nullptr, cbCreateHomeDb);
    cbUserDisabled = CheckBox(tabGeneral, "cbUserDisabled", "Disable user account");
    addRow(nullptr, cbUserDisabled);
    g->setRowStretch(row, 1);
    pcPages->addTab(tabGeneral, tr("General"));

    tabPermissions = new QWidget(pcPages);
    tabPermissions->setObjectName("tabPermissions");
    auto* pl = new QVBoxLayout(tabPermissions);
    frmPerm = new TfrmPerm(tabPermissions);
    frmPerm->SetClient(Frame.Client);
    frmPerm->tvPerm->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    // The width is 270 pixels at 96 dpi; at 144 dpi this gives 405.
    frmPerm->tvPerm->header()->resizeSection(0, static_cast<int>(270 * logicalDpiX() / 96.0));
    pl->addWidget(frmPerm);
    pcPages->addTab(tabPermissions, tr("Permissions"));

    tabMembers = new QWidget(pcPages);
    tabMembers->setObjectName("tabMembers");
    auto* ml = new QVBoxLayout(tabMembers);
    gMembers = new QTreeWidget(tabMembers);
    gMembers->setObjectName("gMembers");
    gMembers->setRootIsDecorated(false);
    gMembers->setHeaderLabels({tr("Account"), tr("Full name")});
    gMembers->setColumnWidth(0, 180);
    gMembers->setColumnWidth(1, 225);
    ml->addWidget(gMembers);
    auto* mb = new QHBoxLayout();
    btAddMember = new QPushButton(tr("Add..."), tabMembers);
    btAddMember->setObjectName("btAddMember");
    btRemoveMember = new QPushButton(tr("Remove"), tabMembers);
    btRemoveMember->setObjectName("btRemoveMember");
    mb->addStretch(1);
    mb->addWidget(btAddMember);
    mb->addWidget(btRemoveMember);
    ml->addLayout(mb);
    pcPages->addTab(tabMembers, tr("Member of"));

    tabMFA = new QWidget(pcPages);
    tabMFA->setObjectName("tabMFA");
    auto* fl = new QVBoxLayout(tabMFA);
    if (Frame.Client) {
        frmUserMFA = new TfrmUserMFA(*Frame.Client, tabMFA);
        fl->addWidget(frmUserMFA);
    }
    pcPages->addTab(tabMFA, tr("MFA"));
    // Without a client there is no MFA frame. The page must already be added, as HideMfaPage finds
    // it by its index in pcPages.
    if (!frmUserMFA) HideMfaPage();

    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, [this] { TryAndShow([this] { btOkClick(); }); });
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    // Connected after the items are added, so filling the list does not run the handler; ShowForm
    // calls it once the row is in place.
    connect(cbAccount, &QComboBox::currentIndexChanged, this,
            [this] { TryAndShow([this] { cbAccountChange(); }); });
    connect(cbKeyFile, &QCheckBox::toggled, this, [this] { UpdatePasswordControls(); });
    connect(btUserNameBrowse, &QToolButton::clicked, this,
            [this] { TryAndShow([this] { btUserNameBrowseClick(); }); });
    connect(btOrgUnit, &QToolButton::clicked, this, [this] { TryAndShow([this] { btOrgUnitClick(); }); });
    connect(btAddMember, &QPushButton::clicked, this, [this] { TryAndShow([this] { btAddMemberClick(); }); });
    connect(btRemoveMember, &QPushButton::clicked, this, [this] { btRemoveMemberClick(); });
    // Connected after the last addTab: the first tab added becomes current and would otherwise
    // call PageShown from the constructor.
    connect(pcPages, &QTabWidget::currentChanged, this,
            [this](int i) { TryAndShow([this, i] { PageShown(i); }); });
    connect(edUserName, &QLineEdit::textChanged, this,
            [this](const QString& t) { edUserName->setToolTip(t); });
    resize(MinWidth, 460);
}

TAddUserForm::~TAddUserForm() = default;

// isHidden reports an explicit hide, so the answer holds before the dialog appears and while
// another tab covers the box, where isVisible would be false. The direction of memberships depends
// on it, so the box has to be hidden before ShowForm runs.
bool TAddUserForm::IsUser() const
{
    // The caller hides the password controls for groups and units.
    return !edPassword1->isHidden();
}

bool TAddUserForm::IsGroup() const
{
    return Frame.cdsUsers.Active() && (Frame.cdsUsers.FieldByName("options").AsInteger() & uoGroup);
}

std::string TAddUserForm::AccountId() const
{
    return Str(Frame.cdsUsers, "user_id");
}

// Has to run after the caller has placed the row, chosen the account type and set btOk. The
// button's state is stored in okEnabled_, which later decides whether memberships can be removed
// and rights changed.
void TAddUserForm::ShowForm()
{
    okEnabled_ = btOk->isEnabled();
    const TDataSetState st = Frame.cdsUsers.State();
    const bool editing = st == TDataSetState::dsEdit || st == TDataSetState::dsInsert;
    const int options = Frame.cdsUsers.FieldByName("options").AsInteger();
    if (!editing || ((options & uoWindows) && !IsNT)) ShowReadOnly(edUserName);
    // Where IsNT is false, a Windows account keeps its type behind a locked box, and for other
    // accounts the Windows entry is removed so it cannot be chosen.
    if (!IsNT) {
        const int windows = cbAccount->findData(atWindows);
        if (options & uoWindows)
            cbAccount->setEnabled(false);
        else if (windows >= 0)
            cbAccount->removeItem(windows);
    }
    edFullName->setText(QString::fromStdString(Str(Frame.cdsUsers, "full_name")));
    edDescr->setText(QString::fromStdString(Str(Frame.cdsUsers, "notes")));
    if (TField* notes = Frame.cdsUsers.FindField("notes"); notes && notes->Size() > 0)
        edDescr->setMaxLength(notes->Size());
    // Both ways end in UpdatePasswordControls, because cbAccountChange calls it itself.
    if (!cbAccount->isHidden())
        cbAccountChange();
    else
        UpdatePasswordControls();
    if (!(Frame.Client && Frame.Client->MFAAvailable)) HideMfaPage();
}

void TAddUserForm::HideMfaPage()
{
    pcPages->setTabVisible(pcPages->indexOf(tabMFA), false);
}

bool TAddUserForm::MfaPageVisible() const
{
    const int i = pcPages->indexOf(tabMFA);
    return i >= 0 && pcPages->isTabVisible(i);
}

// Reads the type from the item's data, not from its index, because ShowForm may have removed the
// Windows entry.
void TAddUserForm::cbAccountChange()
{
    const int type = cbAccount->currentData().toInt();
    if (type != atInternal) cbKeyFile->setChecked(false);
    // The property hiddenByKind keeps the box hidden where its kind of account must not show it;
    // without this test setVisible would bring it back. An unset property reads as false.
    cbKeyFile->setVisible(type == atInternal && IsUser() && !cbKeyFile->property("hiddenByKind").toBool());
    UpdatePasswordControls();
    // Asks for the LDAP servers at most once per dialog. The flag is set before the call, so a
    // call that throws is not repeated each time LDAP is chosen.
    if (type == atLdap && cbAccount->isEnabled() && !LdapServersChecked && Frame.Client) {
        LdapServersChecked = true;
        const std::string servers = VarToStr(Frame.Client->Call("LdapGetServers", std::vector<Variant>{}));
        if (Trim(servers).empty()) MsgBox(NoLdapServersMessage, MB_ICONINFORMATION | MB_YESNO);
    }
}

// The password controls are on only for an internal account without a key file and with OK
// enabled. btOkClick relies on this, as it skips the password check when the box is disabled.
void TAddUserForm::UpdatePasswordControls()
{
    const int type = cbAccount->currentData().toInt();
    const bool internal = type == atInternal && !cbKeyFile->isChecked();
    const bool on = internal && btOk->isEnabled();
    for (QWidget* w : {static_cast<QWidget*>(edPassword1), static_cast<QWidget*>(edPassword2),
                       static_cast<QWidget*>(lbPassword1), static_cast<QWidget*>(lbPassword2),
                       static_cast<QWidget*>(cbChangePassword)})
        w->setEnabled(on);
    // Leaves no typed password or placeholder behind, so going back to an internal password starts
    // with empty boxes.
    if (!internal) {
        edPassword1->clear();
        edPassword2->clear();
    }
    // No account browser of the domain exists here: domain names are typed and checked on OK.
    btUserNameBrowse->setEnabled(type == atLdap && LdapAccountPicker());
    const TDataSetState st = Frame.cdsUsers.State();
    if (st != TDataSetState::dsEdit && st != TDataSetState::dsInsert) cbChangePassword->setEnabled(false);
}

std::function<std::string(QWidget*, const std::string&, bool, bool)>& TAddUserForm::LdapAccountPicker()
{
    static std::function<std::string(QWidget*, const std::string&, bool, bool)> picker;
    return picker;
}

void TAddUserForm::btUserNameBrowseClick()
{
    if (cbAccount->currentData().toInt() != atLdap || !LdapAccountPicker()) return;
    const bool group = IsGroup();
    // The last argument is true only for new accounts, the case in which CheckNames splits the
    // text at semicolons and takes several names. An empty result leaves the field as it was.
    const std::string names =
        LdapAccountPicker()(this, group ? "Select group" : "Select user", group, !EditExisting);
    if (!names.empty()) edUserName->setText(QString::fromStdString(names));
}

// Offers the rows whose options equal uoOrgUnitOptions exactly, so one more bit would leave a row
// out. The result stays in OrgUnitId and edOrgUnit; btOkClick does not copy it to the row.
void TAddUserForm::btOrgUnitClick()
{
    TAccountPicker picker(tr("Select organizational unit"), this);
    picker.frmUsers->SetMultiSelect(false);
    picker.frmUsers->AllowOrgUnits = true;
    picker.frmUsers->ShowNoneEntry = !OrgUnitId.empty();
    picker.Fill(Frame.cdsUsers,
                [](TClientDataSet& ds) { return ds.FieldByName("options").AsInteger() == uoOrgUnitOptions; });
    if (auto* n = picker.frmUsers->FindNodeById(OrgUnitId)) picker.frmUsers->SelectNode(n);
    if (picker.ShowModal() != QDialog::Accepted) return;
    const auto ids = picker.SelectedIds();
    if (ids.empty()) return;
    // An empty id is the entry for no unit and clears the choice, while an empty list above means
    // nothing was selected and changes nothing.
    if (ids.front().empty()) {
        OrgUnitId.clear();
        edOrgUnit->clear();
        return;
    }
    // Looks the name up on a separate cursor, as Locate on Frame.cdsUsers would move the row being
    // edited. Id and name change together, only after the row was found.
    TClientDataSet clone;
    clone.CloneCursor(Frame.cdsUsers, true);
    if (!clone.Locate("user_id", Variant(ids.front()))) return;
    OrgUnitId = ids.front();
    edOrgUnit->setText(QString::fromStdString(Str(clone, "user_name")));
}

// Loads a page's data when it is first shown, so pages that are not visited cost no calls. Each
// loader sets its flag after its account data has arrived, so a call that throws is repeated at
// the next visit.
void TAddUserForm::PageShown(int Index)
{
    QWidget* page = pcPages->widget(Index);
    if (page == tabMembers && !membersLoaded_) LoadMembers();
    if (page == tabPermissions && !rightsLoaded_) LoadRights();
    if (page == tabMFA && !mfaLoaded_) LoadMfa();
}

void TAddUserForm::LoadMfa()
{
    if (!frmUserMFA) return;
    frmUserMFA->LoadSettings(Str(Frame.cdsUsers, "user_name"), AccountId(), Str(Frame.cdsUsers, "sid"));
    mfaLoaded_ = true;
}

// Fills two sets with the same rows: edits go to cdsMembers, while cdsMembersOld keeps the state
// as loaded.
void TAddUserForm::LoadMembers()
{
    TBusyCursor busy;
    const std::string id = AccountId();
    const bool user = IsUser();
    if (id == NewId) {
        // A new account has no memberships yet: the rows' columns only.
        for (auto* ds : {&cdsMembers, &cdsMembersOld}) {
            ds->Close();
            ds->FieldDefs().Clear();
            for (const char* f : {"user_id", "group_id"})
                ds->FieldDefs().Add(f, TFieldType::ftString, 26);
            for (const char* f : {"user_name", "full_name"})
                ds->FieldDefs().Add(f, TFieldType::ftString, 255);
            ds->FieldDefs().Add("options", TFieldType::ftInteger, 0);
            ds->CreateDataSet();
        }
    } else {
        const Variant data = CallGetUserGroups(*Frame.Client, id, user);
        cdsMembers.SetData(data);
        cdsMembersOld.SetData(data);
    }
    membersLoaded_ = true;
    FillMembers();
}

void TAddUserForm::FillMembers()
{
    gMembers->clear();
    const bool user = IsUser();
    for (cdsMembers.First(); !cdsMembers.Eof(); cdsMembers.Next()) {
        auto* item = new QTreeWidgetItem(gMembers);
        item->setText(0, QString::fromStdString(Str(cdsMembers, "user_name")));
        item->setText(1, QString::fromStdString(Str(cdsMembers, "full_name")));
        // Keeps the id of the other side of the membership: the group for a user, the member for a
        // group. btRemoveMemberClick finds the row by it.
        item->setData(0, Qt::UserRole,
                      QString::fromStdString(Str(cdsMembers, user ? "group_id" : "user_id")));
        const int img = cdsMembers.FindField("options")
                            ? AccountImageIndex(cdsMembers.FieldByName("options").AsInteger())
                            : (user ? ImgGroup : ImgUser);
        if (Frame.Images && img < Frame.Images->Count()) item->setIcon(0, QIcon(Frame.Images->Image(img)));
    }
    btRemoveMember->setEnabled(okEnabled_ && gMembers->topLevelItemCount() > 0);
}

// Offers accounts that are not yet linked and appends a row to cdsMembers for each one chosen. The
// memberships are loaded first if needed, because appending needs an open set and the filter needs
// the ids already present.
void TAddUserForm::btAddMemberClick()
{
    if (!membersLoaded_) LoadMembers();
    const bool user = IsUser();
    const std::string self = AccountId();
    std::vector<std::string> present;
    for (cdsMembers.First(); !cdsMembers.Eof(); cdsMembers.Next())
        present.push_back(Str(cdsMembers, user ? "group_id" : "user_id"));
    // The boundary is 50331930, that is 3 shifted by 24 bits plus 282, so 50331929 counts as old,
    // while a version of 0 does not. With an old server the filter below does not offer ordinary
    // groups as members of a group.
    const bool oldServer = Frame.Client && Frame.Client->ServerVersion != 0 &&
                           Frame.Client->ServerVersion < ((3u << 24) | (0u << 16) | 282u);
    TAccountPicker picker(user ? tr("Select group") : tr("Select users"), this);
    picker.frmUsers->AllowOrgUnits = true;
    picker.Fill(Frame.cdsUsers, [&](TClientDataSet& ds) {
        const int o = ds.FieldByName("options").AsInteger();
        const std::string id = Str(ds, "user_id");
        if (o == uoBuiltIn) return false;
        if (std::find(present.begin(), present.end(), id) != present.end()) return false;
        if (o == uoOrgUnitOptions) return true; // a unit membership places the account there
        if (user) return (o & uoGroup) != 0;
        if (id == self) return false;
        return !(oldServer && (o & uoGroup));
    });
    if (user) picker.frmUsers->tvUsers->headerItem()->setText(0, tr("Group name"));
    if (picker.ShowModal() != QDialog::Accepted) return;
    TClientDataSet clone;
    clone.CloneCursor(Frame.cdsUsers, true);
    for (const auto& id : picker.SelectedIds()) {
        // The list of present ids also grows in this loop, so the same id cannot be added twice.
        if (id.empty() || std::find(present.begin(), present.end(), id) != present.end()) continue;
        if (!clone.Locate("user_id", Variant(id))) continue;
        cdsMembers.Append();
        // A row means that user_id belongs to group_id, whichever side is edited. Adding group G
        // to user U gives U and G, and so does adding U in the dialog of G. For a new account its
        // own side holds NewId.
        cdsMembers.FieldByName("user_id").SetAsString(user ? self : id);
        cdsMembers.FieldByName("group_id").SetAsString(user ? id : self);
        cdsMembers.FieldByName("user_name").SetAsString(Str(clone, "user_name"));
        cdsMembers.FieldByName("full_name").SetAsString(Str(clone, "full_name"));
        if (cdsMembers.FindField("options"))
            cdsMembers.FieldByName("options").SetAsInteger(clone.FieldByName("options").AsInteger());
        cdsMembers.Post();
        present.push_back(id);
    }
    FillMembers();
}

// Deletes the row from cdsMembers only; the server is not called. Refilling the list also disables
// the button once nothing is left.
void TAddUserForm::btRemoveMemberClick()
{
    auto* item = gMembers->currentItem();
    if (!item || !okEnabled_) return;
    const std::string other = item->data(0, Qt::UserRole).toString().toStdString();
    if (cdsMembers.Locate(IsUser() ? "group_id" : "user_id", Variant(other))) cdsMembers.Delete();
    FillMembers();
}

// Builds the permission tree: the system rights, then a node per database, sorted at the end when
// the nodes have their Order. A new account gets an empty rights set created here, but the
// database list still comes from the server.
void TAddUserForm::LoadRights()
{
    TBusyCursor busy;
    const std::string id = AccountId();
    if (id == NewId) {
        cdsRights.Close();
        cdsRights.FieldDefs().Clear();
        for (const char* f : {"rec_id", "user_id", "object_id"})
            cdsRights.FieldDefs().Add(f, TFieldType::ftString, 26);
        for (const char* f : {"permission_id", "action", "inh_action", "inh_perm_id"})
            cdsRights.FieldDefs().Add(f, TFieldType::ftInteger, 0);
        cdsRights.CreateDataSet();
    } else {
        cdsRights.SetData(Frame.Client->Call("GetUserRights", {Variant(id)}));
    }
    rightsLoaded_ = true;
    frmPerm->Clear();
    frmPerm->SetUserId(id);
    frmPerm->AddSystemRightNodes(nullptr, &cdsRights);
    TClientDataSet dbs;
    dbs.SetData(Frame.Client->Call("GetDatabases", {Variant(std::string())}));
    TPermNode* privateGroup = nullptr;
    auto icon = [this](TPermNode* n, int index) {
        if (Frame.Images && index < Frame.Images->Count()) n->setIcon(0, QIcon(Frame.Images->Image(index)));
    };
    for (dbs.First(); !dbs.Eof(); dbs.Next()) {
        const std::string db = Str(dbs, "db_id");
        const int options = dbs.FieldByName("options").AsInteger();
        TPermNode* parent = nullptr;
        // Private databases the administrator may not open are kept apart.
        if ((options & 3) && !Frame.Client->HasRight(db, urAccess)) {
            // Created at the first database that needs it, so the group is absent when there is
            // none.
            if (!privateGroup) {
                privateGroup = new TPermNode;
                privateGroup->Caption = tr(PrivateDatabasesCaption).toStdString();
                privateGroup->Order = OrderPrivateGroup;
                icon(privateGroup, ImgPrivateGroup);
                frmPerm->tvPerm->addTopLevelItem(privateGroup);
            }
            parent = privateGroup;
        }
        TPermNode* n = frmPerm->AddDatabaseNode(parent, &cdsRights, db, Str(dbs, "db_name"));
        if (!n) continue;
        // Bit 2 wins over bit 1 when both are set: options 3 gives OrderDbBit2, and the icon below
        // follows the same rule.
        n->Order = (options & 2) ? OrderDbBit2 : (options & 1) ? OrderDbBit1 : OrderDb;
        if (options & 2)
            icon(n, ImgDbBit2);
        else if (options & 1)
            icon(n, ImgDbBit1);
    }
    frmPerm->tvPerm->sortItems(0, Qt::AscendingOrder);
    frmPerm->SetReadOnly(!okEnabled_ || ReadOnlyAccount);
}

// Reports a name that failed its check. Without AllowRemove it throws, which ends the whole OK
// click; otherwise the user decides: Yes returns crDropped, so CheckNames goes on with the next
// name, and No returns crStop.
TAddUserForm::TCheckResult TAddUserForm::ReportAccountError(const std::string& Text, bool AllowRemove)
{
    // CheckNames holds a busy cursor during the checks, so it is reset before a message appears.
    // The General page has to be current before the name box can take the focus.
    ResetWaitCursor();
    pcPages->setCurrentWidget(tabGeneral);
    edUserName->setFocus();
    if (!AllowRemove) throw Exception(Text);
    return MsgBox(Text + "\r\n" + RemoveQuestion, MB_ICONERROR | MB_YESNO) == IDYES ? crDropped : crStop;
}

// Resolves Name to a SID and replaces it with the name found for that SID, so different spellings
// of one account are stored alike. The caller may use Name and Sid only with crAccepted; on other
// results Name may already have its qualified form.
TAddUserForm::TCheckResult TAddUserForm::CheckWindowsAccount(std::string& Name, std::string& Sid,
                                                             bool AllowRemove)
{
    const bool group = IsGroup();
    // Repeats only for a bare name that was not found. QualifyUserName has to return a name that
    // SplitAccountName can split; otherwise an unknown name would be looked up again and again.
    for (;;) {
        std::string error;
        TAccountKind kind;
        try {
            kind = LookupAccount(Name, &Sid, &error);
        } catch (const std::exception& e) {
            return ReportAccountError(Format(CannotCheckMessage, {Name}) + "\r" + e.what(), AllowRemove);
        }
        if (kind == akUser && group) return ReportAccountError(Format(NotGroupMessage, {Name}), AllowRemove);
        if (kind == akGroup && !group) return ReportAccountError(Format(NotUserMessage, {Name}), AllowRemove);
        if (kind == akNotFound) {
            std::string domain, user;
            if (!SplitAccountName(Name, domain, user)) {
                // A bare name is tried again in its qualified form.
                try {
                    Name = QualifyUserName({}, Name);
                } catch (const std::exception& e) {
                    return ReportAccountError(Format(CannotCheckMessage, {Name}) + "\r" + e.what(),
                                              AllowRemove);
                }
                continue;
            }
            return ReportAccountError(Format(CannotCheckMessage, {Name}), AllowRemove);
        }
        if (kind == akFailed)
            return ReportAccountError(Format(CannotCheckMessage, {Name}) + "\r" + error, AllowRemove);
        std::string nameError;
        const std::string canonical = AccountNameFromSid(Sid, &nameError);
        if (canonical.empty())
            return ReportAccountError(Format(CannotCheckMessage, {Name}) + "\r" + nameError, AllowRemove);
        Name = canonical;
        return crAccepted;
    }
}

// The server returns the name to store, and an empty result is treated as an invalid account. A
// call that fails says nothing about the name, so false is passed for AllowRemove and the error is
// thrown even in a list of several names.
TAddUserForm::TCheckResult TAddUserForm::CheckLdapAccount(std::string& Name, bool AllowRemove)
{
    std::string result;
    try {
        result = VarToStr(Frame.Client->Call("LdapCheckAccount", {Variant(Name), Variant(IsGroup())}));
    } catch (const std::exception& e) {
        return ReportAccountError(Format(CannotVerifyLdapMessage, {Name}) + "\r" + e.what(), false);
    }
    if (result.empty()) return ReportAccountError(InvalidLdapMessage, AllowRemove);
    Name = result;
    return crAccepted;
}

// The first accepted name goes into the current row and the others into Accounts: "a;b;c" leaves a
// in the row and b and c in Accounts. Only new accounts can have several names; when editing, the
// text is one name, semicolons included.
bool TAddUserForm::CheckNames(bool Windows)
{
    TBusyCursor busy;
    std::vector<std::string> names;
    if (EditExisting) {
        names.push_back(TextOf(edUserName));
    } else {
        const std::string text = TextOf(edUserName);
        size_t start = 0;
        // The test is <= because start may equal the length after a final semicolon, where substr
        // still gives an empty part. The text "a; b;;" has length 6: after a and b come empty
        // parts at 5 and 6, which are skipped, and start becomes 7.
        while (start <= text.size()) {
            const size_t end = std::min(text.find(';', start), text.size());
            const std::string part = Trim(text.substr(start, end - start));
            if (!part.empty()) names.push_back(part);
            start = end + 1;
        }
    }
    std::vector<TAccountInfo> accepted;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i], sid;
        // A failed name may be dropped only if another name can still take its place. With two
        // names a bad first one can be dropped; if it was, a bad second one throws, as no account
        // would remain.
        const bool allowRemove = !EditExisting && (i + 1 < names.size() || !accepted.empty());
        const TCheckResult r =
            Windows ? CheckWindowsAccount(name, sid, allowRemove) : CheckLdapAccount(name, allowRemove);
        if (r == crStop) return false;
        if (r == crAccepted) accepted.push_back({name, Windows ? Base64EncodeStr(sid) : std::string()});
    }
    // Reached when the text held only semicolons and blanks, since the last remaining name is not
    // dropped in the loop.
    if (accepted.empty()) throw Exception(IsGroup() ? NoGroupNameMessage : NoUserNameMessage);
    std::string joined;
    for (const auto& a : accepted)
        joined += (joined.empty() ? "" : ";") + a.Name;
    edUserName->setText(QString::fromStdString(joined));
    Frame.cdsUsers.FieldByName("user_name").SetAsString(accepted.front().Name);
    if (Windows) Frame.cdsUsers.FieldByName("sid").SetAsString(accepted.front().Sid);
    Accounts.assign(accepted.begin() + 1, accepted.end());
    cbChangePassword->setChecked(false);
    return true;
}

// The checks come before the options and text fields are written, so a refused OK leaves the
// dialog open for another try. The user_name and sid fields are the exception: they are set during
// the name checks.
void TAddUserForm::btOkClick()
{
    TClientDataSet& ds = Frame.cdsUsers;
    // Names accepted by an earlier OK that was then refused, for example over the password, must
    // not stay in the list.
    Accounts.clear();
    edUserName->setText(edUserName->text().trimmed());
    const int options = ds.FieldByName("options").AsInteger();
    if (edUserName->text().isEmpty()) {
        pcPages->setCurrentWidget(tabGeneral);
        edUserName->setFocus();
        MsgBox((options & uoGroup) ? NoGroupNameMessage : NoUserNameMessage, MB_ICONERROR);
        return;
    }
    const TDataSetState st = ds.State();
    const bool editing = st == TDataSetState::dsEdit || st == TDataSetState::dsInsert;
    const int type = cbAccount->isHidden() ? atInternal : cbAccount->currentData().toInt();
    if (btOk->isEnabled()) {
        // An account that is not a checked Windows one must not keep an earlier SID, so the field
        // is cleared ahead of the LDAP check.
        if (type != atWindows || !IsNT) {
            if (editing) ds.FieldByName("sid").SetAsVariant(Variant::Null());
            if (type == atLdap) {
                if (!CheckNames(false)) return;
            } else if (editing) {
                ds.FieldByName("user_name").SetAsString(TextOf(edUserName));
            }
        } else if (!CheckNames(true)) {
            return;
        }
    }
    // PasswordPlaceholder stands for an unchanged password and is not compared with the second
    // box. The password is only checked here, not written to the row.
    if (!edPassword1->isHidden() && edPassword1->isEnabled() && edPassword1->text() != PasswordPlaceholder) {
        if (edPassword1->text().isEmpty() || edPassword1->text() != edPassword2->text()) {
            pcPages->setCurrentWidget(tabGeneral);
            edPassword1->setFocus();
            MsgBox(edPassword1->text().isEmpty() ? EmptyPasswordMessage : MismatchMessage, MB_ICONERROR);
            return;
        }
    }
    if (editing) {
        // Starts from the stored bits inside 0x471; the others come from the controls. With
        // options 0x473, bit 0x2 is gone unless a control sets it again.
        int o = options & 0x471;
        // A hidden or disabled box counts as unchecked, so a leftover tick cannot set a flag that
        // does not apply.
        auto on = [](QCheckBox* b) { return !b->isHidden() && b->isEnabled() && b->isChecked(); };
        if (on(cbUserDisabled)) o |= uoDisabled;
        if (on(cbChangePassword)) o |= uoChangePassword;
        if (type == atWindows && IsNT) o |= uoWindows;
        if (type == atLdap) o |= uoLdap;
        if (!cbKeyFile->isHidden() && cbKeyFile->isEnabled() && !cbKeyFile->isChecked()) o &= ~uoKeyFile;
        if (on(cbPrivTransfer)) o |= uoPrivTransfer;
        if (on(cbCreateHomeDb)) o |= uoHomeDb;
        ds.FieldByName("options").SetAsInteger(o);
        if (TField* atype = ds.FindField("atype")) atype->SetAsInteger(o & 0x109);
        ds.FieldByName("full_name").SetAsString(TextOf(edFullName));
        if (TField* notes = ds.FindField("notes")) notes->SetAsString(TextOf(edDescr));
    }
    // If the page was not opened, cdsRights was not loaded and the tree was not filled, so there
    // is nothing to save.
    if (rightsLoaded_) frmPerm->SaveToDataSet(cdsRights, false);
    accept();
}

} // namespace kastelo
