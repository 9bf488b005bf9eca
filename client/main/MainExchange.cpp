// The main window's import and export commands.
#include "client/app/DM.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/ExportForm.h"
#include "client/main/FoldersFrame.h"
#include "client/main/ImportForm.h"
#include "client/main/Main.h"
#include "client/main/RecordsFrame.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"

namespace kastelo
{

namespace
{

// The returned callable holds the client by reference, so the client has to outlive every form it
// is handed to. Import and export both show their form modally within the command that picked the
// client.
TTransferCall CallOf(TSekvarClient& Client)
{
    return [&Client](const std::string& Method, const std::vector<Variant>& Params) {
        return Client.Call(Method, Params);
    };
}

} // namespace

void TMainForm::CreateExchangeCommands()
{
    acImport->OnExecute = [this](vcl::TAction&) {
        TryAndShow([this] {
            // Comes before the command body, which takes its target from the current tree node.
            SettleFolderSelection();
            acImportExecute();
        });
    };
    acExport->OnExecute = [this](vcl::TAction&) {
        TryAndShow([this] {
            SettleFolderSelection();
            acExportExecute();
        });
    };
}

void TMainForm::acImportExecute()
{
    TFolderNode* n = frmFolders->CurrentNode();
    // Only a database or a stored folder is a target. For a server node, or a folder whose id is
    // still "-", db stays empty and the import runs on the current client without a target.
    const bool node = n && !n->D.DbId.empty() && !n->D.Server && n->D.FolderId != "-";
    TSekvarClient& client = node ? frmFolders->GetNodeClient(n) : frmFolders->GetCurrentClient();
    const std::string db = node ? n->D.DbId : std::string();
    // With no target the && stops before n is read, so a null node is fine here.
    const bool canInsert = node && client.HasRight(db, urInsertRecords, n->D.PermParentId);
    const bool canCreate = client.HasRight({}, urCreateDatabases);
    auto f = vcl::CreateForm<TImportForm>(this);
    f->Init(CallOf(client), db, node ? n->D.FolderId : std::string(),
            node ? n->D.FieldsFolderId : std::string(), canInsert, canCreate,
            {TempFolder(), [&client](const std::string& f) { return client.AddOutgoingFile(f); },
             [&client] { client.ResetFileTransfer(); }});
    f->SetSystemAdministrator(client.HasRight({}, urSysAdmin));
    f->SetLogonName(client.SessionLogonName());
    if (f->ShowModal() != QDialog::Accepted) return;
    // Whatever the import stored (also when it stopped half-way) is shown.
    client.ClearRightsCache();
    // The ids in the result, not n, lead to the imported folder afterwards, since a refresh of the
    // tree may replace its nodes.
    RefreshViews(rfAll);
    if (f->Imported() && !f->Result().DbId.empty()) {
        frmFolders->LocateFolder(f->Result().DbId, f->Result().LastFolderId);
        frmFoldersFoldersSelectionTimerTimer();
    }
}

void TMainForm::acExportExecute()
{
    TFolderNode* n = frmFolders->CurrentNode();
    if (!n || n->D.DbId.empty() || n->D.Server || n->D.FolderId == "-") return;
    TSekvarClient& client = frmFolders->GetNodeClient(n);
    std::vector<std::string> selected;
    auto& ds = frmRecords->cdsRecords;
    auto& sel = frmRecords->gRecords->SelectedRows();
    // GotoItem puts the dataset on the selected row, so record_id must be read right after it.
    // Rows it cannot reach are left out, and a closed dataset gives an empty list.
    if (ds.Active())
        for (int i = 0; i < sel.Count(); ++i)
            if (sel.GotoItem(i)) selected.push_back(ds.FieldByName("record_id").AsString());
    auto f = vcl::CreateForm<TExportForm>(this);
    f->Init(CallOf(client), n->D.DbId, n->D.FolderId, selected);
    f->SetReportInfo(n->D.Name, client.UserDisplayName);
    f->ShowModal();
}

} // namespace kastelo
