// The main window's administrative tools: the panel of links on the right, the administration
// tool bar and the "Action" menu, the users page, and the own password change.
#include "admin/ChangePwd.h"
#include "admin/GlobalOptions.h"
#include "admin/Users.h"
#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/ServerInfo.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/Wipe.h"

#include <QBoxLayout>
#include <QDockWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

namespace kastelo
{

// Builds the administration area of the main window at run time and runs the commands behind it.
// The page stack moves into a new host widget beside a vertical panel, whose link buttons mirror
// actions, and the users frame is added as one more page with callbacks into the folders frame.
// Opening the tools hides the user tool bars and menus, shows the administrative ones and starts
// the first enabled tool; closing reverses this and empties the account list. The panel, tool bar
// and users page are used by the handlers without checks, so creation has to come first.
void TMainForm::CreateAdminTools()
{
    // The panel stands at the right of the pages.
    auto* layout = qobject_cast<QBoxLayout*>(this->layout());
    layout->removeWidget(tbAdminTools);
    auto* host = new QWidget(this);
    host->setObjectName("panPages");
    auto* hl = new QHBoxLayout(host);
    hl->setContentsMargins(0, 0, 0, 0);
    hl->setSpacing(0);
    // replaceWidget hands back the layout item that held the pages, and the caller owns it.
    // Deleting it frees only that item; the pages widget lives on and gets its new parent next.
    delete layout->replaceWidget(pages, host);
    pages->setParent(host);
    hl->addWidget(pages, 1);
    tbAdminTools->setParent(host);
    tbAdminTools->setOrientation(Qt::Vertical);
    tbAdminTools->setWindowTitle(tr("Administrative tools"));
    hl->addWidget(tbAdminTools);
    auto* title = new QLabel(tr("Administrative tools"), tbAdminTools);
    title->setObjectName("txAdminTools");
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    tbAdminTools->addWidget(title);
    // Pointers to members let one loop create each button, tie it to its action and store it in
    // the matching field of the form.
    struct TLink {
        QPushButton* TMainForm::*Member;
        const char* Name;
        vcl::TAction* TMainForm::*Action;
    };
    const TLink links[] = {
        {&TMainForm::lnkConnections, "lnkConnections", &TMainForm::acConnections},
        {&TMainForm::lnkUsers, "lnkUsers", &TMainForm::acUsers},
        {&TMainForm::lnkSysAuditLog, "lnkSysAuditLog", &TMainForm::acSystemAuditLog},
        {&TMainForm::lnkBackup, "lnkBackup", &TMainForm::acBackupDB},
        {&TMainForm::lnkRestore, "lnkRestore", &TMainForm::acRestoreDB},
        {&TMainForm::lnkSystemOptions, "lnkSystemOptions", &TMainForm::acSystemOptions},
        {&TMainForm::lnkClose, "lnkClose", &TMainForm::acCloseAdminTools},
    };
    for (const auto& l : links) {
        vcl::TAction* a = this->*l.Action;
        // The link shows the action's caption without the dots that announce a dialog, so
        // "Restore..." would read "Restore".
        auto* b = new QPushButton(QString(a->Caption()).remove("..."), tbAdminTools);
        b->setObjectName(l.Name);
        b->setFlat(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setStyleSheet("text-align: left");
        b->setEnabled(a->Enabled());
        // Keeps the link in step with its action after the first copy of the state. The button is
        // the context object, so the connection ends when the button is destroyed.
        connect(a->Action(), &QAction::changed, b, [b, a] { b->setEnabled(a->Enabled()); });
        connect(b, &QPushButton::clicked, this, [this, a] {
            // The action states are brought up to date before the command runs, because they may
            // have changed since the last update.
            UpdateControls();
            a->Execute();
        });
        tbAdminTools->addWidget(b);
        // MarkAdminTool walks these pairs to find the link that belongs to the running action.
        adminLinks_.emplace_back(b, a);
        this->*l.Member = b;
    }
    tbAdmin = new QToolBar(this);
    tbAdmin->setObjectName("tbAdmin");
    tbAdmin->hide();
    layout->insertWidget(layout->indexOf(host), tbAdmin);

    // The users page.
    pgUsers = new QWidget(pages);
    pgUsers->setObjectName("pgUsers");
    auto* ul = new QVBoxLayout(pgUsers);
    ul->setContentsMargins(0, 0, 0, 0);
    frmUsers = new TfrmUsers(pgUsers);
    frmUsers->Images = dm_.Images().ImagesDB;
    frmUsers->OnChanged = [this] { UpdateStatusBar(); };
    // Reloads the folders frame's database list from the server before looking, so the answer is
    // current. An unknown id gives an empty name.
    frmUsers->HomeDatabaseName = [this](const std::string& DbId) {
        TClientDataSet& ds = frmFolders->cdsDatabases;
        ds.SetData(MainClient().Call("GetDatabases", {Variant(std::string())}));
        return ds.Locate("db_id", Variant(DbId)) ? ds.FieldByName("db_name").AsString() : std::string();
    };
    frmUsers->DeleteHomeDatabase = [this](const std::string& DbId) {
        TClientDataSet& ds = frmFolders->cdsDatabases;
        // With no list loaded, or an id that is not in it, nothing is deleted and no error is
        // raised.
        if (!ds.Active() || !ds.Locate("db_id", Variant(DbId))) return;
        ds.Delete();
        try {
            // The row is deleted locally first, because the server is sent the change log. If the
            // call fails, the local deletion is undone and the error goes on to the caller.
            MainClient().Call("ApplyDatabases", {ds.Delta(), Variant(std::string())});
        } catch (...) {
            ds.CancelUpdates();
            throw;
        }
        // Accepts the deletion as the new base state; otherwise the next Delta would send it
        // again. The tree node goes last, once the server has agreed.
        ds.MergeChangeLog();
        if (TFolderNode* n = frmFolders->FindDatabaseNode(DbId)) frmFolders->DeleteNode(n);
    };
    ul->addWidget(frmUsers);
    pages->addWidget(pgUsers);
    for (auto* a : {frmUsers->acAddUser, frmUsers->acAddGroup, frmUsers->acAddOrgUnit,
                    frmUsers->acAddBackupServer, frmUsers->acProperties, frmUsers->acDelUser})
        tbAdmin->addAction(a->Action());
    tbAdmin->addSeparator();
    tbAdmin->addAction(acRefresh->Action());
    // The "Action" menu: the users frame's commands, its view, then refresh and close.
    QAction* first = miAdminAction->actions().isEmpty() ? nullptr : miAdminAction->actions().first();
    for (auto* a :
         {frmUsers->acAddUser, frmUsers->acAddGroup, frmUsers->acAddOrgUnit, frmUsers->acAddBackupServer,
          frmUsers->acProperties, frmUsers->acCreateKeyFile, frmUsers->acDelUser})
        miAdminAction->insertAction(first, a->Action());
    miAdminAction->insertSeparator(first);
    auto* view = new QMenu(tr("View"), miAdminAction);
    view->setObjectName("miAdminView");
    view->addAction(frmUsers->acViewAll->Action());
    view->addAction(frmUsers->acViewInvalid->Action());
    miAdminAction->insertMenu(first, view);
    miAdminAction->insertSeparator(first);
    connect(miAdminAction, &QMenu::aboutToShow, this, [this] {
        UpdateControls();
        frmUsers->UpdateActions();
    });

    // Each handler runs inside TryAndShow. The body is moved into the lambda because it has to
    // outlive this method.
    auto run = [this](vcl::TAction* a, std::function<void()> body) {
        a->OnExecute = [body = std::move(body)](vcl::TAction&) { TryAndShow(body); };
    };
    run(acAdminTools, [this] { acAdminToolsExecute(); });
    run(acSystemOptions, [this] { ShowSystemOptions(MainClient(), this, {}); });
    run(acUsers, [this] { acUsersExecute(); });
    run(acCloseAdminTools, [this] { acCloseAdminToolsExecute(); });
    run(acChangePassword, [this] { acChangePasswordExecute(); });
    CreateBackupCommands();
}

void TMainForm::HideUserTools()
{
    // A bar that has not been created is a null pointer here and is skipped.
    for (QWidget* w : {static_cast<QWidget*>(tbSearch), static_cast<QWidget*>(tbMain),
                       static_cast<QWidget*>(tbAuditLog), static_cast<QWidget*>(tbSearchResults)})
        if (w) w->hide();
    // A menu is taken out of the menu bar through its menuAction; hiding the QMenu itself would
    // only close its pop-up.
    for (auto* m : {miDatabase, miEdit, miTools})
        m->menuAction()->setVisible(false);
}

void TMainForm::acAdminToolsExecute()
{
    HideUserTools();
    miAdminAction->menuAction()->setVisible(true);
    tbAdminTools->show();
    tbAdmin->show();
    // Has to precede the Enabled tests below, which pick the tool to start. If neither connections
    // nor users is enabled, the current page stays.
    UpdateControls();
    if (acConnections->Enabled())
        acConnections->Execute();
    else if (acUsers->Enabled())
        acUsers->Execute();
}

// Sets the matching link in bold, the others in normal type, and appends its text without the "&"
// to the window title. An action without a link leaves just the product name.
void TMainForm::MarkAdminTool(vcl::TAction* Action)
{
    std::string text = ProductName;
    for (auto& [link, action] : adminLinks_) {
        QFont f = link->font();
        f.setBold(action == Action);
        link->setFont(f);
        if (action == Action) text += " - " + QString(link->text()).remove('&').toStdString();
    }
    setWindowTitle(QString::fromStdString(text));
}

void TMainForm::acUsersExecute()
{
    TBusyCursor busy;
    MarkAdminTool(acUsers);
    ShowPage(pgUsers);
    frmUsers->Client = &MainClient();
    // The accounts are loaded only while the data set is closed, so switching between tools keeps
    // the list. The client is assigned beforehand because loading needs the connection.
    if (!frmUsers->cdsUsers.Active()) frmUsers->LoadUsers(true);
    frmUsers->tvUsers->setFocus();
    UpdateStatusBar();
}

void TMainForm::acCloseAdminToolsExecute()
{
    tbAdminTools->hide();
    tbAdmin->hide();
    miAdminAction->menuAction()->setVisible(false);
    ShowUserTools(true);
    ShowPage(pgMain);
    // Reopening loads the accounts again.
    frmUsers->cdsUsers.SetData(Variant::Null());
    frmUsers->Rebuild();
    UpdateStatusBar();
}

void TMainForm::acChangePasswordExecute()
{
    std::string fresh;
    // The password kept for the server is replaced only after a successful change. The local copy
    // is wiped in both cases, changed or not.
    if (ChangeUserPassword(MainClient(), false, &fresh)) MainServer().SetPassword(fresh);
    WipeString(fresh);
}

} // namespace kastelo
