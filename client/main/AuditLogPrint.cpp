/*
 * Turns the contents of an audit log viewer into a report and sends it to the preview, the printer
 * or a file. ConnectAuditLog installs callbacks in the viewer, and its print callback leads to
 * PrintAuditLog. That function either previews at once or shows the parameter dialog first, and on
 * both paths CollectAuditLogReport gathers the rows and their field changes. The dialog decides
 * two things that shape the data: whether protected values are loaded, and how long a value may
 * be. Output to a printer or file is reported to the server before it starts; a preview makes no
 * such report.
 */
#include "client/main/AuditLogPrint.h"

#include "admin/AuditLog.h"
#include "admin/AuditLogFilter.h"
#include "client/app/AppOptions.h"
#include "client/app/DM.h"
#include "client/app/DMServices.h"
#include "client/editor/FieldsSetup.h"
#include "client/forms/MultiSelect.h"
#include "core/common/StrUtils.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/SysUtils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>

namespace kastelo
{

namespace
{

// Upper limit of entries per detail request: 120 entries take three requests, of 50, 50 and 20.
constexpr int DetailsBatch = 50;
constexpr int PrintedValueLength = 1000, SavedValueLength = 64000;
constexpr int ActionPrint = 6, ActionSaveToFile = 5;

// The bounds passed to VarArrayCreate are inclusive, so three ids give 0 to 2. An empty vector
// would give an upper bound of -1; the batch loop below runs only while entries remain, so it
// passes at least one id.
Variant IntArray(const std::vector<int>& Ids)
{
    Variant a = VarArrayCreate({0, static_cast<int32_t>(Ids.size()) - 1}, varInteger);
    for (size_t i = 0; i < Ids.size(); ++i)
        VarArrayPut(a, Variant(int32_t(Ids[i])), {static_cast<int32_t>(i)});
    return a;
}

// Chosen is both input and output. It preselects items on entry and is replaced only when the
// dialog is accepted; a cancel leaves it untouched. The result follows the order of the right-hand
// list.
bool ChooseItems(QWidget* Owner, const std::string& Caption, const std::vector<TAuditChoiceItem>& Items,
                 std::vector<int>& Chosen)
{
    auto f = vcl::CreateForm<TMultiSelectForm>(Owner);
    f->setWindowTitle(QString::fromStdString(Caption));
    // The items keep the given order; "<<" is shown.
    f->SrcList->Sorted = false;
    f->DstList->Sorted = false;
    f->ExclAllBtn->show();
    for (const auto& item : Items)
        TMultiSelectForm::AddItem(f->SrcList, QString::fromStdString(item.Text), QVariant(item.Code));
    // Preselected items are moved out of the source list rather than copied, so an item sits in
    // one list at a time. A code without a matching item is skipped and is therefore gone from
    // Chosen after an accept.
    for (int code : Chosen)
        for (int i = 0; i < f->SrcList->count(); ++i)
            if (TMultiSelectForm::ItemObject(f->SrcList->item(i)).toInt() == code) {
                f->DstList->addItem(f->SrcList->takeItem(i));
                break;
            }
    f->UpdateButtons();
    if (f->ShowModal() != QDialog::Accepted) return false;
    Chosen.clear();
    for (int i = 0; i < f->DstList->count(); ++i)
        Chosen.push_back(TMultiSelectForm::ItemObject(f->DstList->item(i)).toInt());
    return true;
}

} // namespace

TAuditLogPrintParamsForm::TAuditLogPrintParamsForm(QWidget* Owner) : TPrintParamsForm(Owner)
{
    setObjectName("AuditLogPrintParamsForm");
    // The log has no templates or record scope.
    for (QLabel* l : findChildren<QLabel*>())
        if (l->text() == tr("Template:")) l->hide();
    cbTemplate->hide();
    cbSubFolders->hide();
    cbSelectedRecords->hide();
    cbShowProtected = new QCheckBox(tr("Print values of protected fields"), this);
    cbShowProtected->setObjectName("cbShowProtected");
    // Relies on the base dialog using a grid layout; with another layout the check box would exist
    // but have no place assigned.
    if (auto* g = qobject_cast<QGridLayout*>(layout())) g->addWidget(cbShowProtected, 1, 0, 1, 2);
}

TAuditLogReportData CollectAuditLogReport(TAuditLogForm& Log, bool ShowProtected, bool ToFile)
{
    TAuditLogReportData d;
    d.Title = Log.Caption().toStdString();
    for (int c = 0; c < Log.tvLog->columnCount(); ++c)
        d.Columns.push_back(Log.tvLog->headerItem()->text(c).toStdString());
    const auto entries = Log.EntriesInTreeOrder();
    const int cut = ToFile ? SavedValueLength : PrintedValueLength;
    // Each pass handles the half-open range from start to end, and std::min shortens the last one.
    for (size_t start = 0; start < entries.size(); start += DetailsBatch) {
        const size_t end = std::min(entries.size(), start + DetailsBatch);
        std::vector<int> ids;
        for (size_t i = start; i < end; ++i)
            ids.push_back(entries[i]->ActionId);
        // One call returns the details of the whole batch in a single list, so each entry below
        // picks out its own by ActionId.
        const std::vector<TAuditDetail> details = Log.LoadActionDetails(IntArray(ids), ShowProtected);
        for (size_t i = start; i < end; ++i) {
            const TAuditLogForm::TEntry& e = *entries[i];
            TAuditReportEntry r;
            r.Child = !(e.ParentAction.IsNull() || e.ParentAction.IsEmpty());
            // The cells are positional and have to stay in the order of the viewer's columns,
            // whose headers were copied above. The title is cut to the printed length even when
            // saving to a file.
            r.Cells = {e.TimeText.empty() ? DateTimeToStr(e.Time) : e.TimeText,
                       AuditActionName(e.Action),
                       AuditObjectTypeName(e.ObjectType),
                       TruncateWithEllipsis(e.Title, PrintedValueLength),
                       e.UserName,
                       e.Ip,
                       e.Host};
            for (const auto& f : details) {
                if (f.ActionId != e.ActionId) continue;
                if (f.OldValue.empty() && f.NewValue.empty()) continue;
                TAuditReportField out;
                out.Name = f.FieldName;
                bool suppressed = false;
                // The action code decides which side is kept: the old value for 2 and 3 only, the
                // new value for everything except 3. For action 2 with "a" on both sides, just the
                // old "a" remains.
                if ((e.Action == 2 || e.Action == 3) && !f.OldValue.empty()) {
                    out.OldValue = TruncateWithEllipsis(f.OldValue, cut);
                    // Compares the uncut values, so two long texts that differ only beyond the cut
                    // still both appear.
                    suppressed = e.Action == 2 && f.OldValue == f.NewValue;
                }
                if (e.Action != 3 && !suppressed) out.NewValue = TruncateWithEllipsis(f.NewValue, cut);
                // Drops a detail whose only value was on the side not kept, such as action 3 with
                // nothing but a new value.
                if (out.OldValue.empty() && out.NewValue.empty()) continue;
                r.Fields.push_back(std::move(out));
            }
            d.Entries.push_back(std::move(r));
        }
    }
    d.PrintedBy = Log.Client->UserDisplayName;
    d.PrintedAt = FormatDateTime("yyyy-mm-dd hh:nn", Now());
    return d;
}

void PrintAuditLog(TAuditLogForm& Log, int Mode, QWidget* Owner)
{
    if (!Log.HasData()) return;
    TPrintTemplate t;
    t.Name = TAuditLogForm::LogTitle;
    t.Title = Log.Caption().toStdString();
    t.Page.Orientation = 1; // the log's seven columns
    // The preview skips the dialog, so it leaves protected values out and uses the shorter cut.
    // The busy cursor ends before the modal window opens, otherwise it would stay on while the
    // user reads.
    if (Mode == 2) {
        TBusyCursor busy;
        TAuditLogReport report(CollectAuditLogReport(Log, false, false), t);
        busy.End();
        auto p = vcl::CreateForm<TPrintPreviewForm>(report, Owner);
        p->ShowModal();
        return;
    }
    ResetWaitCursor();
    auto f = vcl::CreateForm<TAuditLogPrintParamsForm>(Owner);
    f->Init({}, false, false);
    if (f->ShowModal() != QDialog::Accepted) return;
    // Read once, because the cut length and the action code reported to the server must agree on
    // the destination.
    const bool toFile = f->ToPdf();
    TBusyCursor busy;
    TAuditLogReport report(CollectAuditLogReport(Log, f->cbShowProtected->isChecked(), toFile), t);
    // Printing and saving are recorded on the server.
    Log.Client->Call("PrintActions",
                     std::vector<Variant>{Log.DbId, Log.ObjectId(),
                                          Variant(int32_t(toFile ? ActionSaveToFile : ActionPrint)),
                                          Variant(int32_t(Log.Entries().size()))});
    // Comes after the server call, so an exception from that call means nothing is printed or
    // saved.
    f->Output(report, t.Page);
}

// The print callback keeps a reference to Log and the bare Owner pointer, so Owner must live as
// long as the viewer can still print.
void ConnectAuditLog(TAuditLogForm& Log, QWidget* Owner)
{
    // This hook belongs to the filter class, not to one viewer, and one that is already set is
    // kept.
    if (!TAuditLogFilterForm::ChooseItemsDialog) TAuditLogFilterForm::ChooseItemsDialog = ChooseItems;
    Log.OnPrintLog = [&Log, Owner](int Mode) { PrintAuditLog(Log, Mode, Owner); };
    Log.AlternateColors = [] { return AppOptions().AlternateColors; };
    // Values pass through unchanged unless both type and field match. Text that is not a number
    // falls back to a default: "abc" as "options" of type 7 is shown as the options text for 0.
    Log.ValueText = [](int Type, const std::string& Field, const std::string& Value) {
        if (Type == 7 && Field == "data_type") return FieldDataTypeName(StrToIntDef(Value, -1));
        if (Type == 7 && Field == "options") return FieldOptionsText(StrToIntDef(Value, 0));
        if (Type == 10 && Field == "file_size") return FormatSize(StrToInt64Def(Value, 0));
        return Value;
    };
}

} // namespace kastelo
