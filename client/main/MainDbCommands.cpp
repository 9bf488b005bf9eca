// The main window's database and folder commands.
#include "client/app/DM.h"
#include "client/app/DMImages.h"
#include "client/app/ImageSelector.h"
#include "client/editor/FieldsSetup.h"
#include "client/editor/FolderProps.h"
#include "client/main/DbProps.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QGuiApplication>

namespace kastelo
{

namespace
{

constexpr const char* NoProblemsMessage = "No problems have found.";
constexpr const char* RepairCompleteMessage = "Database repair complete.\r\r";
constexpr const char* DeleteDatabaseQuestion = "Are you sure you want to delete database '%s'?";
constexpr const char* DeletePrivateCheck = "I am sure I want do delete this PRIVATE database";
constexpr const char* DeleteAllDataQuestion = "ALL DATA IN THE DATABASE WILL BE LOST\rContinue the deletion?";
constexpr const char* DeleteFolderQuestion = "Are you sure you want to delete folder '%s'?";
constexpr const char* InheritedFieldsQuestion =
    "This folder inherits a fields structure from its parent (%s).\rDo you wish to create an independent "
    "fields structure for this folder and all its children?\r\rPress Yes to create the independent fields "
    "structure for this folder and all its children.\rPress No to edit the parent folder structure.";
constexpr const char* NewFolderName = "New folder";
// "ApplyFields" rewrites the records of the structure: 100 minutes instead of the usual reply time-out.
constexpr int ApplyFieldsTimeout = 6000000;
constexpr int OptionPrivate = 1;
constexpr int OptionHome = 2;

using fields::Str;

using fields::Int;

// Empties a scratch dataset when the scope ends, whatever happened.
struct TEmptyOnExit {
    TClientDataSet& D;
    ~TEmptyOnExit() { D.SetData(Variant::Null()); }
};

bool IsFolderNode(const TFolderNode* N)
{
    return N && !N->D.DbId.empty() && !N->D.FolderId.empty();
}

// The database node a node belongs to (itself for a database node).
TFolderNode* DatabaseNodeOf(TFolderNode* N)
{
    while (N && !N->D.FolderId.empty())
        N = TfrmFolders::Node(N->parent());
    return N && !N->D.DbId.empty() && !N->D.Server ? N : nullptr;
}

// Shows the node's new name and image.
void RepaintNode(TFolderNode* N)
{
    N->setData(0, Qt::DisplayRole, QString::fromStdString(N->D.Name));
}

void SortSiblings(TfrmFolders& Frame, TFolderNode* N)
{
    if (auto* p = N->parent())
        p->sortChildren(0, Qt::AscendingOrder);
    else
        Frame.tvFolders->sortItems(0, Qt::AscendingOrder);
}

} // namespace

void TMainForm::CreateDatabaseCommands()
{
    auto run = [this](vcl::TAction* a, void (TMainForm::*body)()) {
        a->OnExecute = [this, body](vcl::TAction&) { TryAndShow([this, body] { (this->*body)(); }); };
    };
    run(acNewDatabase, &TMainForm::acNewDatabaseExecute);
    run(acDbProps, &TMainForm::acDbPropsExecute);
    run(acDeleteDatabase, &TMainForm::DeleteDatabase);
    run(acNewFolder, &TMainForm::acNewFolderExecute);
    run(acCustomFields, &TMainForm::acCustomFieldsExecute);
}

void TMainForm::acDeleteTreeExecute()
{
    auto* n = frmFolders->CurrentNode();
    if (IsFolderNode(n))
        DeleteFolder();
    else if (n && !n->D.DbId.empty())
        DeleteDatabase();
}

void TMainForm::acPropertiesTreeExecute()
{
    auto* n = frmFolders->CurrentNode();
    if (IsFolderNode(n))
        EditFolder();
    else if (n && !n->D.DbId.empty())
        acDbProps->Execute();
}

void TMainForm::acNewDatabaseExecute()
{
    EditDatabase(false);
}

void TMainForm::acDbPropsExecute()
{
    // Ctrl held down while the command is chosen repairs the database instead.
    if (QGuiApplication::keyboardModifiers() & Qt::ControlModifier)
        RepairDatabase();
    else
        EditDatabase(true);
}

void TMainForm::EditDatabase(bool Existing)
{
    TBusyCursor busy;
    frmFolders->tvFolders->setFocus();
    TFolderNode* dbNode = Existing ? DatabaseNodeOf(frmFolders->CurrentNode()) : nullptr;
    if (Existing && !dbNode) return;
    TSekvarClient& client = frmFolders->GetCurrentClient();
    TClientDataSet& ds = frmFolders->cdsDatabases;
    auto f = vcl::CreateForm<TDbPropsForm>(this);
    // The command works on the server's current row, never on one read when the tree was filled.
    ds.SetData(client.Call("GetDatabases", {Variant(std::string())}));
    const std::string dbId = Existing ? dbNode->D.DbId : std::string("-");
    auto openRow = [&] {
        if (Existing) {
            if (!ds.Locate("db_id", Variant(dbId))) return false;
            ds.Edit();
        } else {
            ds.Append();
            ds.FieldByName("db_id").SetAsString("-");
            ds.FieldByName("options").SetAsInteger(0);
        }
        return true;
    };
    if (!openRow()) return;
    if (Existing) {
        const int options = Int(ds, "options");
        if (options & OptionHome) {
            f->cbPrivateDb->setText(tr(TDbPropsForm::HomeCaption));
            f->cbPrivateDb->setChecked(true);
            f->cbPrivateDb->setEnabled(false);
        } else {
            f->cbPrivateDb->setChecked(options & OptionPrivate);
        }
    } else {
        f->setWindowTitle(tr("New database"));
    }
    f->dsDatabases.SetDataSet(&ds);
    busy.End();

    Variant reply;
    for (;;) {
        if (f->ShowModal() != QDialog::Accepted) {
            ds.Cancel();
            ds.CancelUpdates();
            return;
        }
        repaint();
        if (f->cbPrivateDb->isEnabled()) {
            // Only the private bit is the dialog's; the server's other option bits stay as they are.
            TField& options = ds.FieldByName("options");
            const int old = options.IsNull() ? 0 : options.AsInteger();
            options.SetAsInteger((old & ~OptionPrivate) | (f->cbPrivateDb->isChecked() ? OptionPrivate : 0));
        }
        ds.Post();
        if (ds.ChangeCount() == 0) return;
        TBusyCursor applying;
        try {
            reply = client.Call("ApplyDatabases", {ds.Delta(), Variant(std::string())});
            break;
        } catch (...) {
            ShowCurrentException();
            // Back into edit state with the user's values, and a change log of one entry again, so
            // that the next OK sends one change.
            std::vector<TDbValue> values;
            for (int i = 0; i < ds.FieldCount(); ++i)
                values.push_back(ds.Fields(i).Value());
            ds.CancelUpdates();
            if (!openRow()) return;
            for (int i = 0; i < ds.FieldCount(); ++i)
                if (ds.Fields(i).FieldName() != "db_id")
                    ds.Fields(i).SetValue(values[static_cast<size_t>(i)]);
        }
    }

    TBusyCursor updating;
    frmFolders->tvFolders->setUpdatesEnabled(false);
    struct TRestore {
        QWidget* W;
        ~TRestore() { W->setUpdatesEnabled(true); }
    } restore{frmFolders->tvFolders};
    if (Existing) {
        ds.MergeChangeLog();
        // The tree is not refreshed while a dialog is open, so the node is still there.
        frmFolders->FillDatabaseNode(dbNode, ds);
        RepaintNode(dbNode);
        SortSiblings(*frmFolders, dbNode);
    } else {
        ds.Edit();
        ds.FieldByName("db_id").SetAsString(VarToStr(reply));
        // Its creator uses it: the new node does not go among the abandoned databases.
        if (TField* users = ds.FindField("u_cnt"); users && users->IsNull()) users->SetAsInteger(1);
        ds.Post();
        ds.MergeChangeLog();
        // The creator's rights on the new database are not in the cache yet.
        client.ClearRightsCache();
        TFolderNode* server = frmFolders->GetCurrentServerNode();
        TFolderNode* n = frmFolders->AddDatabaseNode(server, client, ds);
        n->setExpanded(true);
        frmFolders->FocusNode(n);
        frmFoldersFoldersSelectionTimerTimer();
        if (server)
            server->sortChildren(0, Qt::AscendingOrder);
        else
            frmFolders->tvFolders->sortItems(0, Qt::AscendingOrder);
        frmFolders->tvFolders->scrollToItem(n);
    }
}

void TMainForm::RepairDatabase()
{
    auto* d = frmFolders->GetCurrentNodeData();
    if (!d || d->DbId.empty()) return;
    TSekvarClient& client = frmFolders->GetCurrentClient();
    std::string text;
    {
        TBusyCursor busy;
        const Variant r = client.Call("RepairDB", {Variant(d->DbId)});
        if (!VarIsClear(r) && !VarIsNull(r)) {
            text = VarToStr(r);
            if (text.empty())
                text = NoProblemsMessage;
            else
                acRefresh->Execute();
        }
    }
    MsgBox(RepairCompleteMessage + Trim(text), MB_OK | MB_ICONINFORMATION);
}

void TMainForm::DeleteDatabase()
{
    frmFolders->tvFolders->setFocus();
    TFolderNode* dbNode = DatabaseNodeOf(frmFolders->CurrentNode());
    if (!dbNode) return;
    const std::string dbId = dbNode->D.DbId;
    TSekvarClient& client = frmFolders->GetNodeClient(dbNode);
    TClientDataSet& ds = frmFolders->cdsDatabases;
    {
        TBusyCursor busy;
        ds.SetData(client.Call("GetDatabases", {Variant(std::string())}));
    }
    if (!ds.Locate("db_id", Variant(dbId))) return;
    const std::string question = Format(DeleteDatabaseQuestion, {Str(ds, "db_name")});
    const int flags = MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2;
    if (Int(ds, "options") & OptionPrivate) {
        bool sure = false;
        if (MsgBoxCheck(question, flags, 0, DeletePrivateCheck, sure) != IDYES || !sure) return;
    } else if (MsgBox(question, flags) != IDYES) {
        return;
    }
    if (MsgBox(DeleteAllDataQuestion, flags) != IDYES) return;
    TBusyCursor busy;
    ds.Delete();
    try {
        client.Call("ApplyDatabases", {ds.Delta(), Variant(std::string())});
    } catch (...) {
        ds.CancelUpdates();
        throw;
    }
    ds.MergeChangeLog();
    frmFolders->DeleteNode(dbNode);
}

void TMainForm::acNewFolderExecute()
{
    auto* n = frmFolders->CurrentNode();
    // A new folder goes below a database or a stored folder.
    if (!n || n->D.DbId.empty() || n->D.Server || n->D.FolderId == "-") return;
    TBusyCursor busy;
    frmFolders->tvFolders->setFocus();
    n->setExpanded(true);
    TSekvarClient& client = frmFolders->GetNodeClient(n);
    // The server makes the name unique among the parent's folders. The row itself is built when the
    // user confirms the name (the tree's new-text handler), so nothing is prepared for it here.
    const std::string name =
        VarToStr(client.Call("GetNewFolderName", {Variant(n->D.DbId), Variant(n->D.FolderId),
                                                  Variant(tr(NewFolderName).toStdString())}));
    busy.End();
    frmFolders->AddNewFolder(n, name);
}

void TMainForm::DeleteFolder()
{
    frmFolders->tvFolders->setFocus();
    auto* n = frmFolders->CurrentNode();
    if (!IsFolderNode(n)) return;
    if (MsgBox(Format(DeleteFolderQuestion, {n->D.Name}), MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) !=
        IDYES)
        return;
    TBusyCursor busy;
    if (n->D.FolderId != "-") {
        TSekvarClient& client = frmFolders->GetNodeClient(n);
        TClientDataSet& ds = frmFolders->cdsFolders;
        // Emptied on every path: a failed delete leaves no pending change behind.
        TEmptyOnExit empty{ds};
        ds.SetData(client.Call("GetFolders", {Variant(n->D.DbId), Variant(), Variant(n->D.FolderId)}));
        if (ds.IsEmpty()) return;
        ds.Delete();
        client.Call("ApplyFolders", {Variant(n->D.DbId), ds.Delta(), Variant(false), Variant::Null()});
    }
    frmFolders->DeleteNode(n);
}

void TMainForm::EditFolder()
{
    auto* n = frmFolders->CurrentNode();
    if (!IsFolderNode(n) || n->D.FolderId == "-") return;
    TSekvarClient& client = frmFolders->GetNodeClient(n);
    TBusyCursor busy;
    // The dialog edits a row of its own rather than the tree's scratch dataset, which every load
    // of folders reuses. Declared before the form, which lets go of it when it closes.
    TClientDataSet ds;
    ds.Name = "cdsFolderProps";
    auto f = vcl::CreateForm<TFolderPropsForm>(this, &dm_.Images());
    f->dsFolders.SetDataSet(&ds);
    ds.SetData(client.Call("GetFolders", {Variant(n->D.DbId), Variant(), Variant(n->D.FolderId)}));
    if (ds.IsEmpty()) return;
    // The picker offers the database's own images: loaded here when no records view loaded them.
    dm_.Images().UpdateCustomImages(n->D.DbId, client);
    const std::string image = Str(ds, "image_id");
    dm_.Images().PrepareImageSelector(*f->ImageSelector, n->D.DbId,
                                      image.empty() ? Variant() : Variant(image), TfrmFolders::ImgFolder);
    ds.Edit();
    busy.End();
    if (f->ShowModal() != QDialog::Accepted) return;
    ds.Post();
    if (ds.ChangeCount() == 0) return;
    repaint();
    TBusyCursor applying;
    TClientDataSet stored;
    stored.SetData(
        client.Call("ApplyFolders", {Variant(n->D.DbId), ds.Delta(), Variant(false), Variant::Null()}));
    // The node shows the row as the server stored it (its name trimmed) when the reply carries it.
    TClientDataSet& row = stored.Active() && !stored.IsEmpty() ? stored : ds;
    row.First();
    const std::string newImage = Str(row, "image_id");
    n->D.ImageIndex =
        dm_.Images().GetImageIndex(newImage.empty() ? Variant() : Variant(newImage), TfrmFolders::ImgFolder);
    n->D.Name = Str(row, "folder_name");
    RepaintNode(n);
    SortSiblings(*frmFolders, n);
}

void TMainForm::acCustomFieldsExecute()
{
    auto* n = frmFolders->CurrentNode();
    if (!n || n->D.DbId.empty() || n->D.Server || n->D.FolderId == "-") return;
    std::string name = n->D.Name;
    bool ownStructure = false;
    if (n->D.FolderId != n->D.FieldsFolderId) {
        // The folder inherits its structure: make it its own, or edit the one it inherits.
        TFolderNode* fields = frmFolders->FindFolderNode(n->D.FieldsFolderId, n->D.DbId);
        if (!fields) return;
        const int r = MsgBox(Format(InheritedFieldsQuestion, {fields->D.Name}),
                             MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2);
        if (r == IDYES)
            ownStructure = true;
        else if (r == IDNO)
            name = fields->D.Name;
        else
            return;
    }
    const std::string dbId = n->D.DbId, folderId = n->D.FolderId;
    TSekvarClient& client = frmFolders->GetNodeClient(n);
    TBusyCursor busy;
    auto f = vcl::CreateForm<TFieldsSetupForm>(this);
    f->setWindowTitle(f->windowTitle() + QString::fromStdString(" (" + name + ")"));
    f->LoadFields(dbId, n->D.FieldsFolderId,
                  [&client](const std::string& Method, const std::vector<Variant>& Params) {
                      return client.Call(Method, Params);
                  });
    busy.End();
    if (f->ShowModal() != QDialog::Accepted) return;
    TBusyCursor applying;
    repaint();
    if (ownStructure && (f->cdsFields.ChangeCount() > 0 || f->cdsSections.ChangeCount() > 0))
        f->CopyToFolder(folderId);
    std::string message;
    const TServerCall apply = [&client](const std::string& Method, const std::vector<Variant>& Params) {
        return client.Call(Method, Params, true, ApplyFieldsTimeout);
    };
    const bool changed = f->cdsFields.ChangeCount() > 0 || f->cdsSections.ChangeCount() > 0;
    try {
        message = ApplyFieldChanges(*f, dbId, apply);
    } catch (...) {
        if (changed) RefreshData(Variant(dbId), Variant(folderId), &client, rfTree | rfRecords);
        throw;
    }
    if (changed) RefreshData(Variant(dbId), Variant(folderId), &client, rfTree | rfRecords);
    applying.End();
    if (!Trim(message).empty()) MsgBox(Trim(message), MB_OK | MB_ICONWARNING);
}

} // namespace kastelo
