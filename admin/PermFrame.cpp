/*
 * Shows the rights of one account as a tree with an Allow and a Deny square per right, and writes
 * the changes back. Nodes are built from dataset rows or, in effective mode, from the rights the
 * server worked out; account and modes must therefore be set before nodes are added. A click or
 * the space key changes node fields only, and SaveToDataSet later carries them into the rows. A
 * database node fetches its own rows when first opened, keeps them in a separate dataset, and
 * saving fills that dataset too. ApplyDatabaseRights then sends those datasets, so it has to run
 * after the save.
 */
#include "admin/PermFrame.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "core/common/Versions.h"
#include "core/session/RightNames.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

// Combined with a right's code to form the id of a right in the first scope group. AddRightNodes
// tests its bits against the urApply masks to decide which rights that group shows.
constexpr int ScopeThis = 0x500;

using fields::Str;

using fields::Int;

// Gives null for a code that FindRightInfo does not know. AddRightNodes passes the result on as a
// std::string, so a code added to its table needs an entry there.
const char* BaseCaption(int Base)
{
    const TRightInfo* r = FindRightInfo(Base);
    return r ? r->DisplayText : nullptr;
}

// Positions the dataset on the account's row of this right and object.
bool LocateRow(TClientDataSet& D, const std::string& User, int Id, const std::string& Object)
{
    // The cursor stays on the match, and callers read or edit that row straight afterwards. A
    // failed search leaves it at the end, so no field may be read then.
    for (D.First(); !D.Eof(); D.Next())
        if (Str(D, "user_id") == User && Int(D, "permission_id") == Id && Str(D, "object_id") == Object)
            return true;
    return false;
}

// A row of the account for this right belonging to another object (Action -1: any action).
bool LocateOther(TClientDataSet& D, const std::string& User, int Id, const std::string& Object,
                 int Action = -1)
{
    // The first match in dataset order wins, and the cursor stays on it so that the caller can
    // read which object the right comes from.
    for (D.First(); !D.Eof(); D.Next())
        if (Str(D, "user_id") == User && Int(D, "permission_id") == Id && Str(D, "object_id") != Object &&
            (Action < 0 || Int(D, "action") == Action))
            return true;
    return false;
}

// Any row of the account for this right and action, whatever its object.
bool LocateAction(TClientDataSet& D, const std::string& User, int Id, int Action)
{
    for (D.First(); !D.Eof(); D.Next())
        if (Str(D, "user_id") == User && Int(D, "permission_id") == Id && Int(D, "action") == Action)
            return true;
    return false;
}

// Paints the two check squares (and, in effective mode, the account text).
class TPermDelegate : public QStyledItemDelegate
{
public:
    // The frame is the QObject parent because setItemDelegate does not take ownership; the
    // delegate is thus deleted with the frame it refers to.
    TPermDelegate(TfrmPerm& Frame) : QStyledItemDelegate(&Frame), frame_(Frame) {}
    void paint(QPainter* P, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override
    {
        const int col = Index.column();
        auto* node = static_cast<TPermNode*>(frame_.tvPerm->itemFromIndex(Index.siblingAtColumn(0)));
        // Default painting serves the cells without a square: the caption column, group headings
        // (Id 0) and the account column of effective mode.
        if (col == 0 || !node || node->Id == 0 || (frame_.EffectiveMode() && col == 2)) {
            QStyledItemDelegate::paint(P, Option, Index);
            return;
        }
        P->save();
        const bool hot = (Option.state & QStyle::State_MouseOver) && !frame_.ReadOnly();
        const QColor base = frame_.tvPerm->palette().color(QPalette::Base);
        P->fillRect(Option.rect.adjusted(2, 2, -2, -2), hot ? base.darker(110) : base);
        const QRect box = frame_.CheckBoxRect(node, col);
        P->fillRect(box, base);
        P->setPen(base.darker(140));
        P->drawRect(box.adjusted(0, 0, -1, -1));
        // Effective mode has a single square column, so a grant and a denial are both marked in
        // column 1. Otherwise a deny (State 2) is marked in column 2 and an allow in column 1.
        const int markColumn = frame_.EffectiveMode() ? 1 : node->State == 2 ? 2 : 1;
        // State 3 gets no mark, just like 0, so both squares look empty for it.
        if (node->State != 0 && node->State != 3 && col == markColumn) {
            QColor ink = node->State == 2 ? QColor(190, 30, 30) : QColor(30, 130, 30);
            // Grey replaces the green or red of an inherited mark; its shape still tells allow
            // from deny.
            if (node->IsInherited) ink = QColor(150, 150, 150);
            QPen pen(ink, 2);
            P->setPen(pen);
            P->setRenderHint(QPainter::Antialiasing);
            const QRect m = box.adjusted(3, 3, -3, -3);
            if (node->State == 1) {
                P->drawLine(m.left(), m.center().y(), m.center().x() - 1, m.bottom());
                P->drawLine(m.center().x() - 1, m.bottom(), m.right(), m.top());
            } else {
                P->drawLine(m.topLeft(), m.bottomRight());
                P->drawLine(m.topRight(), m.bottomLeft());
            }
        }
        P->restore();
    }

private:
    TfrmPerm& frame_;
};

} // namespace

// Texts are read from the node's fields at each request, so changing a field needs a repaint but
// no setText. The frame is found as the parent widget of the tree, which holds because the
// constructor creates tvPerm with the frame as parent; a node not yet in a tree finds none.
QVariant TPermNode::data(int Column, int Role) const
{
    if (Role == Qt::DisplayRole) {
        auto* tree = treeWidget();
        auto* frame = tree ? qobject_cast<TfrmPerm*>(tree->parentWidget()) : nullptr;
        if (Column == 0) return QString::fromStdString(Caption);
        if (Column == 2 && frame && frame->EffectiveMode()) return QString::fromStdString(AccountText);
        return QString();
    }
    if (Role == Qt::ForegroundRole) {
        auto* tree = treeWidget();
        auto* frame = tree ? qobject_cast<TfrmPerm*>(tree->parentWidget()) : nullptr;
        if (frame && frame->ReadOnly())
            return QApplication::palette().color(QPalette::Disabled, QPalette::Text);
    }
    // What a screen reader (and a test) reads: the state of the right.
    if (Role == Qt::AccessibleTextRole && Id != 0 && Column > 0)
        return QString((Column == 1 && State == 1) || (Column == 2 && State == 2) ? "checked" : "unchecked");
    return QTreeWidgetItem::data(Column, Role);
}

// Order comes from a running counter, so sorting keeps the order in which nodes were added, and
// captions decide only between equal values. The cast requires that the tree holds nothing but
// TPermNode items.
bool TPermNode::operator<(const QTreeWidgetItem& Other) const
{
    const auto& o = static_cast<const TPermNode&>(Other);
    if (Order != o.Order) return Order < o.Order;
    return QString::fromStdString(Caption).compare(QString::fromStdString(o.Caption), Qt::CaseInsensitive) <
           0;
}

TfrmPerm::TfrmPerm(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("frmPerm");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tvPerm = new QTreeWidget(this);
    tvPerm->setObjectName("tvPerm");
    tvPerm->setColumnCount(3);
    tvPerm->setHeaderLabels({tr(PermissionCaption), tr(AllowCaption), tr(DenyCaption)});
    tvPerm->header()->setStretchLastSection(false);
    tvPerm->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    tvPerm->header()->resizeSection(1, 60);
    tvPerm->header()->resizeSection(2, 60);
    tvPerm->setItemDelegate(new TPermDelegate(*this));
    // Without tracking, Qt reports mouse moves only while a button is held, and neither the hover
    // colour nor the hand cursor would follow the pointer.
    tvPerm->setMouseTracking(true);
    tvPerm->setSelectionBehavior(QAbstractItemView::SelectItems);
    // Two filters are needed: mouse events arrive at the viewport, key events at the tree itself.
    tvPerm->viewport()->installEventFilter(this);
    tvPerm->installEventFilter(this);
    // Database rights are fetched on first expansion, which saves a server call for each database
    // that is never opened. Later expansions cost nothing, as LoadDatabaseNode returns when the
    // rows are there.
    connect(tvPerm, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* Item) {
        auto* n = static_cast<TPermNode*>(Item);
        if (!effective_ && n->DatabaseNode) TryAndShow([&] { LoadDatabaseNode(n); });
    });
    layout->addWidget(tvPerm);
}

TfrmPerm::~TfrmPerm() = default;

std::string TfrmPerm::RightCaption(int Id)
{
    return RightDisplayText(Id);
}

// Searches from the current row onward, not from the first, and moves the cursor. Callers must
// call First beforehand, as LoadDatabaseNode does.
bool TfrmPerm::HasAdvancedPermissions(TClientDataSet& DataSet)
{
    if (!DataSet.Active()) return false;
    for (; !DataSet.Eof(); DataSet.Next())
        if (Int(DataSet, "permission_id") & urApplyMask) return true;
    return false;
}

// The cached rights belong to the previous account and must go. Nodes are left alone: their rows
// still carry the old id in RowsUser, which ApplyDatabaseRights uses to move them to the new one.
void TfrmPerm::SetUserId(const std::string& UserId)
{
    if (UserId == userId_) return;
    userId_ = UserId;
    objectRights_.reset();
    generalRights_.reset();
    objectRightsId_.clear();
}

void TfrmPerm::SetReadOnly(bool Value)
{
    readOnly_ = Value;
    tvPerm->viewport()->update();
}

// Changes the headings and the flag but not the nodes present. Their State was worked out for the
// former mode, so the tree has to be rebuilt after a switch.
void TfrmPerm::SetEffectiveMode(bool Value)
{
    effective_ = Value;
    if (Value)
        tvPerm->setHeaderLabels({tr(PermissionCaption), QString(), tr(AccountCaption)});
    else
        tvPerm->setHeaderLabels({tr(PermissionCaption), tr(AllowCaption), tr(DenyCaption)});
}

// Deleting the nodes also drops the datasets of opened databases, including edits not yet sent.
void TfrmPerm::Clear()
{
    tvPerm->clear();
    order_ = 0;
}

// Tells which access right SaveNodes writes even at state 0 when KeepMainAccess is set. Besides
// plain access this is urObjectAccess for a folder, and access with the record scope otherwise.
bool TfrmPerm::IsMainAccess(int Id) const
{
    if (Id == urAccess) return true;
    return IsFolder ? Id == urObjectAccess : Id == (urApplyRecord | urAccess);
}

void TfrmPerm::AddSystemRightNodes(TPermNode* Parent, TClientDataSet* DataSet)
{
    // The sequence is the display order, since AddRightNode numbers nodes as they are added.
    for (int id : {1, 4, 3, 2, 5})
        AddRightNode(Parent, DataSet, {}, {}, id, RightCaption(id));
}

// Scope 0 lists the rights without a split by scope; otherwise the scope bits are combined with
// the code, giving one right a separate id, and so a separate row, per scope group.
void TfrmPerm::AddRightNodes(TPermNode* Parent, TClientDataSet* DataSet, int Scope, bool AtDatabase,
                             const std::string& ObjectId)
{
    const bool dbOnly = AtDatabase && (Scope == 0 || (Scope & urApplyObject));
    // With no client, or a server version of 0, the right is offered; a known version must be at
    // least 2.5.225.
    const bool newRecordsOwner =
        !client_ || client_->ServerVersion == 0 || client_->ServerVersion >= MakeVersion(2, 5, 225);
    const bool recordRights = Scope == 0 || (Scope & urApplyRecord);
    struct TEntry {
        int Id;
        bool Show;
    };
    // The table order is the display order. Entries without "| Scope" are stored under the bare
    // code even inside a scope group, so their Show condition has to limit them to the groups they
    // belong in.
    const TEntry entries[] = {
        {urAccess | Scope, ShowAccess || effective_},
        {urOwner | Scope, true},
        {urWebAccess, dbOnly},
        {urPortableMode, dbOnly},
        {urAudit, dbOnly},
        {urManageImages, dbOnly},
        {urNewRecordsOwner, dbOnly && newRecordsOwner},
        {urInsertData | Scope, !(Scope & urApplyObject) && IsFolder},
        {urModifyData | Scope, !AtDatabase || !(Scope & urApplyObject)},
        {urDeleteData | Scope, !AtDatabase || !(Scope & urApplyObject)},
        {urPrintExport | Scope, true},
        {urManageAttachments, recordRights},
        {urExtractAttachments, recordRights},
        {urViewProtected, recordRights},
        {urFormFilling, recordRights},
    };
    for (const auto& e : entries)
        if (e.Show) AddRightNode(Parent, DataSet, {}, ObjectId, e.Id, BaseCaption(e.Id & urCodeMask));
}

void TfrmPerm::AddScopedRightNodes(TPermNode* Parent, TClientDataSet* DataSet, bool AtDatabase,
                                   const std::string& ObjectId)
{
    // Only the first group can count as the database itself, so the rights limited to a database
    // do not appear again under child folders and child records.
    const struct {
        const char* Caption;
        int Scope;
        bool AtDb;
    } scopes[] = {{AtDatabase ? "This database" : "This folder only", ScopeThis, AtDatabase},
                  {"Child folders", urApplyFolder, false},
                  {"Child records", urApplyRecord, false}};
    for (const auto& s : scopes) {
        auto* caption = new TPermNode;
        caption->Caption = tr(s.Caption).toStdString();
        caption->Order = ++order_;
        if (Parent)
            Parent->addChild(caption);
        else
            tvPerm->addTopLevelItem(caption);
        // Spanning and expanding act through the tree view, so the heading must already have been
        // added to it.
        caption->setFirstColumnSpanned(true);
        AddRightNodes(caption, DataSet, s.Scope, s.AtDb, ObjectId);
        // A heading can end up empty in effective mode, where AddRightNode skips undecided rights.
        // Deleting the item also takes it out of its parent.
        if (caption->childCount() > 0)
            caption->setExpanded(true);
        else
            delete caption;
    }
}

// Works out state and origin of one right, then adds its node. Effective mode asks the computed
// rights; otherwise the account's own row counts first, then, in inherit mode, rows of other
// objects, then the default for access. Returns null when effective mode has nothing to show, so
// callers must check before using the node.
TPermNode* TfrmPerm::AddRightNode(TPermNode* Parent, TClientDataSet* DataSet, const std::string& AccountText,
                                  const std::string& ObjectId, int Id, const std::string& Caption)
{
    int state = 0, inheritedState = 0;
    bool isInherited = false;
    std::string source = ObjectId, account = AccountText;
    const int base = Id & urCodeMask;
    if (effective_ && Id != 0) {
        // Codes below 100 are not tied to an object. Access without an object is read from the
        // general rights as well, but the question put to them names the current database.
        const bool general = base < 100 || (base == urAccess && ObjectId.empty());
        std::shared_ptr<TUserRights> rights;
        rights =
            GetRightsFor(databaseId_, general ? std::string() : (ObjectId.empty() ? databaseId_ : ObjectId));
        if (!rights) return nullptr;
        const std::string object = base < 100                             ? std::string()
                                   : base == urAccess && ObjectId.empty() ? databaseId_
                                                                          : ObjectId;
        std::string trustee;
        const int r = rights->GetRightState(object, static_cast<uint16_t>(Id), &trustee);
        // The effective list holds decided rights only; one that is neither granted nor denied
        // gets no node.
        if (r != rsGranted && r != rsDenied) return nullptr;
        state = r == rsGranted ? 1 : 2;
        // When the right comes through another account, that account is shown instead of the one
        // passed in.
        if (!trustee.empty()) account = trustee;
    } else if (DataSet && DataSet->Active()) {
        TClientDataSet& d = *DataSet;
        const bool hasInh = d.FindField("inh_action") != nullptr;
        if (LocateRow(d, userId_, Id, ObjectId)) {
            state = Int(d, "action");
            if (hasInh) inheritedState = Int(d, "inh_action");
            if (InheritMode && state != 2) {
                // An inherited deny wins over an own allow.
                if (LocateAction(d, userId_, Id & ~urApplyObject, 2) ||
                    ((Id & urApplyMask) && LocateAction(d, userId_, base, 2))) {
                    // The search has left the cursor on the deny it found. Only a row of another
                    // object makes the deny inherited, and that object becomes the source.
                    if (Str(d, "object_id") != ObjectId) {
                        state = 2;
                        isInherited = true;
                        source = Str(d, "object_id");
                    }
                }
            }
            if (InheritMode && !isInherited && (inheritedState != 0 || Id == urAccess)) {
                if (Id == urAccess && inheritedState == 0) {
                    // Access without a recorded inherited value counts as inherited-allowed as
                    // soon as the account has an access row on some other object.
                    if (LocateOther(d, userId_, Id, ObjectId)) inheritedState = 1;
                } else if (LocateOther(d, userId_, Id, ObjectId)) {
                    source = Str(d, "object_id");
                }
            }
        } else if (InheritMode) {
            bool matched = false;
            // Looks for the right on another object without the object scope bit first, then, for
            // a scoped id, under its bare code. The second search runs only if the first fails, so
            // the cursor is on the matching row when action and object are read below.
            if (LocateOther(d, userId_, Id & ~urApplyObject, ObjectId) ||
                ((Id & urApplyMask) && LocateOther(d, userId_, base, ObjectId))) {
                state = Int(d, "action");
                source = Str(d, "object_id");
                matched = true;
            } else if ((Id & urApplyObject) && hasInh &&
                       LocateRow(d, userId_, Id & ~urApplyObject, ObjectId) && Int(d, "inh_action") != 0) {
                state = Int(d, "inh_action");
                source = "-";
                matched = true;
            }
            if (matched) {
                // With State and InheritedState equal and IsInherited set, SaveNodes writes no row
                // for the node, and ToggleRight knows which value to go back to.
                isInherited = true;
                inheritedState = state;
            }
        }
        // Where access is shown, having no decision means allowed. In inherit mode this default is
        // marked inherited, so it is not saved as a row of its own.
        if (state == 0 && base == urAccess && ShowAccess) {
            state = 1;
            isInherited = InheritMode;
            if (InheritMode) inheritedState = 1;
        }
    }
    auto* n = new TPermNode;
    n->Caption = Caption;
    n->Id = Id;
    n->State = state;
    n->InheritedState = inheritedState;
    n->IsInherited = isInherited;
    n->Source = source;
    n->ObjectId = ObjectId;
    if (effective_) {
        // The question marks remain if the account is not in the user list.
        n->AccountText = "???";
        if (users_ && users_->Active())
            for (users_->First(); !users_->Eof(); users_->Next())
                if (Str(*users_, "user_id") == account) {
                    n->AccountText = Str(*users_, "user_name");
                    if (!Str(*users_, "full_name").empty())
                        n->AccountText += ", " + Str(*users_, "full_name");
                    n->AccountOptions = Int(*users_, "options");
                    break;
                }
    }
    n->Order = ++order_;
    if (Parent)
        Parent->addChild(n);
    else
        tvPerm->addTopLevelItem(n);
    return n;
}

// Keeps one general set and one object set per account. Asking for objects A, B and A again makes
// three server calls, because B replaces A. The signed-in user is served by the client instead.
// The cache is filled only after loading succeeds, so a failed call is tried again next time.
std::shared_ptr<TUserRights> TfrmPerm::GetRightsFor(const std::string& DatabaseId,
                                                    const std::string& ObjectId)
{
    if (!client_) return nullptr;
    if (userId_ == client_->UserId) return client_->GetUserRights(ObjectId);
    auto& cached = ObjectId.empty() ? generalRights_ : objectRights_;
    if (!ObjectId.empty() && ObjectId != objectRightsId_) objectRights_.reset();
    if (cached) return cached;
    auto rights = std::make_shared<TUserRights>();
    rights->LoadFromPacket(client_->Call(
        "GetUserRightsPacketEx",
        {Variant(DatabaseId), ObjectId.empty() ? Variant() : Variant(ObjectId), Variant(userId_)}));
    rights->ObjectId = ObjectId;
    cached = rights;
    if (!ObjectId.empty()) objectRightsId_ = ObjectId;
    return cached;
}

// Columns and states share their numbers: 1 is allow and 2 is deny. Only the nodes change here;
// rows follow on saving.
void TfrmPerm::ToggleRight(TPermNode* Node, int Column)
{
    if (!Node || readOnly_ || effective_ || (Column != 1 && Column != 2)) return;
    if (Node->Id == 0) return;
    // Only a system administrator may give or take the System administrator right. (Taken as the
    // intent of a rule that, as written, would lock every user manager out of it.)
    if (Node->Id == urSysAdmin && client_ && !client_->HasRight({}, urSysAdmin)) return;
    int c = Column;
    // Clicking the marked square of a right with an inherited value does not clear it. With 1
    // inherited and State 1, a click on Allow gives 2; a click on Deny then returns to 1 and marks
    // the node inherited again. With 3 inherited, a second click on Allow returns to 3.
    if (Node->InheritedState != 0 && InheritMode) {
        if (Node->InheritedState == 2)
            c = 2; // an inherited deny stays
        else if (c == Node->State)
            c = Column == 2 ? Node->InheritedState : (Node->InheritedState == 3 ? 3 : 2);
        Node->IsInherited = c == Node->InheritedState;
    } else if (c == Node->State) {
        // Access in a scope group of an object has no unset state: clicking the marked square
        // flips allow to deny or back. Other rights fall to 0.
        const bool scopedAccess =
            !Node->ObjectId.empty() && (Node->Id & urCodeMask) == urAccess && (Node->Id & urApplyMask) != 0;
        c = scopedAccess ? (c == 1 ? 2 : 1) : 0;
    }
    // The system administrator right, and ownership not tied to an object, can be allowed or
    // cleared but not denied.
    if (c == 2 && (Node->Id == urSysAdmin || (Node->Id == urOwner && Node->ObjectId.empty()))) return;
    Node->State = c;
    tvPerm->viewport()->update();
    if (Node->DatabaseNode || Node->childCount() > 0) {
        // A database that is not allowed keeps no rights below it. When its rights cannot be
        // read (a private database), the change of its access stands and nothing below is sent.
        if (c != 1) {
            // A database never opened must be loaded now, because SaveNodes can only remove rows
            // that the node holds.
            LoadDatabaseNode(Node);
            ClearRights(Node);
        }
    } else if (c != 0) {
        // A right set below something implies access to it, so the nodes above become allowed.
        // This also happens for a deny, since c is then 2. Headings are passed over, but the walk
        // goes on above them.
        for (auto* p = static_cast<TPermNode*>(Node->parent()); p; p = static_cast<TPermNode*>(p->parent()))
            if (p->Id != 0) p->State = 1;
    }
}

// Goes through headings too, as the rights of a scope group hang below them. Clearing IsInherited
// as well makes the nodes plainly unset, not inherited.
void TfrmPerm::ClearRights(QTreeWidgetItem* Parent)
{
    for (int i = 0; i < Parent->childCount(); ++i) {
        auto* n = static_cast<TPermNode*>(Parent->child(i));
        if (n->Id != 0) {
            n->State = 0;
            n->IsInherited = false;
        }
        ClearRights(n);
    }
}

TPermNode* TfrmPerm::AddDatabaseNode(TPermNode* Parent, TClientDataSet* DataSet,
                                     const std::string& DatabaseId, const std::string& Caption)
{
    TPermNode* n = AddRightNode(Parent, DataSet, {}, DatabaseId, urAccess, Caption);
    if (!n) return nullptr;
    n->DatabaseNode = true;
    // The node has no children yet; without a forced indicator the user could not expand it, and
    // its rights would not be loaded.
    n->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    return n;
}

void TfrmPerm::LoadDatabaseNode(TPermNode* Node)
{
    // Rows doubles as the sign that the node is loaded, so a second call neither repeats the
    // request nor adds the children twice.
    if (!Node || Node->Id == 0 || Node->Rows || !client_) return;
    TBusyCursor busy;
    auto rows = std::make_unique<TClientDataSet>();
    // The rows are asked for under Source, the same id under which ApplyDatabaseRights sends them
    // back.
    rows->SetData(client_->Call("GetPermissions", {Variant(Node->Source), Variant::Null(), Variant::Null()}));
    Node->RowsUser = userId_;
    // The filter reads RowsUser from the node each time it runs, so a later change of account id
    // takes effect without a new filter.
    rows->OnFilterRecord = [Node](TClientDataSet& D, bool& Accept) {
        Accept = Str(D, "user_id") == Node->RowsUser;
    };
    rows->SetFiltered(true);
    Node->Rows = std::move(rows);
    Node->Rows->First();
    if (HasAdvancedPermissions(*Node->Rows))
        AddScopedRightNodes(Node, Node->Rows.get(), true, {});
    else
        AddRightNodes(Node, Node->Rows.get(), 0, true, {});
    Node->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

void TfrmPerm::ApplyDatabaseRights()
{
    if (!client_) return;
    TBusyCursor busy;
    // Finds opened databases at the top level or directly below a top-level heading, not deeper.
    std::vector<TPermNode*> nodes;
    for (int i = 0; i < tvPerm->topLevelItemCount(); ++i) {
        auto* n = static_cast<TPermNode*>(tvPerm->topLevelItem(i));
        if (n->Rows) nodes.push_back(n);
        if (n->Id == 0)
            for (int j = 0; j < n->childCount(); ++j)
                if (auto* c = static_cast<TPermNode*>(n->child(j)); c->Rows) nodes.push_back(c);
    }
    for (TPermNode* n : nodes) {
        TClientDataSet& rows = *n->Rows;
        if (n->RowsUser != userId_) {
            // The rows written for a new account ("-") belong to the id the server gave it.
            rows.SetFiltered(false);
            for (rows.First(); !rows.Eof(); rows.Next())
                if (Str(rows, "user_id") == n->RowsUser) {
                    rows.Edit();
                    rows.FieldByName("user_id").SetAsString(userId_);
                    rows.Post();
                }
            // RowsUser must change before the filter is switched on again, or the rows just
            // rewritten would be hidden.
            n->RowsUser = userId_;
            rows.SetFiltered(true);
        }
        // An opened but unchanged database costs no server call.
        if (rows.ChangeCount() == 0) continue;
        try {
            client_->Call("ApplyPermissions", {Variant(n->Source), rows.Delta()});
        } catch (...) {
            // A failure is reported for its own database and the loop goes on with the rest. The
            // wait cursor is lifted while the message is up and then restored for the remaining
            // calls.
            ResetWaitCursor();
            ShowCurrentExceptionWithText(Format(tr(ApplyRightsFailedMessage).toStdString(), {n->Caption}));
            BeginWaitCursor();
        }
    }
}

// Returns the first match in tree order. Rights below different databases share an empty ObjectId,
// so the same id can occur more than once.
TPermNode* TfrmPerm::FindNode(int Id, const std::string& ObjectId) const
{
    for (QTreeWidgetItemIterator it(tvPerm); *it; ++it) {
        auto* n = static_cast<TPermNode*>(*it);
        if (n->Id == Id && n->ObjectId == ObjectId) return n;
    }
    return nullptr;
}

TPermNode* TfrmPerm::FindCaption(const std::string& Caption) const
{
    for (QTreeWidgetItemIterator it(tvPerm); *it; ++it) {
        auto* n = static_cast<TPermNode*>(*it);
        if (n->Caption == Caption) return n;
    }
    return nullptr;
}

// Writes the nodes below Parent, or the top level if it is null, into D. Collected holds the
// rec_ids not yet claimed by a node; what is left in it afterwards is removed by SaveLevel. An
// inherited node claims nothing, so an own row it had before goes that way.
void TfrmPerm::SaveNodes(QTreeWidgetItem* Parent, TClientDataSet& D, bool KeepMainAccess,
                         std::vector<std::string>& Collected)
{
    const int count = Parent ? Parent->childCount() : tvPerm->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        auto* n = static_cast<TPermNode*>(Parent ? Parent->child(i) : tvPerm->topLevelItem(i));
        if (n->Id != 0 && !n->IsInherited) {
            // Scoped access below a database is written even at state 0, so that the row exists.
            const bool scopedDbAccess =
                (n->Id & urCodeMask) == urAccess && (n->Id & urApplyMask) && n->ObjectId.empty();
            if (n->State != 0 || (IsMainAccess(n->Id) && KeepMainAccess) || scopedDbAccess) {
                if (LocateRow(D, userId_, n->Id, n->ObjectId)) {
                    std::erase(Collected, Str(D, "rec_id"));
                    D.Edit();
                } else {
                    D.Append();
                    // The mark "-" lets the next SaveLevel find and drop rows that have not been
                    // given a real id, so saving twice does not double them.
                    D.FieldByName("rec_id").SetAsString("-");
                    if (!n->ObjectId.empty()) D.FieldByName("object_id").SetAsString(n->ObjectId);
                    D.FieldByName("user_id").SetAsString(userId_);
                    D.FieldByName("permission_id").SetAsInteger(n->Id);
                    if (TField* f = D.FindField("inh_action")) f->SetAsInteger(n->InheritedState);
                }
                D.FieldByName("action").SetAsInteger(n->State);
                D.Post();
            }
        }
        if (n->Rows) {
            // A database's own rights live in its rows; a database not allowed keeps none.
            TClientDataSet& rows = *n->Rows;
            // State 0 empties the database's rows for this account; the filter keeps other
            // accounts' rows out of the loop. Delete moves on to the next row by itself, hence no
            // Next.
            if (n->State != 0)
                SaveLevel(n, rows, KeepMainAccess, true);
            else
                for (rows.First(); !rows.Eof();)
                    rows.Delete();
        } else {
            SaveNodes(n, D, KeepMainAccess, Collected);
        }
    }
}

void TfrmPerm::SaveToDataSet(TClientDataSet& D, bool KeepMainAccess)
{
    // An empty tree must not be saved: with no node to claim them, the account's existing rows
    // would be taken for removed rights.
    if (userId_.empty() || !D.Active() || tvPerm->topLevelItemCount() == 0) return;
    SaveLevel(nullptr, D, KeepMainAccess, false);
}

// Saves one dataset by elimination: note the account's existing rows, let SaveNodes strike out
// those still in use, then remove the remainder. It runs once for the main dataset and once for
// each opened database that is not at state 0.
void TfrmPerm::SaveLevel(QTreeWidgetItem* Parent, TClientDataSet& D, bool KeepMainAccess, bool DatabaseLevel)
{
    if (!D.Active()) return;
    // Rows written by an earlier save go; the others are matched by the nodes.
    for (D.First(); !D.Eof();)
        if (Str(D, "user_id") == userId_ && Str(D, "rec_id") == "-")
            D.Delete();
        else
            D.Next();
    std::vector<std::string> collected;
    const bool hasInh = D.FindField("inh_action") != nullptr;
    for (D.First(); !D.Eof(); D.Next()) {
        if (Str(D, "user_id") != userId_) continue;
        // A row that merely repeats its inherited value is not a right of its own, so it is not
        // put up for removal.
        if (InheritMode && hasInh && Int(D, "action") == Int(D, "inh_action")) continue;
        // No node shows a database's access below the database itself.
        if (DatabaseLevel && !ShowAccess && (Int(D, "permission_id") & urCodeMask) == urAccess) continue;
        collected.push_back(Str(D, "rec_id"));
    }
    SaveNodes(Parent, D, KeepMainAccess, collected);
    for (const auto& id : collected) {
        // Rows with the id "*" are left as they are.
        if (id == "*") continue;
        bool found = false;
        for (D.First(); !D.Eof(); D.Next())
            if (Str(D, "user_id") == userId_ && Str(D, "rec_id") == id) {
                found = true;
                break;
            }
        if (!found) continue;
        // With KeepZero the row stays with action 0 instead of vanishing from the dataset.
        if (KeepZero) {
            D.Edit();
            D.FieldByName("action").SetAsInteger(0);
            D.Post();
        } else {
            D.Delete();
        }
    }
}

// Painting and hit testing both use this rectangle, so a click lands where the square is drawn. It
// is centred in the cell, in viewport coordinates, and scales with the screen: at 144 dpi the side
// is one and a half times CheckBoxSize.
QRect TfrmPerm::CheckBoxRect(TPermNode* Node, int Column) const
{
    const QRect cell = tvPerm->visualItemRect(Node);
    const int x = tvPerm->header()->sectionViewportPosition(Column);
    const int w = tvPerm->header()->sectionSize(Column);
    const int size = static_cast<int>(CheckBoxSize * logicalDpiX() / 96.0);
    return QRect(x + (w - size) / 2, cell.top() + (cell.height() - size) / 2, size, size);
}

bool TfrmPerm::HitCheckBox(TPermNode* Node, int Column, const QPoint& Pos) const
{
    return CheckBoxRect(Node, Column).adjusted(-1, -1, 1, 1).contains(Pos);
}

bool TfrmPerm::eventFilter(QObject* Watched, QEvent* Event)
{
    if (Watched == tvPerm->viewport()) {
        if (Event->type() == QEvent::MouseButtonPress) {
            auto* e = static_cast<QMouseEvent*>(Event);
            auto* n = static_cast<TPermNode*>(tvPerm->itemAt(e->position().toPoint()));
            const int col = tvPerm->header()->logicalIndexAt(e->position().toPoint().x());
            if (e->button() == Qt::LeftButton && n && (col == 1 || col == 2) &&
                HitCheckBox(n, col, e->position().toPoint())) {
                // The press is consumed below and does not reach the tree, so the current cell has
                // to be set here for the space key to act on it next.
                tvPerm->setCurrentItem(n, col);
                TryAndShow([&] { ToggleRight(n, col); });
                return true;
            }
        } else if (Event->type() == QEvent::MouseMove) {
            auto* e = static_cast<QMouseEvent*>(Event);
            auto* n = static_cast<TPermNode*>(tvPerm->itemAt(e->position().toPoint()));
            const int col = tvPerm->header()->logicalIndexAt(e->position().toPoint().x());
            const bool hand = !readOnly_ && !effective_ && n && n->Id != 0 && (col == 1 || col == 2) &&
                              HitCheckBox(n, col, e->position().toPoint());
            tvPerm->viewport()->setCursor(hand ? Qt::PointingHandCursor : Qt::ArrowCursor);
        }
    } else if (Watched == tvPerm && Event->type() == QEvent::KeyPress) {
        auto* e = static_cast<QKeyEvent*>(Event);
        if (e->key() == Qt::Key_Space) {
            auto* n = static_cast<TPermNode*>(tvPerm->currentItem());
            const int col = tvPerm->currentColumn();
            // On the caption column the space key is passed on to the tree.
            if (n && (col == 1 || col == 2)) {
                TryAndShow([&] { ToggleRight(n, col); });
                return true;
            }
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

} // namespace kastelo
