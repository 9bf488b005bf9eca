/*
 * Lets the user pick accounts from a two-column list and hands them out one at a time. LoadUsers
 * copies the source dataset into Users and fills the tree, whose items carry the account id; after
 * the dialog the caller repeats NextSelectedId until it returns an empty string. Excluded ids are
 * missing from the tree but still present in Users.
 */
#include "admin/SelectUser.h"
#include "platform/db/FieldValues.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

using fields::Str;

} // namespace

TSelectUserForm::TSelectUserForm(QWidget* Owner) : vcl::TForm(Owner)
{
    setObjectName("SelectUserForm");
    setWindowTitle(tr(Caption));
    SetBorderStyle(vcl::TBorderStyle::bsSizeable);
    auto* layout = new QVBoxLayout(this);
    tvUsers = new QTreeWidget(this);
    tvUsers->setObjectName("tvUsers");
    tvUsers->setColumnCount(2);
    tvUsers->setHeaderLabels({tr("Name"), tr("Full name")});
    tvUsers->setRootIsDecorated(false);
    tvUsers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    layout->addWidget(tvUsers);
    const auto buttons = vcl::AddDialogButtons(*this, *layout);
    btOk = buttons.Ok;
    btCancel = buttons.Cancel;
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(tvUsers, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateOk(); });
    // A double click chooses the account.
    connect(tvUsers, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (!tvUsers->selectedItems().isEmpty()) btOk->click();
    });
    resize(360, 320);
    UpdateOk();
}

TSelectUserForm::~TSelectUserForm() = default;

void TSelectUserForm::LoadUsers(TClientDataSet& Source, const std::set<std::string>& Except)
{
    Users.SetData(Source.Data());
    // The copied rows become the baseline, so they don't count as pending changes of this dataset.
    Users.MergeChangeLog();
    tvUsers->clear();
    for (Users.First(); !Users.Eof(); Users.Next()) {
        const std::string id = Str(Users, "user_id");
        // A row without an id is left out, as an empty id means "no more accounts" in
        // NextSelectedId.
        if (id.empty() || Except.count(id)) continue;
        auto* item = new QTreeWidgetItem(tvUsers);
        item->setText(0, QString::fromStdString(Str(Users, "user_name")));
        item->setText(1, QString::fromStdString(Str(Users, "full_name")));
        item->setData(0, Qt::UserRole, QString::fromStdString(id));
    }
    tvUsers->header()->resizeSections(QHeaderView::ResizeToContents);
    // Restarts the walk of NextSelectedId, which would otherwise go on from the row reached in the
    // previous list.
    next_ = 0;
    UpdateOk();
}

void TSelectUserForm::SetMultiSelect(bool Value)
{
    tvUsers->setSelectionMode(Value ? QAbstractItemView::ExtendedSelection
                                    : QAbstractItemView::SingleSelection);
}

// An id that isn't in the tree leaves the selection as it is.
void TSelectUserForm::SelectUser(const std::string& Id)
{
    for (int i = 0; i < tvUsers->topLevelItemCount(); ++i) {
        auto* item = tvUsers->topLevelItem(i);
        if (item->data(0, Qt::UserRole).toString().toStdString() == Id) {
            tvUsers->setCurrentItem(item);
            item->setSelected(true);
        }
    }
}

void TSelectUserForm::UpdateOk()
{
    btOk->setEnabled(!tvUsers->selectedItems().isEmpty());
}

// Walks the tree rows from next_ on and skips those not selected. Locate moves Users to the
// account, so the caller can read its other fields there. Unless AllowOrgUnits is set, a selected
// row with the OptionOrgUnit bit is passed over without notice.
std::string TSelectUserForm::NextSelectedId()
{
    for (; next_ < tvUsers->topLevelItemCount(); ++next_) {
        auto* item = tvUsers->topLevelItem(next_);
        if (!item->isSelected()) continue;
        const std::string id = item->data(0, Qt::UserRole).toString().toStdString();
        if (!Users.Locate("user_id", Variant(id))) continue;
        TField* options = Users.FindField("options");
        if (!AllowOrgUnits && options && !options->IsNull() && (options->AsInteger() & OptionOrgUnit))
            continue;
        // The return bypasses the loop's own increment; without this step the next call would
        // return the same account again.
        ++next_;
        return id;
    }
    return {};
}

} // namespace kastelo
