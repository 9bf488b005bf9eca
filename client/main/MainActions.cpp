// The main window's commands: one action each, with its caption, short cut and places.
#include "client/app/ServerInfo.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"

#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

namespace kastelo
{

namespace
{

// One row of the command table. Member is a pointer to a TMainForm member, so a single loop can
// create every command in the table and fill in the window's pointer to it. Caption stays in its
// source form because the loop needs it twice, translated for display and raw for a property. An
// empty Key means no short cut, and a null Hint means the hint is derived from the caption.
struct TActionDef {
    vcl::TAction* TMainForm::*Member;
    const char* Name;
    const char* Caption;
    QKeySequence Key;
    const char* Hint = nullptr;
};

} // namespace

bool TMainForm::FoldersFocused() const
{
    // No focused widget gives false, so acDelete and acProperties then take their records branch.
    // The tree is compared separately because isAncestorOf is false for the widget itself; it
    // covers only children such as the editor.
    const QWidget* f = QApplication::focusWidget();
    return f && (f == frmFolders->tvFolders || frmFolders->tvFolders->isAncestorOf(f));
}

// The order of the steps matters. The table loop fills the command pointers, the bodies are then
// attached through them, and the menus and tool bars are built last. MainMenu, tbMain and
// frmFolders are used without a check, so they must exist before the call.
void TMainForm::CreateActions()
{
    const QString product = QString::fromLatin1(ProductName);
    const TActionDef defs[] = {
        {&TMainForm::acExit, "acExit", "Exit", {}},
        {&TMainForm::acNewDatabase, "acNewDatabase", "Create database...", {}, "Create new database"},
        {&TMainForm::acDbProps, "acDbProps", "Database properties...", {}},
        {&TMainForm::acDeleteDatabase, "acDeleteDatabase", "Delete database", {}},
        {&TMainForm::acNewFolder, "acNewFolder", "New folder", {}},
        {&TMainForm::acRenameFolder, "acRenameFolder", "Rename", QKeySequence(Qt::Key_F2)},
        {&TMainForm::acCustomFields, "acCustomFields", "Customize fields...", {}},
        {&TMainForm::acDelete, "acDelete", "Delete", QKeySequence(Qt::Key_Delete)},
        {&TMainForm::acProperties, "acProperties", "Properties...", QKeySequence(Qt::ALT | Qt::Key_Return)},
        {&TMainForm::acNewRecord, "acNewRecord", "New record...", QKeySequence(Qt::Key_Insert)},
        {&TMainForm::acCloneRecord, "acCloneRecord", "Clone record...",
         QKeySequence(Qt::CTRL | Qt::Key_Insert)},
        {&TMainForm::acEditRecord, "acEditRecord", "Edit record...", {}},
        {&TMainForm::acSelectAll, "acSelectAll", "Select all", QKeySequence(Qt::CTRL | Qt::Key_A)},
        {&TMainForm::acSetupColumns, "acSetupColumns", "Setup columns...", {}},
        {&TMainForm::acCut, "acCut", "Cut", QKeySequence(Qt::CTRL | Qt::Key_X)},
        {&TMainForm::acCopy, "acCopy", "Copy", QKeySequence(Qt::CTRL | Qt::Key_C)},
        {&TMainForm::acPaste, "acPaste", "Paste", QKeySequence(Qt::CTRL | Qt::Key_V)},
        {&TMainForm::acExtractFiles, "acExtractFiles", "Extract files...", {}},
        {&TMainForm::acClearClipboard, "acClearClipboard", "Clear clipboard", {}},
        {&TMainForm::acPermissions, "acPermissions", "Permissions...", {}},
        {&TMainForm::acFind, "acFind", "Find...", QKeySequence(Qt::CTRL | Qt::Key_F)},
        {&TMainForm::acLocate, "acLocate", "Locate object", {}},
        {&TMainForm::acReminders, "acReminders", "View reminders", {}},
        {&TMainForm::acAuditLog, "acAuditLog", "Audit log", {}},
        {&TMainForm::acDatabaseAuditLog, "acDatabaseAuditLog", "Database audit log", {}},
        {&TMainForm::acSystemAuditLog, "acSystemAuditLog", "System audit log", {}},
        {&TMainForm::acAdminTools, "acAdminTools", "Administrative tools", {}},
        {&TMainForm::acCloseAdminTools, "acCloseAdminTools", "Close administrative tools", {}},
        {&TMainForm::acUsers, "acUsers", "User management", {}},
        {&TMainForm::acBackupDB, "acBackupDB", "Backup...", {}},
        {&TMainForm::acRestoreDB, "acRestoreDB", "Restore...", {}},
        {&TMainForm::acSystemOptions, "acSystemOptions", "System options...", {}},
        {&TMainForm::acChangePassword, "acChangePassword", "Change password...", {}},
        {&TMainForm::acPrint, "acPrint", "Print...", QKeySequence(Qt::CTRL | Qt::Key_P), "Print"},
        {&TMainForm::acPrintPreview, "acPrintPreview", "Print preview", {}},
        {&TMainForm::acPrintSetup, "acPrintSetup", "Print setup...", {}},
        {&TMainForm::acExport, "acExport", "Export...", QKeySequence(Qt::CTRL | Qt::Key_E)},
        {&TMainForm::acImport, "acImport", "Import...", QKeySequence(Qt::CTRL | Qt::Key_I)},
        {&TMainForm::acSampleDb, "acSampleDb", "Export Sample DB", {}},
        {&TMainForm::acPasswordGenerator, "acPasswordGenerator", "Password generator...", {}},
        {&TMainForm::acAbout, "acAbout", "About...", {}},
        {&TMainForm::acLogOff, "acLogOff", "Log off", QKeySequence(Qt::CTRL | Qt::Key_F8)},
        {&TMainForm::acRefresh, "acRefresh", "Refresh", QKeySequence(Qt::Key_F5)},
        {&TMainForm::acShowApp, "acShowApp", "Show %1", {}},
        {&TMainForm::acHideApp, "acHideApp", "Hide %1", {}},
        {&TMainForm::acOptions, "acOptions", "Options...", {}},
        {&TMainForm::acUndo, "acUndo", "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z)},
        {&TMainForm::acConnections, "acConnections", "Connections", {}},
        {&TMainForm::acPortableVersion, "acPortableVersion", "Create portable version...", {}},
        {&TMainForm::acQuickPortableVersion, "acQuickPortableVersion", "Quick install portable version",
         QKeySequence(Qt::Key_F9)},
        {&TMainForm::acUpdatedOfflineData, "acUpdatedOfflineData", "Update offline data",
         QKeySequence(Qt::CTRL | Qt::Key_F9)},
        {&TMainForm::acAddServer, "acAddServer", "Add server...", {}},
        {&TMainForm::acServerProps, "acServerProps", "Server properties...", {}},
        {&TMainForm::acRemoveServer, "acRemoveServer", "Remove server", {}},
        {&TMainForm::acConnectSvr, "acConnectSvr", "Connect", {}},
        {&TMainForm::acDisconnectSvr, "acDisconnectSvr", "Disconnect", {}},
    };
    for (const auto& d : defs) {
        QString caption = tr(d.Caption);
        // Only captions with a place marker get the product name: "Show %1" becomes "Show
        // Kastelo". The test matters because arg on a string without a marker makes Qt print a
        // warning.
        if (caption.contains("%1")) caption = caption.arg(product);
        auto& a = Actions.Add(d.Name, caption);
        // Without a hint of its own, a command takes its caption minus mnemonic marks and dots, so
        // "Database properties..." gives the hint "Database properties". acNewDatabase and acPrint
        // bring their own text.
        a.SetHint(d.Hint ? tr(d.Hint) : QString(caption).remove('&').remove("..."));
        if (!d.Key.isEmpty()) a.SetShortCut(d.Key);
        // Stored before translation and before the product name goes in, so acShowApp keeps "Show
        // %1" here. Code that builds a caption from this property has to translate it and fill the
        // marker again.
        a.Action()->setProperty(SourceCaptionProperty, QByteArray(d.Caption));
        // A QAction's short cut works only once the action belongs to a widget. Adding it to the
        // window makes the keys work whether or not the command also sits in a menu or tool bar.
        addAction(a.Action());
        // The address is kept for the window's lifetime, so the references returned by Actions.Add
        // must stay valid while later commands are added.
        this->*d.Member = &a;
    }
    // Index i maps to number i + 1: i = 0 gives acCopyField1 with Ctrl+1, and i = 8 gives
    // acCopyField9 with Ctrl+9. The key is computed as Key_1 + i, so a count above nine would run
    // past the digit keys. The numbered captions are the starting state, before
    // UpdateCopyFieldActions binds the commands to fields.
    for (int i = 0; i < CopyFieldCount; ++i) {
        auto& a = Actions.Add("acCopyField" + std::to_string(i + 1), tr("Copy '%1' to clipboard").arg(i + 1));
        a.SetShortCut(QKeySequence(Qt::CTRL | Qt::Key(Qt::Key_1 + i)));
        addAction(a.Action());
        acCopyField[i] = &a;
    }

    // Runs a command's body; an exception is shown, never passed to the event loop.
    auto run = [this](vcl::TAction* a, std::function<void()> body) {
        // The handler owns its copy of the body, since run and its arguments are gone once
        // CreateActions returns. SettleFolderSelection is called inside TryAndShow as well, so a
        // failure while loading the pending folder is also shown, and the body is then skipped.
        a->OnExecute = [this, body = std::move(body)](vcl::TAction&) {
            TryAndShow([&] {
                SettleFolderSelection();
                body();
            });
        };
    };
    // The rights cache is emptied before the reload, so that rights asked for during the refresh
    // do not come from old entries. Only the active client's cache is cleared.
    run(acRefresh, [this] {
        ActiveClient().ClearRightsCache();
        RefreshViews(rfAll);
    });
    run(acLogOff, [this] { LogOff(); });
    run(acUndo, [this] { acUndoExecute(); });
    // A null entry asks EditServer for a new server; acServerProps passes the entry of the current
    // client instead.
    run(acAddServer, [this] { EditServer(nullptr); });
    run(acServerProps, [this] { EditServer(FindServerInfo(frmFolders->GetCurrentClient())); });
    run(acRemoveServer, [this] { acRemoveServerExecute(); });
    // Nothing is connected directly here: the server's node is expanded, and the rest is left to
    // what the tree does on expansion. Without a current server node, or with a client already
    // connected, the command does nothing.
    run(acConnectSvr, [this] {
        if (auto* n = frmFolders->GetCurrentServerNode(); n && !n->D.Server->Client().IsConnected())
            n->setExpanded(true);
    });
    run(acDisconnectSvr, [this] {
        // The client is disconnected first, so its node is reset when the connection is already
        // down. With no current server node the disconnect still happens and only the reset is
        // skipped.
        frmFolders->GetCurrentClient().SetConnected(false);
        if (auto* n = frmFolders->GetCurrentServerNode()) frmFolders->ResetServerNode(n->D.Server->Client());
    });
    run(acConnections, [this] { acConnectionsExecute(); });
    run(acFind, [this] {
        // Ctrl+F (and "Find...") first goes to the quick-search box; from the box it opens the
        // advanced search. The box is the search the user reaches for; the dialog stays one
        // more Ctrl+F (or the box's button) away.
        if (edQuickSearch && edQuickSearch->isVisible() && edQuickSearch->isEnabled() &&
            !edQuickSearch->hasFocus()) {
            edQuickSearch->setFocus(Qt::ShortcutFocusReason);
            // In an inactive window setFocus does not give the box the focus at once, so no focus
            // event prepares it. The enter handler is called by hand in that case.
            if (!edQuickSearch->hasFocus()) edQuickSearchEnter(); // no active window to focus
            // Selecting the old text lets the user type a new search straight over it.
            edQuickSearch->selectAll();
            return;
        }
        // Reached when the box is missing, hidden, disabled or already focused. The handler is
        // installed from elsewhere and may be empty; calling an empty std::function would throw.
        if (OnAdvancedSearch) OnAdvancedSearch();
    });
    run(acRenameFolder, [this] {
        if (auto* n = frmFolders->CurrentNode(); n && frmFolders->tvFoldersEditing(n))
            frmFolders->tvFolders->editItem(n);
    });
    run(acEditRecord, [this] {
        auto* d = frmFolders->GetCurrentNodeData();
        // Editing needs a current folder node and an open record set with at least one row;
        // otherwise the command ends quietly. The check comes after run has settled the folder
        // selection, so it sees the records of the selected node.
        if (!d || !frmRecords->cdsRecords.Active() || frmRecords->cdsRecords.IsEmpty()) return;
        if (frmRecords->EditRecord(d->DbId, d->FolderId, false, nullptr, 1, {}, d->FieldsFolderId))
            UpdateCaption();
    });
    run(acExit, [this] { acExitExecute(); });
    // Delete and Properties act on the tree or on the records, wherever the focus is.
    run(acDelete, [this] {
        if (FoldersFocused())
            acDeleteTreeExecute();
        else
            acDeleteRecordsExecute();
    });
    run(acProperties, [this] {
        if (FoldersFocused())
            acPropertiesTreeExecute();
        else
            acPropertiesRecordsExecute();
    });
    // These run after the table loop, so the command pointers are already set. They also run
    // before the loop below, which fills only empty OnUpdate handlers and so keeps any that are
    // set here.
    CreateDatabaseCommands();
    CreateExchangeCommands();
    CreatePrintCommands();
    CreateRecordCommands();
    CreatePermissionCommands();
    // A command run by a short cut or a menu is checked against the rules of this moment.
    for (const auto& a : Actions.Items())
        if (!a->OnUpdate) a->OnUpdate = [this](vcl::TAction&) { UpdateControls(); };
    // Commands of the tree act on the tree only; the record commands are window-wide.
    for (auto* a :
         {acAddServer, acServerProps, acRemoveServer, acConnectSvr, acDisconnectSvr, acRenameFolder})
        a->Action()->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    for (auto* a :
         {acAddServer, acServerProps, acRemoveServer, acConnectSvr, acDisconnectSvr, acRenameFolder})
        frmFolders->tvFolders->addAction(a->Action());

    // A null entry stands for a separator, in menus and tool bars alike. A command pointer that is
    // still unset would therefore turn into a separator without any error, so commands must be
    // created before they are placed. Each place gets the same QAction, so a change of its caption
    // or enabled state shows everywhere at once.
    auto place = [](QWidget* w, std::initializer_list<vcl::TAction*> items) {
        for (auto* a : items) {
            if (a)
                w->addAction(a->Action());
            else if (auto* m = qobject_cast<QMenu*>(w))
                m->addSeparator();
            else if (auto* t = qobject_cast<QToolBar*>(w))
                t->addSeparator();
        }
    };
    miDatabase = MainMenu->addMenu(tr("&Database"));
    place(
        miDatabase,
        {acNewDatabase, acDbProps,  acDeleteDatabase, nullptr,      acFind,  acReminders, acDatabaseAuditLog,
         nullptr,       acPrint,    acPrintPreview,   acPrintSetup, nullptr, acImport,    acExport,
         nullptr,       acSampleDb, nullptr,          acLogOff,     nullptr, acExit});
    // Created on its own with the window as parent, because the same menu hangs in both miEdit and
    // pmRecords. Adding an existing QMenu to another menu does not transfer ownership.
    miCopyField = new QMenu(tr("Copy field to clipboard"), this);
    miCopyField->setObjectName("miCopyField");
    for (auto* a : acCopyField)
        miCopyField->addAction(a->Action());
    miEdit = MainMenu->addMenu(tr("&Edit"));
    place(miEdit, {acUndo, nullptr, acNewFolder, acNewRecord, acCloneRecord, acEditRecord, acDelete,
                   acProperties, nullptr, acCut, acCopy, acPaste, nullptr});
    // place takes commands only, so a submenu is added between two calls. The null that ends the
    // first call draws the line above it.
    miEdit->addMenu(miCopyField);
    place(miEdit, {acExtractFiles, acPermissions, acCustomFields, nullptr, acRefresh, acSelectAll});
    miTools = MainMenu->addMenu(tr("&Tools"));
    for (auto [m, caption] : {std::pair{miDatabase, "&Database"}, {miEdit, "&Edit"}, {miTools, "&Tools"}})
        m->menuAction()->setProperty(SourceCaptionProperty, QByteArray(caption));
    place(miTools, {acLocate, acAuditLog, acChangePassword, acPasswordGenerator, acClearClipboard, nullptr,
                    acPortableVersion, acQuickPortableVersion, nullptr, acUpdatedOfflineData, nullptr});
    miAdditionalServers = miTools->addMenu(tr("Additional servers"));
    miAdditionalServers->setObjectName("miAdditionalServers");
    place(miAdditionalServers,
          {acConnectSvr, acDisconnectSvr, nullptr, acAddServer, acRemoveServer, acServerProps});
    place(miTools, {nullptr, acSetupColumns, acAdminTools, acOptions});
    miAdminAction = MainMenu->addMenu(tr("&Action"));
    place(miAdminAction, {acRefresh, nullptr, acCloseAdminTools});
    miHelp = MainMenu->addMenu(tr("&Help"));
    miHelp->addAction(tr("Help topics..."));
    miHelp->addSeparator();
    miHelp->addAction(acAbout->Action());
    // Command states are otherwise refreshed at idle; this brings them up to date just before the
    // menu appears.
    for (auto* m : {miDatabase, miEdit, miTools, miAdditionalServers, miCopyField})
        connect(m, &QMenu::aboutToShow, this, [this] { UpdateControls(); });

    place(tbMain, {acNewFolder, acNewRecord, acEditRecord, acDelete, nullptr, acUndo, nullptr, acPrint,
                   acPrintPreview, nullptr, acRefresh, nullptr, acClearClipboard});

    pmServer = new QMenu(this);
    pmServer->setObjectName("pmServer");
    place(pmServer, {acConnectSvr, acDisconnectSvr, nullptr, acAddServer, acServerProps, acRemoveServer});
    pmFolders = new QMenu(this);
    pmFolders->setObjectName("pmFolders");
    place(pmFolders, {acNewFolder, acRenameFolder, acDelete, nullptr, acCut, acCopy, acPaste, nullptr, acFind,
                      acAuditLog, acPermissions, acCustomFields, acProperties});
    pmRecords = new QMenu(this);
    pmRecords->setObjectName("pmRecords");
    place(pmRecords,
          {acNewRecord, acCloneRecord, acEditRecord, acDelete, nullptr, acCut, acCopy, acPaste, nullptr});
    pmRecords->addMenu(miCopyField);
    place(pmRecords, {acExtractFiles, acPermissions, acAuditLog, acSetupColumns});
    // This only marks the item as the default in the menu. A double click on a record needs its
    // own handling.
    pmRecords->setDefaultAction(acEditRecord->Action());
    pmTray = new QMenu(this);
    pmTray->setObjectName("pmTray");
    place(pmTray, {acShowApp, acHideApp, nullptr});
    // The form-filling items start integration actions; their captions carry the hot keys.
    miGenPassword_ = pmTray->addAction(tr("Generate password"));
    // These three are plain QActions outside Actions, so they get neither the exception handling
    // of run nor the default OnUpdate. The members keep them reachable for the code that sets
    // their captions and state.
    miSaveForm_ = pmTray->addAction(tr("Save form data"));
    miFillForm_ = pmTray->addAction(tr("Fill out form"));
    place(pmTray, {nullptr, acLogOff, acExit});
    pmTray->setDefaultAction(acShowApp->Action());
    for (auto* m : {pmServer, pmFolders, pmRecords, pmTray})
        connect(m, &QMenu::aboutToShow, this, [this] { UpdateControls(); });
    // The last two run when all menus and tool bars exist and can be extended. The default
    // OnUpdate loop is over by then, so a command added to Actions from here on has to bring its
    // own handler.
    CreateClipboardCommands();
    CreateOptionsCommands();
}

} // namespace kastelo
