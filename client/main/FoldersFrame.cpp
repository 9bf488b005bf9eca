/*
 * Shows servers, databases and folders as a tree whose branches are fetched when first opened, and
 * lets the user add, rename and refresh folders in place. Opening a node leads through Expanding
 * to LoadChildren, which turns dataset rows into nodes; RefreshTree throws nodes away and rebuilds
 * them from remembered keys and a path of ids. An edited name goes from commitData to
 * tvFoldersNewText, which stores it, and closeEditor then finishes with tvFoldersEdited. While
 * building_ is set, selection and expansion signals are ignored. A reload frees nodes, so code
 * that may cause one keeps a node's key and looks it up again.
 */
#include "client/main/FoldersFrame.h"

#include "client/app/DM.h"
#include "client/app/ServerInfo.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "platform/db/FieldValues.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ImageList.h"

#include <QApplication>
#include <QCollator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

namespace kastelo
{

namespace
{

// Splits at backslashes. With KeepEmpty, "D1\" gives "D1" and an empty part, and an empty path
// gives one empty part; without it empty parts are dropped, so an empty path gives an empty list.
std::vector<std::string> SplitPath(const std::string& Path, bool KeepEmpty)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : Path) {
        if (c == '\\') {
            if (KeepEmpty || !cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (KeepEmpty || !cur.empty()) out.push_back(cur);
    return out;
}

using fields::Str;

using fields::Int;

} // namespace

// The living frames: the constructor adds a frame and the destructor takes it out. The list is
// created on the first call, so it exists whenever a frame asks for it.
std::vector<TfrmFolders*>& TfrmFolders::Frames()
{
    static std::vector<TfrmFolders*> frames;
    return frames;
}

// ---- nodes ----

static int SortKey(const TFolderNode& N)
{
    // Example of the resulting order: the main server (INT_MAX), a home database that is also
    // private (3), a home database (2), a private one (1), then other servers, databases and
    // folders (0), and the group nodes last (-1).
    if (TfrmFolders::IsGroup(&N)) return -1;
    if (N.D.Server) return N.D.Server->IsMain ? INT_MAX : 0;
    return (N.D.IsHome ? 2 : 0) + (N.D.IsPrivate ? 1 : 0);
}

bool TFolderNode::operator<(const QTreeWidgetItem& Other) const
{
    // Greater keys first; equal keys by name, locale-aware and case-insensitive.
    const auto& o = static_cast<const TFolderNode&>(Other);
    const int a = SortKey(*this), b = SortKey(o);
    if (a != b) return a > b;
    static const QCollator collator = [] {
        QCollator c;
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator.compare(QString::fromStdString(D.Name), QString::fromStdString(o.D.Name)) < 0;
}

QVariant TFolderNode::data(int Column, int Role) const
{
    if (Column == 0 && (Role == Qt::DisplayRole || Role == Qt::EditRole))
        return QString::fromStdString(D.Name);
    // Qt::UserRole gives the bare image index, Qt::DecorationRole the icon for it. Whether a
    // server is connected is asked on each call and not stored, so a repaint is enough to show a
    // changed connection.
    if (Column == 0 && (Role == Qt::UserRole || Role == Qt::DecorationRole)) {
        int image = D.ImageIndex;
        if (D.Server && !D.Server->Client().IsConnected()) image = TfrmFolders::ImgServerOff;
        if (Role == Qt::UserRole) return image;
        const vcl::TImageList* images = Frame ? Frame->Images : nullptr;
        if (!images || image < 0 || image >= images->Count()) return {};
        return QIcon(images->Image(image));
    }
    return QTreeWidgetItem::data(Column, Role);
}

// ---- the tree ----

namespace
{

// Rows as the tree paints them, and a name editor that stands out from the selected row.
class TFolderDelegate : public QStyledItemDelegate
{
public:
    TFolderDelegate(TfrmFolders& Frame, QObject* Parent) : QStyledItemDelegate(Parent), frame_(Frame) {}

    void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override
    {
        QStyleOptionViewItem o(Option);
        const auto* tree = frame_.tvFolders;
        const bool focused = tree->hasFocus();
        const QColor highlight = tree->palette().color(QPalette::Active, QPalette::Highlight);
        const QColor highlightText = tree->palette().color(QPalette::Active, QPalette::HighlightedText);
        const QColor fontColor = tree->palette().color(QPalette::Active, QPalette::Text);
        const bool drop = frame_.DropTargetNode() &&
                          tree->indexFromItem(frame_.DropTargetNode()) == Index.siblingAtColumn(0);
        const bool selected = o.state & QStyle::State_Selected;
        QColor fill;
        if (drop) {
            // The drop target: the other selection colour than the one selected rows have now.
            fill = focused ? frame_.UnfocusedSelectionColor : highlight;
            o.state |= QStyle::State_Selected;
            o.font.setUnderline(true);
        } else if (selected) {
            fill = focused ? highlight : frame_.UnfocusedSelectionColor;
        }
        // Both colour groups get the same values and a filled row is marked active, so the style
        // draws the chosen fill whichever group it would pick. The shade then depends on the
        // tree's focus, not on whether the window is active.
        for (auto group : {QPalette::Active, QPalette::Inactive}) {
            if (fill.isValid()) o.palette.setColor(group, QPalette::Highlight, fill);
            o.palette.setColor(group, QPalette::HighlightedText, highlightText);
            o.palette.setColor(group, QPalette::Text, fontColor);
        }
        if (fill.isValid()) o.state |= QStyle::State_Active;
        QStyledItemDelegate::paint(Painter, o, Index);
    }

    QWidget* createEditor(QWidget* Parent, const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        auto* e = new QLineEdit(Parent);
        e->setObjectName("edFolderName");
        e->setFrame(true);
        e->setAutoFillBackground(true);
        QPalette p = e->palette();
        const QPalette& t = frame_.tvFolders->palette();
        p.setColor(QPalette::Base, t.color(QPalette::Active, QPalette::Base));
        p.setColor(QPalette::Text, t.color(QPalette::Active, QPalette::Text));
        e->setPalette(p);
        return e;
    }

    void updateEditorGeometry(QWidget* Editor, const QStyleOptionViewItem& Option,
                              const QModelIndex& Index) const override
    {
        QStyledItemDelegate::updateEditorGeometry(Editor, Option, Index);
        // Room for the frame around the text, and for a longer name than the current one.
        QRect r = Editor->geometry();
        const int want = std::max(Editor->sizeHint().height(), r.height());
        // The editor grows around the middle of the row: a row 17 high starting at 100 has its
        // centre at 108, so a wanted height of 24 moves the top to 96. The height is set after the
        // top because setTop leaves the bottom edge where it was.
        r.setTop(r.center().y() - want / 2);
        r.setHeight(want);
        // At least 20 average characters wide, counted from the left edge; a wider editor keeps
        // its width.
        r.setRight(std::max(r.right(), r.left() + Editor->fontMetrics().averageCharWidth() * 20));
        Editor->setGeometry(r);
    }

private:
    TfrmFolders& frame_;
};

} // namespace

TFolderTree::TFolderTree(TfrmFolders& Frame, QWidget* Parent)
    : QTreeWidget(Parent), frame_(Frame), renameTimer_(vcl::TUiClock::Current().CreateTimer())
{
    setObjectName("tvFolders");
    setHeaderHidden(true);
    setColumnCount(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // F2 only: the slow second click is told apart here (mouse handlers below).
    setEditTriggers(QAbstractItemView::EditKeyPressed);
    setItemDelegate(new TFolderDelegate(Frame, this));
    setAutoExpandDelay(500);
    setExpandsOnDoubleClick(false);
    renameTimer_->SetInterval(QApplication::doubleClickInterval());
    renameTimer_->OnTimer = [this] {
        renameTimer_->Stop();
        const QModelIndex i = renameItem_;
        renameItem_ = QModelIndex();
        // The rename is dropped when no valid row is left, the selection has moved on, the focus
        // has left the tree or an editor is already open.
        if (!i.isValid() || i != currentIndex() || !hasFocus() || state() == EditingState) return;
        try {
            auto* n = TfrmFolders::Node(itemFromIndex(i));
            // AllEditTriggers passes edit() unchecked, so the right to rename is asked here. The
            // call sits in the try block because an exception must not leave through the timer's
            // callback.
            if (n && frame_.tvFoldersEditing(n)) edit(i, AllEditTriggers, nullptr);
        } catch (...) {
            ShowCurrentException();
        }
    };
}

TFolderTree::~TFolderTree()
{
    renameTimer_->Stop();
}

// The decision is made before the base class handles the press, since that can change the current
// item and the focus. The time counts from the last release: with a double click interval of 400
// ms and a release at 1000, a press at 1300 is no slow second click, one at 1400 is.
void TFolderTree::mousePressEvent(QMouseEvent* Event)
{
    renameTimer_->Stop();
    renameItem_ = QModelIndex();
    const QPoint pos = Event->position().toPoint();
    const QModelIndex at = indexAt(pos);
    const int64_t now = vcl::TUiClock::Current().NowMs();
    // On the node itself, not on its expand mark.
    slowSecondClick_ = Event->button() == Qt::LeftButton && Event->modifiers() == Qt::NoModifier &&
                       hasFocus() && at.isValid() && visualRect(at).contains(pos) && at == lastClicked_ &&
                       at == currentIndex() && now - lastClickTime_ >= QApplication::doubleClickInterval();
    QTreeWidget::mousePressEvent(Event);
}

void TFolderTree::mouseReleaseEvent(QMouseEvent* Event)
{
    const QModelIndex at = indexAt(Event->position().toPoint());
    QTreeWidget::mouseReleaseEvent(Event);
    if (Event->button() != Qt::LeftButton) return;
    // Press and release must both hit the remembered row. This is tested before the fields below
    // are overwritten, because they make the present click the first one of a possible next pair.
    if (slowSecondClick_ && at == lastClicked_ && at == currentIndex()) StartDelayedRename();
    slowSecondClick_ = false;
    lastClicked_ = at == currentIndex() ? at : QModelIndex();
    lastClickTime_ = vcl::TUiClock::Current().NowMs();
}

void TFolderTree::StartDelayedRename()
{
    // A double click may still follow; the timer opens the editor only when none came.
    renameItem_ = currentIndex();
    renameTimer_->Start();
}

// Opening the name editor takes the focus from the tree as well; that case is left out, so only a
// real departure forgets the click and a waiting rename.
void TFolderTree::focusOutEvent(QFocusEvent* Event)
{
    // Coming back to the tree is no second click.
    if (state() != EditingState) {
        lastClicked_ = QModelIndex();
        renameTimer_->Stop();
        renameItem_ = QModelIndex();
    }
    QTreeWidget::focusOutEvent(Event);
}

// Returning false refuses the edit. Edits started by code, such as editItem, arrive with
// AllEditTriggers and skip the check, so their callers answer for the right to edit. Each edit
// that gets through starts with both flags cleared, which lets commitData store one name again.
bool TFolderTree::edit(const QModelIndex& Index, EditTrigger Trigger, QEvent* Event)
{
    if (Trigger != QAbstractItemView::AllEditTriggers && Trigger != QAbstractItemView::NoEditTriggers) {
        auto* node = TfrmFolders::Node(itemFromIndex(Index));
        if (!node || !frame_.tvFoldersEditing(node)) return false;
    }
    committed_ = false;
    failed_ = false;
    return QTreeWidget::edit(Index, Trigger, Event);
}

// Stores the open editor's text and closes it, for code that is about to replace nodes. Storing
// may reload the tree, so a caller must look its nodes up again afterwards. ending_ keeps a second
// call out while the first is still storing or showing an error.
void TFolderTree::EndEdit()
{
    if (!IsEditing() || ending_ || removing_) return;
    QPointer<QWidget> editor = indexWidget(currentIndex());
    if (!editor) return;
    ending_ = true;
    struct TEnd {
        bool& b;
        ~TEnd() { b = false; }
    } end{ending_};
    commitData(editor);
    // Storing the name can have freed the editor or ended the edit already, so both are tested
    // again.
    if (editor && IsEditing()) closeEditor(editor, QAbstractItemDelegate::NoHint);
}

void TFolderTree::rowsAboutToBeRemoved(const QModelIndex& Parent, int Start, int End)
{
    // The view closes an editor on the removed rows from inside the node's destructor; storing
    // it then could open an error box whose loop walks the half-freed nodes. Whoever reloads the
    // tree stores the name first (EndEdit); a removal that did not is an edit given up.
    const bool was = removing_;
    // The former value is put back afterwards, not false, so a removal nested in another one
    // leaves the flag set for the outer one.
    removing_ = true;
    struct TBack {
        bool& b;
        bool v;
        ~TBack() { b = v; }
    } back{removing_, was};
    QTreeWidget::rowsAboutToBeRemoved(Parent, Start, End);
}

void TFolderTree::commitData(QWidget* Editor)
{
    if (removing_) return;
    // The frame stores the name itself; the model is never written by the editor.
    auto* edit = qobject_cast<QLineEdit*>(Editor);
    auto* node = TfrmFolders::Node(currentItem());
    // One answer per edit: the error box takes the focus, which would commit the editor again.
    if (!edit || !node || failed_ || committed_) return;
    // Set before the name is stored, because an error box or a reload during storing can bring a
    // second commit for the same editor.
    committed_ = true;
    // The raw address is kept beside a guarded pointer: when the editor is deleted the guard turns
    // null while the address can still be compared. The entry outlives this call; closeEditor
    // clears the list once no commit or close is running.
    editors_.emplace_back(Editor, Editor);
    ++editDepth_;
    struct TDepth {
        int& D;
        ~TDepth() { --D; }
    } depth{editDepth_};
    // Key and isNew are taken before storing, which may free the node. The folder id "-" marks a
    // folder that is not yet stored.
    const auto key = frame_.KeyOf(node);
    const bool isNew = node->D.FolderId == "-";
    try {
        frame_.tvFoldersNewText(node, edit->text().toStdString());
    } catch (...) {
        failed_ = true;
        ShowCurrentException();
        // A refused name for a new folder opens the editor again, but only from the event loop,
        // when the present commit and close have finished, and on the node found by its key. A
        // refused rename of a stored folder simply ends.
        if (isNew)
            QTimer::singleShot(0, this, [this, key] {
                if (auto* n = frame_.FindByKey(key)) editItem(n);
            });
    }
}

// Compares addresses without touching the editor, which may no longer exist. An entry with this
// address and a null guard means that the editor was deleted after its commit began.
bool TFolderTree::EditorFreed(QWidget* Editor) const
{
    for (const auto& [editor, alive] : editors_)
        if (editor == Editor && !alive) return true;
    return false;
}

// Ends an edit in one of three ways: during a removal the editor is only closed, a cancelled edit
// goes to tvFoldersEditCancelled, and otherwise tvFoldersEdited completes it unless storing had
// failed.
void TFolderTree::closeEditor(QWidget* Editor, QAbstractItemDelegate::EndEditHint Hint)
{
    if (removing_) {
        if (!EditorFreed(Editor)) QTreeWidget::closeEditor(Editor, Hint);
        return;
    }
    auto* current = TfrmFolders::Node(currentItem());
    const TfrmFolders::TNodeKey key = current ? frame_.KeyOf(current) : TfrmFolders::TNodeKey{};
    // An editor freed while its text was stored has already left the view.
    const bool freed = EditorFreed(Editor);
    ++editDepth_;
    struct TDepth {
        TFolderTree& T;
        ~TDepth()
        {
            if (--T.editDepth_ == 0) T.editors_.clear();
        }
    } depth{*this};
    if (!freed) QTreeWidget::closeEditor(Editor, Hint);
    // Escape closes with this hint. When a name has already been committed there is nothing left
    // to cancel, and the edit is completed below.
    if (Hint == QAbstractItemDelegate::RevertModelCache && !committed_) {
        frame_.tvFoldersEditCancelled();
        return;
    }
    // The node is looked up again: storing the name may have reloaded the tree (a new folder has
    // its id only now, so it is also taken while it is still one of the tree's items).
    TFolderNode* node = current ? frame_.FindByKey(key) : nullptr;
    // The old pointer is only compared with items that are in the tree now and is not read, since
    // its node may have been freed.
    if (!node && current) {
        for (QTreeWidgetItemIterator it(this); *it; ++it)
            if (*it == current) node = current;
    }
    if (node && !failed_) {
        try {
            frame_.tvFoldersEdited(node);
        } catch (...) {
            ShowCurrentException();
        }
    }
}

void TFolderTree::keyboardSearch(const QString& Search)
{
    // Keys typed within the keyboard input interval add up; a pause starts a new text. A
    // name matches when it contains the text anywhere (initialised nodes only). A growing text
    // may stay on the current node; a new one looks from the next node on, round to the start.
    if (Search.isEmpty()) return;
    const int64_t now = vcl::TUiClock::Current().NowMs();
    const bool more = !search_.isEmpty() && now - lastSearchKey_ <= QApplication::keyboardInputInterval();
    lastSearchKey_ = now;
    search_ = more ? search_ + Search : Search;
    const auto nodes = frame_.AllNodes();
    if (nodes.empty()) return;
    size_t start = 0;
    if (auto* cur = frame_.CurrentNode()) {
        const auto it = std::find(nodes.begin(), nodes.end(), cur);
        if (it != nodes.end()) start = static_cast<size_t>(it - nodes.begin()) + (more ? 0 : 1);
    }
    // Tries every node once. With five nodes and index 2 current, a new text tries 3, 4, 0, 1 and
    // finally 2, while a growing text begins at 2. The remainder also covers a start just past the
    // last node.
    for (size_t k = 0; k < nodes.size(); ++k) {
        auto* n = nodes[(start + k) % nodes.size()];
        if (QString::fromStdString(n->D.Name).contains(search_, Qt::CaseInsensitive)) {
            frame_.FocusNode(n);
            return;
        }
    }
}

// Ctrl with plus, equals or minus opens or closes the whole branch below the current node. Opening
// can ask the server for every level that is not loaded yet, hence the busy cursor.
void TFolderTree::keyPressEvent(QKeyEvent* Event)
{
    const bool ctrl = Event->modifiers() & Qt::ControlModifier;
    const int k = Event->key();
    if (ctrl && (k == Qt::Key_Plus || k == Qt::Key_Equal || k == Qt::Key_Minus)) {
        if (auto* n = currentItem()) {
            TBusyCursor busy;
            const bool expand = k != Qt::Key_Minus;
            // Opening goes from the top down, because a node gets its children only when it is
            // expanded, and ends at a node that does not open. Closing goes from the bottom up and
            // reaches the loaded nodes only.
            std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* i) {
                if (expand) {
                    i->setExpanded(true);
                    if (!i->isExpanded()) return;
                }
                for (int c = 0; c < i->childCount(); ++c)
                    walk(i->child(c));
                if (!expand) i->setExpanded(false);
            };
            walk(n);
            scrollToItem(n);
        }
        return;
    }
    QTreeWidget::keyPressEvent(Event);
}

// A double click cancels the rename its first click may have prepared. It also toggles the node
// here, since the view's own expansion on double click is switched off in the constructor.
void TFolderTree::mouseDoubleClickEvent(QMouseEvent* Event)
{
    renameTimer_->Stop();
    renameItem_ = QModelIndex();
    lastClicked_ = QModelIndex();
    QTreeWidget::mouseDoubleClickEvent(Event);
    if (auto* n = currentItem()) n->setExpanded(!n->isExpanded());
}

// ---- the frame ----

TfrmFolders::TfrmFolders(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("frmFolders");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    tvFolders = new TFolderTree(*this, this);
    l->addWidget(tvFolders);
    UnfocusedSelectionColor = QColor::fromRgb(static_cast<QRgb>(SelectionBlendColor()));
    cdsFolders.Name = "cdsFolders";
    FoldersSelectionTimer = new QTimer(this);
    FoldersSelectionTimer->setObjectName("FoldersSelectionTimer");
    FoldersSelectionTimer->setSingleShot(true);
    FoldersSelectionTimer->setInterval(SelectionInterval);
    connect(FoldersSelectionTimer, &QTimer::timeout, this, [this] {
        if (OnSelectionTimer) OnSelectionTimer();
    });
    // A set OnChange replaces tvFoldersChange, so the selection timer is then not started from
    // here. Changes made under building_ are not reported at all; code that needs them known has
    // to report them itself.
    connect(tvFolders, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* cur, QTreeWidgetItem*) {
                if (building_) return;
                if (OnChange)
                    OnChange(Node(cur));
                else
                    tvFoldersChange(Node(cur));
            });
    connect(tvFolders, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* i) {
        if (building_) return;
        auto* n = Node(i);
        bool ok = false;
        try {
            ok = Expanding(n);
        } catch (...) {
            ShowCurrentException();
        }
        // The node is already open when this signal arrives, so after a failed load it is closed
        // again, later from the event loop and found by key, as it may be gone by then. A node
        // whose load failed stays marked as not loaded, and the next opening tries again.
        if (!ok)
            QTimer::singleShot(0, tvFolders, [this, key = KeyOf(n)] {
                auto* node = FindByKey(key);
                if (!node) return;
                building_ = true;
                node->setExpanded(false);
                building_ = false;
            });
    });
    Frames().push_back(this);
}

TfrmFolders::~TfrmFolders()
{
    auto& f = Frames();
    f.erase(std::remove(f.begin(), f.end(), this), f.end());
}

// Appends an editable node that the tree owns; a null Parent means the top level. Server, database
// and group nodes have the editable flag removed by the code that creates them. Sorting is left to
// the caller.
TFolderNode* TfrmFolders::NewNode(QTreeWidgetItem* Parent)
{
    auto* n = new TFolderNode;
    n->Frame = this;
    n->setFlags(n->flags() | Qt::ItemIsEditable);
    if (Parent)
        Parent->addChild(n);
    else
        tvFolders->addTopLevelItem(n);
    return n;
}

// Has means that children exist but are not fetched yet: the expand mark shows although the node
// has no child items. Without children the node counts as loaded, and opening it asks the server
// for nothing.
static void MarkChildren(TFolderNode* N, bool Has)
{
    N->HasChildren = Has;
    N->Loaded = !Has;
    N->setChildIndicatorPolicy(Has ? QTreeWidgetItem::ShowIndicator
                                   : QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

int TfrmFolders::ChildCount(QTreeWidgetItem* Parent) const
{
    return Parent ? Parent->childCount() : tvFolders->topLevelItemCount();
}

QTreeWidgetItem* TfrmFolders::ChildAt(QTreeWidgetItem* Parent, int I) const
{
    return Parent ? Parent->child(I) : tvFolders->topLevelItem(I);
}

TFolderNode* TfrmFolders::CurrentNode() const
{
    return Node(tvFolders->currentItem());
}

TFolderData* TfrmFolders::GetCurrentNodeData() const
{
    auto* n = CurrentNode();
    return n ? &n->D : nullptr;
}

// Lists the nodes in the order shown from top to bottom, with group nodes and those under closed
// parents. Children that were not loaded yet are missing, so the searches built on this list find
// loaded nodes only.
std::vector<TFolderNode*> TfrmFolders::AllNodes() const
{
    std::vector<TFolderNode*> out;
    std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* i) {
        out.push_back(Node(i));
        for (int c = 0; c < i->childCount(); ++c)
            walk(i->child(c));
    };
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i)
        walk(tvFolders->topLevelItem(i));
    return out;
}

TFolderNode* TfrmFolders::FindDatabaseNode(const std::string& DbId) const
{
    for (auto* n : AllNodes())
        if (n->D.FolderId.empty() && !n->D.DbId.empty() && n->D.DbId == DbId) return n;
    return nullptr;
}

TFolderNode* TfrmFolders::FindFolderNode(const std::string& FolderId, const std::string& DbId) const
{
    for (auto* n : AllNodes())
        if (n->D.FolderId == FolderId && (DbId.empty() || n->D.DbId == DbId)) return n;
    return nullptr;
}

// Describes a node by values that outlive it, so that FindByKey can find its successor after a
// reload. The server name comes from the top node and keeps equal ids on two servers apart; in a
// tree without server nodes it stays empty.
TfrmFolders::TNodeKey TfrmFolders::KeyOf(const TFolderNode* Node) const
{
    TNodeKey k;
    if (!Node) return k;
    const QTreeWidgetItem* top = Node;
    while (top->parent())
        top = top->parent();
    if (const auto* t = static_cast<const TFolderNode*>(top); t->D.Server) k.Server = t->D.Server->Name;
    k.DbId = Node->D.DbId;
    k.FolderId = Node->D.FolderId;
    k.IsServer = Node->D.Server != nullptr;
    return k;
}

TFolderNode* TfrmFolders::FindByKey(const TNodeKey& Key) const
{
    for (auto* n : AllNodes())
        if (n->D.DbId == Key.DbId && n->D.FolderId == Key.FolderId &&
            (n->D.Server != nullptr) == Key.IsServer && KeyOf(n).Server == Key.Server)
            return n;
    return nullptr;
}

TFolderNode* TfrmFolders::FindServerNode(const TSekvarClient* Client) const
{
    // With a single server the tree starts at the databases and has no server node to find.
    if (!Client || ServerList().size() < 2) return nullptr;
    for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
        auto* n = Node(tvFolders->topLevelItem(i));
        if (n->D.Server && &n->D.Server->Client() == Client) return n;
    }
    return nullptr;
}

TFolderNode* TfrmFolders::GetTopNode(TFolderNode* N) const
{
    while (N && N->parent())
        N = Node(N->parent());
    return N;
}

TFolderNode* TfrmFolders::GetCurrentServerNode() const
{
    auto* t = GetTopNode(CurrentNode());
    return IsServer(t) ? t : nullptr;
}

// The client belongs to the server node at the top of the branch. In a tree without server nodes,
// and for a null node, the main client is used.
TSekvarClient& TfrmFolders::GetNodeClient(TFolderNode* N) const
{
    auto* t = GetTopNode(N);
    if (IsServer(t)) return t->D.Server->Client();
    return MainClient();
}

// Opens all parents and then selects the node. This is reported like a choice made by the user
// unless building_ is set. Null is ignored.
void TfrmFolders::FocusNode(TFolderNode* N)
{
    if (!N) return;
    for (auto* p = N->parent(); p; p = p->parent())
        p->setExpanded(true);
    tvFolders->setCurrentItem(N);
    tvFolders->scrollToItem(N);
}

// The delegate marks the target row by asking DropTargetNode while it paints, so both the row that
// loses the mark and the one that gets it are repainted. Null takes the mark away.
void TfrmFolders::SetDropTargetNode(TFolderNode* N)
{
    const QPersistentModelIndex now =
        N ? QPersistentModelIndex(tvFolders->indexFromItem(N)) : QPersistentModelIndex();
    if (now == dropTarget_) return;
    const QModelIndex old = dropTarget_;
    dropTarget_ = now;
    if (old.isValid()) tvFolders->update(old);
    if (now.isValid()) tvFolders->update(now);
}

TFolderNode* TfrmFolders::DropTargetNode() const
{
    return dropTarget_.isValid() ? Node(tvFolders->itemFromIndex(dropTarget_)) : nullptr;
}

// The selection vanishes without a report because building_ is set; RefreshTree reports it at its
// end if the tree stays empty.
void TfrmFolders::Clear()
{
    building_ = true;
    tvFolders->clear();
    building_ = false;
    cdsFolders.SetData(Variant::Null());
}

// Copies the row on which Rows stands. The database id is not set from the row; the caller sees to
// it. A child_cnt above zero gives the node its expand mark without loading anything.
void TfrmFolders::FillFolder(TFolderNode* N, TClientDataSet& Rows)
{
    N->D.FolderId = Str(Rows, "folder_id");
    N->D.FieldsFolderId = Str(Rows, "fields_folder_id");
    N->D.PermParentId = Str(Rows, "perm_parent_id");
    N->D.Name = Str(Rows, "folder_name");
    const std::string image = Str(Rows, "image_id");
    N->D.ImageIndex = FolderImage ? FolderImage(image, ImgFolder) : ImgFolder;
    MarkChildren(N, Int(Rows, "child_cnt") > 0);
}

TFolderData* TfrmFolders::FindDatabaseNodeData(const std::string& DbId) const
{
    auto* n = FindDatabaseNode(DbId);
    return n ? &n->D : nullptr;
}

// Bit 1 of options means private and bit 2 home. With options 3 both flags are set and the home
// image is shown, as it is tested first.
void TfrmFolders::FillDatabaseNode(TFolderNode* N, TClientDataSet& Rows) const
{
    const int options = Int(Rows, "options");
    N->D.DbId = Str(Rows, "db_id").substr(0, 26);
    N->D.Name = Str(Rows, "db_name");
    N->D.FolderId.clear();
    N->D.PermParentId.clear();
    N->D.IsPrivate = options & 1;
    N->D.IsHome = options & 2;
    N->D.ImageIndex = N->D.IsHome ? ImgHomeDb : N->D.IsPrivate ? ImgPrivateDb : ImgDb;
}

TFolderNode* TfrmFolders::AddDatabaseNode(TFolderNode* Parent, TSekvarClient& Client, TClientDataSet& Rows)
{
    const std::string id = Str(Rows, "db_id");
    const int options = Int(Rows, "options");
    // The group nodes are searched from the last child backwards, created when missing.
    auto group = [&](int image, const char* name) {
        for (int i = ChildCount(Parent) - 1; i >= 0; --i) {
            auto* c = Node(ChildAt(Parent, i));
            if (IsGroup(c) && c->D.ImageIndex == image) return c;
        }
        // A group gets its children from this method alone, so it counts as loaded from the start
        // and opening it never asks the server.
        auto* g = NewNode(Parent);
        g->D.Name = name;
        g->D.ImageIndex = image;
        g->setFlags(g->flags() & ~Qt::ItemIsEditable);
        MarkChildren(g, false);
        return g;
    };
    // The order of the tests matters: a database with u_cnt 0 goes to the abandoned group even if
    // it is private too. A private or home database goes to the private group only when the user
    // has no access to it; all others sit directly under Parent.
    TFolderNode* target = Parent;
    if (Int(Rows, "u_cnt") == 0)
        target = group(ImgAbandonedGroup, AbandonedGroupName);
    else if ((options & 3) != 0 && !Client.HasRight(id, urAccess))
        target = group(ImgPrivateGroup, PrivateGroupName);
    auto* n = NewNode(target);
    n->setFlags(n->flags() & ~Qt::ItemIsEditable);
    FillDatabaseNode(n, Rows);
    MarkChildren(n, true);
    return n;
}

void TfrmFolders::AddDatabases(TFolderNode* Parent, TSekvarClient& Client)
{
    TClientDataSet dbs;
    dbs.SetData(Client.Call("GetDatabases", {Variant(std::string())}));
    std::vector<TFolderNode*> groups;
    for (dbs.First(); !dbs.Eof(); dbs.Next()) {
        const bool access = Client.HasRight(Str(dbs, "db_id"), urAccess);
        if (AccessibleOnly && !access) continue;
        auto* n = AddDatabaseNode(Parent, Client, dbs);
        if (auto* g = Node(n->parent());
            IsGroup(g) && std::find(groups.begin(), groups.end(), g) == groups.end())
            groups.push_back(g);
    }
    // The groups are sorted here because sortChildren in LoadChildren orders only the direct
    // children of its own node.
    for (auto* g : groups)
        g->sortChildren(0, Qt::AscendingOrder);
}

// Fetches the children of N, or just the one named by FolderId, and adds them to those already
// there, so the caller makes sure that none comes twice. Returns the last folder added, N itself
// for a server, and null for the top level, when no folder came or when there is no connection.
TFolderNode* TfrmFolders::LoadChildren(TFolderNode* N, const std::string& FolderId)
{
    TBusyCursor busy;
    TSekvarClient& client = GetNodeClient(N);
    if (!client.IsConnected()) {
        TServerInfo* entry = FindServerInfo(client);
        if (!entry || !entry->EnsureConnected()) return nullptr;
        // The current node has not changed, but with a new connection there may be more to show
        // for it, so the selection is reported once more.
        FoldersSelectionTimer->start();
    }
    TFolderNode* last = nullptr;
    // The former value is restored on both ways out, so a caller that had already set the flag
    // keeps it.
    const bool was = building_;
    building_ = true;
    try {
        if (N && !N->D.DbId.empty()) {
            cdsFolders.SetData(client.Call("GetFolders", {Variant(N->D.DbId), Variant(N->D.FolderId),
                                                          FolderId.empty() ? Variant() : Variant(FolderId)}));
            for (cdsFolders.First(); !cdsFolders.Eof(); cdsFolders.Next()) {
                last = NewNode(N);
                FillFolder(last, cdsFolders);
                last->D.DbId = N->D.DbId;
            }
            cdsFolders.SetData(Variant::Null());
        } else if (!N || IsServer(N)) {
            AddDatabases(N, client);
            last = N;
        }
        if (N) {
            N->Loaded = true;
            N->sortChildren(0, Qt::AscendingOrder);
        } else {
            tvFolders->sortItems(0, Qt::AscendingOrder);
        }
    } catch (...) {
        building_ = was;
        throw;
    }
    building_ = was;
    return last;
}

// Loads the children on the first opening. False is returned only for a top-level node whose
// server is still not connected, and the itemExpanded handler then closes it. A load that brings
// nothing removes the expand mark.
bool TfrmFolders::Expanding(TFolderNode* N)
{
    if (N->HasChildren && !N->Loaded && N->childCount() == 0) {
        LoadChildren(N, {});
        if (!N->parent() && !GetNodeClient(N).IsConnected()) return false;
        if (N->childCount() == 0) N->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    }
    return true;
}

// Tells whether a path or a restored expansion may go into N. A disconnected server is connected
// only if it has saved credentials, and a failure counts as no, without a message. Null, meaning
// the top level, and group nodes may always be opened; databases and folders depend on the user's
// rights.
bool TfrmFolders::MayOpen(TFolderNode* N, TSekvarClient& Client)
{
    if (!N) return true;
    if (IsServer(N)) {
        if (N->D.Server->Client().IsConnected()) return true;
        if (!N->D.Server->HasSavedCredentials()) return false;
        try {
            FocusNode(N);
            return N->D.Server->Connect();
        } catch (...) {
            return false;
        }
    }
    if (N->D.DbId.empty()) return true;
    if (N->D.FolderId.empty()) return Client.HasRight(N->D.DbId, urAccess);
    return Client.HasRight(N->D.DbId, urObjectAccess, N->D.FolderId, N->D.PermParentId);
}

// The key under which expanded nodes are remembered. Nodes without ids use names: a group
// "Private" below a server "Main" gives "Private.Main".
std::string TfrmFolders::NodeKey(const TFolderNode* N) const
{
    if (!N->D.FolderId.empty()) return N->D.FolderId;
    if (!N->D.DbId.empty()) return N->D.DbId;
    return N->D.Name + "." + (N->parent() ? Node(N->parent())->D.Name : std::string());
}

// Stops at a closed node, so open nodes hidden below it are not remembered.
void TfrmFolders::CollectExpanded(QTreeWidgetItem* Item, std::vector<std::string>& Keys) const
{
    if (!Item->isExpanded()) return;
    Keys.push_back(NodeKey(Node(Item)));
    for (int i = 0; i < Item->childCount(); ++i)
        CollectExpanded(Item->child(i), Keys);
}

// Opens the remembered nodes again from the top down, since children must be loaded before their
// own keys can be compared. Nodes that were open are the only ones loaded, and one that may no
// longer be opened stays closed. A node already opened by WalkPath is just walked through.
void TfrmFolders::Reexpand(QTreeWidgetItem* Item, const std::vector<std::string>& Keys)
{
    auto* n = Node(Item);
    if (!Item->isExpanded()) {
        if (!n->HasChildren || std::find(Keys.begin(), Keys.end(), NodeKey(n)) == Keys.end()) return;
        if (!MayOpen(n, GetNodeClient(n))) return;
        if (!n->Loaded) LoadChildren(n, {});
        building_ = true;
        Item->setExpanded(true);
        building_ = false;
    }
    for (int i = 0; i < Item->childCount(); ++i)
        Reexpand(Item->child(i), Keys);
}

// Follows the ids in Fields from position K downwards, loading and opening each level, and selects
// the deepest node it reaches. For D1, F1, F2 from the top level it finds D1, goes on with K 1 and
// then K 2, and at K 3 the field is empty and F2 is selected. If F2 does not exist, F1 is selected
// instead.
void TfrmFolders::WalkPath(TFolderNode* From, const std::vector<std::string>& Fields, size_t K,
                           TSekvarClient& Client)
{
    const std::string field = K < Fields.size() ? Fields[K] : std::string();
    if ((field.empty() && From) || !MayOpen(From, Client)) {
        FocusNode(From);
        return;
    }
    if (From) {
        if (!From->Loaded) LoadChildren(From, {});
        building_ = true;
        From->setExpanded(true);
        building_ = false;
    } else if (tvFolders->topLevelItemCount() == 0) {
        // An empty path comes here as well, so this call also fills an empty tree when there is
        // nothing to select.
        LoadChildren(nullptr, {});
    }
    if (field.empty()) return;
    // Children, entering group nodes.
    std::vector<TFolderNode*> kids;
    // Paths do not name group nodes, so the children of a group are treated as if they stood
    // directly on this level.
    for (int i = 0; i < ChildCount(From); ++i) {
        auto* c = Node(ChildAt(From, i));
        if (IsGroup(c))
            for (int j = 0; j < c->childCount(); ++j)
                kids.push_back(Node(c->child(j)));
        else
            kids.push_back(c);
    }
    TFolderNode* match = nullptr;
    for (auto* c : kids) {
        const std::string key = !c->D.FolderId.empty() ? c->D.FolderId : c->D.DbId;
        if (key != field) continue;
        if (MayOpen(c, Client)) {
            WalkPath(c, Fields, K + 1, Client);
            return;
        }
        // The node exists but may not be opened: it is selected at the end without going further
        // down.
        match = c;
    }
    FocusNode(match ? match : From);
}

// Reloads the part of the tree that N stands for: a server's databases, a single folder, or the
// whole tree for null and for a group node. Nodes that were open are opened again, and SelectPath
// tells which node to select. N and the nodes below it may be freed, so the caller must not use
// them afterwards.
void TfrmFolders::RefreshTree(const std::string& SelectPath, TFolderNode* N)
{
    // A name being edited is stored before its node is replaced; storing it may reload the
    // tree itself, so the nodes are taken only after.
    if (tvFolders->IsEditing()) {
        const TNodeKey key = KeyOf(N);
        tvFolders->EndEdit();
        if (N) N = FindByKey(key); // gone: the whole tree is reloaded
    }
    TBusyCursor busy;
    std::vector<std::string> keys;
    if (N) {
        CollectExpanded(N, keys);
    } else {
        for (int i = 0; i < tvFolders->topLevelItemCount(); ++i)
            CollectExpanded(tvFolders->topLevelItem(i), keys);
    }
    const std::vector<std::string> fields = SplitPath(SelectPath, true);
    std::string serverName;
    size_t first = 0;
    // "@Main\D1\F1" gives the server name "Main" and first 1, so the ids start at D1; "D1\F1" has
    // no server part and first stays 0.
    if (!fields.empty() && !fields[0].empty() && fields[0][0] == '@') {
        serverName = fields[0].substr(1);
        first = 1;
    }
    tvFolders->setUpdatesEnabled(false);
    // Painting is switched on again by a destructor, so this also happens on an early return or an
    // exception.
    struct TRestore {
        QWidget* w;
        ~TRestore() { w->setUpdatesEnabled(true); }
    } restore{tvFolders};
    TFolderNode* reloaded = N;
    if (N && IsServer(N)) {
        // SelectPath may still name the server as it was shown before this refresh, so it is
        // compared with the old name.
        const std::string oldName = N->D.Name;
        N->D.Name = N->D.Server->GetDisplayName();
        building_ = true;
        qDeleteAll(N->takeChildren());
        N->setExpanded(false);
        building_ = false;
        MarkChildren(N, true);
        TSekvarClient& c = N->D.Server->Client();
        if (!c.IsConnected() && N->D.Server->HasSavedCredentials()) {
            // A failed connection does not end the refresh; the server's node stays closed with
            // its expand mark and can be opened later.
            try {
                N->D.Server->Connect();
            } catch (...) {
            }
        }
        if (c.IsConnected() && oldName == serverName) WalkPath(N, fields, first, c);
        tvFolders->sortItems(0, Qt::AscendingOrder);
    } else if (N && !N->D.FolderId.empty()) {
        auto* parent = Node(N->parent());
        const bool expanded = parent && parent->isExpanded();
        // Copied first, because N is deleted before its replacement is requested.
        const std::string folder = N->D.FolderId;
        building_ = true;
        delete N;
        building_ = false;
        auto* fresh = parent ? LoadChildren(parent, folder) : nullptr;
        // Without a new node, for example because the folder no longer exists, the old one stays
        // removed and there is nothing to expand or select again.
        if (!fresh || fresh == parent) return;
        reloaded = fresh;
        if (expanded) {
            building_ = true;
            parent->setExpanded(true);
            building_ = false;
        }
        // The saved path is walked again from the database node (it starts with the database
        // id), so the user stays where they were, whichever folder changed.
        if (!fields.empty() && first < fields.size() && parent->D.DbId == fields[first]) {
            // Climbs to the node without a folder id, the database. It stands for the field at
            // first, so the walk goes on with the next one: for "D1\F1\F2" it looks for F1 among
            // the children of D1.
            auto* db = parent;
            while (db && !db->D.FolderId.empty())
                db = Node(db->parent());
            if (db) WalkPath(db, fields, first + 1, GetNodeClient(db));
        }
    } else if (N && !N->D.DbId.empty()) {
        // One database: reload the whole level it sits in, keeping the others' state.
        auto* top = GetTopNode(N);
        RefreshTree(SelectPath, IsServer(top) ? top : nullptr);
        return;
    } else {
        Clear();
        if (ServerList().size() == 1) {
            WalkPath(nullptr, fields, first, MainClient());
        } else {
            // Each server gets a closed node with an expand mark, and its databases are not
            // fetched yet. Only the server named in the path is walked here; others that were open
            // follow through Reexpand.
            building_ = true;
            for (auto& s : ServerList()) {
                auto* root = NewNode(nullptr);
                root->setFlags(root->flags() & ~Qt::ItemIsEditable);
                root->D.Server = s.get();
                root->D.Name = s->GetDisplayName();
                root->D.ImageIndex = ImgServer;
                MarkChildren(root, true);
            }
            tvFolders->sortItems(0, Qt::AscendingOrder);
            building_ = false;
            for (int i = 0; i < tvFolders->topLevelItemCount(); ++i) {
                auto* root = Node(tvFolders->topLevelItem(i));
                if (!serverName.empty() && root->D.Name == serverName) {
                    WalkPath(root, fields, first, root->D.Server->Client());
                    break;
                }
            }
        }
        // Clear has freed N if it was a group node, so the keys are applied from the top level
        // instead.
        reloaded = nullptr;
    }
    if (!keys.empty()) {
        if (reloaded)
            Reexpand(reloaded, keys);
        else
            for (int i = 0; i < tvFolders->topLevelItemCount(); ++i)
                Reexpand(tvFolders->topLevelItem(i), keys);
    }
    if (auto* cur = tvFolders->currentItem()) tvFolders->scrollToItem(cur);
    // An empty tree has no current item, and Clear removed the old one silently, so the loss of
    // the selection is reported here.
    if (tvFolders->topLevelItemCount() == 0) {
        if (OnChange)
            OnChange(nullptr);
        else
            tvFoldersChange(nullptr);
    }
}

// Builds the path from the node upwards: folder F2 in F1 of database D1 on server "Main" gives
// "@Main\D1\F1\F2". Group nodes have no database id and are skipped, which is how WalkPath expects
// it. Without server nodes the "@" part is missing, and null gives an empty path.
std::string TfrmFolders::GetNodePath(TFolderNode* N) const
{
    std::string path;
    for (; N; N = Node(N->parent())) {
        if (IsServer(N)) {
            path = "@" + N->D.Name + (path.empty() ? "" : "\\" + path);
            break;
        }
        if (N->D.DbId.empty()) continue;
        const std::string part = N->D.FolderId.empty() ? N->D.DbId : N->D.FolderId;
        path = path.empty() ? part : part + "\\" + path;
    }
    return path;
}

// Selects the node at the end of Path and returns true, or returns false at the first part without
// a match; levels opened until then stay open. Parts are compared without regard to case, by id or
// by name, and a group node counts as a level with its name even when searching by id.
bool TfrmFolders::SelectPath(const std::string& Path, bool ById)
{
    const auto parts = SplitPath(Path, false);
    if (parts.empty()) return false;
    QTreeWidgetItem* parent = nullptr;
    for (size_t k = 0; k < parts.size(); ++k) {
        const QString want = QString::fromStdString(parts[k]).toUpper();
        TFolderNode* match = nullptr;
        for (int i = 0; i < ChildCount(parent) && !match; ++i) {
            auto* c = Node(ChildAt(parent, i));
            QString key;
            if (ById)
                key = QString::fromStdString(!c->D.FolderId.empty() ? c->D.FolderId
                                             : !c->D.DbId.empty()   ? c->D.DbId
                                                                    : c->D.Name);
            else
                key = QString::fromStdString(c->D.Name);
            // The "@" is added only if the wanted part has it, so a server is found as "Main" and
            // as "@Main".
            if (IsServer(c) && want.startsWith('@')) key = "@" + key;
            if (key.toUpper() == want) match = c;
        }
        if (!match) return false;
        if (k + 1 == parts.size()) {
            FocusNode(match);
            return true;
        }
        if (!match->Loaded && match->HasChildren) LoadChildren(match, {});
        building_ = true;
        match->setExpanded(true);
        building_ = false;
        parent = match;
    }
    return false;
}

// The database's node must already be loaded, otherwise the answer is false; no server is opened
// to look for it. The folder's path is asked from the database's own server, and with several
// servers the name of the top node is put in front.
bool TfrmFolders::LocateFolder(const std::string& DbId, const std::string& FolderId)
{
    auto* db = FindDatabaseNode(DbId);
    if (!db) return false;
    TSekvarClient& c = GetNodeClient(db);
    std::string path =
        FolderId.empty() ? DbId : VarToStr(c.Call("GetFolderPath", {Variant(DbId), Variant(FolderId)}));
    if (ServerList().size() > 1) path = "@" + GetTopNode(db)->D.Name + "\\" + path;
    return SelectPath(path, true);
}

// Removes the node from the tree only; nothing is deleted on the server. The selection moves
// first, to the next sibling, else the previous one, else the parent: deleting the last of three
// siblings selects the second, deleting an only child selects its parent.
void TfrmFolders::DeleteNode(TFolderNode* N)
{
    if (!N) return;
    QTreeWidgetItem* next = nullptr;
    QTreeWidgetItem* parent = N->parent();
    const int i = parent ? parent->indexOfChild(N) : tvFolders->indexOfTopLevelItem(N);
    if (i + 1 < ChildCount(parent))
        next = ChildAt(parent, i + 1);
    else if (i > 0)
        next = ChildAt(parent, i - 1);
    else
        next = parent;
    if (next) tvFolders->setCurrentItem(next);
    building_ = true;
    delete N;
    building_ = false;
    // The new selection is reported at once, and the timer that the change of selection may have
    // started is stopped so that the report does not come twice.
    if (OnSelectionTimer) {
        FoldersSelectionTimer->stop();
        OnSelectionTimer();
    }
}

// Puts a server's node back to closed and not loaded, so the next opening fetches its databases
// anew. If the selection was lost with the children, the server's node takes it. The repaint lets
// data() choose the image for the present connection.
void TfrmFolders::ResetServerNode(TSekvarClient& Client)
{
    auto* n = FindServerNode(&Client);
    if (!n) return;
    building_ = true;
    qDeleteAll(n->takeChildren());
    n->setExpanded(false);
    building_ = false;
    MarkChildren(n, true);
    if (!tvFolders->currentItem()) tvFolders->setCurrentItem(n);
    tvFolders->viewport()->update();
    FoldersSelectionTimer->start();
}

// Adds a node with the provisional id "-" and opens its name editor; the server learns of the
// folder only when the name is committed. Cancelling deletes the node again, so the returned
// pointer must not be kept. Null is returned below a server or group node, which has no database.
TFolderNode* TfrmFolders::AddNewFolder(TFolderNode* Parent, const std::string& Name)
{
    if (!Parent || Parent->D.DbId.empty()) return nullptr;
    // This must come before the new node is added: Expanding loads children only while a node has
    // none, so the new node alone would keep the stored folders from being fetched.
    if (!Parent->Loaded) LoadChildren(Parent, {});
    building_ = true;
    Parent->setExpanded(true);
    auto* n = NewNode(Parent);
    n->D.DbId = Parent->D.DbId;
    n->D.FolderId = "-";
    n->D.FieldsFolderId = Parent->D.FieldsFolderId;
    n->D.Name = Name;
    n->D.ImageIndex = ImgFolder;
    building_ = false;
    FocusNode(n);
    tvFolders->editItem(n);
    return n;
}

// Each start begins the single-shot timer anew, so moving quickly over several nodes leads to one
// OnSelectionTimer call, SelectionInterval after the last move.
void TfrmFolders::tvFoldersChange(TFolderNode*)
{
    FoldersSelectionTimer->start();
}

// A folder that is not stored yet may always be named. Servers, databases and groups have no
// folder id and are refused; any other folder needs the right to modify it.
bool TfrmFolders::tvFoldersEditing(TFolderNode* N)
{
    if (N->D.FolderId == "-") return true;
    if (N->D.FolderId.empty()) return false;
    return GetNodeClient(N).HasRight(N->D.DbId, urModifyObject, N->D.FolderId, N->D.PermParentId);
}

// Stores the name of an existing folder, or creates the folder when its id is still "-". Errors
// are thrown before the node's name changes, so after a failure the tree still shows the old one.
void TfrmFolders::tvFoldersNewText(TFolderNode* N, const std::string& RawText)
{
    const std::string text = Trim(RawText);
    const bool isNew = N->D.FolderId == "-";
    // An unchanged name needs no call to the server, but a new folder has to be created even if
    // the suggested name was kept.
    if (text == N->D.Name && !isNew) return;
    if (text.empty()) throw Exception(NoFolderNameMessage);
    TBusyCursor busy;
    TSekvarClient& client = GetNodeClient(N);
    // LoadChildren uses the same dataset, so it is emptied on every way out, exceptions included.
    struct TEmpty {
        TClientDataSet& d;
        ~TEmpty() { d.SetData(Variant::Null()); }
    } empty{cdsFolders};
    if (!isNew) {
        cdsFolders.SetData(
            client.Call("GetFolders", {Variant(N->D.DbId), Variant(), Variant(N->D.FolderId)}));
        // The folder no longer exists on the server; the node keeps its old name.
        if (cdsFolders.IsEmpty()) return;
        cdsFolders.Edit();
    } else {
        cdsFolders.SetData(
            client.Call("GetFolders", {Variant(N->D.DbId), Variant(), Variant(std::string("-"))}));
        // The query serves only to get the dataset's columns; rows it may have returned are
        // dropped before the new one is added.
        cdsFolders.EmptyDataSet();
        cdsFolders.Append();
        cdsFolders.FieldByName("folder_id").SetAsString("-");
        if (TField* f = cdsFolders.FindField("options")) f->SetAsInteger(0);
        auto* parent = Node(N->parent());
        // A folder placed directly in the database gets no parent_id; only one inside another
        // folder does.
        if (parent && !parent->D.FolderId.empty())
            if (TField* f = cdsFolders.FindField("parent_id")) f->SetAsString(parent->D.FolderId);
    }
    cdsFolders.FieldByName("folder_name").SetAsString(text);
    cdsFolders.Post();
    const std::string stored = cdsFolders.FieldByName("folder_name").AsString();
    if (cdsFolders.ChangeCount() > 0) {
        const Variant reply = client.Call(
            "ApplyFolders", {Variant(N->D.DbId), cdsFolders.Delta(), Variant(false), Variant::Null()});
        // The reply holds the stored row, from which the node takes its real folder id in place of
        // "-". From here on it is found, checked for rights and renamed like any other folder.
        if (isNew) {
            cdsFolders.SetData(reply);
            cdsFolders.First();
            if (!cdsFolders.IsEmpty()) {
                const std::string db = N->D.DbId;
                FillFolder(N, cdsFolders);
                N->D.DbId = db;
            }
            // The cached rights predate the new folder: asked again, they include it.
            client.ClearRightsCache();
        }
    }
    N->D.Name = stored;
    // data() takes the shown name from D.Name, so this call serves to tell the view that the row
    // has changed.
    N->setData(0, Qt::DisplayRole, QString::fromStdString(stored));
    // The node was already current while it had no real id, so the selection is reported again now
    // that it has one.
    if (isNew) {
        if (OnChange)
            OnChange(N);
        else
            tvFoldersChange(N);
    }
}

// Runs after the editor has closed. A folder still marked "-" was not stored by the commit, so it
// is stored now under the name it has; if that fails the editor opens again later, and the
// exception goes on to closeEditor, which shows it. Sorting comes last, when the final name is
// known.
void TfrmFolders::tvFoldersEdited(TFolderNode* N)
{
    if (N->D.FolderId == "-") {
        try {
            tvFoldersNewText(N, N->D.Name);
        } catch (...) {
            QTimer::singleShot(0, tvFolders, [this, key = KeyOf(N)] {
                if (auto* n = FindByKey(key)) tvFolders->editItem(n);
            });
            throw;
        }
    }
    if (auto* p = N->parent()) p->sortChildren(0, Qt::AscendingOrder);
}

// Only a folder that was never stored is taken away; a stored one just keeps its name. Its parent
// is selected after building_ is cleared, so that change is reported.
void TfrmFolders::tvFoldersEditCancelled()
{
    auto* n = CurrentNode();
    if (!n || n->D.FolderId != "-") return;
    auto* parent = n->parent();
    building_ = true;
    delete n;
    building_ = false;
    if (parent) tvFolders->setCurrentItem(parent);
}

} // namespace kastelo
