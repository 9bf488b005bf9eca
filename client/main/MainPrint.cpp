// The main window's print commands: the records report to a printer, a PDF file or the preview,
// and the page set-up of the built-in template.
#include "client/app/DM.h"
#include "client/grid/DBDataGrid.h"
#include "client/main/FoldersFrame.h"
#include "client/main/Main.h"
#include "client/main/PrintForms.h"
#include "client/main/PrintTemplatesForm.h"
#include "client/main/RecordsFrame.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ModalSeam.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPageSetupDialog>
#include <QPrinter>
#include <QSpinBox>

namespace kastelo
{

// Each action gets the same wrapper: TryAndShow on the outside, then SettleFolderSelection, then
// the member function. The order matters because PrintRecords takes its database and folder from
// CurrentNode.
void TMainForm::CreatePrintCommands()
{
    auto run = [this](vcl::TAction* a, void (TMainForm::*body)()) {
        a->OnExecute = [this, body](vcl::TAction&) {
            TryAndShow([this, body] {
                SettleFolderSelection();
                (this->*body)();
            });
        };
    };
    run(acPrint, &TMainForm::acPrintExecute);
    run(acPrintPreview, &TMainForm::acPrintPreviewExecute);
    run(acPrintSetup, &TMainForm::acPrintSetupExecute);
}

namespace
{

// Reads the ids by moving the dataset cursor from one selected item to the next, so the cursor
// ends on the last item reached. An item GotoItem refuses is left out, and a closed dataset gives
// an empty list.
std::vector<std::string> SelectedIds(TfrmRecords& Frame)
{
    std::vector<std::string> out;
    auto& ds = Frame.cdsRecords;
    auto& sel = Frame.gRecords->SelectedRows();
    if (ds.Active())
        for (int i = 0; i < sel.Count(); ++i)
            if (sel.GotoItem(i)) out.push_back(ds.FieldByName("record_id").AsString());
    return out;
}

} // namespace

// Printing and previewing share this path up to the finished report; Preview then picks the window
// or the output of the parameters form.
void TMainForm::PrintRecords(bool Preview)
{
    TFolderNode* n = frmFolders->CurrentNode();
    // Without a database there is nothing to collect, so a missing node, a server node and the "-"
    // folder end the command silently.
    if (!n || n->D.DbId.empty() || n->D.Server || n->D.FolderId == "-") return;
    TSekvarClient& client = frmFolders->GetNodeClient(n);
    const std::vector<std::string> selected = SelectedIds(*frmRecords);
    auto f = vcl::CreateForm<TPrintParamsForm>(this);
    // The last argument is true from two selected records on; a single selected row counts as no
    // selection.
    f->Init(GetTemplates(TemplatesFolder()), Preview, selected.size() > 1);
    const std::string folderName = n->D.Name;
    // The records of the scope the dialog shows, for the report and for a template's set-up.
    auto collect = [&client, &f, &selected, db = n->D.DbId, folder = n->D.FolderId, folderName] {
        // The form is captured by reference, so its check boxes are read at the moment of the
        // call, while database and folder are fixed copies.
        TExportOptions o;
        o.DbId = db;
        o.FolderId = folder;
        o.SelectedIds = selected;
        // Selected records take precedence over subfolders: with both boxes checked,
        // esNestedFolders is not added.
        o.Scope = f->cbSelectedRecords->isChecked()
                      ? (esCurrentFolder | esSelectedRecords)
                      : esCurrentFolder | (f->cbSubFolders->isChecked() ? esNestedFolders : 0);
        TRecordsReportData data = CollectRecordsReport(
            [&client](const std::string& m, const std::vector<Variant>& p) { return client.Call(m, p); }, o);
        data.Title = folderName;
        data.PrintedBy = client.UserDisplayName;
        data.PrintedAt = FormatDateTime("yyyy-mm-dd hh:nn", Now());
        return data;
    };
    f->OnManageTemplates = [&f, &collect] {
        auto m = vcl::CreateForm<TPrintTemplatesForm>(f.get());
        m->Init(TemplatesFolder(), collect);
        m->ShowModal();
        // The manager may have changed the set of templates, so the form's list is read again once
        // it closes.
        f->RefreshTemplates(GetTemplates(TemplatesFolder()));
    };
    if (f->ShowModal() != QDialog::Accepted) return;
    // An entry without data stands for the built-in template.
    const std::string name = f->cbTemplate->currentData().toString().toStdString();
    TPrintTemplate t = LoadTemplate(TemplatesFolder(), name.empty() ? kDefaultTemplateName : name);
    TBusyCursor busy;
    // The form is hidden by now but still owned by f, so collect can read its choices.
    TRecordsReportData data = collect();
    TRecordsReport report(std::move(data), t);
    if (Preview) {
        // The wait cursor ends before the preview opens, as ShowModal blocks until the user closes
        // it.
        busy.End();
        auto p = vcl::CreateForm<TPrintPreviewForm>(report, this);
        p->ShowModal();
        return;
    }
    f->Output(report, t.Page);
}

void TMainForm::acPrintExecute()
{
    PrintRecords(false);
}

void TMainForm::acPrintPreviewExecute()
{
    PrintRecords(true);
}

// The QPrinter only carries the page layout into and out of the dialog; nothing is printed on it.
// Cancelling leaves the stored template as it was.
void TMainForm::acPrintSetupExecute()
{
    TPrintTemplate t = LoadTemplate(TemplatesFolder(), kDefaultTemplateName);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setPageLayout(ToPageLayout(t.Page));
    QPageSetupDialog d(&printer, this);
    if (vcl::TModalSeam::Exec(d) != QDialog::Accepted) return;
    t.Page = FromPageLayout(printer.pageLayout());
    SaveTemplate(TemplatesFolder(), t);
}

} // namespace kastelo
