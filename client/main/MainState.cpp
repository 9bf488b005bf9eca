// The main window's command states: every enabling rule in one pass, run at every idle.
#include "admin/Users.h"
#include "client/app/ServerInfo.h"
#include "client/editor/FieldsSetup.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/settings/RunMode.h"
#include "core/ui/MsgForm.h"
#include "platform/vcl/AppEvents.h"
#include "platform/vcl/UiClock.h"

#include <QApplication>
#include <QClipboard>
#include <QDockWidget>
#include <QMenu>
#include <QMimeData>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>

namespace kastelo
{

namespace
{

constexpr int AccountNoPasswordChange = 0x08, AccountExternal = 0x20;

} // namespace

void TMainForm::RefreshClipboardState()
{
    // Asked once per change of the clipboard, not at every idle (a foreign owner costs a round trip).
    bool has = false;
    try {
        if (const QMimeData* m = QGuiApplication::clipboard()->mimeData())
            has = m->hasText() || m->hasUrls() || m->hasFormat(QStringLiteral("Kastelo"));
    } catch (...) {
        has = false;
    }
    clipboardHasContent_ = has;
}

bool TMainForm::HasDatabases() const
{
    // A database node at the top, below a server or below a group node.
    auto* tv = frmFolders->tvFolders;
    for (int i = 0; i < tv->topLevelItemCount(); ++i) {
        auto* top = TfrmFolders::Node(tv->topLevelItem(i));
        if (!top->D.DbId.empty()) return true;
        for (int j = 0; j < top->childCount(); ++j) {
            auto* c = TfrmFolders::Node(top->child(j));
            if (!c->D.DbId.empty()) return true;
            for (int k = 0; k < c->childCount(); ++k)
                if (!TfrmFolders::Node(c->child(k))->D.DbId.empty()) return true;
        }
    }
    return false;
}

void TMainForm::UpdateControls()
{
    TFormEx::UpdateControls();
    const bool haveServers = !ServerList().empty();
    TSekvarClient* client = haveServers ? &ActiveClient() : nullptr;
    std::vector<std::string>& missing = missingRights_;
    // Rights come from the cache only; a miss answers no and is fetched after the idle.
    auto right = [&](const std::string& Db, uint16_t Right, const std::string& Holder = {},
                     const std::string& Object = {}) {
        return client && client->HasCachedRight(Db, Right, Holder, Object, &missing);
    };
    auto set = [](vcl::TAction* A, bool On) { A->SetEnabled(On); };

    // Terms.
    const bool tools = !tbMain->isHidden();
    const bool connected = client && client->IsConnected() && tools;
    const bool mainConnected = haveServers && MainClient().IsConnected() && tools;
    const bool browse = pages->currentWidget() == pgMain;
    TFolderNode* node = frmFolders->CurrentNode();
    const TFolderData* d = node ? &node->D : nullptr;
    const bool validNode = browse && d && !d->DbId.empty();
    const std::string db = validNode ? d->DbId : std::string();
    const bool owner = validNode && right(db, urObjectOwner);
    TClientDataSet& ds = frmRecords->cdsRecords;
    const bool dsOpen = ds.Active();
    const bool record = validNode && dsOpen && !ds.IsEmpty();
    std::string holder = "-";
    int recordOptions = 0;
    if (record) {
        recordOptions = ds.FieldByName("options").AsInteger();
        holder = (recordOptions & 1) ? ds.FieldByName("record_id").AsString()
                                     : ds.FieldByName("perm_parent_id").AsString();
    } else if (d) {
        holder = d->PermParentId;
    }
    const bool admin = right({}, urSysAdmin);
    const bool portable = PortableMode.load();
    const bool databases = HasDatabases();
    const TServerInfo* activeEntry = client ? FindServerInfo(*client) : nullptr;
    const bool activeIsMain = !activeEntry || activeEntry->IsMain;
    const bool adminTools = tbAdminTools && !tbAdminTools->isHidden();

    // 1. The docked panels decide about Locate and Audit log first.
    acAuditLog->Tag = 0;
    acLocate->Tag = 0;
    // The panels count on the records page only (another page, as the system audit log, hides them).
    const bool auditPanel = browse && tbAuditLog && !tbAuditLog->isHidden();
    const bool searchPanel = browse && tbSearchResults && !tbSearchResults->isHidden();
    acLocate->SetVisible(auditPanel || searchPanel); // shown only with a panel to locate from
    if (auditPanel && AuditLogPanelRule) AuditLogPanelRule();
    if (searchPanel && SearchPanelRule) SearchPanelRule();
    if (acLocate->Tag == 0) set(acLocate, false);
    // 2.-4. Administration.
    set(acAdminTools, right({}, urSysAdmin) || right({}, urSystemAudit) || right({}, urUserManagement));
    set(acBackupDB, adminTools && admin);
    set(acRestoreDB, acBackupDB->Enabled());
    set(acSystemOptions, acBackupDB->Enabled());
    set(acConnections, adminTools && right({}, urUserManagement));
    set(acSystemAuditLog, adminTools && right({}, urSystemAudit));
    // The users page's commands (its tool bar shows them).
    if (frmUsers && pages->currentWidget() == pgUsers) frmUsers->UpdateActions(true);
    // 5.
    set(acChangePassword,
        connected && !(client->AccountFlags & (AccountNoPasswordChange | AccountExternal)) && !portable);
    // 6.
    set(acPortableVersion, !portable && connected && databases);
    set(acQuickPortableVersion, acPortableVersion->Enabled());
    set(acUpdatedOfflineData, !portable && mainConnected && databases);
    // 7.
    set(acLogOff, browse);
    // 8. Servers.
    set(acAddServer, mainConnected && !portable);
    miAdditionalServers->menuAction()->setEnabled(acAddServer->Enabled());
    set(acServerProps, ServerList().size() > 1 && acAddServer->Enabled());
    set(acRemoveServer, !activeIsMain && acAddServer->Enabled());
    // Shown exactly when enabled (a hidden action also reads as disabled, so visibility first).
    for (auto [a, on] : {std::pair{acConnectSvr, !activeIsMain && !connected},
                         std::pair{acDisconnectSvr, connected && !activeIsMain}}) {
        a->SetVisible(on);
        set(a, on);
    }
    // 9.
    set(acFind, connected && databases);
    set(acReminders, acFind->Enabled());
    // 10.-16.
    set(acNewDatabase, right({}, urCreateDatabases));
    set(acDeleteDatabase, owner);
    set(acDbProps, owner);
    set(acDatabaseAuditLog, validNode && right(db, urAudit));
    set(acNewFolder, validNode && right(db, urInsertFolders, d->PermParentId));
    set(acCustomFields, validNode && right(db, urObjectOwner, d->PermParentId, d->FolderId));
    set(acNewRecord, validNode && dsOpen && right(db, urInsertRecords, d->PermParentId));
    set(acSetupColumns, validNode && dsOpen);
    // 17.-18.
    set(acImport, acNewFolder->Enabled() || acNewDatabase->Enabled());
    set(acPrint,
        validNode && dsOpen && (!portable || right({}, urApplyObject | urApplyFolder | urPrintExport)));
    set(acPrintPreview, acPrint->Enabled());
    set(acPrintSetup, acPrint->Enabled());
    set(acExport, !portable && validNode && dsOpen);
    // 19.-22.
    set(acUndo, connected && client->UndoId != 0);
    set(acEditRecord, record);
    set(acSelectAll, record);
    set(acCloneRecord, record && acNewRecord->Enabled());
    set(acExtractFiles, record && (recordOptions & 2) && right(db, urExtractAttachments, holder));
    set(acClearClipboard, ClipboardHasContent());
    // 23.-24. Delete, properties and the clipboard commands follow the focus.
    if (validNode && FoldersFocused()) {
        if (!d->FolderId.empty()) {
            set(acDelete,
                right(db, urApplyObject | urApplyFolder | urDeleteData, d->PermParentId, d->FolderId));
            set(acProperties, right(db, urModifyObject, d->PermParentId, d->FolderId));
            set(acCut, acDelete->Enabled());
            set(acCopy, true);
            if (acAuditLog->Tag == 0) set(acAuditLog, true);
        } else {
            set(acDelete, owner || (d->IsPrivate && admin));
            set(acProperties, owner);
            set(acCut, false);
            set(acCopy, false);
            if (acAuditLog->Tag == 0) set(acAuditLog, acDatabaseAuditLog->Enabled());
        }
        set(acPaste, acClearClipboard->Enabled() && acNewFolder->Enabled());
        set(acPermissions, !(d->FolderId.empty() && d->IsPrivate) || right(db, urAccess));
    } else {
        const bool grid = frmRecords->gRecords->hasFocus();
        set(acPermissions, record);
        set(acProperties, record);
        if (acAuditLog->Tag == 0) set(acAuditLog, record);
        set(acDelete, record && grid && right(db, urApplyRecord | urDeleteData, holder));
        set(acCut, acDelete->Enabled());
        set(acCopy, record && grid);
        set(acPaste, acClearClipboard->Enabled() && acNewRecord->Enabled() && grid);
    }
    // 25. Only commands that can work: a record to copy from, a field bound to the command and,
    // for a protected field, the right to view protected values (the server refuses it
    // otherwise). The sub-menus and the split button follow the commands they list.
    bool anyCopy = false;
    for (auto* a : acCopyField) {
        bool on = record && a->Visible() && a->Tag >= 0 && a->Tag < ds.FieldCount();
        if (on) {
            const TDBDataGridColumn* c = frmRecords->gRecords->Columns().FindColumn(
                QString::fromStdString(ds.Fields(a->Tag).FieldName()));
            on = c && (!(c->Tag() & foProtected) || right(db, urViewProtected, {}, holder));
        }
        set(a, on);
        anyCopy = anyCopy || on;
    }
    miCopyField->menuAction()->setEnabled(anyCopy);
    if (btCopyField) btCopyField->setEnabled(anyCopy);

    if (!missing.empty() && !rightsFetchPosted_) {
        rightsFetchPosted_ = true;
        QMetaObject::invokeMethod(
            this, [this] { FetchMissingRights(); }, Qt::QueuedConnection);
    }
}

void TMainForm::FetchMissingRights()
{
    rightsFetchPosted_ = false;
    std::vector<std::string> ids;
    ids.swap(missingRights_);
    if (ServerList().empty() || ids.empty()) return;
    try {
        if (ActiveClient().FetchMissingRights(ids)) UpdateControls();
    } catch (...) {
        // The rights stay unknown; the commands that need them stay disabled.
    }
}

void TMainForm::AppIdle()
{
    try {
        auto* active = qobject_cast<TFormEx*>(QApplication::activeWindow());
        if (active && active != this) {
            active->UpdateControls();
        } else {
            UpdateControls();
            // Selections and deletions in the grid change the counts without a focus change.
            if (pages->currentWidget() == pgMain) UpdateStatusBar();
        }
    } catch (...) {
        // A failing rule shows its error at most once every ten seconds.
        const int64_t now = vcl::TUiClock::Current().NowMs();
        if (lastIdleError_ < 0 || now - lastIdleError_ > IdleErrorIntervalMs) {
            lastIdleError_ = now;
            AppException();
        }
    }
}

} // namespace kastelo
