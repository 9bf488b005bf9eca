#include "admin/AuditLog.h"

#include "admin/AuditLogFilter.h"
#include "core/session/SekvarClient.h"
#include "core/ui/MsgForm.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ActionList.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <map>

namespace kastelo
{

namespace
{

constexpr int EntryRole = Qt::UserRole + 1;

} // namespace

std::string AuditActionName(int Action)
{
    static const std::map<int, const char*> names = {
        {1, "Insert"},         {2, "Update"},    {3, "Delete"},       {4, "View protected"},
        {5, "Export"},         {6, "Print"},     {7, "Extract file"}, {8, "Form fill"},
        {10, "Backup"},        {11, "Restore"},  {12, "Log on"},      {13, "Log off"},
        {14, "Portable mode"}, {15, "Clean up"}, {254, "Move"},       {255, "Copy"}};
    auto it = names.find(Action);
    return it == names.end() ? "?" : it->second;
}

std::string AuditObjectTypeName(int Type)
{
    static const char* const names[] = {"Database",       "User/group account",
                                        "Permission",     "Group member",
                                        "Folder",         "Record",
                                        "Field",          "Section",
                                        "Image",          "File",
                                        "Form fill data", "Form fill fields",
                                        "Information",    "Audit log"};
    return Type >= 1 && Type <= 14 ? names[Type - 1] : "?";
}

TAuditLogForm::TAuditLogForm(TSekvarClient& Client, QWidget* Parent)
    : QWidget(Parent), Client(&Client), DbId(Variant::Null())
{
    setObjectName("AuditLogForm");
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    auto* top = new QHBoxLayout();
    top->setContentsMargins(4, 2, 4, 0);
    txCaption = new QLabel(tr(LogTitle), this);
    txCaption->setObjectName("txCaption");
    top->addWidget(txCaption, 1);
    cbChildActions = new QCheckBox(tr("Show child actions"), this);
    cbChildActions->setObjectName("cbChildActions");
    cbChildActions->hide();
    top->addWidget(cbChildActions);
    lay->addLayout(top);
    tvLog = new QTreeWidget(this);
    tvLog->setObjectName("tvLog");
    tvLog->setColumnCount(7);
    tvLog->setHeaderLabels(
        {tr("Time"), tr("Action"), tr("Object"), tr("Title"), tr("User"), tr("IP Address"), tr("Host")});
    tvLog->setRootIsDecorated(true);
    tvLog->setAlternatingRowColors(true);
    tvLog->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tvLog->setUniformRowHeights(true);
    lay->addWidget(tvLog, 1);
    filter_ = new TAuditLogFilterForm(this);
    connect(tvLog, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (OnLocateRequest) OnLocateRequest();
    });
    connect(cbChildActions, &QCheckBox::clicked, this,
            [this] { TryAndShow([this] { LoadActions(false); }); });
}

TAuditLogForm::~TAuditLogForm() = default;

void TAuditLogForm::SetLogObject(const Variant& ObjectId, const std::string& Name, int Kind)
{
    if (ObjectId.IsNull()) Kind = alkDatabase;
    kind_ = Kind;
    const QString caption = QString::fromStdString(
        Format("%s: %s '%s'", {std::string(LogTitle), AuditObjectTypeName(Kind), Name}));
    txCaption->setText(caption);
    if (OnCaptionChanged) OnCaptionChanged(caption);
    objectId_ = ObjectId;
    filter_->btClearClick();
    // The log of a whole database starts with today's entries.
    filter_->cbDateFrom->setChecked(ObjectId.IsEmpty());
    cbChildActions->setVisible((Kind == alkDatabase || Kind == alkFolder) && !ObjectId.IsEmpty());
    cbChildActions->setChecked(true);
}

void TAuditLogForm::ClearLog()
{
    tvLog->clear();
    entries_.clear();
    tvLog->sortByColumn(0, Qt::AscendingOrder);
}

const TAuditLogForm::TEntry* TAuditLogForm::EntryOf(const QTreeWidgetItem* Item) const
{
    if (!Item) return nullptr;
    bool ok = false;
    const qulonglong i = Item->data(0, EntryRole).toULongLong(&ok);
    return ok && i < entries_.size() ? &entries_[i] : nullptr;
}

QTreeWidgetItem* TAuditLogForm::AddNode(QTreeWidgetItem* Parent, size_t Index)
{
    const TEntry& e = entries_[Index];
    auto* n = Parent ? new QTreeWidgetItem(Parent) : new QTreeWidgetItem(tvLog);
    n->setData(0, EntryRole, qulonglong(Index));
    // Child entries show no time of their own.
    if (!Parent) n->setText(0, QString::fromStdString(DateTimeToStr(e.Time)));
    n->setText(1, QString::fromStdString(AuditActionName(e.Action)));
    n->setText(2, QString::fromStdString(AuditObjectTypeName(e.ObjectType)));
    n->setText(3, QString::fromStdString(e.Title));
    n->setText(4, QString::fromStdString(e.UserName));
    n->setText(5, QString::fromStdString(e.Ip));
    n->setText(6, QString::fromStdString(e.Host));
    return n;
}

void TAuditLogForm::LoadActions(bool SelectLast)
{
    TBusyCursor busy;
    int remembered = 0;
    if (const TEntry* e = EntryOf(tvLog->currentItem()))
        remembered =
            e->ParentAction.IsNull() || e->ParentAction.IsEmpty() ? e->ActionId : VarToInt(e->ParentAction);
    ClearLog();
    TAuditLogFilterForm& f = *filter_;
    const Variant from = f.cbDateFrom->isChecked() ? Variant(f.DateFromDay()) : Variant::Null();
    const Variant to = f.cbDateTo->isChecked() ? Variant(f.DateToDay() + 1) : Variant::Null();
    const Variant reply = Client->Call(
        "GetActions",
        std::vector<Variant>{DbId, Variant::Null(), objectId_, from, to, Variant::Null(), Variant::Null(),
                             Variant::Null(), Variant::Null(), Variant(f.edSearchText->text().toStdString()),
                             Variant(!cbChildActions->isHidden() && cbChildActions->isChecked())});
    TClientDataSet ds;
    ds.SetData(reply);
    auto text = [&ds](const char* name) {
        TField* f = ds.FindField(name);
        return f && !f->IsNull() ? f->AsString() : std::string();
    };
    // Read whole before anything is shown: a packet that does not read leaves the log empty.
    std::vector<TEntry> entries;
    for (ds.First(); !ds.Eof(); ds.Next()) {
        TEntry e;
        e.ActionId = ds.FieldByName("action_id").AsInteger();
        TField& parent = ds.FieldByName("parent_action");
        e.ParentAction = parent.IsNull() ? Variant::Null() : Variant(parent.AsInteger());
        e.Time = ds.FieldByName("action_time").AsDateTime();
        e.Action = ds.FieldByName("action").AsInteger();
        e.ObjectType = ds.FieldByName("object_type").AsInteger();
        e.ObjectId = text("object_id");
        e.Title = text("title");
        e.UserName = text("user_name");
        e.Ip = text("ip");
        e.Host = text("host");
        entries.push_back(std::move(e));
    }
    entries_ = std::move(entries);
    std::map<int, QTreeWidgetItem*> tops;
    QTreeWidgetItem* select = nullptr;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].ParentAction.IsNull()) {
            QTreeWidgetItem* n = AddNode(nullptr, i);
            tops[entries_[i].ActionId] = n;
            if (entries_[i].ActionId == remembered) select = n;
        }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!entries_[i].ParentAction.IsNull()) {
            auto it = tops.find(VarToInt(entries_[i].ParentAction));
            if (it != tops.end()) AddNode(it->second, i);
        }
    tvLog->resizeColumnToContents(0);
    const int count = tvLog->topLevelItemCount();
    if (count == 0) return;
    if (SelectLast || !objectId_.IsEmpty() || !select)
        select = SelectLast ? tvLog->topLevelItem(count - 1) : tvLog->topLevelItem(0);
    tvLog->setCurrentItem(select);
    tvLog->scrollToItem(select);
}

bool TAuditLogForm::EditFilter()
{
    if (filter_->ShowModal() != QDialog::Accepted) return false;
    LoadActions(false);
    return true;
}

bool TAuditLogForm::GetSelectedObject(Variant& ObjectId, int& Type, std::string& Title) const
{
    for (const QTreeWidgetItem* n = tvLog->currentItem(); n; n = n->parent()) {
        const TEntry* e = EntryOf(n);
        if (!e) continue;
        if (e->ObjectType == alkDatabase || e->ObjectType == alkFolder || e->ObjectType == alkRecord) {
            ObjectId = e->ObjectId.empty() ? Variant::Null() : Variant(e->ObjectId);
            Type = e->ObjectType;
            Title = e->Title;
            return true;
        }
    }
    return false;
}

void TAuditLogForm::UpdateMainActions(vcl::TAction* acLocate, vcl::TAction* acAuditLog)
{
    if (!tvLog->hasFocus()) return;
    Variant id;
    int type = 0;
    std::string title;
    const bool selected = GetSelectedObject(id, type, title);
    acLocate->SetEnabled(selected);
    acAuditLog->SetEnabled(selected && VarToStr(id) != VarToStr(objectId_));
    acLocate->Tag = 1;
    acAuditLog->Tag = 1;
}

bool TAuditLogForm::LocateObject(bool Quiet)
{
    Variant id;
    int type = 0;
    std::string title;
    if (!GetSelectedObject(id, type, title) || !OnLocateObject) return false;
    const std::string db = VarToStr(DbId);
    std::string folder, record;
    if (type == alkRecord) {
        record = VarToStr(id);
        // Departure: without the details panel there is no "folder_id" row to fall back on; an
        // unknown record is not located.
        folder = VarToStr(Client->Call("GetRecordFolder", std::vector<Variant>{DbId, id}));
    } else if (type == alkFolder) {
        folder = VarToStr(id);
    }
    return OnLocateObject(db, folder, Quiet, record);
}

void TAuditLogForm::ShowSelectedObjectLog()
{
    Variant id;
    int type = 0;
    std::string title;
    if (!GetSelectedObject(id, type, title)) return;
    LocateObject(true);
    SetLogObject(id, title, type);
    LoadActions(false);
}

} // namespace kastelo
