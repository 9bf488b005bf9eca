// The search dialog, reminders, locating, the audit-log panels and the About box of the main window.
#include "admin/About.h"
#include "admin/AuditLog.h"
#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "client/editor/SearchParams.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/AuditLogPrint.h"
#include "client/main/FlashControl.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "client/main/SearchFrame.h"
#include "core/common/Versions.h"
#include "core/session/ClientUtils.h"
#include "core/session/SekvarClient.h"
#include "core/settings/Policies.h"
#include "core/ui/MsgForm.h"
#include "core/ui/UiUtils.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/UiClock.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QRadioButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QTreeWidget>

namespace kastelo
{

namespace
{

// Wires the main window's search, reminder, locate, audit-log and About commands to the code that
// carries them out. CreatePanelCommands installs the handlers; the search dialog turns its fields
// into a text request for RunSearch, while reminders query the server directly and fill the same
// results panel. Logs of a database, folder or record go through ShowAuditLog into one docked form
// made on first use, and the system log has a form of its own among the window's pages. Search
// choices and the details width are kept in Section(), so they carry over between calls.
constexpr const char* RemindersCaption = "Reminders";
constexpr const char* RecordsFoundText = "Records found: %d";
constexpr const char* NoRemindersText = "No reminders found.";
constexpr const char* CannotLocateText = "The requested object cannot be located.";
constexpr const char* SystemAuditLogCaption = "System audit log";
constexpr const char* AuditLogSplitterKey = "AuditLogSplitter";
// These numbers are stored under "SearchScope" and may come from a policy, so changing them would
// give saved settings another meaning. Values other than 1 and 3 select the subfolder button: a
// stored 7 acts like 2.
constexpr int ScopeCurrentFolder = 1, ScopeSubFolders = 2, ScopeAllDatabases = 3;

bool Docked(QDockWidget* Panel)
{
    return !Panel->isFloating();
}

// The database node of a node (itself for a database node).
TFolderNode* DatabaseNode(TFolderNode* N)
{
    // Climbs until a node has a DbId but no FolderId. A folder node steps up to its parent, and so
    // does a node with neither id, so a node above the databases ends in null, which the caller
    // has to check.
    while (N && !(N->D.FolderId.empty() && !N->D.DbId.empty()))
        N = static_cast<TFolderNode*>(N->parent());
    return N;
}

} // namespace

void TMainForm::CreatePanelCommands()
{
    // Commands made with run settle the folder selection before their body reads the current node,
    // and both steps are inside TryAndShow. The body is moved into the handler because the handler
    // outlives this function.
    auto run = [this](vcl::TAction* a, std::function<void()> body) {
        a->OnExecute = [this, body = std::move(body)](vcl::TAction&) {
            TryAndShow([&] {
                SettleFolderSelection();
                body();
            });
        };
    };
    OnAdvancedSearch = [this] { TryAndShow([this] { acFindDialogExecute(); }); };
    ShowReminders = [this](bool Quiet) { ShowRemindersQuery(Quiet); };
    run(acReminders, [this] { ShowRemindersQuery(false); });
    run(acLocate, [this] { acLocateExecute(); });
    run(acAuditLog, [this] { acAuditLogExecute(); });
    // The unassigned id makes ShowAuditLog ask for a filter before it shows anything. Without a
    // database node above the current one, the command does nothing.
    run(acDatabaseAuditLog, [this] {
        TFolderNode* db = DatabaseNode(frmFolders->CurrentNode());
        if (db) ShowAuditLog(Variant::Unassigned(), db->D.Name, alkDatabase);
    });
    run(acSystemAuditLog, [this] { acSystemAuditLogExecute(); });
    run(acAbout, [this] {
        // MainClient() is asked for only when a server is listed; otherwise the form is created
        // with a null client.
        auto f = vcl::CreateForm<TAboutForm>(ServerList().empty() ? nullptr : &MainClient(), this);
        f->ShowModal();
    });
    AuditLogPanelRule = [this] {
        if (frmAuditLog) frmAuditLog->UpdateMainActions(acLocate, acAuditLog);
    };
    // The two panels share the bottom dock: showing one there hides the other.
    // (The signal's flag is false for a panel shown before the splitter gave it a size, so the
    // panels' own state decides.)
    panelConnections_.push_back(connect(tbSearchResults, &QDockWidget::visibilityChanged, this, [this] {
        if (!tbSearchResults->isVisible()) return;
        // Only two docked panels compete for the space. If either one floats, both stay visible.
        if (Docked(tbSearchResults) && Docked(tbAuditLog) && tbAuditLog->isVisible()) {
            KeepDockedSize(tbAuditLog);
            tbAuditLog->hide();
        }
    }));
    // Closed, not merely out of sight with its page or the window hidden to the tray.
    panelConnections_.push_back(connect(tbAuditLog, &QDockWidget::visibilityChanged, this, [this] {
        // isHidden() tells an explicit hide apart from a dock that is invisible because a parent
        // is; isVisible() is false in both cases and would clear the log too early.
        if (!tbAuditLog->isHidden()) return;
        if (frmAuditLog) frmAuditLog->ClearLog();
    }));
}

void TMainForm::ClearAuditLogs()
{
    // Nothing of one user's logs stays for the next one.
    if (tbAuditLog) {
        // The forms are made on demand, hence the null checks. The log is also cleared directly
        // below, because the visibility handler runs only when the dock's visibility really
        // changes.
        KeepDockedSize(tbAuditLog);
        tbAuditLog->hide();
    }
    if (frmAuditLog) frmAuditLog->ClearLog();
    if (SystemAuditLog) SystemAuditLog->ClearLog();
}

// Fills the dialog from the stored settings, sends the request, and only then stores the choices.
// Cancelling, or an exception from RunSearch, therefore leaves the stored settings as they were.
void TMainForm::acFindDialogExecute()
{
    TBusyCursor busy;
    auto f = vcl::CreateForm<TSearchParamsForm>(this);
    const TStringList& history = Section().ReadList("SearchHistory");
    for (int i = 0; i < history.Count(); ++i)
        f->edSearchText->addItem(QString::fromStdString(history[i]));
    // The first history entry is the proposed text; the "SearchText" value counts only when the
    // history is empty.
    f->edSearchText->setEditText(QString::fromStdString(
        history.Count() == 0 ? VarToStr(Section().ReadValueDef("SearchText", Variant(std::string())))
                             : history[0]));
    f->cbIgnoreCase->setChecked(VarToBool(Section().ReadValueDef("SearchIgnoreCase", Variant(true))));
    f->cbExactMatch->setChecked(VarToBool(Section().ReadValueDef("SearchExactMatch", Variant(false))));
    // The policy is just the default: a stored scope wins over it, and with neither present the
    // scope is 2, subfolders.
    const int scope = VarToInt(
        Section().ReadValueDef("SearchScope", Variant(GetPolicyInt("DefSearchScope", ScopeSubFolders))));
    (scope == ScopeCurrentFolder  ? f->rbCurFolderOnly
     : scope == ScopeAllDatabases ? f->rbAllDatabases
                                  : f->rbSubFolders)
        ->setChecked(true);
    TSekvarClient& client = ActiveClient();
    // Servers older than 3.0.282 get no ObjectType line. The two controls are then disabled, and
    // the stored type is neither read nor overwritten.
    const bool objectTypes = client.ServerVersion >= MakeVersion(3, 0, 282);
    if (!objectTypes) {
        f->txObjectType->setEnabled(false);
        f->cbObjectType->setEnabled(false);
    } else {
        const int type = VarToInt(
            Section().ReadValueDef("SearchObjectType", Variant(int32_t(f->cbObjectType->currentIndex()))));
        // A stored index outside the list, such as -1 or one equal to count(), is ignored, and the
        // combo box keeps its current entry.
        if (type >= 0 && type < f->cbObjectType->count()) f->cbObjectType->setCurrentIndex(type);
    }
    busy.End();
    if (f->ShowModal() != QDialog::Accepted) return;

    repaint();
    TBusyCursor searching;
    FoundText.clear();
    std::string request;
    AddRequestLine(request, "Text", f->edSearchText->currentText().toStdString());
    AddRequestLine(request, "IgnoreCase", f->cbIgnoreCase->isChecked() ? "1" : "0");
    AddRequestLine(request, "ExactMatch", f->cbExactMatch->isChecked() ? "1" : "0");
    // A search in all databases sends none of the three location lines. Otherwise they come from
    // the current node, with empty ids when there is none.
    if (!f->rbAllDatabases->isChecked()) {
        const TFolderData* d = frmFolders->GetCurrentNodeData();
        const std::string db = d ? d->DbId : std::string();
        const std::string folder = d ? d->FolderId : std::string();
        AddRequestLine(request, "DbId", db);
        // A database node has no folder id, so the word "null" stands for its top level alone.
        // Searching only there sends "null" with Recursive 0; with subfolders the id stays empty
        // and Recursive is 1.
        AddRequestLine(request, "FolderId",
                       folder.empty() && f->rbCurFolderOnly->isChecked() ? std::string("null") : folder);
        AddRequestLine(request, "Recursive", f->rbSubFolders->isChecked() ? "1" : "0");
    }
    // Index 0 adds no ObjectType line, 1 asks for folders and 2 for records and folders.
    const int type = f->cbObjectType->currentIndex();
    if (objectTypes && type == 1) AddRequestLine(request, "ObjectType", "folder");
    if (objectTypes && type == 2) AddRequestLine(request, "ObjectType", "record,folder");
    RunSearch(request);
    Section().WriteValue("SearchIgnoreCase", Variant(f->cbIgnoreCase->isChecked()));
    Section().WriteValue("SearchExactMatch", Variant(f->cbExactMatch->isChecked()));
    Section().WriteValue("SearchScope", Variant(int32_t(f->rbCurFolderOnly->isChecked() ? ScopeCurrentFolder
                                                        : f->rbSubFolders->isChecked()  ? ScopeSubFolders
                                                                                       : ScopeAllDatabases)));
    if (objectTypes) Section().WriteValue("SearchObjectType", Variant(int32_t(type)));
    acLocate->SetVisible(true);
}

// Returns true only if records were found and the panel is shown. Without a connected server it
// returns false with no message, even when Quiet is false; Quiet itself suppresses just the
// message for an empty result.
bool TMainForm::ShowRemindersQuery(bool Quiet)
{
    if (ServerList().empty() || !ActiveClient().IsConnected()) return false;
    TBusyCursor busy;
    txSearchResults->setText(tr(RemindersCaption));
    int count = 0;
    {
        const Variant reply = ActiveClient().CallWithParam("FindRecords", Variant("Alarmed=1"));
        // The records are the reply's first element. A reply that is no array, or an array with
        // high bound -1, becomes an unassigned value, so GetElementAt is not called on it.
        const Variant data =
            reply.IsArray() && VarArrayHighBound(reply, 1) >= 0 ? reply.GetElementAt(0) : Variant();
        frmSearchResults->LoadResults(data, *frmRecords, &ActiveClient());
        count = frmSearchResults->Count;
    }
    FoundText = Format(RecordsFoundText, {count});
    // Set once the query has succeeded, even with no records found; if the call throws, the
    // previous time stays.
    LastReminderCheck = vcl::TUiClock::Current().Now();
    busy.End();
    if (count == 0) {
        ShowSearchResults(false);
        if (!Quiet) {
            ResetWaitCursor();
            MsgBox(NoRemindersText, MB_ICONINFORMATION);
        }
        return false;
    }
    ShowSearchResults(true);
    frmSearchResults->tvResults->setFocus();
    if (QTreeWidgetItem* n = frmFolders->tvFolders->currentItem()) frmFolders->tvFolders->scrollToItem(n);
    return true;
}

void TMainForm::acLocateExecute()
{
    // A floating panel can be visible beside the other one, so the order matters: the search
    // results win over the audit log.
    if (tbSearchResults->isVisible()) {
        LocateSearchResult();
    } else if (tbAuditLog->isVisible() && frmAuditLog) {
        frmAuditLog->LocateObject(false);
    }
}

// The result tells whether the object was found. Quiet suppresses both the message and the
// flashing, not the locating itself.
bool TMainForm::LocateObjectWithMessage(const std::string& DbId, const std::string& FolderId, bool Quiet,
                                        const std::string& RecordId)
{
    TBusyCursor busy;
    const bool found = LocateObject(DbId, FolderId, RecordId);
    if (!found && !Quiet) {
        // busy is still in scope here, so the wait cursor has to be reset before the box opens.
        ResetWaitCursor();
        MsgBox(CannotLocateText, MB_ICONWARNING);
    }
    // The located row in the grid, or the located node in the tree.
    if (found && !Quiet)
        FlashControl(!RecordId.empty() && RecordId != "-" ? static_cast<QWidget*>(frmRecords->gRecords)
                                                          : frmFolders->tvFolders);
    return found;
}

// Creates the form and its callbacks once and returns the same form afterwards. MainClient() is
// only its first client; ShowAuditLog sets the one to be read each time.
TAuditLogForm& TMainForm::DockedAuditLog()
{
    if (!frmAuditLog) {
        frmAuditLog = new TAuditLogForm(MainClient(), tbAuditLog);
        frmAuditLog->setObjectName("frmAuditLog");
        frmAuditLog->OnLocateObject = [this](const std::string& Db, const std::string& Folder, bool Quiet,
                                             const std::string& Record) {
            return LocateObjectWithMessage(Db, Folder, Quiet, Record);
        };
        frmAuditLog->OnLocateRequest = [this] {
            // Brings the command states up to date before acLocate is executed from within the
            // log.
            UpdateControls();
            acLocate->Execute();
        };
        frmAuditLog->OnCaptionChanged = [this](const QString& Caption) {
            tbAuditLog->setWindowTitle(Caption);
        };
        frmAuditLog->OnRevertResult = [this](const Variant& Result) {
            return ShowRevertResult(Result, false);
        };
        frmAuditLog->SetMainActions(acLocate, acAuditLog);
        ConnectAuditLog(*frmAuditLog, this);
        // The details panel's width is the window's setting.
        frmAuditLog->SetDetailsWidth(VarToInt(
            Section().ReadValueDef(AuditLogSplitterKey, Variant(int32_t(frmAuditLog->DetailsWidth())))));
        // Assigned after the stored width was applied, so restoring it does not write the setting
        // back. The system log uses the same key and starts with the last width stored by either
        // form.
        frmAuditLog->OnDetailsWidthChanged = [this](int Width) {
            Section().WriteValue(AuditLogSplitterKey, Variant(int32_t(Width)));
        };
        frmAuditLog->txCaption->hide(); // the panel's title shows it
        tbAuditLog->setWidget(frmAuditLog);
        frmAuditLog->show();
    }
    return *frmAuditLog;
}

// An unassigned ObjectId opens the filter dialog first; otherwise the actions are loaded at once.
// The client, object and database have to be set before either step, since the form is reused and
// still holds those of its previous log.
void TMainForm::ShowAuditLog(const Variant& ObjectId, const std::string& Title, int Kind)
{
    TBusyCursor busy;
    TAuditLogForm& log = DockedAuditLog();
    // The log of the focused node's server.
    log.Client = &frmFolders->GetCurrentClient();
    log.ClearLog();
    log.SetLogObject(ObjectId, Title, Kind);
    const std::string db = GetCurrentDbId();
    log.DbId = db.empty() ? Variant::Null() : Variant(db);
    // Covers the direction that the visibility handlers leave out: the search results make way for
    // the log, again only if both are docked.
    if (Docked(tbAuditLog) && tbSearchResults->isVisible() && Docked(tbSearchResults))
        ShowSearchResults(false);
    repaint();
    if (ObjectId.IsEmpty()) {
        busy.End();
        if (!log.EditFilter()) {
            // Cancelling the filter hides the panel, and the handler on its visibility then
            // empties the log.
            tbAuditLog->hide();
            return;
        }
    } else {
        log.LoadActions(false);
        busy.End();
    }
    ShowDockedPanel(tbAuditLog);
    acLocate->SetVisible(true);
    log.tvLog->setFocus();
}

void TMainForm::acAuditLogExecute()
{
    TDBDataGrid* grid = frmRecords->gRecords;
    TClientDataSet& ds = frmRecords->cdsRecords;
    const bool record = ds.Active() && !ds.IsEmpty();
    // Focus decides, in this order: the log's own list, the folder tree, then the current record.
    if (frmAuditLog && tbAuditLog->isVisible() && frmAuditLog->tvLog->hasFocus()) {
        frmAuditLog->ShowSelectedObjectLog();
    } else if (FoldersFocused()) {
        TFolderNode* n = frmFolders->CurrentNode();
        if (!n || n->D.DbId.empty()) return;
        // A database node has no folder id and passes Null here, while the database command passes
        // an unassigned id of kind alkDatabase.
        ShowAuditLog(n->D.FolderId.empty() ? Variant::Null() : Variant(n->D.FolderId), n->D.Name, alkFolder);
    } else if (record) {
        // The grid, or (departure: the command is enabled by the record rule wherever the focus
        // is) any other control: the current record's log.
        grid->SelectedRows().Clear();
        grid->SelectedRows().SetCurrentRowSelected(true);
        ShowAuditLog(Variant(ds.FieldByName("record_id").AsString()),
                     ds.FieldByName("record_title").AsString(), alkRecord);
    }
    if (QTreeWidgetItem* n = frmFolders->tvFolders->currentItem()) frmFolders->tvFolders->scrollToItem(n);
}

void TMainForm::acSystemAuditLogExecute()
{
    TBusyCursor busy;
    if (!SystemAuditLog) {
        SystemAuditLog = new TAuditLogForm(MainClient(), pages);
        SystemAuditLog->setObjectName("SystemAuditLog");
        SystemAuditLog->hide();
        pages->addWidget(SystemAuditLog);
        SystemAuditLog->SetLogObject(Variant::Unassigned(), std::string(), alkSystem);
        SystemAuditLog->DbId = Variant::Null();
        SystemAuditLog->txCaption->setText(tr(SystemAuditLogCaption));
        SystemAuditLog->OnRevertResult = [this](const Variant& Result) {
            return ShowRevertResult(Result, false);
        };
        ConnectAuditLog(*SystemAuditLog, this);
        SystemAuditLog->SetDetailsWidth(VarToInt(
            Section().ReadValueDef(AuditLogSplitterKey, Variant(int32_t(SystemAuditLog->DetailsWidth())))));
        SystemAuditLog->OnDetailsWidthChanged = [this](int Width) {
            Section().WriteValue(AuditLogSplitterKey, Variant(int32_t(Width)));
        };
        // The administration tool bar and the Action menu carry its filter and print commands; its
        // own tool bar is hidden.
        SystemAuditLog->tbLog->hide();
        QAction* refresh = acRefresh->Action();
        for (QAction* a : {SystemAuditLog->acFilter, SystemAuditLog->acPrint, SystemAuditLog->acPrintPreview})
            if (tbAdmin) tbAdmin->insertAction(tbAdmin->actions().contains(refresh) ? refresh : nullptr, a);
        // Insertions before one fixed anchor keep their order. With Refresh in the menu the result
        // is filter, separator, print, preview, separator, Refresh; without it they go to the top,
        // and a null anchor appends them.
        QAction* first = miAdminAction->actions().isEmpty() ? nullptr : miAdminAction->actions().first();
        for (QAction* a : miAdminAction->actions())
            if (a == refresh) first = a;
        miAdminAction->insertAction(first, SystemAuditLog->acFilter);
        miAdminAction->insertSeparator(first);
        miAdminAction->insertAction(first, SystemAuditLog->acPrint);
        miAdminAction->insertAction(first, SystemAuditLog->acPrintPreview);
        miAdminAction->insertSeparator(first);
    }
    acLocate->SetVisible(false);
    ShowPage(SystemAuditLog);
    busy.End();
    // The filter opens only for a log without data, after the wait cursor has ended. Cancelling it
    // leaves the page open and empty.
    if (!SystemAuditLog->HasData()) SystemAuditLog->EditFilter();
    SystemAuditLog->tvLog->setFocus();
}

} // namespace kastelo
