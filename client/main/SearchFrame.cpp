/*
 * Shows search results as a three-level tree: databases, groups sharing one set of columns, and
 * the records or folders found. LoadResults unpacks a result packet, gives each group its own
 * dataset and columns, and numbers the nodes. After that a record node holds just a row number,
 * and its text is read from the group's dataset whenever the view, a sort or a search asks for it.
 * The focus is meant for records, so a move to a heading is undone and passed on through the event
 * queue. Nodes and datasets live until the next Clear or LoadResults, and generation_ tells queued
 * work that its node has gone.
 */
#include "client/main/SearchFrame.h"

#include "client/grid/DBDataGrid.h"
#include "client/grid/GridLayout.h"
#include "client/main/RecordsFrame.h"
#include "core/settings/CustomSettings.h"
#include "core/ui/MsgForm.h"
#include "core/ui/SettingsLink.h"
#include "core/ui/UiUtils.h"
#include "platform/vcl/ActionList.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/UiClock.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>

namespace kastelo
{

namespace
{

// The shown form of a cell: line breaks become spaces.
std::string OneLine(const std::string& Text)
{
    std::string out;
    out.reserve(Text.size());
    for (size_t i = 0; i < Text.size(); ++i) {
        // A CR LF pair counts as one break: the index steps onto the LF, which then becomes the
        // space, so "a\r\nb" gives "a b". A lone CR or LF also gives one space.
        if (Text[i] == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') ++i;
        out += (Text[i] == '\r' || Text[i] == '\n') ? ' ' : Text[i];
    }
    return out;
}

bool Descending(const QTreeWidgetItem& Item)
{
    // Read from the header and not from the frame's sortOrder_, because a node knows just its
    // tree. A node outside a tree counts as ascending.
    const QTreeWidget* t = Item.treeWidget();
    return t && t->header()->sortIndicatorOrder() == Qt::DescendingOrder;
}

} // namespace

// ---- nodes ----

TSearchNode::TSearchNode(QTreeWidgetItem* Parent, TKind K) : QTreeWidgetItem(Parent), Kind(K) {}

TSearchNode::TSearchNode(QTreeWidget* Tree, TKind K) : QTreeWidgetItem(Tree), Kind(K) {}

TSearchNode* TSearchNode::Group() const
{
    // A group is its own group, a record answers with its parent, and a database node has none, so
    // callers must expect null.
    if (Kind == GroupNode) return const_cast<TSearchNode*>(this);
    if (Kind == RecordNode && parent()) return static_cast<TSearchNode*>(parent());
    return nullptr;
}

std::string TSearchNode::CellText(int Column) const
{
    switch (Kind) {
    case DatabaseNode:
        return Column == 0 ? D.Name : std::string();
    case GroupNode:
        return Column >= 0 && Column < static_cast<int>(D.Columns.size()) ? D.Columns[Column].Caption
                                                                          : std::string();
    case RecordNode:
        break;
    }
    const TSearchNode* g = Group();
    // Columns belong to the group, so a tree column beyond this group's own count is empty here
    // even if another group uses it.
    if (!g || !g->D.Records || Column < 0 || Column >= static_cast<int>(g->D.Columns.size())) return {};
    TClientDataSet& ds = *g->D.Records;
    // RecNo counts from 1 while the row scope takes a 0-based row, hence the minus one below. The
    // number is a position in the dataset's index order, so changing the index after loading would
    // make nodes show other records.
    if (!ds.Active() || D.RecNo < 1 || D.RecNo > ds.RecordCount()) return {};
    TField* f = g->D.Columns[Column].Field;
    // A folders-only group whose data lacks folder_name has a column without a field.
    if (!f) return " ";
    TClientDataSet::TRowScope scope(ds, D.RecNo - 1);
    const std::string text = OneLine(f->DisplayText());
    // An empty cell shows a blank, so the text on its left never runs into it.
    return text.empty() ? " " : text;
}

QVariant TSearchNode::data(int Column, int Role) const
{
    switch (Role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return QString::fromStdString(CellText(Column));
    case Qt::FontRole:
        if (Kind == DatabaseNode) {
            QFont f = treeWidget() ? treeWidget()->font() : QApplication::font();
            f.setBold(true);
            return f;
        }
        return {};
    case Qt::DecorationRole: {
        // The image list is reached through the tree's parent, so the tree must stay a direct
        // child of the frame for icons to appear.
        auto* frame = treeWidget() ? qobject_cast<TfrmSearch*>(treeWidget()->parentWidget()) : nullptr;
        if (!frame || !frame->Images || Kind != RecordNode) return {};
        // Column 0 carries the record's image and column 1 the folder's, matching the order in
        // which LoadResults places the title and folder columns. An index of -1 means no image.
        const int index = Column == 0 ? D.ImageIndex : Column == 1 ? D.FolderImageIndex : -1;
        if (index < 0 || index >= frame->Images->Count()) return {};
        return frame->Images->Image(index);
    }
    default:
        return QTreeWidgetItem::data(Column, Role);
    }
}

// Called by Qt when siblings are sorted. Nodes with different Order values are compared by that
// number alone. Records of one group share their Order and are compared by the shown text,
// ignoring case, with column 0 deciding ties.
bool TSearchNode::operator<(const QTreeWidgetItem& Other) const
{
    const auto& o = static_cast<const TSearchNode&>(Other);
    const bool descending = Descending(*this);
    if (D.Order != o.D.Order) {
        // Databases and groups keep their loading order in both directions.
        const bool less = D.Order < o.D.Order;
        // For a descending sort Qt swaps the operands, so the answer is inverted to cancel that.
        // With groups 2 and 4 Qt asks whether 4 is less than 2; the inverted answer is true and
        // group 2 stays in front.
        return descending ? !less : less;
    }
    const QTreeWidget* t = treeWidget();
    const int column = t ? t->header()->sortIndicatorSection() : 0;
    const QString a = QString::fromStdString(CellText(column)).toLower();
    const QString b = QString::fromStdString(o.CellText(column)).toLower();
    int c = QString::localeAwareCompare(a, b);
    if (c == 0 && column != 0)
        c = QString::localeAwareCompare(QString::fromStdString(CellText(0)).toLower(),
                                        QString::fromStdString(o.CellText(0)).toLower());
    return c < 0;
}

// ---- tree ----

TResultsTree::TResultsTree(QWidget* Parent) : QTreeWidget(Parent)
{
    setObjectName("tvResults");
}

void TResultsTree::keyboardSearch(const QString& Search)
{
    // The base method is not called, so Qt's own search by key never competes with the frame's
    // incremental search.
    if (OnIncrementalSearch) OnIncrementalSearch(Search);
}

void TResultsTree::drawBranches(QPainter*, const QRect&, const QModelIndex&) const
{
    // No expand marks: every level is always open.
}

void TResultsTree::mousePressEvent(QMouseEvent* Event)
{
    // A right click selects the row under the mouse, as a left click does.
    if (Event->button() == Qt::RightButton)
        if (QTreeWidgetItem* i = itemAt(Event->position().toPoint())) setCurrentItem(i);
    QTreeWidget::mousePressEvent(Event);
}

// ---- drawing ----

TSearchDelegate::TSearchDelegate(TResultsTree* Tree) : QStyledItemDelegate(Tree), tree_(Tree) {}

// Records get the standard painting, group cells are drawn as header sections, and database rows
// get standard painting plus a frame. The painter is saved and restored around the custom parts so
// pen changes don't leak into the next cell.
void TSearchDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option,
                            const QModelIndex& Index) const
{
    auto* node = TfrmSearch::Node(tree_->itemFromIndex(Index));
    if (!node || node->Kind == TSearchNode::RecordNode) {
        QStyledItemDelegate::paint(Painter, Option, Index);
        return;
    }
    if (node->Kind == TSearchNode::GroupNode) {
        // The group's captions in the look of a header item.
        QStyleOptionHeader h;
        h.initFrom(tree_);
        h.rect = Option.rect;
        h.text = QString::fromStdString(node->CellText(Index.column()));
        h.textAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        h.state = QStyle::State_Raised | QStyle::State_Enabled;
        h.palette.setColor(QPalette::ButtonText, tree_->palette().color(QPalette::ButtonText));
        Painter->save();
        tree_->style()->drawControl(QStyle::CE_Header, &h, Painter, tree_);
        Painter->restore();
        return;
    }
    // A database row: bold text, framed in the shadow colour.
    QStyleOptionViewItem o(Option);
    initStyleOption(&o, Index);
    o.rect = Option.rect;
    QStyledItemDelegate::paint(Painter, o, Index);
    Painter->save();
    const int inset = ScaleByDPI(4);
    Painter->setPen(tree_->palette().color(QPalette::Dark));
    // drawRect with a thin pen covers one pixel more than the rectangle's width and height, hence
    // the extra -1. With an inset of 4 and a cell 100 pixels wide, the line runs from pixel 4 to
    // 95 and leaves 4 free on both sides.
    Painter->drawRect(Option.rect.adjusted(inset, inset, -inset - 1, -inset - 1));
    Painter->restore();
}

QSize TSearchDelegate::sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const
{
    QSize s = QStyledItemDelegate::sizeHint(Option, Index);
    auto* node = TfrmSearch::Node(tree_->itemFromIndex(Index));
    if (node && node->Kind == TSearchNode::DatabaseNode) {
        QFont bold = tree_->font();
        bold.setBold(true);
        // Two bold text lines or 32 scaled pixels, whichever is more: a font height of 15 gives
        // 30, so the scaled 32 wins at a scale of one.
        s.setHeight(std::max(QFontMetrics(bold).height() * 2, ScaleByDPI(2 * 16)));
    }
    return s;
}

// ---- frame ----

TfrmSearch::TfrmSearch(QWidget* Parent) : QWidget(Parent)
{
    setObjectName("frmSearch");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    tvResults = new TResultsTree(this);
    tvResults->setItemDelegate(new TSearchDelegate(tvResults));
    // Database rows are taller than the others, so Qt must ask for the height of each row.
    tvResults->setUniformRowHeights(false);
    tvResults->setIndentation(ScaleByDPI(4));
    tvResults->setRootIsDecorated(false);
    // This stops the user from collapsing a level; setExpanded in LoadResults still works.
    tvResults->setItemsExpandable(false);
    tvResults->setExpandsOnDoubleClick(false);
    tvResults->setSelectionMode(QAbstractItemView::SingleSelection);
    tvResults->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvResults->setAllColumnsShowFocus(true);
    // Sorting runs just on a header click through sortItems. Automatic sorting would also
    // rearrange nodes while LoadResults is adding them.
    tvResults->setSortingEnabled(false);
    tvResults->setMouseTracking(true); // hot tracking
    tvResults->setIconSize(QSize(16, 16));
    tvResults->setColumnCount(1);
    tvResults->setHeaderLabels({QString()});
    QHeaderView* h = tvResults->header();
    h->setVisible(true);
    h->setSectionsClickable(true);
    h->setSortIndicatorShown(true);
    h->setSortIndicator(-1, Qt::AscendingOrder);
    h->setSectionResizeMode(QHeaderView::Interactive);
    h->setStretchLastSection(false);
    connect(h, &QHeaderView::sectionClicked, this, [this](int c) { tvResultsHeaderClick(c); });
    connect(h, &QHeaderView::sectionHandleDoubleClicked, this,
            [this](int c) { tvResults->resizeColumnToContents(c); });
    connect(tvResults, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* n, QTreeWidgetItem* o) { tvResultsFocusChanging(n, o); });
    connect(tvResults, &QTreeWidget::itemClicked, this, [this] { tvResultsClick(); });
    tvResults->OnIncrementalSearch = [this](const QString& typed) {
        // Keys typed within the input interval extend the text; a pause starts anew.
        const int64_t now = vcl::TUiClock::Current().NowMs();
        incremental_ =
            now - incrementalAt_ <= QApplication::keyboardInputInterval() ? incremental_ + typed : typed;
        incrementalAt_ = now;
        tvResultsIncrementalSearch(incremental_);
    };
    l->addWidget(tvResults);
}

TfrmSearch::~TfrmSearch()
{
    // The new generation and the redirecting_ flag keep focus handling away from nodes while they
    // are being deleted.
    ++generation_;
    redirecting_ = true;
    tvResults->clear();
}

TCustomSettings& TfrmSearch::Store() const
{
    return Settings ? *Settings : ProgramSettings();
}

void TfrmSearch::Clear()
{
    // Must change before the nodes are freed: a focus call still in the queue compares this number
    // and then leaves its node pointer alone.
    ++generation_;
    redirecting_ = true;
    tvResults->clear();
    redirecting_ = false;
    Count = 0;
}

void TfrmSearch::LoadResults(const Variant& Data, TfrmRecords& Records, TSekvarClient* Client)
{
    tvResults->setUpdatesEnabled(false);
    // Turns repainting on again on every way out, including the early return for an empty result.
    struct TResume {
        QTreeWidget* t;
        ~TResume() { t->setUpdatesEnabled(true); }
    } resume{tvResults};
    // The old nodes go before the new data is looked at, so an empty or inactive packet leaves an
    // empty tree with the sort state reset.
    Clear();
    tvResults->setColumnCount(1);
    tvResults->setHeaderLabels({QString()});
    sortColumn_ = -1;
    sortOrder_ = Qt::AscendingOrder;
    tvResults->header()->setSortIndicator(-1, Qt::AscendingOrder);

    TClientDataSet found;
    found.SetData(Data);
    if (!found.Active() || found.IsEmpty()) return;
    // Rows by database and fields folder; the names the packet lacks are left out of the order.
    std::string order;
    // Rows of one database must be adjacent, because the loop below starts a new database node
    // whenever db_id changes. Without db_name the order becomes
    // "db_id;folder_name;fields_folder_id".
    for (const char* n : {"db_name", "db_id", "folder_name", "fields_folder_id"})
        if (found.FindField(n)) order += (order.empty() ? "" : ";") + std::string(n);
    found.SetIndexFieldNames(order);

    // A hidden helper grid that works out each group's columns, captions and widths with the same
    // code as the records grid. It is reused for every group and destroyed when loading ends.
    auto grid = std::make_unique<TDBDataGrid>(this);
    grid->setObjectName("gRecords");
    grid->hide();
    struct THeader {
        int Sum = 0, Count = 0;
    };
    std::vector<THeader> header;
    // Collects the heading and width of one tree column over all groups. Widths of 100 and 140 are
    // summed as 102 and 142, which gives a column of 122 at the end; entries past MaxHeaderEntries
    // no longer count.
    auto addHeader = [&](size_t index, const std::string& caption, int width) {
        if (index >= header.size()) header.resize(index + 1);
        if (static_cast<int>(index) >= tvResults->columnCount()) tvResults->setColumnCount(int(index) + 1);
        // The heading of a column is the caption of its first entry.
        if (header[index].Count == 0)
            tvResults->headerItem()->setText(int(index), QString::fromStdString(caption));
        if (header[index].Count < MaxHeaderEntries) {
            header[index].Sum += width + 2;
            ++header[index].Count;
        }
    };

    // Runs over the whole tree: database 1, its first group 2, that group's records all 3, the
    // next group 4, its records 5, the next database 6. operator< relies on these numbers.
    int order_ = 0;
    std::string lastDb;
    bool first = true;
    TSearchNode* dbNode = nullptr;
    TField& dbId = found.FieldByName("db_id");
    for (found.First(); !found.Eof(); found.Next()) {
        const std::string db = dbId.AsString();
        if (first || db != lastDb) {
            first = false;
            lastDb = db;
            dbNode = new TSearchNode(tvResults, TSearchNode::DatabaseNode);
            dbNode->D.DbId = db;
            dbNode->D.Name = found.FindField("db_name") ? found.FieldByName("db_name").AsString() : db;
            dbNode->D.ImageIndex = 0;
            dbNode->D.FolderImageIndex = -1;
            dbNode->D.Order = ++order_;
            // Qt ignores this for an item outside a tree; the constructor has already inserted the
            // node.
            dbNode->setFirstColumnSpanned(true);
            // Runs once per database and before its records ask for their image indexes.
            if (Records.LoadCustomImages && Client) Records.LoadCustomImages(db, *Client);
        }
        auto* g = new TSearchNode(dbNode, TSearchNode::GroupNode);
        TSearchData& gd = g->D;
        gd.DbId = db;
        if (TField* f = found.FindField("fields_folder_id")) gd.FieldsFolderId = f->AsString();
        gd.ImageIndex = gd.FolderImageIndex = -1;
        gd.Order = ++order_;
        gd.Records = std::make_unique<TClientDataSet>();
        TClientDataSet& rs = *gd.Records;
        // Each row of the packet carries a whole dataset in its "records" field. The group node
        // owns the unpacked copy, and the field pointers kept in its columns point into it.
        rs.LoadFromBlob(found.FieldByName("records"));
        // Without a record_id field the group lists folders, and takes the short branch with a
        // single folder column.
        const bool hasRecords = rs.FindField("record_id") != nullptr;
        TField* folderName = rs.FindField("folder_name");
        if (hasRecords) {
            grid->SetDataSet(&rs);
            TClientDataSet& fields = Records.GetFieldsDataSet(db, gd.FieldsFolderId, Client);
            TfrmRecords::BuildGridColumns(*grid, rs, fields, false);
            TCustomSettings& s = Store();
            // The layout is looked up under the fields folder id, or under the database id when
            // that is empty. It is applied before the folder and title columns are moved to the
            // front, so it can't displace them.
            if (s.OpenSection("Folders\\" + (gd.FieldsFolderId.empty() ? db : gd.FieldsFolderId)))
                LoadGridLayout(*grid, s.Section(), LayoutFlags);
            auto& folder = grid->Columns().Add();
            folder.SetFieldName("folder_name");
            folder.Title().SetCaption(FolderCaption);
            folder.SetWidth(ScaleByDPI(FolderColumnWidth));
            folder.SetIndex(0);
            for (int i = 0; i < grid->Columns().Count(); ++i)
                if (grid->Columns()[i].FieldName().compare("record_title", Qt::CaseInsensitive) == 0) {
                    // Moved to the front after the folder column, so the title ends up first and
                    // the folder second.
                    grid->Columns()[i].SetIndex(0);
                    break;
                }
            for (int i = 0; i < grid->Columns().Count(); ++i) {
                auto& c = grid->Columns()[i];
                if (!c.Visible()) continue;
                TField* f = rs.FindField(c.FieldName().toStdString());
                if (!f) continue;
                // Hidden columns and those without a field are skipped, so the position in this
                // list is the tree column: five grid columns with the second hidden become tree
                // columns 0 to 3.
                gd.Columns.push_back({c.Title().Caption().toStdString(), f});
                addHeader(gd.Columns.size() - 1, gd.Columns.back().Caption, c.Width());
            }
            // The dataset lives on in the node while the grid goes on to the next group, so the
            // link between them must be cut here.
            grid->SetDataSet(nullptr);
            // The index has to be set before the records are numbered, since RecNo is the position
            // in this order.
            rs.SetIndexFieldNames(folderName ? "folder_name;folder_id;record_title" : "record_title");
        } else {
            gd.Columns.push_back({FolderCaption, folderName});
            addHeader(0, FolderCaption, ScaleByDPI(FoldersOnlyColumnWidth));
            if (folderName) rs.SetIndexFieldNames("folder_name;folder_id");
        }
        TField* imageId = rs.FindField("image_id");
        TField* folderImageId = rs.FindField("folder_image_id");
        // A missing or null image field passes an empty id along with the default; without an
        // ImageIndexOf callback the default itself is used.
        auto imageOf = [&Records](TField* f, int def) {
            const Variant id = f && !f->IsNull() ? f->AsVariant() : Variant();
            return Records.ImageIndexOf ? Records.ImageIndexOf(id, def) : def;
        };
        int recNo = 0;
        for (rs.First(); !rs.Eof(); rs.Next()) {
            auto* r = new TSearchNode(g, TSearchNode::RecordNode);
            r->D.DbId = db;
            r->D.FieldsFolderId = gd.FieldsFolderId;
            r->D.RecNo = ++recNo;
            r->D.ImageIndex = imageOf(imageId, 2);
            r->D.FolderImageIndex =
                !hasRecords || !folderName || folderName->IsNull() ? -1 : imageOf(folderImageId, 1);
            // The same number for the whole group makes operator< fall through to comparing text.
            r->D.Order = gd.Order + 1;
            // The first record added gets the focus, so a loaded result starts with a selected
            // record.
            if (!tvResults->currentItem()) FocusNode(r);
            ++Count;
        }
        // Records nodes take the number after their group's.
        order_ = gd.Order + 1;
        g->setExpanded(true);
        dbNode->setExpanded(true);
    }
    // The average uses integer division; columns that no group used keep their width.
    for (size_t i = 0; i < header.size(); ++i)
        if (header[i].Count > 0) tvResults->setColumnWidth(int(i), header[i].Sum / header[i].Count);
    // Focusing the first record may have scrolled the headings above it out of view.
    tvResults->scrollToTop();
}

std::vector<TSearchNode*> TfrmSearch::VisualOrder() const
{
    std::vector<TSearchNode*> out;
    // The iterator visits parents before their children and follows the present sort order, so the
    // list matches the rows from top to bottom.
    for (QTreeWidgetItemIterator it(tvResults); *it; ++it)
        out.push_back(Node(*it));
    return out;
}

void TfrmSearch::FocusNode(TSearchNode* Node)
{
    if (!Node) return;
    // Keeps tvResultsFocusChanging from reacting to a change the frame makes itself.
    redirecting_ = true;
    tvResults->setCurrentItem(Node);
    // Being current is not enough: GetSelectedRecord also requires the node to be selected.
    Node->setSelected(true);
    redirecting_ = false;
    tvResults->scrollToItem(Node);
}

void TfrmSearch::PostFocus(TSearchNode* Node)
{
    const int generation = generation_;
    QPointer<TfrmSearch> self(this);
    // Queued so that the view finishes the focus change it is in before the focus moves again. If
    // generation_ was 4 here and a reload made it 5, the call is dropped without touching the
    // node.
    QMetaObject::invokeMethod(
        this,
        [self, generation, Node] {
            // A reload meanwhile freed the node.
            if (!self || self->generation_ != generation) return;
            self->FocusNode(Node);
        },
        Qt::QueuedConnection);
}

void TfrmSearch::tvResultsFocusChanging(QTreeWidgetItem* New, QTreeWidgetItem* Old)
{
    if (redirecting_ || !New || Node(New)->Kind == TSearchNode::RecordNode) return;
    // Only records take the focus: the change is undone and the focus moves on to a record.
    const auto nodes = VisualOrder();
    auto pos = [&nodes](QTreeWidgetItem* i) {
        auto it = std::find(nodes.begin(), nodes.end(), static_cast<TSearchNode*>(i));
        return it == nodes.end() ? -1 : static_cast<int>(it - nodes.begin());
    };
    // The direction of the move picks the target. For rows database 0, group 1, records 2 and 3,
    // group 4, record 5: going down from 3 to 4 leads to 5, and going up from 5 to 4 leads to 3.
    const int at = pos(New), old = Old ? pos(Old) : -1;
    auto recordFrom = [&nodes](int from, int step) -> TSearchNode* {
        for (int i = from; i >= 0 && i < static_cast<int>(nodes.size()); i += step)
            if (nodes[static_cast<size_t>(i)]->Kind == TSearchNode::RecordNode)
                return nodes[static_cast<size_t>(i)];
        return nullptr;
    };
    TSearchNode* target = nullptr;
    if (old >= 0 && at > old)
        target = recordFrom(at + 1, 1);
    else if (old >= 0 && at < old)
        target = recordFrom(at - 1, -1);
    // Nothing lies further that way, or there was no old row: search forward from the heading,
    // then backward. Going up from record 2 to group 1 finds 2 again, so the focus stays there.
    if (!target) target = recordFrom(at, 1);
    if (!target) target = recordFrom(at, -1);
    redirecting_ = true;
    if (Old)
        tvResults->setCurrentItem(Old);
    else
        tvResults->setCurrentItem(nullptr);
    New->setSelected(false);
    if (Old) Old->setSelected(true);
    redirecting_ = false;
    // Brings the heading into view even when the focus returns to the record it came from, so the
    // top headings can be reached with the arrow keys.
    tvResults->scrollToItem(New);
    if (target) PostFocus(target);
}

void TfrmSearch::tvResultsClick()
{
    // A click with Ctrl can deselect the current row in single selection mode; this selects it
    // again.
    if (QTreeWidgetItem* i = tvResults->currentItem()) i->setSelected(true);
}

void TfrmSearch::tvResultsHeaderClick(int Column)
{
    // A second click on the same column reverses the order, a third restores it, and another
    // column starts ascending.
    if (Column == sortColumn_ && sortOrder_ == Qt::AscendingOrder)
        sortOrder_ = Qt::DescendingOrder;
    else
        sortOrder_ = Qt::AscendingOrder;
    sortColumn_ = Column;
    // Also sets the header's sort indicator, from which operator< takes column and direction. Just
    // the nodes move; the datasets and RecNo values stay as they are.
    tvResults->sortItems(Column, sortOrder_);
    if (QTreeWidgetItem* i = tvResults->currentItem()) tvResults->scrollToItem(i);
}

bool TfrmSearch::tvResultsIncrementalSearch(const QString& Text)
{
    if (Text.isEmpty()) return false;
    const QString wanted = Text.toUpper();
    const int column = sortColumn_ < 0 ? 0 : sortColumn_;
    const auto nodes = VisualOrder();
    auto start = std::find(nodes.begin(), nodes.end(), Node(tvResults->currentItem()));
    const size_t from = start == nodes.end() ? 0 : static_cast<size_t>(start - nodes.begin());
    for (size_t k = 0; k < nodes.size(); ++k) {
        // Starts at the current row and wraps round: from row 3 of 5 the order is 3, 4, 0, 1, 2.
        // Including the current row lets the focus stay put while longer text still matches. The
        // match may be anywhere in the cell.
        TSearchNode* n = nodes[(from + k) % nodes.size()];
        if (n->Kind != TSearchNode::RecordNode) continue;
        if (QString::fromStdString(n->CellText(column)).toUpper().contains(wanted)) {
            FocusNode(n);
            return true;
        }
    }
    return false;
}

bool TfrmSearch::LocateRecord(const std::string& RecordId)
{
    for (TSearchNode* n : VisualOrder()) {
        if (n->Kind != TSearchNode::RecordNode) continue;
        TSearchNode* g = n->Group();
        TField* id = g && g->D.Records ? g->D.Records->FindField("record_id") : nullptr;
        // Groups that list folders have no record ids and can't match.
        if (!id) continue;
        TClientDataSet::TRowScope scope(*g->D.Records, n->D.RecNo - 1);
        if (id->AsString() == RecordId) {
            FocusNode(n);
            return true;
        }
    }
    return false;
}

void TfrmSearch::GetSelectedRecord(TSearchRecordInfo& Info)
{
    Info = {};
    TSearchNode* n = Node(tvResults->currentItem());
    if (!n || n->Kind != TSearchNode::RecordNode || !n->isSelected()) return;
    TSearchNode* g = n->Group();
    if (!g || !g->D.Records || !g->D.Records->Active()) return;
    TClientDataSet& rs = *g->D.Records;
    // Leaves the group's dataset on the selected record, so the caller can read further fields
    // through Info.Records. That pointer belongs to the node and ends with the next Clear or
    // LoadResults.
    rs.SetRecNo(n->D.RecNo);
    Info.DbId = n->D.DbId;
    Info.FieldsFolderId = n->D.FieldsFolderId;
    if (TField* f = rs.FindField("record_id")) Info.RecordId = f->AsString();
    if (TField* f = rs.FindField("folder_id")) Info.FolderId = f->AsString();
    Info.Records = &rs;
}

void TfrmSearch::UpdateActions(vcl::TAction* Locate, vcl::TAction* AuditLog)
{
    // Without the keyboard focus in the tree both actions are left untouched. Either pointer may
    // be null.
    if (!tvResults->hasFocus()) return;
    if (Locate) {
        Locate->SetEnabled(tvResults->currentItem() != nullptr);
        Locate->Tag = 1;
    }
    if (AuditLog) {
        AuditLog->SetEnabled(false);
        AuditLog->Tag = 1;
    }
}

} // namespace kastelo
