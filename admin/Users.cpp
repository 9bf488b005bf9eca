/*
 * Shows the accounts of a server in a tree and carries out deleting, moving, filtering and key
 * file creation on them. LoadUsers fetches the rows into cdsUsers, and Rebuild makes the nodes
 * from that dataset: nested by "path" while sorted by account name, flat otherwise. A node holds
 * little more than its id and options, so an operation first moves the dataset to the node's row.
 * Rebuild destroys the nodes, so its callers save the selection as ids beforehand. Deletes, moves
 * and new keys are applied to the server and repeated in the dataset and the nodes, without a
 * reload.
 */
#include "admin/Users.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/rpc/ngVariantStream.h"
#include "core/session/AccountCalls.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "platform/rtl/FileReplace.h"
#include "platform/rtl/SysRandom.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Wipe.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/ModalSeam.h"

#include <QDrag>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>

namespace kastelo
{

namespace
{

// Positions in Images. FillNodeData checks them against the size of the list, so a shorter list
// means missing icons, not a failure.
constexpr int ImgOrgUnit = 85, ImgGroup = 15, ImgDisabled = 22, ImgUser = 14;
constexpr int ImgInternal = 60, ImgWindows = 70, ImgLdap = 71;

// A missing column reads as an empty text. This makes "notes" and "path" optional, in contrast to
// the columns LoadUsers insists on.
std::string Str(const TClientDataSet& ds, const char* field)
{
    TField* f = ds.FindField(field);
    return f ? f->AsString() : std::string();
}

// Presses Enter and double clicks on the tree's rows.
class TTreeKeys : public QObject
{
public:
    // The frame is the parent and so deletes the filter.
    TTreeKeys(TfrmUsers& f) : QObject(&f), f_(f) {}
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            if ((k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) && !f_.SelectMode) {
                // Refreshes the enabled states first, as the selection may have changed since the
                // last update.
                f_.UpdateActions();
                f_.acProperties->Execute();
                // Enter is consumed here, so the tree doesn't react to it as well.
                return true;
            }
        }
        return false;
    }

private:
    TfrmUsers& f_;
};

// The accounts tree: drags carry the frame's own format, drops go to the frame.
class TUsersTree : public QTreeWidget
{
public:
    TUsersTree(TfrmUsers& f) : QTreeWidget(&f), f_(f)
    {
        setDragEnabled(true);
        setAcceptDrops(true);
        setDropIndicatorShown(false);
        setDragDropMode(QAbstractItemView::DragDrop);
    }

protected:
    void startDrag(Qt::DropActions) override
    {
        std::unique_ptr<QMimeData> data = f_.DragData();
        // DragData returns null when the selection must not be moved, and then no drag starts.
        if (!data) return;
        auto* drag = new QDrag(this);
        // The drag takes over ownership of the data, hence the release.
        drag->setMimeData(data.release());
        drag->exec(Qt::MoveAction);
    }
    TUserNode* Target(const QPoint& at) const { return static_cast<TUserNode*>(itemAt(at)); }
    void dragEnterEvent(QDragEnterEvent* e) override
    {
        // Tests the format alone; whether the node under the mouse accepts the drop is decided on
        // each move.
        if (e->mimeData()->hasFormat(TfrmUsers::DragFormat))
            e->acceptProposedAction();
        else
            e->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* e) override
    {
        TUserNode* t = Target(e->position().toPoint());
        setDropTarget(f_.CanDrop(*e->mimeData(), t) ? t : nullptr);
        if (f_.CanDrop(*e->mimeData(), t))
            e->acceptProposedAction();
        else
            e->ignore();
    }
    void dragLeaveEvent(QDragLeaveEvent* e) override
    {
        setDropTarget(nullptr);
        QTreeWidget::dragLeaveEvent(e);
    }
    void dropEvent(QDropEvent* e) override
    {
        TUserNode* t = Target(e->position().toPoint());
        // Takes the underline off before a question box opens or the nodes move.
        setDropTarget(nullptr);
        if (!f_.CanDrop(*e->mimeData(), t)) {
            e->ignore();
            return;
        }
        // The frame moves the nodes itself; the view moves nothing.
        e->setDropAction(Qt::IgnoreAction);
        e->accept();
        // The event's data belongs to the drag. DropAccounts asks the user before it moves
        // anything, so it gets a copy that lives until it returns.
        const auto data = std::shared_ptr<QMimeData>(new QMimeData);
        data->setData(TfrmUsers::DragFormat, e->mimeData()->data(TfrmUsers::DragFormat));
        TryAndShow([&] { f_.DropAccounts(*data, t); });
    }

private:
    void setDropTarget(TUserNode* t)
    {
        // The drop target is underlined.
        if (target_ == t) return;
        // Handles the old and the new target in one pass; either may be null, when the mouse comes
        // from or goes to the empty area.
        for (TUserNode* n : {target_, t}) {
            if (!n) continue;
            QFont font = n->font(0);
            font.setUnderline(n == t);
            n->setFont(0, font);
        }
        target_ = t;
    }
    TfrmUsers& f_;
    TUserNode* target_ = nullptr;
};

} // namespace

// The first match wins, so a disabled group still shows the group image and the disabled image is
// left to plain users.
int AccountImageIndex(int Options)
{
    if (Options & uoOrgUnit) return ImgOrgUnit;
    if (Options & uoGroup) return ImgGroup;
    if (Options & uoDisabled) return ImgDisabled;
    return ImgUser;
}

TUserNode::TUserNode(TfrmUsers& Frame, const std::string& NodeId, int NodeOptions)
    : Id(NodeId), Options(NodeOptions), frame_(Frame)
{
}

// The order used by sortItems. Equal texts in another column are decided by the account name, so
// the rows don't depend on the order they were added in.
bool TUserNode::operator<(const QTreeWidgetItem& Other) const
{
    const auto& o = static_cast<const TUserNode&>(Other);
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    // The "None" entry comes first, whichever the order.
    const bool descending =
        treeWidget() && treeWidget()->header()->sortIndicatorOrder() == Qt::DescendingOrder;
    // For a descending sort Qt swaps the operands, so the answer is turned round too. The entry
    // without an id then counts as the greatest and still lands on top.
    if (Id.empty() != o.Id.empty()) return Id.empty() != descending;
    auto byName = [&] { return text(0).compare(o.text(0), Qt::CaseInsensitive) < 0; };
    if (column == TfrmUsers::ColAccount && frame_.TreeMode()) {
        // In the tree, units and accounts form two groups among their siblings; in ascending order
        // the units come first.
        const bool u1 = (Options & uoOrgUnit) != 0, u2 = (o.Options & uoOrgUnit) != 0;
        if (u1 != u2) return u1;
    }
    if (column == TfrmUsers::ColType) {
        // The type column is compared by option bits, not by the text shown: first the account
        // type, then plain users before groups and units, then the name.
        const int t1 = Options & uoTypeMask, t2 = o.Options & uoTypeMask;
        if (t1 != t2) return t1 < t2;
        const int k1 = Options & (uoOrgUnit | uoGroup), k2 = o.Options & (uoOrgUnit | uoGroup);
        if (k1 != k2) return k1 < k2;
        return byName();
    }
    const int c = text(column).compare(o.text(column), Qt::CaseInsensitive);
    if (c != 0 || column == TfrmUsers::ColAccount) return c < 0;
    return byName();
}

TfrmUsers::TfrmUsers(QWidget* parent) : QWidget(parent), Actions(this)
{
    setObjectName("frmUsers");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    panFilter = new QWidget(this);
    panFilter->setObjectName("panFilter");
    auto* fl = new QHBoxLayout(panFilter);
    fl->setContentsMargins(4, 2, 4, 2);
    txFilter = new QLabel(panFilter);
    txFilter->setObjectName("txFilter");
    lnkShowAll = new QPushButton(tr("Show all"), panFilter);
    lnkShowAll->setObjectName("lnkShowAll");
    lnkShowAll->setFlat(true);
    fl->addWidget(txFilter);
    fl->addWidget(lnkShowAll);
    fl->addStretch(1);
    panFilter->hide();
    layout->addWidget(panFilter);
    tvUsers = new TUsersTree(*this);
    tvUsers->setObjectName("tvUsers");
    tvUsers->setColumnCount(4);
    tvUsers->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tvUsers->setRootIsDecorated(false);
    tvUsers->setUniformRowHeights(true);
    // Qt's own sorting stays off because a header click may have to change the tree's shape as
    // well; HeaderClicked does both.
    tvUsers->setSortingEnabled(false);
    tvUsers->header()->setSortIndicatorShown(true);
    tvUsers->header()->setSectionsClickable(true);
    tvUsers->header()->setSortIndicator(0, Qt::AscendingOrder);
    for (auto [col, width] : {std::pair{0, 250}, {1, 70}, {2, 200}, {3, 200}})
        tvUsers->setColumnWidth(col, width);
    tvUsers->setContextMenuPolicy(Qt::CustomContextMenu);
    tvUsers->installEventFilter(new TTreeKeys(*this));
    layout->addWidget(tvUsers);

    // Ties a public action field to its name and caption, so that one loop can create the actions
    // and fill the fields.
    struct TDef {
        vcl::TAction* TfrmUsers::*Member;
        const char* Name;
        const char* Caption;
    };
    const TDef defs[] = {
        {&TfrmUsers::acAddUser, "acAddUser", "New user..."},
        {&TfrmUsers::acAddGroup, "acAddGroup", "New group..."},
        {&TfrmUsers::acAddOrgUnit, "acAddOrgUnit", "New organizational unit..."},
        {&TfrmUsers::acAddBackupServer, "acAddBackupServer", "New backup server account..."},
        {&TfrmUsers::acDelUser, "acDelUser", "Delete"},
        {&TfrmUsers::acViewAll, "acViewAll", "All"},
        {&TfrmUsers::acViewInvalid, "acViewInvalid", "Invalid accounts"},
        {&TfrmUsers::acCreateKeyFile, "acCreateKeyFile", "Create new key file..."},
        {&TfrmUsers::acProperties, "acProperties", "Properties..."},
    };
    for (const auto& d : defs) {
        auto& a = Actions.Add(d.Name, tr(d.Caption));
        // The shortcuts work while the tree or a child of it has the focus. Otherwise Delete
        // pressed elsewhere in the window could start deleting accounts.
        a.Action()->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        tvUsers->addAction(a.Action());
        a.OnUpdate = [this](vcl::TAction&) { UpdateActions(); };
        this->*d.Member = &a;
    }
    acDelUser->SetShortCut(QKeySequence(Qt::Key_Delete));
    acViewAll->SetChecked(true);
    acViewInvalid->SetChecked(false);
    auto run = [](vcl::TAction* a, std::function<void()> body) {
        a->OnExecute = [body = std::move(body)](vcl::TAction&) { TryAndShow(body); };
    };
    run(acAddUser, [this] { EditAccount(false, 0); });
    run(acAddGroup, [this] { EditAccount(false, uoGroup); });
    run(acAddOrgUnit, [this] { EditAccount(false, uoOrgUnit); });
    run(acAddBackupServer, [this] { EditAccount(false, uoBackupServer); });
    run(acProperties, [this] { EditAccount(true, 0); });
    run(acDelUser, [this] { DeleteAccounts(); });
    run(acViewAll, [this] { ViewAll(); });
    run(acViewInvalid, [this] { ViewInvalid(); });
    run(acCreateKeyFile, [this] { CreateKeyFile(); });
    pmUsers = new QMenu(this);
    pmUsers->setObjectName("pmUsers");
    for (auto* a : {acAddUser, acAddGroup, acAddOrgUnit, acAddBackupServer, acDelUser})
        pmUsers->addAction(a->Action());
    pmUsers->addSeparator();
    QMenu* view = pmUsers->addMenu(tr("View"));
    view->addAction(acViewAll->Action());
    view->addAction(acViewInvalid->Action());
    pmUsers->addAction(acCreateKeyFile->Action());
    pmUsers->addSeparator();
    pmUsers->addAction(acProperties->Action());
    pmUsers->setDefaultAction(acProperties->Action());
    connect(pmUsers, &QMenu::aboutToShow, this, [this] { UpdateActions(); });
    connect(tvUsers, &QWidget::customContextMenuRequested, this, [this](const QPoint& p) {
        if (SelectMode) return;
        UpdateActions();
        pmUsers->popup(tvUsers->viewport()->mapToGlobal(p));
    });
    connect(tvUsers, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) {
        auto* n = static_cast<TUserNode*>(item);
        // An outside handler takes precedence, even in select mode. Without one, select mode
        // ignores the double click.
        if (OnAccountDblClick) {
            OnAccountDblClick(n);
            return;
        }
        if (SelectMode) return;
        if (treeMode_ && (n->Options & uoOrgUnit) && !AllowOrgUnits) return; // expands or collapses only
        UpdateActions();
        acProperties->Execute();
    });
    connect(tvUsers->header(), &QHeaderView::sectionClicked, this, [this](int c) { HeaderClicked(c); });
    connect(lnkShowAll, &QPushButton::clicked, this, [this] { acViewAll->Execute(); });
}

TfrmUsers::~TfrmUsers() = default;

// Rebuild reads SelectMode to leave out organizational units, so a change made after loading shows
// in the rows at the next rebuild.
void TfrmUsers::SetSelectMode(bool On)
{
    SelectMode = On;
    tvUsers->setContextMenuPolicy(On ? Qt::NoContextMenu : Qt::CustomContextMenu);
}

void TfrmUsers::SetMultiSelect(bool On)
{
    tvUsers->setSelectionMode(On ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

// The "path" column decides whether units can be shown and edited: without it there is no tree
// mode, and moving accounts does nothing.
bool TfrmUsers::HasPath() const
{
    return cdsUsers.Active() && cdsUsers.FindField("path");
}

// Without a client there are no rights, so the actions that change accounts are disabled.
bool TfrmUsers::CanManage(bool CachedOnly) const
{
    if (!Client) return false;
    return CachedOnly ? Client->HasCachedRight({}, urUserManagement) : Client->HasRight({}, urUserManagement);
}

void TfrmUsers::UpdateActions(bool CachedRightsOnly)
{
    const bool open = cdsUsers.Active();
    const bool manage = open && CanManage(CachedRightsOnly);
    const bool selected = !tvUsers->selectedItems().isEmpty();
    acAddUser->SetEnabled(manage);
    acAddGroup->SetEnabled(manage);
    acAddOrgUnit->SetEnabled(manage);
    acAddOrgUnit->SetVisible(HasPath());
    acAddBackupServer->SetEnabled(manage);
    acProperties->SetEnabled(open && !cdsUsers.IsEmpty() && selected);
    acDelUser->SetEnabled(manage && !cdsUsers.IsEmpty() && selected);
    acViewAll->SetEnabled(open);
    acViewInvalid->SetEnabled(manage);
    const TUserNode* focused = FocusedNode();
    // Builds on the state of acDelUser, which must be set above. The focused account has to have
    // the key file option; the other selected ones don't matter.
    acCreateKeyFile->SetEnabled(acDelUser->Enabled() && focused && (focused->Options & uoKeyFile));
}

// Reload fetches the rows again. Without it the nodes are made anew from the rows already held;
// either way the view goes back to the full list.
void TfrmUsers::LoadUsers(bool Reload, const std::string& Param)
{
    TBusyCursor busy;
    tvUsers->setHeaderLabels({tr("Account"), tr("Type"), tr("Full name"), tr("Description")});
    // Must come before Rebuild clears the tree, as the selection is read from the nodes.
    SaveSelection();
    invalidFilter_.clear();
    invalidView_ = false;
    panFilter->hide();
    acViewAll->SetChecked(true);
    acViewInvalid->SetChecked(false);
    if (Reload) {
        if (!Client) throw Exception("No server connection.");
        cdsUsers.SetData(Client->Call("GetAllUsers", {Param.empty() ? Variant::Null() : Variant(Param)}));
        for (const char* f : {"user_id", "user_name", "full_name", "options", "sid", "home_db_id", "deleted"})
            cdsUsers.FieldByName(f); // raises for a column the packet lacks
    }
    Rebuild();
}

// The nested form needs three things: sorting by account name, the "path" column and the
// unfiltered view. Under another sort column, nesting would keep the rows from forming one sorted
// list.
void TfrmUsers::UpdateTreeMode()
{
    treeMode_ = sortColumn_ == ColAccount && HasPath() && !invalidView_;
}

// Ids are kept rather than nodes, because Rebuild deletes the nodes. With no focused node, the
// focus saved earlier stays.
void TfrmUsers::SaveSelection()
{
    savedSelection_.clear();
    for (auto* i : tvUsers->selectedItems())
        savedSelection_.insert(static_cast<TUserNode*>(i)->Id);
    if (auto* f = FocusedNode()) savedFocus_ = f->Id;
}

// Reads the current row, so the caller has to position cdsUsers first. A null Parent puts the node
// at the top level.
TUserNode* TfrmUsers::AddNode(QTreeWidgetItem* Parent)
{
    auto* n = new TUserNode(*this, Str(cdsUsers, "user_id"), cdsUsers.FieldByName("options").AsInteger());
    if (Parent)
        Parent->addChild(n);
    else
        tvUsers->addTopLevelItem(n);
    FillNodeData(*n);
    return n;
}

QString TfrmUsers::TypeText(int Options)
{
    // A unit has no account type, and the column stays empty.
    if ((Options & uoOrgUnitOptions) == uoOrgUnitOptions) return {};
    switch (Options & uoTypeMask) {
    case 0:
        return tr("Internal");
    case uoWindows:
        return tr("Windows domain");
    case uoLdap:
        return tr("LDAP");
    default:
        return QStringLiteral("?");
    }
}

// Copies the current row of cdsUsers into the node. It serves new nodes as well as a node whose
// row was just changed in place, as in CreateKeyFile.
void TfrmUsers::FillNodeData(TUserNode& n)
{
    n.Options = cdsUsers.FieldByName("options").AsInteger();
    n.Id = Str(cdsUsers, "user_id");
    n.setText(ColAccount, QString::fromStdString(Str(cdsUsers, "user_name")));
    n.setText(ColType, TypeText(n.Options));
    n.setText(ColFullName, QString::fromStdString(Str(cdsUsers, "full_name")));
    n.setText(ColDescription, QString::fromStdString(Str(cdsUsers, "notes")));
    if (Images) {
        const int img = AccountImageIndex(n.Options);
        if (img < Images->Count()) n.setIcon(ColAccount, QIcon(Images->Image(img)));
        int type = -1;
        if ((n.Options & uoOrgUnitOptions) != uoOrgUnitOptions)
            type = (n.Options & uoTypeMask) == 0 ? ImgInternal
                   : (n.Options & uoWindows)     ? ImgWindows
                                                 : ImgLdap;
        n.setIcon(ColType, type >= 0 && type < Images->Count() ? QIcon(Images->Image(type)) : QIcon());
    }
}

// Creates the nodes again from cdsUsers, then restores the selection and the focus that
// SaveSelection stored. Branches are opened just where they lead to such a node. It sends nothing
// to the server, but it leaves the dataset on another row.
void TfrmUsers::Rebuild()
{
    rebuilding_ = true;
    tvUsers->setUpdatesEnabled(false);
    tvUsers->clear();
    UpdateTreeMode();
    bool nested = false;
    TUserNode* focus = nullptr;
    try {
        if (cdsUsers.Active()) {
            // In tree mode the records go in the order of their paths, so that every unit comes
            // before what it holds.
            struct TRow {
                std::string Path;
                int RecNo;
            };
            std::vector<TRow> rows;
            // Record numbers are noted first, so that the rows can be visited in path order
            // without sorting the dataset itself.
            for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next())
                rows.push_back({treeMode_ ? Str(cdsUsers, "path") : std::string(), cdsUsers.RecNo()});
            // A path sorts before its own extensions: the unit "12" comes before its member
            // "12\40", so the parent node exists by the time the member looks for it.
            if (treeMode_)
                std::stable_sort(rows.begin(), rows.end(),
                                 [](const TRow& a, const TRow& b) { return a.Path < b.Path; });
            std::map<std::string, TUserNode*> units; // path -> node
            for (const auto& r : rows) {
                cdsUsers.SetRecNo(r.RecNo);
                const std::string id = Str(cdsUsers, "user_id");
                const int options = cdsUsers.FieldByName("options").AsInteger();
                QTreeWidgetItem* parent = nullptr;
                if (treeMode_) {
                    // The last part of a path is the account's own id, the rest is the path of its
                    // unit: "12\40" is account 40 in unit 12. A unit whose path ends in another id
                    // stops the rebuild with an exception.
                    const auto last = r.Path.rfind('\\');
                    const std::string own = last == std::string::npos ? r.Path : r.Path.substr(last + 1);
                    if (options == uoOrgUnitOptions && own != id) throw Exception(InvalidOuMessage);
                    if (last != std::string::npos) {
                        auto it = units.find(r.Path.substr(0, last));
                        // An account whose unit isn't found stays at the top level, so it remains
                        // visible.
                        if (it != units.end()) {
                            parent = it->second;
                            nested = true;
                        }
                    }
                } else if (!invalidFilter_.empty() || invalidView_) {
                    // The binary search needs a sorted invalidFilter_; ViewInvalid sorts the ids
                    // before storing them.
                    if (!std::binary_search(invalidFilter_.begin(), invalidFilter_.end(), id)) continue;
                } else if (SelectMode && !AllowOrgUnits && (options & uoOrgUnit)) {
                    continue;
                }
                TUserNode* n = AddNode(parent);
                // Rows with exactly the unit options can hold others. CanDrop applies the same
                // test to a drop target.
                if (treeMode_ && options == uoOrgUnitOptions) units[r.Path] = n;
                if (savedSelection_.count(id) || id == savedFocus_) {
                    if (savedSelection_.count(id)) n->setSelected(true);
                    if (id == savedFocus_) focus = n;
                    for (auto* p = n->parent(); p; p = p->parent())
                        p->setExpanded(true);
                }
            }
        }
        if (ShowNoneEntry) {
            // The "None" entry has no id and no row in the dataset. It can be put in before
            // sorting, since the node comparison keeps it on top.
            auto* none = new TUserNode(*this, {}, uoOrgUnit);
            none->setText(ColAccount, "< " + tr("None") + " >");
            tvUsers->insertTopLevelItem(0, none);
        }
    } catch (...) {
        // An exception, such as the one for a bad unit path, must not leave the tree frozen.
        tvUsers->setUpdatesEnabled(true);
        rebuilding_ = false;
        throw;
    }
    // The room for expand marks is wanted just when something is nested; a flat list starts at the
    // left edge.
    tvUsers->setRootIsDecorated(nested);
    tvUsers->sortItems(sortColumn_, sortOrder_);
    tvUsers->header()->setSortIndicator(sortColumn_, sortOrder_);
    // Moves the focus without touching the selection; the default way could replace the rows
    // selected above.
    if (focus) tvUsers->setCurrentItem(focus, 0, QItemSelectionModel::NoUpdate);
    savedSelection_.clear();
    savedFocus_.clear();
    tvUsers->setUpdatesEnabled(true);
    rebuilding_ = false;
}

// A second click on the same column reverses the order, another column starts ascending.
void TfrmUsers::HeaderClicked(int Column)
{
    const bool wasTree = treeMode_;
    if (Column == sortColumn_)
        sortOrder_ = sortOrder_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    else
        sortOrder_ = Qt::AscendingOrder;
    sortColumn_ = Column;
    UpdateTreeMode();
    // Going from the account column to another one, or back, switches between nested and flat, and
    // the nodes must be made anew. Otherwise sorting the existing nodes is enough and the open
    // branches stay open.
    if (treeMode_ != wasTree) {
        SaveSelection();
        Rebuild();
        return;
    }
    tvUsers->sortItems(sortColumn_, sortOrder_);
    tvUsers->header()->setSortIndicator(sortColumn_, sortOrder_);
}

// Counts the rows of the dataset, so a filtered view doesn't change the numbers.
std::string TfrmUsers::GetSummaryText() const
{
    if (!cdsUsers.Active()) return {};
    int users = 0, groups = 0, units = 0;
    // Counting moves the current row, which a const dataset doesn't allow; the bookmark puts the
    // row back, so the caller sees no change.
    TClientDataSet& ds = const_cast<TClientDataSet&>(cdsUsers);
    const auto mark = ds.GetBookmark();
    for (ds.First(); !ds.Eof(); ds.Next()) {
        const int o = ds.FieldByName("options").AsInteger();
        // The unit bit is tested before the group bit, so a row with both counts once, as a unit.
        if (o & uoOrgUnit)
            ++units;
        else if (o & uoGroup)
            ++groups;
        else
            ++users;
    }
    ds.GotoBookmark(mark);
    return Format(SummaryFormat, {users, groups, units});
}

// An empty id finds the "None" entry when that is shown, and null otherwise.
TUserNode* TfrmUsers::FindNodeById(const std::string& Id) const
{
    for (QTreeWidgetItemIterator it(tvUsers); *it; ++it)
        if (static_cast<TUserNode*>(*it)->Id == Id) return static_cast<TUserNode*>(*it);
    return nullptr;
}

std::string TfrmUsers::GetNodeId(QTreeWidgetItem* Node) const
{
    return Node ? static_cast<TUserNode*>(Node)->Id : std::string();
}

// Moves cdsUsers to the node's row. For the "None" entry it returns true without moving, so a
// caller that reads fields afterwards has to exclude that entry itself.
bool TfrmUsers::LocateNodeRecord(QTreeWidgetItem* Node)
{
    if (!Node) return false;
    const std::string id = GetNodeId(Node);
    if (id.empty()) return true; // the "None" entry
    return cdsUsers.Active() && cdsUsers.Locate("user_id", Variant(id));
}

void TfrmUsers::SelectNode(QTreeWidgetItem* Node)
{
    tvUsers->clearSelection();
    if (!Node) return;
    tvUsers->setCurrentItem(Node);
    Node->setSelected(true);
    tvUsers->scrollToItem(Node);
}

TUserNode* TfrmUsers::FocusedNode() const
{
    return static_cast<TUserNode*>(tvUsers->currentItem());
}

// Moves whatever lies below OldPath to NewPath, in the local dataset only. With "12" and "30\12",
// the path "12\40" becomes "30\12\40"; with an empty NewPath it becomes "40". The row of OldPath
// itself isn't touched.
void TfrmUsers::RewriteChildPaths(const std::string& OldPath, const std::string& NewPath)
{
    if (OldPath == NewPath || !HasPath()) return;
    const auto mark = cdsUsers.GetBookmark();
    // The closing backslash keeps "123\4" from being taken for a member of "12".
    const std::string prefix = OldPath + "\\";
    // The changes are collected first and written afterwards, so that the edits don't disturb the
    // walk through the rows.
    std::vector<std::pair<std::string, std::string>> changes; // id, new path
    for (cdsUsers.First(); !cdsUsers.Eof(); cdsUsers.Next()) {
        const std::string path = Str(cdsUsers, "path");
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
            changes.emplace_back(Str(cdsUsers, "user_id"),
                                 (NewPath.empty() ? std::string() : NewPath + "\\") +
                                     path.substr(prefix.size()));
    }
    for (const auto& [id, path] : changes)
        if (cdsUsers.Locate("user_id", Variant(id))) {
            cdsUsers.Edit();
            cdsUsers.FieldByName("path").SetAsString(path);
            cdsUsers.Post();
        }
    // These edits are a local copy of what the server holds. Merging them keeps them out of the
    // delta that DeleteAccounts sends later.
    cdsUsers.MergeChangeLog();
    cdsUsers.GotoBookmark(mark);
}

// Moves a node and its row locally; DropAccounts makes the server call before it. A given
// OrgUnitId decides the target, otherwise TargetNode does, and with neither the account goes to
// the top level.
void TfrmUsers::MoveToOrgUnit(TUserNode* Node, const std::string& OrgUnitId, TUserNode* TargetNode)
{
    if (!Node || !HasPath()) return;
    const std::string target = !OrgUnitId.empty() || !TargetNode ? OrgUnitId : TargetNode->Id;
    if (treeMode_) {
        if (!target.empty() && !TargetNode) TargetNode = FindNodeById(target);
        QTreeWidgetItem* now = Node->parent();
        QTreeWidgetItem* goal = target.empty() ? nullptr : TargetNode;
        if (now != goal) {
            // Taking the node out keeps its children attached, so a unit moves with everything
            // below it.
            QTreeWidgetItem* taken = now ? now->takeChild(now->indexOfChild(Node))
                                         : tvUsers->takeTopLevelItem(tvUsers->indexOfTopLevelItem(Node));
            if (goal)
                goal->addChild(taken);
            else
                tvUsers->addTopLevelItem(taken);
            tvUsers->setRootIsDecorated(true);
        }
    }
    const auto mark = cdsUsers.GetBookmark();
    std::string unitPath;
    if (!target.empty() && cdsUsers.Locate("user_id", Variant(target))) unitPath = Str(cdsUsers, "path");
    if (!cdsUsers.Locate("user_id", Variant(Node->Id))) return;
    const std::string oldPath = Str(cdsUsers, "path");
    // Unit path "30" and account 12 give "30\12"; at the top level the path is just "12". The
    // members are rewritten from the old path, which was therefore read before any change.
    const std::string newPath = (unitPath.empty() ? std::string() : unitPath + "\\") + Node->Id;
    RewriteChildPaths(oldPath, newPath);
    if (cdsUsers.Locate("user_id", Variant(Node->Id))) {
        cdsUsers.Edit();
        cdsUsers.FieldByName("path").SetAsString(newPath);
        cdsUsers.Post();
        cdsUsers.MergeChangeLog();
    }
    cdsUsers.GotoBookmark(mark);
}

void TfrmUsers::NotifyChanged()
{
    if (!SelectMode && OnChanged) OnChanged();
}

void TfrmUsers::ViewAll()
{
    SaveSelection();
    invalidFilter_.clear();
    invalidView_ = false;
    panFilter->hide();
    acViewAll->SetChecked(true);
    acViewInvalid->SetChecked(false);
    Rebuild();
}

// Asks the server which external accounts are invalid and shows just those. The reply is a text
// with one id per line; blank lines are skipped.
void TfrmUsers::ViewInvalid()
{
    std::vector<std::string> ids;
    {
        TBusyCursor busy;
        TStringList list;
        list.SetTextStr(VarToStr(Client->Call("CheckExternalAccounts", std::vector<Variant>{})));
        for (int i = 0; i < list.Count(); ++i)
            if (!Trim(list[i]).empty()) ids.push_back(Trim(list[i]));
    }
    if (ids.empty()) {
        // Nothing to show: the view stays as it is, and the check marks are set to match it again.
        acViewAll->SetChecked(!invalidView_);
        acViewInvalid->SetChecked(invalidView_);
        MsgBox(NoInvalidMessage, MB_ICONINFORMATION);
        return;
    }
    std::sort(ids.begin(), ids.end());
    SaveSelection();
    invalidFilter_ = std::move(ids);
    invalidView_ = true;
    txFilter->setText(
        QString::fromStdString(Format("Displaying: %s", {tr("Invalid accounts").toStdString()})));
    panFilter->show();
    acViewAll->SetChecked(false);
    acViewInvalid->SetChecked(true);
    Rebuild();
}

// Deletes the selected accounts one after another. A failure or Cancel ends the loop, and the
// accounts deleted up to then stay deleted.
void TfrmUsers::DeleteAccounts()
{
    // The list is made beforehand because the selection changes while nodes are removed. The
    // "None" entry isn't an account and is left out.
    std::vector<TUserNode*> nodes;
    for (auto* i : tvUsers->selectedItems())
        if (!static_cast<TUserNode*>(i)->Id.empty()) nodes.push_back(static_cast<TUserNode*>(i));
    if (nodes.empty()) return;
    std::string question;
    if (nodes.size() == 1) {
        if (!LocateNodeRecord(nodes[0])) return;
        const int o = cdsUsers.FieldByName("options").AsInteger();
        question =
            Format((o & uoGroup) ? DeleteGroupQuestion : DeleteUserQuestion, {Str(cdsUsers, "user_name")});
    } else {
        question = Format(DeleteSomeQuestion, {static_cast<int>(nodes.size())});
    }
    if (MsgBox(question, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
    TBusyCursor busy;
    tvUsers->setUpdatesEnabled(false);
    int allAnswer = 0; // the answer for every remaining home database, once the user gave one
    try {
        for (auto* n : nodes) {
            if (!LocateNodeRecord(n)) continue;
            const std::string id = n->Id;
            // The user's home database goes too when the user says so.
            const std::string homeDb = Str(cdsUsers, "home_db_id");
            bool deleteHomeDb = false;
            // The question needs the HomeDatabaseName callback and a name from it; with either
            // lacking, the database is kept and nothing is asked.
            if (!homeDb.empty() && HomeDatabaseName) {
                const std::string dbName = HomeDatabaseName(homeDb);
                if (!dbName.empty()) {
                    int answer = allAnswer;
                    if (answer == 0) {
                        bool all = false;
                        // The wait cursor is lifted while the user has to answer, and set again
                        // afterwards.
                        ResetWaitCursor();
                        answer = MsgBoxCheck(Format(HomeDbQuestion, {Str(cdsUsers, "user_name"), dbName}),
                                             MB_YESNOCANCEL | MB_ICONQUESTION | MB_DEFBUTTON2, 0,
                                             HomeDbApplyAll, all);
                        BeginWaitCursor();
                        // Cancel comes before this account's deletion, so it and those after it
                        // remain.
                        if (answer == IDCANCEL) break;
                        if (all) allAnswer = answer;
                        // The dataset may have moved to another row while the question was open,
                        // and the code below deletes the current row.
                        if (!LocateNodeRecord(n)) continue;
                    }
                    deleteHomeDb = answer == IDYES;
                }
            }
            // Path and options are read now, since the row is gone after Delete.
            const std::string path = HasPath() ? Str(cdsUsers, "path") : std::string();
            const bool unit = (cdsUsers.FieldByName("options").AsInteger() & uoOrgUnit) != 0;
            cdsUsers.Delete();
            try {
                CallApplyUsers(*Client, cdsUsers.Delta(), Variant::Null(), Variant::Null(), Variant());
            } catch (...) {
                // The server refused: the row comes back into the dataset, and the node, not yet
                // removed, is selected to show which account failed.
                cdsUsers.CancelUpdates();
                SelectNode(n);
                throw;
            }
            // The deletion is settled, so it must not be in the delta of the next account.
            cdsUsers.MergeChangeLog();
            // A deleted unit leaves its members behind, at the top level.
            if (unit) {
                // The order matters: deleting a node deletes its children too, so the members are
                // taken out before that happens further down. Their paths lose the unit's part,
                // "12\40" becoming "40".
                RewriteChildPaths(path, "");
                if (treeMode_)
                    while (n->childCount() > 0)
                        tvUsers->addTopLevelItem(n->takeChild(0));
            }
            // Picks the new focus while the node still exists: the sibling below, else the row
            // above, else the parent.
            QTreeWidgetItem* parent = n->parent();
            QTreeWidgetItem* next = tvUsers->itemBelow(n);
            if (next && next->parent() != parent) next = nullptr;
            if (!next) next = tvUsers->itemAbove(n);
            if (!next) next = parent;
            delete n;
            if (next) tvUsers->setCurrentItem(next);
            // The database goes after its account, so a refused account deletion leaves it in
            // place.
            if (deleteHomeDb && DeleteHomeDatabase) DeleteHomeDatabase(homeDb);
        }
    } catch (...) {
        tvUsers->setUpdatesEnabled(true);
        // Told on failure too, because earlier accounts of the selection may already be gone.
        NotifyChanged();
        throw;
    }
    tvUsers->setUpdatesEnabled(true);
    NotifyChanged();
}

// Writes a random key file, registers its digest for the focused account and marks the account as
// using a key file.
void TfrmUsers::CreateKeyFile()
{
    TUserNode* node = FocusedNode();
    if (!node || !LocateNodeRecord(node)) return;
    // Id and name are copied before the dialog opens; afterwards the row is looked up again by id.
    const std::string id = Str(cdsUsers, "user_id");
    const std::string name = Str(cdsUsers, "user_name");
    // The account name is proposed as the file name, with characters that file names can't hold
    // replaced: "a\b:c" becomes "a_b_c".
    std::string safe = name;
    for (char& c : safe)
        if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
    QFileDialog dialog(this, QString::fromStdString(Format(KeyFileTitle, {name})));
    dialog.setObjectName("SaveKeyDialog");
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("bin");
    dialog.setNameFilter(tr("All files") + " (*)");
    dialog.selectFile(QString::fromStdString(safe));
    if (vcl::TModalSeam::Exec(dialog) != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const std::string file = dialog.selectedFiles().first().toStdString();
    TBusyCursor busy;
    uint8_t n[2];
    SysRandomBytes(n, sizeof n);
    // Two random bytes choose the length too: 0x34 and 0x12 make 0x1234 = 4660, which is reduced
    // modulo KeyFileLengthRange and added to KeyFileMinLength. The result is at least the minimum
    // and stays below the sum of both constants.
    const size_t length = (static_cast<size_t>(n[0] | (n[1] << 8)) % KeyFileLengthRange) + KeyFileMinLength;
    SecureBytes key(length);
    SysRandomBytes(key.data(), key.size());
    // The file is a credential: readable by its owner only.
    TFileReplaceOptions options;
    options.NewFileMode = 0600;
    options.ForceMode = true;
    // The file has to be in place before the server call, as the digest is made from the file's
    // path.
    ReplaceFileContents(file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                        options);
    bool registered = false;
    try {
        Client->Call("UserUseKey", {Variant(id), Variant(TSekvarClient::KeyFileDigest(file)), Variant(file)});
        // Set right after the call, so that a later failure in the local update doesn't remove a
        // key the server already knows.
        registered = true;
        if (cdsUsers.Locate("user_id", Variant(id))) {
            cdsUsers.Edit();
            const int o = cdsUsers.FieldByName("options").AsInteger();
            // Turns the key file option on and the change-password option off, leaving the other
            // bits alone.
            cdsUsers.FieldByName("options").SetAsInteger((o & ~(uoKeyFile | uoChangePassword)) | uoKeyFile);
            cdsUsers.Post();
            cdsUsers.MergeChangeLog();
            FillNodeData(*node);
        }
    } catch (...) {
        // Once the server holds the file's digest the file is the account's key: it stays.
        if (!registered) {
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
        throw;
    }
}

// Packs the selected ids for a drag, or returns null when no drag is possible. One built-in
// account or the "None" entry in the selection rules out the whole drag. The state of acAddUser
// stands for the right to manage accounts.
std::unique_ptr<QMimeData> TfrmUsers::DragData() const
{
    if (!acAddUser->Enabled() || !treeMode_ || SelectMode) return nullptr;
    QStringList ids;
    for (auto* i : tvUsers->selectedItems()) {
        const auto* n = static_cast<const TUserNode*>(i);
        if (n->Id.empty() || (n->Options & uoBuiltIn)) return nullptr;
        ids << QString::fromStdString(n->Id);
    }
    if (ids.isEmpty()) return nullptr;
    auto data = std::make_unique<QMimeData>();
    // The frame that started the drag, so that a drop is taken from this tree only.
    const QString origin = QString::number(reinterpret_cast<quintptr>(this));
    // The first line names the frame, the following ones hold an account id each: origin, "40",
    // "41" for two accounts.
    data->setData(DragFormat, (origin + "\n" + ids.join('\n')).toUtf8());
    return data;
}

// Accepts data from this very frame and a target that is a unit or, when null, the top level.
// Fewer than two lines mean that no account came along.
bool TfrmUsers::CanDrop(const QMimeData& Data, TUserNode* Target) const
{
    if (!treeMode_ || SelectMode || !Data.hasFormat(DragFormat)) return false;
    const QStringList lines = QString::fromUtf8(Data.data(DragFormat)).split('\n');
    if (lines.size() < 2 || lines[0] != QString::number(reinterpret_cast<quintptr>(this))) return false;
    return !Target || (Target->Options == uoOrgUnitOptions && !Target->Id.empty());
}

// Moves the dragged accounts into Target, or to the top level when it is null, after one question
// for the whole group.
void TfrmUsers::DropAccounts(const QMimeData& Data, TUserNode* Target)
{
    if (!CanDrop(Data, Target)) return;
    QStringList lines = QString::fromUtf8(Data.data(DragFormat)).split('\n');
    // Drops the origin line, which CanDrop has checked; the ids remain.
    lines.removeFirst();
    const std::string targetName =
        Target ? Target->text(ColAccount).toStdString() : "<" + tr("Root node").toStdString() + ">";
    if (MsgBox(Format(MoveQuestion, {targetName}), MB_YESNO | MB_ICONQUESTION) != IDYES) return;
    TBusyCursor busy;
    const std::string targetId = Target ? Target->Id : std::string();
    for (const QString& line : lines) {
        TUserNode* n = FindNodeById(line.toStdString());
        // Skips an account that has no node, is the target itself or is already there. For the top
        // level both parent and target are null, so this holds there as well.
        if (!n || n == Target || n->parent() == Target) continue;
        // The server is told first, with the pair of account and unit id, null meaning the top
        // level. If the call throws, this account stays where it was in the tree and the dataset.
        Client->Call("ApplyUsersEx",
                     {Variant::Null(), Variant::Null(), Variant::Null(), Variant(),
                      ngVarArray({Variant(n->Id), targetId.empty() ? Variant::Null() : Variant(targetId)})});
        MoveToOrgUnit(n, {}, Target);
    }
    if (Target && Target->childCount() > 0) Target->setExpanded(true);
    NotifyChanged();
}

} // namespace kastelo
