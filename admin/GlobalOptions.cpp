/*
 * Edits the server-wide option groups in local copies and sends the changed ones back on OK. The
 * constructor builds the fixed pages; FormCreate then loads the tasks and the general options,
 * fills the controls and adds the pages that depend on the server. The Web, LDAP and backup server
 * groups are fetched when their page is first opened, and their loaded flags also decide whether
 * btOKClick may send them. Edits in the lists change the group and the row together, tied by a
 * key, and SendGroup passes them on only from btOKClick.
 */
#include "admin/GlobalOptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "admin/AddTask.h"
#include "admin/LdapServer.h"
#include "admin/MFAOptionsPage.h"
#include "admin/RemoteFileSelector.h"
#include "admin/WebOptionsPage.h"
#include "core/common/Versions.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

// Each task row carries the key of its entry in tasks_ under this role. A row number would not do,
// because damaged entries are not listed: with a damaged entry "1" and a good entry "2", row 0
// belongs to key "2".
constexpr int KeyRole = Qt::UserRole;

QCheckBox* AddCheck(QWidget* Page, QBoxLayout* Layout, const QString& Text, const char* Name)
{
    auto* box = new QCheckBox(Text, Page);
    box->setObjectName(Name);
    Layout->addWidget(box);
    return box;
}

// A check box with a spin box and its unit on one row.
QSpinBox* AddSpinRow(QWidget* Page, QBoxLayout* Layout, QWidget* Lead, const char* Name, int Min, int Max,
                     const QString& Unit)
{
    auto* row = new QHBoxLayout;
    row->addWidget(Lead);
    auto* spin = new QSpinBox(Page);
    spin->setObjectName(Name);
    spin->setRange(Min, Max);
    row->addWidget(spin);
    // An empty unit adds no label, as for the number of failed logins. The stretch after it keeps
    // the controls together at the left.
    if (!Unit.isEmpty()) row->addWidget(new QLabel(Unit, Page));
    row->addStretch(1);
    Layout->addLayout(row);
    return spin;
}

QTreeWidget* NewList(QWidget* Page, const char* Name, const QStringList& Columns)
{
    auto* list = new QTreeWidget(Page);
    list->setObjectName(Name);
    list->setRootIsDecorated(false);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setColumnCount(static_cast<int>(Columns.size()));
    // A single column needs no title, so the header is hidden and the name passed in Columns is
    // not shown.
    if (Columns.size() > 1) {
        list->setHeaderLabels(Columns);
        list->setColumnWidth(0, 200);
    } else
        list->setHeaderHidden(true);
    return list;
}

QPushButton* AddButton(QWidget* Page, QBoxLayout* Layout, const QString& Text, const char* Name)
{
    auto* b = new QPushButton(Text, Page);
    b->setObjectName(Name);
    Layout->addWidget(b);
    return b;
}

bool Ask(const char* Question, const QString& Name)
{
    // No is the default button, so pressing Enter by habit does not delete anything.
    return MsgBox(Format(Question, {Name.toStdString()}), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) ==
           IDYES;
}

} // namespace

// A damaged record is reported by the return value and not by an exception, so loops over a group
// can go on with the next entry. Callers that ignore the result work with an empty record and get
// the defaults of their reads.
bool ReadGroupRecord(TSettingsSection& Group, const std::string& Name, TSettingsSection& Record)
{
    bool read = true;
    try {
        Record.Assign(Group.GetList(Name));
    } catch (const std::exception&) {
        Record.Clear();
        read = false;
    }
    Group.ForgetListItem();
    // The flag starts false for the caller, so whatever it shows later comes from the caller's own
    // writes. btOKClick depends on this to find the tasks whose check box changed.
    Record.Modified = false;
    return read;
}

void WriteGroupRecord(TSettingsSection& Group, const std::string& Name, const TSettingsSection& Record)
{
    Group.ForgetListItem();
    Group.WriteList(Name, Record);
}

TGlobalOptionsForm::TGlobalOptionsForm(TSekvarClient& Client, QWidget* Owner)
    : TCustomOptionsForm(Owner), client_(Client)
{
    setObjectName("GlobalOptionsForm");
    setWindowTitle(tr(Caption));
    SetHelpContext(260);
    tvPages->setFixedWidth(210); // room for "Multi-factor authentication"
    BuildGeneralPage();
    BuildSecurityPage();
    BuildTasksPage();
    BuildLdapPage();
    WebPage = NewPage("WebPage");
    // AttachWebPage adds the page to this layout, so the layout has to exist before that call.
    new QVBoxLayout(WebPage);
    auto* web = new TWebOptionsPage(WebPage, client_);
    AttachWebPage(web, {[web](TSettingsSection& Web, int Port) { web->LoadSettings(Web, Port); },
                        [web](TSettingsSection& Web) { web->SaveSettings(Web); },
                        [web](bool Current) { web->SetCurrent(Current); }});
    // This is set on the class and not on one dialog, so it is in place before EditTask creates a
    // TAddTaskForm.
    TAddTaskForm::SetFolderBrowser(SelectRemoteFolder);
    // The box is created here, hidden and owned by the form, because its page exists only on newer
    // servers. FormCreate can then set its state in any case, and moves it to the page when there
    // is one.
    cbUseMFALocalAdmin = new QCheckBox(tr("Use MFA for local connections of Administrator users"), this);
    cbUseMFALocalAdmin->setObjectName("cbUseMFALocalAdmin");
    cbUseMFALocalAdmin->hide();

    // OK sends the changed groups first.
    disconnect(btOK, &QPushButton::clicked, this, &QDialog::accept);
    // The button's direct link to accept is cut first; otherwise the dialog could close although
    // sending failed. btOKClick calls accept itself as its last step.
    connect(btOK, &QPushButton::clicked, this, [this] { TryAndShow([this] { btOKClick(); }); });
    connect(tvPages, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* node) {
        // Qt also sends this signal with a null item when no row is current, so the page is
        // checked before loading starts.
        if (QWidget* page = PageOf(node)) TryAndShow([this, page] { PagesChanging(page); });
    });
}

TGlobalOptionsForm::~TGlobalOptionsForm() = default;

// Pages start with Tag 0, which Visited reads as not opened yet.
QWidget* TGlobalOptionsForm::NewPage(const char* Name)
{
    auto* page = new QWidget(Pages);
    page->setObjectName(Name);
    page->setProperty("Tag", 0);
    return page;
}

bool TGlobalOptionsForm::Visited(const QWidget* Page)
{
    // Null counts as not visited, so btOKClick can pass pgMFA without checking first whether this
    // server has that page.
    return Page && Page->property("Tag").toInt() == 1;
}

// The server is at least 2.5.Build. A server that reports no version (0) counts as current, as
// in the LDAP server dialog.
bool TGlobalOptionsForm::AtLeast(unsigned Build) const
{
    return client_.ServerVersion == 0 || MakeVersion(2, 5, Build) <= client_.ServerVersion;
}

void TGlobalOptionsForm::BuildSecurityPage()
{
    pgSecurity = NewPage("pgSecurity");
    auto* l = new QVBoxLayout(pgSecurity);
    cbStrongPasswords =
        AddCheck(pgSecurity, l, tr("Require strong passwords for user accounts"), "cbStrongPasswords");
    cbWinStrongPasswords =
        AddCheck(pgSecurity, l, tr("Require strong passwords for Windows and LDAP user accounts"),
                 "cbWinStrongPasswords");
    cbRemovableKeyFile =
        AddCheck(pgSecurity, l, tr("Key file must be located on removable device"), "cbRemovableKeyFile");
    // AddCheck is not used here because it would put the box on a row of its own; AddSpinRow
    // places it beside its spin box.
    cbDisconnectInactive = new QCheckBox(tr("Disconnect a client when inactive:"), pgSecurity);
    cbDisconnectInactive->setObjectName("cbDisconnectInactive");
    edDisconnectInactive =
        AddSpinRow(pgSecurity, l, cbDisconnectInactive, "edDisconnectInactive", 1, 9999, tr("minutes"));
    auto* portable = new QGroupBox(tr("Portable version"), pgSecurity);
    auto* pl = new QVBoxLayout(portable);
    cbPortableExpireDays = new QCheckBox(tr("Portable version expires in:"), portable);
    cbPortableExpireDays->setObjectName("cbPortableExpireDays");
    edPortableExpireDays =
        AddSpinRow(portable, pl, cbPortableExpireDays, "edPortableExpireDays", 1, 9999, tr("days"));
    cbPortableDelExpired =
        AddCheck(portable, pl, tr("Delete portable databases on expiration"), "cbPortableDelExpired");
    cbAllowPortablePrint =
        AddCheck(portable, pl, tr("Allow printing in portable version"), "cbAllowPortablePrint");
    cbPortableExportCheck =
        AddCheck(portable, pl, tr("Take into account \"Print and export\" permission for portable version"),
                 "cbPortableExportCheck");
    l->addWidget(portable);
    cbLockUsers =
        AddCheck(pgSecurity, l, tr("Lock user accounts after failed login attempts"), "cbLockUsers");
    lbLockFailedLogins = new QLabel(tr("Number of failed login attempts:"), pgSecurity);
    // The minimum of 3 also applies to loaded values: Qt moves a value outside the range to the
    // nearest limit, so a stored 1 appears as 3.
    edLockFailedLogins = AddSpinRow(pgSecurity, l, lbLockFailedLogins, "edLockFailedLogins", 3, 9999, {});
    l->addStretch(1);
    // These four boxes switch other controls on or off. The signal covers changes of state only,
    // so FormCreate also calls ApplyEnabling once after loading.
    for (QCheckBox* box : {cbStrongPasswords, cbDisconnectInactive, cbPortableExpireDays, cbLockUsers})
        connect(box, &QCheckBox::toggled, this, [this] { ApplyEnabling(); });
}

void TGlobalOptionsForm::BuildGeneralPage()
{
    pgGeneral = NewPage("pgGeneral");
    auto* l = new QVBoxLayout(pgGeneral);
    auto* label = new QLabel(tr("Maximum attachment size:"), pgGeneral);
    // The minimum of 1 matters for loading: a missing "MaxAttachment" is read as 0 and appears as
    // 1, which FormCreate remembers as the value shown.
    edMaxAttachment = AddSpinRow(pgGeneral, l, label, "edMaxAttachment", 1, 1024, tr("MB"));
    cbHomeWebAccess =
        AddCheck(pgGeneral, l, tr("Enable Web access for home databases by default"), "cbHomeWebAccess");
    cbHomePrivate = AddCheck(pgGeneral, l, tr("Home databases are private"), "cbHomePrivate");
    cbLogInfo = AddCheck(pgGeneral, l, tr("Log information events to the server log file"), "cbLogInfo");
    l->addStretch(1);
}

void TGlobalOptionsForm::BuildTasksPage()
{
    pgTasks = NewPage("pgTasks");
    auto* l = new QHBoxLayout(pgTasks);
    lvTasks = NewList(pgTasks, "lvTasks", {tr("Task")});
    l->addWidget(lvTasks, 1);
    auto* buttons = new QVBoxLayout;
    btAddTask = AddButton(pgTasks, buttons, tr("Add..."), "btAddTask");
    btEditTask = AddButton(pgTasks, buttons, tr("Edit..."), "btEditTask");
    btDelTask = AddButton(pgTasks, buttons, tr("Delete"), "btDelTask");
    buttons->addStretch(1);
    l->addLayout(buttons);
    connect(btAddTask, &QPushButton::clicked, this, [this] { TryAndShow([this] { EditTask(false); }); });
    connect(btEditTask, &QPushButton::clicked, this, [this] { TryAndShow([this] { EditTask(true); }); });
    // A double click follows the state of the Edit button, so both ways into the dialog obey the
    // rule in UpdateActions.
    connect(lvTasks, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (btEditTask->isEnabled()) TryAndShow([this] { EditTask(true); });
    });
    connect(btDelTask, &QPushButton::clicked, this, [this] { TryAndShow([this] { DeleteTask(); }); });
    connect(lvTasks, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
}

void TGlobalOptionsForm::BuildLdapPage()
{
    pgLdap = NewPage("pgLdap");
    auto* l = new QHBoxLayout(pgLdap);
    lvLdapServers = NewList(pgLdap, "lvLdapServers", {tr("Host"), tr("Base")});
    l->addWidget(lvLdapServers, 1);
    auto* buttons = new QVBoxLayout;
    btAddLdapServer = AddButton(pgLdap, buttons, tr("Add..."), "btAddLdapServer");
    btEditLdapServer = AddButton(pgLdap, buttons, tr("Edit..."), "btEditLdapServer");
    btDelLdapServer = AddButton(pgLdap, buttons, tr("Remove"), "btDelLdapServer");
    buttons->addStretch(1);
    l->addLayout(buttons);
    connect(btAddLdapServer, &QPushButton::clicked, this,
            [this] { TryAndShow([this] { EditLdapServer(false); }); });
    connect(btEditLdapServer, &QPushButton::clicked, this,
            [this] { TryAndShow([this] { EditLdapServer(true); }); });
    connect(lvLdapServers, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (btEditLdapServer->isEnabled()) TryAndShow([this] { EditLdapServer(true); });
    });
    connect(btDelLdapServer, &QPushButton::clicked, this,
            [this] { TryAndShow([this] { DeleteLdapServer(); }); });
    connect(lvLdapServers, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
}

// Builds one of the two backup pages and leaves the pointers of the other one null. UpdateActions,
// LoadPage, RemoveBackupServer and btOKClick test these pointers, so a control added here needs
// the same check wherever it is used.
void TGlobalOptionsForm::BuildBackupPages(bool IsBackupServer)
{
    if (IsBackupServer) {
        pgBackupServer = NewPage("pgBackupServer");
        auto* l = new QVBoxLayout(pgBackupServer);
        cbBackupAlwaysAcceptRemote =
            AddCheck(pgBackupServer, l, tr("Always accept remote connections"), "cbBackupAlwaysAcceptRemote");
        l->addStretch(1);
        return;
    }
    pgBackupServers = NewPage("pgBackupServers");
    auto* l = new QHBoxLayout(pgBackupServers);
    lvBackupServers = NewList(pgBackupServers, "lvBackupServers", {tr("Server"), tr("Last synchronization")});
    l->addWidget(lvBackupServers, 1);
    auto* buttons = new QVBoxLayout;
    btRemoveBackupServer = AddButton(pgBackupServers, buttons, tr("Remove..."), "btRemoveBackupServer");
    buttons->addStretch(1);
    l->addLayout(buttons);
    connect(btRemoveBackupServer, &QPushButton::clicked, this,
            [this] { TryAndShow([this] { RemoveBackupServer(); }); });
    connect(lvBackupServers, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
}

// Needs WebPage and its layout. A later call would replace the hooks; each of them may be empty,
// and the callers test for that before use.
void TGlobalOptionsForm::AttachWebPage(QWidget* Page, TWebPageHooks Hooks)
{
    Page->setParent(WebPage);
    WebPage->layout()->addWidget(Page);
    webHooks_ = std::move(Hooks);
}

void TGlobalOptionsForm::LoadGroup(const char* Name, TSettingsSection& Group)
{
    Group.SetTextStr(VarToStr(client_.Call("GetOptions", {Variant(std::string(Name))})));
    Group.ForgetListItem();
    // Filling the group is not an edit. With the flag cleared, SendGroup acts only on changes made
    // after loading.
    Group.Modified = false;
}

// Sends the whole text of the group, not just the changed values, and does nothing for an
// unchanged group.
void TGlobalOptionsForm::SendGroup(const char* Name, TSettingsSection& Group)
{
    if (!Group.Modified) return;
    client_.Call("SetOptions", {Variant(std::string(Name)), Variant(Group.Text())});
    // Cleared only after the call has returned. If the call throws, the flag stays set and the
    // next OK sends the group again.
    Group.Modified = false;
}

// Runs after the constructor has built the fixed pages. The options must be loaded before the page
// tree is made, because "IsBackupServer" in them decides which backup page is added.
void TGlobalOptionsForm::FormCreate()
{
    TCustomOptionsForm::FormCreate();
    // 1. The tasks; a record without a name is dropped.
    LoadGroup("Tasks", tasks_);
    // A record the dialog cannot read stays as it is, unlisted (each item knows its entry's key).
    for (int i = 0; i < tasks_.Count();) {
        const std::string key = tasks_.Names(i);
        TSettingsSection record;
        // ReadGroupRecord tells two cases apart that both lack a name: a readable record without
        // "TaskName" is deleted, while a damaged one fails this test, gets no row and stays in the
        // group.
        if (ReadGroupRecord(tasks_, key, record) && !record.ValueExists("TaskName")) {
            tasks_.Delete(i);
            tasks_.Modified = true;
            // The index stays put after a deletion, since the following entry has moved into its
            // place. Counting up here would skip that entry.
            continue;
        }
        if (record.ValueExists("TaskName")) {
            auto* item = new QTreeWidgetItem(lvTasks);
            item->setData(0, KeyRole, QString::fromStdString(key));
            UpdateTaskItem(item, record);
        }
        ++i;
    }
    // 2. The options.
    LoadGroup("Options", options_);
    const TSettingsSection& o = options_;
    cbStrongPasswords->setChecked(ReadSectionBool(o, "StrongPasswords", true));
    cbWinStrongPasswords->setChecked(ReadSectionBool(o, "WinStrongPasswords", true));
    cbRemovableKeyFile->setChecked(ReadSectionBool(o, "RemovableKeyFile", true));
    cbDisconnectInactive->setChecked(ReadSectionBool(o, "DisconnectInactiveClients", true));
    // Spin boxes clamp what they are given to their range, so the value shown can differ from the
    // stored one when that lies outside 1 to 9999.
    edDisconnectInactive->setValue(
        static_cast<int>(ReadSectionInteger(o, "DisconnectInactiveClientsTime", 10)));
    cbPortableExpireDays->setChecked(ReadSectionBool(o, "PortableExpire", false));
    edPortableExpireDays->setValue(static_cast<int>(ReadSectionInteger(o, "PortableExpireDays", 30)));
    cbPortableDelExpired->setChecked(ReadSectionBool(o, "PortableDelExpired", false));
    cbAllowPortablePrint->setChecked(ReadSectionBool(o, "AllowPortablePrint", false));
    cbPortableExportCheck->setChecked(ReadSectionBool(o, "PortableExportCheck", true));
    cbLockUsers->setChecked(ReadSectionBool(o, "LockUsers", false));
    edLockFailedLogins->setValue(static_cast<int>(ReadSectionInteger(o, "LockFailedLogins", 10)));
    // "MaxAttachment" has no default: without it the box shows its minimum, and the key is
    // written back only when the user changes that (an options text without it still opens).
    maxAttachmentStored_ = o.ValueExists("MaxAttachment");
    edMaxAttachment->setValue(static_cast<int>(ReadSectionInteger(o, "MaxAttachment", 0)));
    // Taken from the box and not from the group, so it is the value after clamping. With no stored
    // key the box shows 1 and 1 is kept here; if it is still 1 on OK, no key is written.
    maxAttachmentShown_ = edMaxAttachment->value();
    cbHomeWebAccess->setChecked(ReadSectionBool(o, "HomeWebAccess", false));
    cbHomePrivate->setChecked(ReadSectionBool(o, "HomePrivate", true));
    cbLogInfo->setChecked(ReadSectionBool(o, "LogInfo", false));
    cbUseMFALocalAdmin->setChecked(ReadSectionBool(o, "UseMFALocalAdmin", false));
    // Needed although the boxes are connected: setChecked sends no signal when the state stays the
    // same. With "LockUsers" false the box was unchecked already, and without this call its number
    // of attempts would stay enabled.
    ApplyEnabling();
    // 3.
    cbHomePrivate->setVisible(AtLeast(222));
    // Hiding has an effect on OK too: btOKClick does not write the value of a hidden box, so an
    // older server gets no key it does not know from here.
    cbLogInfo->setVisible(AtLeast(214));
    // 4. The page tree.
    const bool isBackupServer = ReadSectionBool(o, "IsBackupServer", false);
    AddNode(nullptr, tr("General"), pgGeneral, 373);
    AddNode(nullptr, tr("Security"), pgSecurity, 270);
    AddNode(nullptr, tr("Tasks"), pgTasks, 280);
    AddNode(nullptr, tr("LDAP"), pgLdap, 379);
    // On an older server pgMFA stays null, and the check box remains hidden on the form.
    if (AtLeast(230)) {
        pgMFA = new TMFAOptionsPage(client_, Pages);
        pgMFA->setObjectName("pgMFA");
        pgMFA->setProperty("Tag", 0);
        cbUseMFALocalAdmin->setParent(pgMFA);
        // The cast requires the page to use a box layout. Position 1 puts the check box right
        // after the first item.
        static_cast<QBoxLayout*>(pgMFA->layout())->insertWidget(1, cbUseMFALocalAdmin);
        // Qt hides a widget when its parent changes, so it must be shown again.
        cbUseMFALocalAdmin->show();
        pgMFA->cbUseMFALocalAdmin = cbUseMFALocalAdmin;
        AddNode(nullptr, tr("Multi-factor authentication"), pgMFA, 386);
    }
    AddNode(nullptr, tr("Web interface"), WebPage, 376);
    // A backup server older than build 239 gets neither page: the first condition fails on the
    // version and the second on the role.
    if (isBackupServer && AtLeast(239)) {
        BuildBackupPages(true);
        // This page has nothing to fetch, as its one value comes from the options already loaded,
        // so it counts as visited from the start.
        pgBackupServer->setProperty("Tag", 1);
        cbBackupAlwaysAcceptRemote->setChecked(ReadSectionBool(o, "BackupAlwaysAcceptRemote", false));
        AddNode(nullptr, tr("Backup server"), pgBackupServer);
    } else if (!isBackupServer) {
        BuildBackupPages(false);
        AddNode(nullptr, tr("Backup servers"), pgBackupServers, 377);
    }
    UpdateActions();
}

// Changes only whether controls are enabled, never their values. An unchecked "LockUsers" with 10
// attempts keeps the 10, and btOKClick writes both.
void TGlobalOptionsForm::ApplyEnabling()
{
    cbWinStrongPasswords->setEnabled(cbStrongPasswords->isChecked());
    const QColor window = palette().color(QPalette::Base), face = palette().color(QPalette::Button);
    SetControlsEnabled(cbDisconnectInactive->isChecked(), {edDisconnectInactive}, window, face);
    SetControlsEnabled(cbPortableExpireDays->isChecked(), {edPortableExpireDays, cbPortableDelExpired},
                       window, face);
    SetControlsEnabled(cbLockUsers->isChecked(), {lbLockFailedLogins, edLockFailedLogins}, window, face);
}

void TGlobalOptionsForm::UpdateActions()
{
    // A server added to a list that could not be read would never be sent.
    btAddLdapServer->setEnabled(ldapLoaded_);
    // In Qt an item can be current without being selected, for example after the selection was
    // cleared, so both are checked.
    btEditTask->setEnabled(lvTasks->currentItem() && lvTasks->currentItem()->isSelected());
    btDelTask->setEnabled(btEditTask->isEnabled());
    btEditLdapServer->setEnabled(lvLdapServers->currentItem() && lvLdapServers->currentItem()->isSelected());
    btDelLdapServer->setEnabled(btEditLdapServer->isEnabled());
    // The list exists only after BuildBackupPages(false), so it is null on a backup server.
    if (lvBackupServers)
        btRemoveBackupServer->setEnabled(lvBackupServers->currentItem() &&
                                         lvBackupServers->currentItem()->isSelected());
}

void TGlobalOptionsForm::PagesChanging(QWidget* Page)
{
    // The Web page learns whether it is current after its group was loaded, and also when a load
    // failed.
    try {
        LoadPage(Page);
    } catch (...) {
        if (webHooks_.Shown) webHooks_.Shown(Page == WebPage);
        UpdateActions();
        // Passed on after the buttons are up to date, so the caller's TryAndShow deals with the
        // failure.
        throw;
    }
    if (webHooks_.Shown) webHooks_.Shown(Page == WebPage);
    UpdateActions();
}

// Fetches a page's group at most once with success. Each flag is set after LoadGroup returns, so a
// failed request is tried again on the next visit, and before the rows are added, so a later visit
// cannot list them twice. The Tasks, General and Security pages have no branch because FormCreate
// has filled them.
void TGlobalOptionsForm::LoadPage(QWidget* Page)
{
    if (Page == WebPage && !webLoaded_) {
        LoadGroup("Web", web_);
        webLoaded_ = true;
        // The default Web port is one above the server's own port: with no "ServerPort" stored it
        // is 79 + 1 = 80.
        const int port = static_cast<int>(ReadSectionInteger(options_, "ServerPort", DefaultServerPort)) + 1;
        if (webHooks_.Load) webHooks_.Load(web_, port);
    } else if (Page == pgBackupServers && pgBackupServers && !backupServersLoaded_) {
        LoadGroup("BackupServers", backupServers_);
        backupServersLoaded_ = true;
        for (int i = 0; i < backupServers_.Count(); ++i) {
            const std::string name = backupServers_.Names(i);
            TSettingsSection record;
            // The result is ignored on purpose of the listing: a damaged record comes back empty,
            // and its server still gets a row with "-" as the time and can be removed.
            ReadGroupRecord(backupServers_, name, record);
            double last = 0;
            try {
                last = VarToDouble(record.ReadValueDef("LastSyncTime", Variant(0.0)));
            } catch (const std::exception&) {
                // A damaged time reads as never.
            }
            // The name in column 0 is also the key that RemoveBackupServer looks up, so it must be
            // shown unchanged.
            new QTreeWidgetItem(lvBackupServers,
                                {QString::fromStdString(name),
                                 last == 0 ? QString("-") : QString::fromStdString(DateTimeToStr(last))});
        }
    } else if (Page == pgLdap && !ldapLoaded_) {
        LoadGroup("LdapServers", ldapServers_);
        ldapLoaded_ = true;
        for (int i = 0; i < ldapServers_.Count(); ++i) {
            const std::string host = ldapServers_.Names(i);
            TSettingsSection record;
            ReadGroupRecord(ldapServers_, host, record);
            // As with backup servers, column 0 is the key of the entry. A damaged record is listed
            // with an empty base.
            new QTreeWidgetItem(lvLdapServers,
                                {QString::fromStdString(host),
                                 QString::fromStdString(ReadSectionString(record, "Base", {}))});
        }
    } else if (pgMFA && Page == pgMFA && !pgMFA->Loaded()) {
        // The page keeps its own loaded state, so there is no flag for it in this class.
        pgMFA->LoadMFAOptions();
    }
}

// Used for loading and after editing, so a row shows the same in both cases. A record without
// "TaskEnabled" counts as enabled.
void TGlobalOptionsForm::UpdateTaskItem(QTreeWidgetItem* Item, const TSettingsSection& Record)
{
    Item->setText(0, QString::fromStdString(ReadSectionString(Record, "TaskName", {})));
    Item->setFlags(Item->flags() | Qt::ItemIsUserCheckable);
    Item->setCheckState(0, ReadSectionBool(Record, "TaskEnabled", true) ? Qt::Checked : Qt::Unchecked);
}

void TGlobalOptionsForm::EditTask(bool Existing)
{
    QTreeWidgetItem* item = Existing ? lvTasks->currentItem() : nullptr;
    std::string key = item ? item->data(0, KeyRole).toString().toStdString() : std::string();
    // Covers both an edit with no current row, where the key is empty, and a row whose entry is no
    // longer in the group.
    if (Existing && (key.empty() || tasks_.IndexOfNameEx(key) < 0)) return;
    auto f = vcl::CreateForm<TAddTaskForm>(client_, this);
    f->cbTaskType->setEnabled(false);
    TSettingsSection record;
    if (Existing) {
        f->setWindowTitle(tr(TaskCaption));
        ReadGroupRecord(tasks_, key, record);
        // A click on the row's check box changes only the list until OK, so the record may be out
        // of date. The dialog has to start from the state the user sees.
        record.WriteValue("TaskEnabled", Variant(item->checkState(0) == Qt::Checked));
    }
    f->LoadTask(record);
    // Until here only the local record has changed, so cancelling leaves the group and the list as
    // they were.
    if (f->ShowModal() != QDialog::Accepted) return;
    if (!Existing) {
        // The largest key plus 1; a key that is no number counts as 0.
        int64_t largest = 0;
        // Goes through the group and not the rows, so keys of damaged, unlisted records count as
        // well and are not reused. Keys "1", "7" and "abc" give 8, and an empty group gives 1.
        for (int i = 0; i < tasks_.Count(); ++i) {
            int64_t value = 0;
            if (TryStrToInt64(tasks_.Names(i), value)) largest = std::max(largest, value);
        }
        key = IntToStr(largest + 1);
        item = new QTreeWidgetItem(lvTasks);
        item->setData(0, KeyRole, QString::fromStdString(key));
        lvTasks->setCurrentItem(item);
    }
    WriteGroupRecord(tasks_, key, f->Task());
    UpdateTaskItem(item, f->Task());
    UpdateActions();
}

void TGlobalOptionsForm::DeleteTask()
{
    QTreeWidgetItem* item = lvTasks->currentItem();
    if (!item) return;
    if (!Ask(DeleteTaskQuestion, item->text(0))) return;
    const int index = tasks_.IndexOfNameEx(item->data(0, KeyRole).toString().toStdString());
    if (index >= 0) {
        tasks_.Delete(index);
        // SendGroup skips a group whose flag is not set, so the deletion is marked here.
        tasks_.Modified = true;
    }
    // Deleting a QTreeWidgetItem also takes it out of its list. This happens after the lookup,
    // which needs the key stored in the item.
    delete item;
    UpdateActions();
}

void TGlobalOptionsForm::RemoveBackupServer()
{
    // The list is null on a backup server, where this page is not built.
    QTreeWidgetItem* item = lvBackupServers ? lvBackupServers->currentItem() : nullptr;
    if (!item) return;
    if (!Ask(RemoveBackupServerQuestion, item->text(0))) return;
    const int index = backupServers_.IndexOfNameEx(item->text(0).toStdString());
    if (index >= 0) {
        backupServers_.Delete(index);
        backupServers_.Modified = true;
    }
    delete item;
    UpdateActions();
}

// The host name is the entry's key and the text of column 0 at once, so a changed host means
// renaming the entry. Nothing is changed until the dialog is accepted and the host has passed the
// duplicate check.
void TGlobalOptionsForm::EditLdapServer(bool Existing)
{
    QTreeWidgetItem* item = Existing ? lvLdapServers->currentItem() : nullptr;
    std::string oldName;
    if (Existing) {
        if (!item) return;
        oldName = item->text(0).toStdString();
        if (ldapServers_.IndexOfNameEx(oldName) < 0) return;
    }
    auto f = vcl::CreateForm<TAddLdapServerForm>(client_, this);
    if (Existing) {
        f->setWindowTitle(tr(TAddLdapServerForm::EditCaption));
        f->edHost->setText(QString::fromStdString(oldName));
        TSettingsSection record;
        ReadGroupRecord(ldapServers_, oldName, record);
        f->LoadFromSection(record);
    }
    if (f->ShowModal() != QDialog::Accepted) return;
    const std::string host = Trim(f->edHost->text().toStdString());
    // A server never takes the place of another one in the list: renaming onto a host that is
    // there already, or adding it again, would overwrite that server's settings silently.
    const int other = ldapServers_.IndexOfNameEx(host);
    // Finding the edited entry itself is no conflict. SameText ignores case, so "ldap1" can become
    // "LDAP1", while changing "ldap1" to an existing "ldap2" ends with the message and no change.
    if (other >= 0 && (!Existing || !SameText(host, oldName))) {
        MsgBox(Format(LdapServerExistsMessage, {host}), MB_OK | MB_ICONERROR);
        return;
    }
    // The rename must come before the record is read again, since that read uses the new name. The
    // comparison here is exact, so a change of case alone also renames.
    if (Existing && host != oldName) ldapServers_.RenameValue(oldName, host);
    TSettingsSection record;
    // Starting from the stored record keeps values that SaveToSection does not write. For a new
    // host there is no entry and the record starts empty.
    if (ldapServers_.IndexOfNameEx(host) >= 0) ReadGroupRecord(ldapServers_, host, record);
    f->SaveToSection(record);
    WriteGroupRecord(ldapServers_, host, record);
    const QString base = QString::fromStdString(Trim(f->cbBase->currentText().toStdString()));
    if (!Existing) {
        // The row is created only now, so a cancelled dialog or a duplicate host leaves no empty
        // row behind.
        item = new QTreeWidgetItem(lvLdapServers);
        lvLdapServers->setCurrentItem(item);
    }
    item->setText(0, QString::fromStdString(host));
    item->setText(1, base);
    UpdateActions();
}

// Changes the local group and the list; the server hears of it when btOKClick sends "LdapServers".
void TGlobalOptionsForm::DeleteLdapServer()
{
    QTreeWidgetItem* item = lvLdapServers->currentItem();
    if (!item) return;
    if (!Ask(RemoveLdapServerQuestion, item->text(0))) return;
    const int index = ldapServers_.IndexOfNameEx(item->text(0).toStdString());
    if (index >= 0) {
        ldapServers_.Delete(index);
        ldapServers_.Modified = true;
    }
    delete item;
    UpdateActions();
}

// Copies the controls into the groups, sends the groups that changed and closes the dialog. An
// exception from any call skips the rest, including accept, so the dialog stays open; groups sent
// before that are already stored on the server.
void TGlobalOptionsForm::btOKClick()
{
    TBusyCursor busy;
    // 1. The Security and General pages.
    TSettingsSection& o = options_;
    o.WriteValue("StrongPasswords", Variant(cbStrongPasswords->isChecked()));
    o.WriteValue("WinStrongPasswords", Variant(cbWinStrongPasswords->isChecked()));
    o.WriteValue("RemovableKeyFile", Variant(cbRemovableKeyFile->isChecked()));
    o.WriteValue("DisconnectInactiveClients", Variant(cbDisconnectInactive->isChecked()));
    o.WriteValue("DisconnectInactiveClientsTime", Variant(int32_t(edDisconnectInactive->value())));
    o.WriteValue("PortableExpire", Variant(cbPortableExpireDays->isChecked()));
    o.WriteValue("PortableExpireDays", Variant(int32_t(edPortableExpireDays->value())));
    o.WriteValue("PortableDelExpired", Variant(cbPortableDelExpired->isChecked()));
    o.WriteValue("AllowPortablePrint", Variant(cbAllowPortablePrint->isChecked()));
    o.WriteValue("PortableExportCheck", Variant(cbPortableExportCheck->isChecked()));
    o.WriteValue("LockUsers", Variant(cbLockUsers->isChecked()));
    o.WriteValue("LockFailedLogins", Variant(int32_t(edLockFailedLogins->value())));
    // A key that was stored is always written. One that was missing is added only when the box no
    // longer shows its first value, so opening the dialog and pressing OK does not create it.
    if (maxAttachmentStored_ || edMaxAttachment->value() != maxAttachmentShown_)
        o.WriteValue("MaxAttachment", Variant(int32_t(edMaxAttachment->value())));
    o.WriteValue("HomeWebAccess", Variant(cbHomeWebAccess->isChecked()));
    // isHidden is true only for a box hidden on purpose. isVisible would not do, as it is also
    // false for a box on a page that is not the current one.
    if (!cbHomePrivate->isHidden()) o.WriteValue("HomePrivate", Variant(cbHomePrivate->isChecked()));
    if (!cbLogInfo->isHidden()) o.WriteValue("LogInfo", Variant(cbLogInfo->isChecked()));
    if (pgBackupServer)
        o.WriteValue("BackupAlwaysAcceptRemote", Variant(cbBackupAlwaysAcceptRemote->isChecked()));
    if (Visited(pgMFA)) o.WriteValue("UseMFALocalAdmin", Variant(cbUseMFALocalAdmin->isChecked()));
    // 2.-5. The changed groups, in this order.
    SendGroup("Options", options_);
    // The check boxes in the list can change only on this page, so the rows are compared only
    // after a visit. Nameless tasks dropped by FormCreate are also sent only then.
    if (Visited(pgTasks)) {
        for (int i = 0; i < lvTasks->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = lvTasks->topLevelItem(i);
            const std::string key = item->data(0, KeyRole).toString().toStdString();
            TSettingsSection record;
            if (!ReadGroupRecord(tasks_, key, record)) continue;
            record.WriteValue("TaskEnabled", Variant(item->checkState(0) == Qt::Checked));
            // Rows whose state did not change leave the group alone, so the group is not marked as
            // changed by this loop.
            if (record.Modified) WriteGroupRecord(tasks_, key, record);
        }
        SendGroup("Tasks", tasks_);
    }
    if (webLoaded_) {
        // The page must put its values into the group before SendGroup looks at the Modified flag.
        if (webHooks_.Save) webHooks_.Save(web_);
        SendGroup("Web", web_);
    }
    // A group that was not loaded is still empty here and does not stand for what the server
    // holds, so the flag is checked before sending.
    if (backupServersLoaded_) SendGroup("BackupServers", backupServers_);
    if (ldapLoaded_) SendGroup("LdapServers", ldapServers_);
    // 6.
    if (pgMFA) pgMFA->SaveMFAOptions();
    accept();
}

bool ShowSystemOptions(TSekvarClient& Client, QWidget* Owner, const std::string& PageName)
{
    std::unique_ptr<TGlobalOptionsForm> f;
    {
        // The busy cursor covers creating the form and choosing the page. Its block ends before
        // ShowModal, so it does not last while the user works in the dialog.
        TBusyCursor busy;
        f = vcl::CreateForm<TGlobalOptionsForm>(Client, Owner);
        // findChild also finds controls inside the pages, so the result must be one of the stacked
        // pages. A name such as "edMaxAttachment", or that of a page this server does not have, is
        // ignored and the dialog opens as usual.
        if (!PageName.empty())
            if (auto* page = f->findChild<QWidget*>(QString::fromStdString(PageName));
                page && f->Pages->indexOf(page) >= 0)
                f->SelectPage(page);
    }
    return f->ShowModal() == QDialog::Accepted;
}

} // namespace kastelo
