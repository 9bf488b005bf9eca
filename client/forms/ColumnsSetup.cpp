/*
 * Lets the user pick the visible columns and their order. FillLists spreads ColumnList over the
 * hidden and the chosen list as items that carry a column's index, moving columns between the
 * lists touches only those items, and TakeLists builds the new ColumnList from them on OK.
 * ColumnList must therefore keep its order and size while the lists are filled, or the indexes
 * would mean other columns. Property edits and the defaults go into ColumnList at once, and
 * Prepare has to run before the dialog is shown.
 */
#include "client/forms/ColumnsSetup.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "core/ui/MsgForm.h"

namespace kastelo
{

TSetupColumn& TSetupColumns::Add()
{
    // The vector holds pointers, so the returned reference stays valid while more columns are
    // added; Clear and Assign end it.
    items_.push_back(std::make_unique<TSetupColumn>());
    return *items_.back();
}

TSetupColumn* TSetupColumns::FindColumn(const QString& FieldName) const
{
    for (const auto& c : items_)
        if (c->FieldName.compare(FieldName, Qt::CaseInsensitive) == 0) return c.get();
    return nullptr;
}

int TSetupColumns::IndexOf(const TSetupColumn* Column) const
{
    for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].get() == Column) return static_cast<int>(i);
    return -1;
}

void TSetupColumns::Move(int From, int To)
{
    // To is the place in the finished list. With A B C D, Move(0, 2) first erases A, leaving B C
    // D, then inserts at 2 and gives B C A D. Equal or out-of-range indexes change nothing.
    if (From == To || From < 0 || To < 0 || From >= Count() || To >= Count()) return;
    auto item = std::move(items_[static_cast<size_t>(From)]);
    items_.erase(items_.begin() + From);
    items_.insert(items_.begin() + To, std::move(item));
}

void TSetupColumns::Assign(const TSetupColumns& Other)
{
    // Assigning a list to itself would clear the columns before they could be copied.
    if (&Other == this) return;
    items_.clear();
    // Each column is cloned, so the two lists can be edited independently.
    for (const auto& c : Other.items_)
        items_.push_back(std::make_unique<TSetupColumn>(*c));
}

TdlgColumnsSetup::TdlgColumnsSetup(QWidget* Owner) : TMultiSelPosForm(Owner)
{
    setObjectName("dlgColumnsSetup");
    setWindowTitle(tr("Setup columns"));
    btProperties = new QPushButton(tr("Properties..."), this);
    btProperties->setObjectName("btProperties");
    btProperties->setAutoDefault(false);
    btDefault = new QPushButton(tr("Defaults"), this);
    btDefault->setObjectName("btDefault");
    btDefault->setAutoDefault(false);
    // Stays hidden until Prepare finds a default layout to go back to.
    btDefault->hide();
    BottomRow()->insertWidget(0, btProperties);
    BottomRow()->insertWidget(1, btDefault);
    PropsFormClass = [](QWidget* Owner, const TColumnDefaults* Defaults) {
        return Defaults ? vcl::CreateForm<TColumnPropsForm>(Owner, *Defaults)
                        : vcl::CreateForm<TColumnPropsForm>(Owner);
    };
    connect(btProperties, &QPushButton::clicked, this, [this] { btPropertiesClick(); });
    connect(btDefault, &QPushButton::clicked, this, [this] { btDefaultClick(); });
    connect(DstList, &QListWidget::itemSelectionChanged, this, [this] { UpdatePropertiesButton(); });
    // A double click on the chosen list opens the properties when it can, else removes.
    disconnect(DstList, &QListWidget::itemDoubleClicked, nullptr, nullptr);
    connect(DstList, &QListWidget::itemDoubleClicked, this, [this] {
        if (btProperties->isVisible() && btProperties->isEnabled())
            btPropertiesClick();
        else
            RemoveSelected();
    });
}

TSetupColumn* TdlgColumnsSetup::ColumnOf(QListWidgetItem* Item) const
{
    // The index is checked against the current ColumnList; callers must expect null for an item
    // that has no column there.
    const int index = ItemObject(Item).toInt();
    return index >= 0 && index < ColumnList.Count() ? &ColumnList[index] : nullptr;
}

void TdlgColumnsSetup::FillLists()
{
    SrcList->clear();
    DstList->clear();
    for (int i = 0; i < ColumnList.Count(); ++i) {
        const TSetupColumn& c = ColumnList[i];
        // Source items keep collection order too.
        auto* item = new QListWidgetItem(c.Caption);
        // The item remembers its column by index. With A and C visible and B hidden, DstList holds
        // 0 and 2 and SrcList holds 1.
        item->setData(Qt::UserRole, i);
        (c.Visible ? static_cast<QListWidget*>(DstList) : static_cast<QListWidget*>(SrcList))->addItem(item);
    }
    UpdateButtons();
    UpdatePropertiesButton();
}

void TdlgColumnsSetup::Prepare()
{
    SrcList->Sorted = false;
    // Options such as scoMandatory come from the default layout, matched by field name; a column
    // without a default keeps its own.
    for (int i = 0; i < ColumnList.Count(); ++i)
        if (TSetupColumn* d = DefaultList.FindColumn(ColumnList[i].FieldName))
            ColumnList[i].Options = d->Options;
    FillLists();
    // Only the caption and width bits count here: options of 12 (alignment and colours) give 12 &
    // 3 = 0, the button stays hidden and a double click removes the column instead.
    btProperties->setVisible((options_ & (OptCaption | OptWidth)) != 0);
    if (DefaultList.Count() > 0) btDefault->show();
    UpdatePropertiesButton();
}

bool TdlgColumnsSetup::Execute()
{
    Prepare();
    // On Accepted, btOkClick has already run TakeLists, so ColumnList is up to date.
    if (ShowModal() != QDialog::Accepted) return false;
    return true;
}

// Builds a separate list because the items index the old order. If DstList holds 2, 0 and SrcList
// holds 1, columns A B C become C A B. Afterwards the items' indexes no longer fit until FillLists
// runs again.
void TdlgColumnsSetup::TakeLists()
{
    // The chosen columns first, in their order, then the hidden ones.
    TSetupColumns out;
    for (int i = 0; i < DstList->count(); ++i)
        if (TSetupColumn* c = ColumnOf(DstList->item(i))) {
            TSetupColumn& n = out.Add();
            n = *c;
            n.Visible = true;
        }
    for (int i = 0; i < SrcList->count(); ++i)
        if (TSetupColumn* c = ColumnOf(SrcList->item(i))) {
            TSetupColumn& n = out.Add();
            n = *c;
            n.Visible = false;
        }
    ColumnList = out;
}

void TdlgColumnsSetup::UpdatePropertiesButton()
{
    // Both tests are needed, since Qt can have a current item that is not selected, and
    // btPropertiesClick works on the current one.
    btProperties->setEnabled(DstList->selectedItems().size() == 1 && DstList->currentItem() != nullptr);
}

void TdlgColumnsSetup::btPropertiesClick()
{
    QListWidgetItem* item = DstList->currentItem();
    TSetupColumn* c = item ? ColumnOf(item) : nullptr;
    if (!c) return;
    std::unique_ptr<TColumnPropsForm> f;
    if (TSetupColumn* d = DefaultList.FindColumn(c->FieldName)) {
        const TColumnDefaults defaults{d->Caption, d->Width, d->Alignment, d->TextColor, d->Color};
        f = PropsFormClass(this, &defaults);
    } else {
        f = PropsFormClass(this, nullptr);
    }
    f->edCaption->setText(c->Caption);
    f->edWidth->setValue(c->Width);
    f->SetAlignment(c->Alignment);
    // The form works with plain RGB values, so system colours such as clWindowText are resolved
    // first.
    f->SetTextColor(vcl::ColorToRGB(c->TextColor));
    f->SetBkgColor(vcl::ColorToRGB(c->Color));
    // Fields the options rule out are only disabled; they still hold the column's values, which
    // are read back after OK.
    f->edCaption->setEnabled(options_ & OptCaption);
    f->edWidth->setEnabled(options_ & OptWidth);
    f->cbAlgnment->setEnabled(options_ & OptAlignment);
    f->cbTextColor->setEnabled(options_ & OptColors);
    f->cbBkgColor->setEnabled(options_ & OptColors);
    if (f->ShowModal() != QDialog::Accepted) return;
    c->Caption = f->edCaption->text();
    c->Alignment = f->Alignment();
    c->TextColor = f->TextColor();
    c->Color = f->BkgColor();
    // Modified is set here for a changed width only.
    if (f->edWidth->value() != c->Width) {
        c->Width = f->edWidth->value();
        c->Modified = true;
    }
    item->setText(c->Caption);
    item->setSelected(true);
}

void TdlgColumnsSetup::btDefaultClick()
{
    // The copy replaces the column objects, so the items must be refilled before ColumnOf is used
    // again.
    ColumnList = DefaultList;
    for (int i = 0; i < ColumnList.Count(); ++i)
        ColumnList[i].Modified = true;
    FillLists();
}

void TdlgColumnsSetup::RemoveSelected()
{
    // The base class moves what is selected, so deselecting the mandatory columns keeps them
    // visible.
    for (int i = 0; i < DstList->count(); ++i)
        if (TSetupColumn* c = ColumnOf(DstList->item(i)); c && (c->Options & scoMandatory))
            DstList->item(i)->setSelected(false);
    TMultiSelPosForm::RemoveSelected();
}

void TdlgColumnsSetup::RemoveAll()
{
    DstList->clearSelection();
    for (int i = 0; i < DstList->count(); ++i)
        if (TSetupColumn* c = ColumnOf(DstList->item(i)); c && !(c->Options & scoMandatory))
            DstList->item(i)->setSelected(true);
    MoveSelected(DstList, SrcList, -1);
    SrcList->clearSelection();
}

void TdlgColumnsSetup::btOkClick()
{
    // Returning without accept keeps the dialog open, so a layout with no visible column is not
    // taken over.
    if (DstList->count() == 0) {
        MsgBox(kNoVisibleColumn, MB_ICONERROR);
        return;
    }
    TakeLists();
    accept();
}

} // namespace kastelo
