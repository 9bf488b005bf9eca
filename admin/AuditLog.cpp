/*
 * Shows an audit log as a tree of entries with the fields of the current entry beside it, and
 * offers filtering, sorting, copying, printing, reverting and cleaning up. SetLogObject chooses
 * whose log is meant, then LoadActions asks the server for the entries, keeps them in entries_ and
 * builds the tree from them. A change of the current entry starts a short timer, after which
 * RefreshDetails fetches that entry's fields into details_ and draws them. Tree items carry
 * indexes into these two vectors, so neither may be reordered or replaced while its items exist.
 * Locating, printing and handling a revert's result are left to callbacks, which may be unset.
 */
#include "admin/AuditLog.h"

#include "admin/AuditLogFilter.h"
#include "admin/ClearAuditLog.h"
#include "admin/PermFrame.h"
#include "core/common/StrUtils.h"
#include "core/common/Versions.h"
#include "core/session/SekvarClient.h"
#include "core/session/UserRights.h"
#include "core/ui/MsgForm.h"
#include "core/ui/ProgressForm.h"
#include "core/ui/UiUtils.h"
#include "platform/db/ClientDataSet.h"
#include "platform/rtl/SysUtils.h"
#include "platform/vcl/ActionList.h"
#include "platform/vcl/UiClock.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace kastelo
{

namespace
{

// These roles are kept in column 0. EntryRole belongs to tvLog and holds an index into entries_;
// the other three belong to tvDetails and hold the kind of row, the uncut text of a value and an
// index into details_.
constexpr int EntryRole = Qt::UserRole + 1;
constexpr int KindRole = Qt::UserRole + 2;
constexpr int TextRole = Qt::UserRole + 3;
constexpr int DetailRole = Qt::UserRole + 4;
// Longest value, in the terms of TruncateWithEllipsis, that a details row and its tooltip show.
// The full text stays in TextRole, so copying is not affected by this limit.
constexpr int MaxValueText = 500;
constexpr int ImageOldValue = 25, ImageNewValue = 23;

// An entry without a parent action stands at the top level of the tree. Both null and empty count
// as having no parent, and code that reads ParentAction as a number must ask this first.
bool IsTop(const TAuditLogForm::TEntry& E)
{
    return E.ParentAction.IsNull() || E.ParentAction.IsEmpty();
}

QString Q(const std::string& S)
{
    return QString::fromStdString(S);
}

} // namespace

// The codes have gaps, so a map is used and an unlisted code such as 9 gives "?". The names go
// through no translation here, and the tree shows them as they are.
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
    // Types count from 1 and the array from 0, so type 5 reads names[4], "Folder". The bound 14 is
    // the length of the array and has to change with it; other types give "?".
    return Type >= 1 && Type <= 14 ? names[Type - 1] : "?";
}

// Gives the image number for AuditImage, or -1 when the action has none. Codes 254 and 255 have a
// name but no image, so callers must test for a negative result.
int AuditActionImageIndex(int Action)
{
    static const std::map<int, int> images = {{1, 23},  {2, 26},  {3, 24},  {4, 56},  {5, 43},
                                              {6, 35},  {7, 28},  {8, 57},  {10, 45}, {11, 46},
                                              {12, 58}, {13, 53}, {14, 68}, {15, 84}};
    auto it = images.find(Action);
    return it == images.end() ? -1 : it->second;
}

int AuditObjectImageIndex(int Type)
{
    static const int images[] = {20, 14, 16, -1, 21, 31, -1, -1, 55, 29, -1, -1, 59, 51};
    // Indexed like the names above, with type 1 in images[0]. A -1 inside the table means a known
    // type without an image, and callers treat it just like an unknown type.
    return Type >= 1 && Type <= 14 ? images[Type - 1] : -1;
}

QIcon AuditImage(int Index)
{
    // The program's images drawn with the style's own icons.
    static const std::map<int, QStyle::StandardPixmap> icons = {{14, QStyle::SP_DirHomeIcon},
                                                                {16, QStyle::SP_MessageBoxWarning},
                                                                {20, QStyle::SP_DriveNetIcon},
                                                                {21, QStyle::SP_DirIcon},
                                                                {23, QStyle::SP_FileDialogNewFolder},
                                                                {24, QStyle::SP_TrashIcon},
                                                                {25, QStyle::SP_ArrowBack},
                                                                {26, QStyle::SP_BrowserReload},
                                                                {28, QStyle::SP_DriveFDIcon},
                                                                {29, QStyle::SP_FileLinkIcon},
                                                                {31, QStyle::SP_FileIcon},
                                                                {35, QStyle::SP_ComputerIcon},
                                                                {36, QStyle::SP_FileDialogInfoView},
                                                                {40, QStyle::SP_FileDialogListView},
                                                                {43, QStyle::SP_DialogSaveButton},
                                                                {45, QStyle::SP_DriveHDIcon},
                                                                {46, QStyle::SP_DialogResetButton},
                                                                {47, QStyle::SP_DialogOpenButton},
                                                                {51, QStyle::SP_FileDialogDetailedView},
                                                                {53, QStyle::SP_DialogNoButton},
                                                                {55, QStyle::SP_DesktopIcon},
                                                                {56, QStyle::SP_FileDialogContentsView},
                                                                {57, QStyle::SP_DialogApplyButton},
                                                                {58, QStyle::SP_DialogYesButton},
                                                                {59, QStyle::SP_MessageBoxInformation},
                                                                {68, QStyle::SP_DriveCDIcon},
                                                                {83, QStyle::SP_MediaSeekBackward},
                                                                {84, QStyle::SP_DialogDiscardButton}};
    // Made once each: a style icon is decoded from its image files every time it is asked for.
    // (Kept to the end of the program: icons outlive no application when never destroyed.)
    static auto* made = new std::map<int, QIcon>;
    auto it = icons.find(Index);
    // An unknown index gives an empty icon, and so does a call without an application object,
    // since the style can only be asked through it. Neither case is cached, so a later call can
    // still succeed.
    if (it == icons.end() || !qApp) return QIcon();
    auto m = made->find(Index);
    // The icon is taken from the style in use at the first request and then kept, so a style set
    // later does not change icons that were already made.
    if (m == made->end()) m = made->emplace(Index, qApp->style()->standardIcon(it->second)).first;
    return m->second;
}

// Builds the widgets, actions, menus and signal connections but loads nothing. The order matters
// in places: SetMainActions needs the actions, the toolbar and both menus, and the closing
// UpdateActions reads the details tree.
TAuditLogForm::TAuditLogForm(TSekvarClient& Client, QWidget* Parent)
    : QWidget(Parent), Client(&Client), DbId(Variant::Null())
{
    setObjectName("AuditLogForm");
    caption_ = tr(LogTitle);
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(2);
    txCaption = new QLabel(caption_, this);
    txCaption->setObjectName("txCaption");
    txCaption->setContentsMargins(4, 2, 4, 0);
    lay->addWidget(txCaption);

    // Each action is owned by the form, not by a toolbar or menu, so the menus can be cleared and
    // refilled without losing it. A null hint leaves Qt's default tooltip, derived from the
    // caption.
    auto action = [this](const char* name, const char* caption, const char* hint, int image) {
        auto* a = new QAction(AuditImage(image), tr(caption), this);
        a->setObjectName(name);
        if (hint) a->setToolTip(tr(hint));
        return a;
    };
    acFilter = action("acFilter", "Filter...", "Filter", 40);
    acCopyToClipboard = action("acCopyToClipboard", "Copy to clipboard", nullptr, 47);
    acPrint = action("acPrint", "Print...", "Print", 35);
    acPrintPreview = action("acPrintPreview", "Print preview", "Print preview", 36);
    acRevert = action("acRevert", "Revert changes", "Revert changes", 83);
    acClearLog = action("acClearLog", "Clean up Audit log...", "Clean up Audit log", 84);
    // Stays hidden until LoadActions has checked the server version, the database and the user's
    // right; ClearLog hides it again.
    acClearLog->setVisible(false);

    tbLog = new QToolBar(this);
    tbLog->setObjectName("tbLog");
    tbLog->setIconSize(QSize(16, 16));
    tbLog->addAction(acFilter);
    tbLog->addSeparator();
    tbLog->addAction(acRevert);
    tbLog->addSeparator();
    tbLog->addAction(acPrint);
    tbLog->addAction(acPrintPreview);
    tbLog->addSeparator();
    tbLog->addAction(acClearLog);
    tbLog->addSeparator();
    cbChildActions = new QCheckBox(tr("Show child actions"), tbLog);
    cbChildActions->setObjectName("cbChildActions");
    // A widget placed in a toolbar is shown or hidden through the action that addWidget returns.
    // SetLogObject looks this action up again when the visibility has to change.
    tbLog->addWidget(cbChildActions)->setVisible(false);
    lay->addWidget(tbLog);

    splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName("splitter");
    tvLog = new QTreeWidget(splitter);
    tvLog->setObjectName("tvLog");
    tvLog->setColumnCount(7);
    tvLog->setHeaderLabels(
        {tr("Time"), tr("Action"), tr("Object"), tr("Title"), tr("User"), tr("IP Address"), tr("Host")});
    tvLog->setRootIsDecorated(true);
    tvLog->setAlternatingRowColors(true);
    // Several entries can be selected together, and RevertSelected works on all of them. The
    // details pane follows only the current entry.
    tvLog->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tvLog->setUniformRowHeights(true);
    tvLog->setContextMenuPolicy(Qt::CustomContextMenu);
    // Qt's own sorting stays off, since it would compare the displayed texts. A header click calls
    // SortBy, which compares the entries themselves, so the sort indicator has to be set by hand.
    tvLog->header()->setSectionsClickable(true);
    tvLog->header()->setSortIndicatorShown(true);
    tvLog->header()->setSortIndicator(0, Qt::AscendingOrder);

    auto* right = new QWidget(splitter);
    auto* rlay = new QVBoxLayout(right);
    rlay->setContentsMargins(0, 0, 0, 0);
    pnInfo = new QWidget(right);
    pnInfo->setObjectName("pnInfo");
    auto* info = new QGridLayout(pnInfo);
    info->setContentsMargins(4, 2, 4, 2);
    txInfoTitle = new QLabel(pnInfo);
    txInfoTitle->setObjectName("txInfoTitle");
    QFont bold = txInfoTitle->font();
    bold.setBold(true);
    txInfoTitle->setFont(bold);
    info->addWidget(txInfoTitle, 0, 0, 1, 2);
    auto infoRow = [&](int row, const char* label, const char* name) {
        info->addWidget(new QLabel(tr(label), pnInfo), row, 0);
        auto* l = new QLabel(pnInfo);
        l->setObjectName(name);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        info->addWidget(l, row, 1);
        return l;
    };
    txTime = infoRow(1, "Time:", "txTime");
    txUser = infoRow(2, "User:", "txUser");
    txHost = infoRow(3, "Host:", "txHost");
    info->setColumnStretch(1, 1);
    pnInfo->hide();
    rlay->addWidget(pnInfo);
    cbShowProtected = new QCheckBox(tr("Show protected data"), right);
    cbShowProtected->setObjectName("cbShowProtected");
    cbShowProtected->hide();
    rlay->addWidget(cbShowProtected);
    tvDetails = new QTreeWidget(right);
    tvDetails->setObjectName("tvDetails");
    tvDetails->setHeaderHidden(true);
    tvDetails->setColumnCount(1);
    tvDetails->setContextMenuPolicy(Qt::CustomContextMenu);
    rlay->addWidget(tvDetails, 1);
    splitter->addWidget(tvLog);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);
    lay->addWidget(splitter, 1);

    pmLog = new QMenu(this);
    pmLog->setObjectName("pmLog");
    pmDetails = new QMenu(this);
    pmDetails->setObjectName("pmDetails");
    // Without main actions this fills the two popup menus with the form's own entries. A later
    // call with real actions clears and rebuilds them.
    SetMainActions(nullptr, nullptr);

    filter_ = new TAuditLogFilterForm(this);
    filter_->Client = this->Client;
    filter_->cbDateFrom->setChecked(true);

    DetailsTimer = new QTimer(this);
    DetailsTimer->setSingleShot(true);
    DetailsTimer->setInterval(DetailsDelayMs);
    connect(DetailsTimer, &QTimer::timeout, this, [this] { TryAndShow([this] { RefreshDetails(); }); });
    // The box is unticked on each move to another entry, so protected data is requested only after
    // the user asks for it on that very entry.
    connect(tvLog, &QTreeWidget::currentItemChanged, this, [this] {
        // A burst of moves gives one refresh.
        cbShowProtected->setChecked(false);
        DetailsTimer->start();
    });
    connect(tvLog, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (OnLocateRequest) OnLocateRequest();
    });
    connect(tvDetails, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (OnLocateRequest) OnLocateRequest();
    });
    // When a node is collapsed while its child is the only selected entry, the node itself becomes
    // current. Otherwise the details would go on describing an entry that can no longer be seen. A
    // selection of several entries is left as it is.
    connect(tvLog, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* Node) {
        const auto sel = tvLog->selectedItems();
        if (sel.size() == 1 && sel[0] == tvLog->currentItem() && sel[0]->parent() == Node) {
            tvLog->setCurrentItem(Node);
        }
    });
    // Dragging the handle drops the kept width, so later resizes no longer restore it. Calls of
    // setSizes do not emit this signal, so ApplyDetailsWidth does not cancel its own request.
    connect(splitter, &QSplitter::splitterMoved, this, [this] {
        pendingWidth_ = 0;
        if (OnDetailsWidthChanged) OnDetailsWidthChanged(DetailsWidth());
    });
    connect(tvLog->header(), &QHeaderView::sectionClicked, this, [this](int Column) { SortBy(Column); });
    connect(tvLog, &QTreeWidget::customContextMenuRequested, this,
            [this](const QPoint& At) { pmLog->popup(tvLog->viewport()->mapToGlobal(At)); });
    connect(tvDetails, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& At) {
        // Copying depends on the current row and its text, so the actions are brought up to date
        // before the menu opens. The position arrives in viewport coordinates and is mapped from
        // there.
        UpdateActions();
        pmDetails->popup(tvDetails->viewport()->mapToGlobal(At));
    });
    connect(tvDetails, &QTreeWidget::currentItemChanged, this, [this] { UpdateActions(); });
    // The clicked signal comes only from the user, not from setChecked. SetLogObject and
    // LoadActions can therefore reset these boxes without setting off another load.
    connect(cbChildActions, &QCheckBox::clicked, this,
            [this] { TryAndShow([this] { LoadActions(false); }); });
    connect(cbShowProtected, &QCheckBox::clicked, this, [this] { TryAndShow([this] { RefreshDetails(); }); });
    connect(acFilter, &QAction::triggered, this, [this] { TryAndShow([this] { EditFilter(); }); });
    connect(acRevert, &QAction::triggered, this, [this] { TryAndShow([this] { RevertSelected(); }); });
    connect(acPrint, &QAction::triggered, this, [this] { TryAndShow([this] { PrintLog(1); }); });
    connect(acPrintPreview, &QAction::triggered, this, [this] { TryAndShow([this] { PrintLog(2); }); });
    connect(acClearLog, &QAction::triggered, this, [this] { TryAndShow([this] { CleanUp(); }); });
    connect(acCopyToClipboard, &QAction::triggered, this,
            [this] { TryAndShow([this] { CopyToClipboard(); }); });
    UpdateActions();
}

TAuditLogForm::~TAuditLogForm() = default;

// Before the form is visible the splitter has no useful width to divide, so the request is only
// stored. showEvent and resizeEvent apply it later.
void TAuditLogForm::SetDetailsWidth(int Width)
{
    pendingWidth_ = Width;
    if (isVisible()) ApplyDetailsWidth();
}

int TAuditLogForm::DetailsWidth() const
{
    // Index 1 is the details pane, to the right of the log. If the splitter had no such pane,
    // value() would give 0 instead of failing.
    return splitter->sizes().value(1);
}

void TAuditLogForm::ApplyDetailsWidth()
{
    const int total = splitter->width() - splitter->handleWidth();
    if (pendingWidth_ <= 0 || total <= 0) return;
    // At least 40 pixels are left for the log where the room allows. With total 1000 and a kept
    // width of 300 the panes get 700 and 300; with total 300 and a kept width of 400 they get 40
    // and 260. The kept width itself is not reduced, so a larger window can still reach it.
    const int width = std::min(pendingWidth_, std::max(0, total - 40));
    splitter->setSizes({total - width, width});
}

void TAuditLogForm::showEvent(QShowEvent* Event)
{
    QWidget::showEvent(Event);
    ApplyDetailsWidth();
}

void TAuditLogForm::resizeEvent(QResizeEvent* Event)
{
    QWidget::resizeEvent(Event);
    // Until the user moves the handle, the kept width holds through the first layouts.
    if (isVisible()) ApplyDetailsWidth();
}

// Either argument may be null, and its menu entries are then left out. Clearing the menus does not
// delete the form's actions, since the menus do not own them. The locate action becomes the
// default entry of both menus, matching the double click that requests locating.
void TAuditLogForm::SetMainActions(vcl::TAction* Locate, vcl::TAction* AuditLog)
{
    QAction* locate = Locate ? Locate->Action() : nullptr;
    QAction* log = AuditLog ? AuditLog->Action() : nullptr;
    if (locate) tbLog->insertAction(acFilter, locate);
    pmLog->clear();
    if (locate) {
        pmLog->addAction(locate);
        pmLog->setDefaultAction(locate);
    }
    pmLog->addAction(acRevert);
    if (log) pmLog->addAction(log);
    pmLog->addSeparator();
    pmLog->addAction(acFilter);
    pmDetails->clear();
    if (locate) {
        pmDetails->addAction(locate);
        pmDetails->setDefaultAction(locate);
    }
    if (log) pmDetails->addAction(log);
    pmDetails->addAction(acCopyToClipboard);
}

// Sets which object's log is shown, along with the caption, the filter and the choice of child
// actions. Nothing is fetched here: the old entries stay on screen until the caller runs
// LoadActions, as ShowSelectedObjectLog does.
void TAuditLogForm::SetLogObject(const Variant& ObjectId, const std::string& Name, int Kind)
{
    // A null id stands for the database itself, whatever kind was passed. Null and empty differ
    // here: empty means no object restriction, and the tests below ask for empty only.
    if (ObjectId.IsNull()) Kind = alkDatabase;
    kind_ = Kind;
    caption_ =
        Q(Format("%s: %s '%s'", {std::string(tr(LogTitle).toStdString()), AuditObjectTypeName(Kind), Name}));
    txCaption->setText(caption_);
    if (OnCaptionChanged) OnCaptionChanged(caption_);
    objectId_ = ObjectId;
    // Clearing comes before the date box is set, so the reset cannot undo the choice made on the
    // next statement.
    filter_->btClearClick();
    // The log of a whole database starts with today's entries.
    filter_->cbDateFrom->setChecked(ObjectId.IsEmpty());
    // Child actions are offered only for a database or folder named by a non-empty id. LoadActions
    // sends the box's state only when the box is not hidden, so a tick left on a hidden box has no
    // effect.
    const bool children = (Kind == alkDatabase || Kind == alkFolder) && !ObjectId.IsEmpty();
    for (QAction* a : tbLog->actions())
        if (tbLog->widgetForAction(a) == cbChildActions) a->setVisible(children);
    cbChildActions->setVisible(children);
    cbChildActions->setChecked(true);
    acRevert->setVisible(Kind != alkSystem);
}

// Empties both trees together with the vectors their items point into, so that no item is left
// with an index into old data.
void TAuditLogForm::ClearLog()
{
    DetailsTimer->stop();
    tvLog->clear();
    tvDetails->clear();
    entries_.clear();
    details_.clear();
    pnInfo->hide();
    // LoadActions fills the tree by ascending time, so the sort state returns to that order too.
    // Otherwise the first click on the time header would act on a stale state.
    sortColumn_ = 0;
    sortAscending_ = true;
    tvLog->header()->setSortIndicator(0, Qt::AscendingOrder);
    acClearLog->setVisible(false);
    UpdateActions();
}

// Gives null for a null item, for an item without a stored index and for an index out of range.
// The pointer leads into entries_, so it must not be kept across ClearLog or LoadActions.
const TAuditLogForm::TEntry* TAuditLogForm::EntryOf(const QTreeWidgetItem* Item) const
{
    if (!Item) return nullptr;
    bool ok = false;
    const qulonglong i = Item->data(0, EntryRole).toULongLong(&ok);
    return ok && i < entries_.size() ? &entries_[i] : nullptr;
}

// Follows the tree, not entries_: each top entry comes before its children, in the order last
// chosen through SortBy. Entries without a node are left out, and the pointers last only until the
// next load.
std::vector<const TAuditLogForm::TEntry*> TAuditLogForm::EntriesInTreeOrder() const
{
    std::vector<const TEntry*> out;
    for (QTreeWidgetItemIterator it(tvLog); *it; ++it)
        if (const TEntry* e = EntryOf(*it)) out.push_back(e);
    return out;
}

// Replaces the whole log with what the server returns for the current object and filter.
// SelectLast puts the cursor on the last top entry, which is used after reverting and cleaning up.
void TAuditLogForm::LoadActions(bool SelectLast)
{
    TBusyCursor busy;
    // Read before ClearLog, which destroys both the node and its entry. A child remembers its
    // parent's id, because only top entries are compared with this value when the new tree is
    // built.
    int remembered = 0;
    if (const TEntry* e = EntryOf(tvLog->currentItem()))
        remembered = IsTop(*e) ? e->ActionId : VarToInt(e->ParentAction);
    cbShowProtected->hide();
    cbShowProtected->setChecked(false);
    ClearLog();
    TAuditLogFilterForm& f = *filter_;
    f.Client = Client;
    const Variant from = f.cbDateFrom->isChecked() ? Variant(f.DateFromDay()) : Variant::Null();
    // The day after the chosen last day is sent. A day value means its midnight, so the chosen day
    // alone would cut off the entries made during that day.
    const Variant to = f.cbDateTo->isChecked() ? Variant(f.DateToDay() + 1) : Variant::Null();
    const Variant reply = Client->Call(
        "GetActions",
        std::vector<Variant>{
            DbId, TAuditLogFilterForm::SelectionParam(f.Users), objectId_, from, to,
            TAuditLogFilterForm::SelectionParam(f.Actions), TAuditLogFilterForm::SelectionParam(f.Hosts),
            TAuditLogFilterForm::SelectionParam(f.IpAddresses),
            TAuditLogFilterForm::SelectionParam(f.Objects), Variant(f.edSearchText->text().toStdString()),
            Variant(!cbChildActions->isHidden() && cbChildActions->isChecked())});
    // The two id columns, the time, the action and the object type are required and taken by
    // reference. The remaining columns are looked up with FindField and may be absent, in which
    // case their text stays empty.
    TClientDataSet ds;
    ds.SetData(reply);
    TField& fId = ds.FieldByName("action_id");
    TField& fParent = ds.FieldByName("parent_action");
    TField& fTime = ds.FieldByName("action_time");
    TField& fAction = ds.FieldByName("action");
    TField& fType = ds.FieldByName("object_type");
    TField* fObject = ds.FindField("object_id");
    TField* fTitle = ds.FindField("title");
    TField* fUser = ds.FindField("user_name");
    TField* fIp = ds.FindField("ip");
    TField* fHost = ds.FindField("host");
    auto text = [](TField* f) { return f && !f->IsNull() ? f->AsString() : std::string(); };
    // Read whole before anything is shown: a packet that does not read leaves the log empty.
    std::vector<TEntry> entries;
    entries.reserve(static_cast<size_t>(ds.RecordCount()));
    for (ds.First(); !ds.Eof(); ds.Next()) {
        TEntry e;
        e.ActionId = fId.AsInteger();
        e.ParentAction = fParent.IsNull() ? Variant::Null() : Variant(fParent.AsInteger());
        e.Time = fTime.AsDateTime();
        e.Action = fAction.AsInteger();
        e.ObjectType = fType.AsInteger();
        e.ObjectId = text(fObject);
        e.Title = text(fTitle);
        e.UserName = text(fUser);
        e.Ip = text(fIp);
        e.Host = text(fHost);
        entries.push_back(std::move(e));
    }
    // In the order of the log's index: parent, time, id.
    std::stable_sort(entries.begin(), entries.end(), [](const TEntry& a, const TEntry& b) {
        // Time decides and the id breaks ties, so two entries of the same moment keep a fixed
        // order. Parents play no part here; children are grouped later, when they are hung under
        // their top entries.
        return a.Time != b.Time ? a.Time < b.Time : a.ActionId < b.ActionId;
    });
    entries_ = std::move(entries);
    std::map<int, QTreeWidgetItem*> tops;
    QList<QTreeWidgetItem*> topItems;
    QTreeWidgetItem* select = nullptr;
    // Makes the tree node for entries_[i] without adding it anywhere. Only top entries get their
    // TimeText stored, so RefreshDetails has to format the time itself for a child.
    auto node = [this](size_t i, bool top) {
        TEntry& e = entries_[i];
        if (top) e.TimeText = DateTimeToStr(e.Time);
        // Child entries show no time of their own.
        auto* n = new QTreeWidgetItem(
            QStringList{top ? Q(e.TimeText) : QString(), Q(AuditActionName(e.Action)),
                        Q(AuditObjectTypeName(e.ObjectType)), Q(e.Title), Q(e.UserName), Q(e.Ip), Q(e.Host)});
        // The node stores the index, not the entry. This is why SortBy can rearrange nodes freely,
        // while entries_ must keep its order.
        n->setData(0, EntryRole, qulonglong(i));
        const int ai = AuditActionImageIndex(e.Action), oi = AuditObjectImageIndex(e.ObjectType);
        if (ai >= 0) n->setIcon(1, AuditImage(ai));
        if (oi >= 0) n->setIcon(2, AuditImage(oi));
        return n;
    };
    // All top nodes are made first, because a child may sort ahead of its parent and could not be
    // attached in a single pass.
    for (size_t i = 0; i < entries_.size(); ++i)
        if (IsTop(entries_[i])) {
            QTreeWidgetItem* n = node(i, true);
            topItems.push_back(n);
            tops[entries_[i].ActionId] = n;
            if (entries_[i].ActionId == remembered) select = n;
        }
    for (size_t i = 0; i < entries_.size(); ++i)
        if (!IsTop(entries_[i])) {
            // Only parents that are top entries of this load are found, so the tree has two
            // levels. An entry whose parent is not among them gets no node, although it stays in
            // entries_.
            auto it = tops.find(VarToInt(entries_[i].ParentAction));
            if (it != tops.end()) it->second->addChild(node(i, false));
        }
    tvLog->setAlternatingRowColors(!AlternateColors || AlternateColors());
    tvLog->addTopLevelItems(topItems);
    // The time column fits its text (measured once: every time has the same form).
    if (!topItems.isEmpty()) {
        const int wanted = tvLog->fontMetrics().horizontalAdvance(topItems.front()->text(0) + "MM") +
                           tvLog->indentation() + 8;
        // The column is only widened here, so a larger width set by the user is kept.
        if (tvLog->columnWidth(0) < wanted) tvLog->setColumnWidth(0, wanted);
    }
    // Cleaning up needs a server of at least 2.5.212, a definite database and the system
    // administration right. All three are checked on each load, since ClearLog has just hidden the
    // action.
    acClearLog->setVisible(Client->ServerVersion >= MakeVersion(2, 5, 212) && !DbId.IsNull() &&
                           Client->HasRight("", urSysAdmin));
    UpdateActions();
    const int count = tvLog->topLevelItemCount();
    if (count == 0) {
        RefreshDetails();
        return;
    }
    // The remembered entry is kept only when the log has no object restriction and the entry is
    // still there. In other cases the last top entry is taken with SelectLast and the first one
    // without it.
    if (SelectLast || !objectId_.IsEmpty() || !select)
        select = SelectLast ? tvLog->topLevelItem(count - 1) : tvLog->topLevelItem(0);
    tvLog->setCurrentItem(select);
    tvLog->scrollToItem(select);
    // Making a node current has started the delay timer through its signal. The details are wanted
    // at once here, so the timer is stopped to avoid fetching them a second time.
    DetailsTimer->stop();
    RefreshDetails();
}

void TAuditLogForm::SortBy(int Column)
{
    // A second click on the same header reverses the direction, while another header starts
    // ascending.
    if (Column == sortColumn_) {
        sortAscending_ = !sortAscending_;
    } else {
        sortColumn_ = Column;
        sortAscending_ = true;
    }
    tvLog->header()->setSortIndicator(Column, sortAscending_ ? Qt::AscendingOrder : Qt::DescendingOrder);
    QTreeWidgetItem* current = tvLog->currentItem();
    auto less = [this, Column](QTreeWidgetItem* A, QTreeWidgetItem* B) {
        const TEntry* a = EntryOf(A);
        const TEntry* b = EntryOf(B);
        if (!a || !b) return false;
        int c = 0;
        switch (Column) {
        case 0:
            c = a->Time < b->Time ? -1 : a->Time > b->Time ? 1 : 0;
            break;
        case 1:
            // Actions are ordered by code, not by their displayed names: "Insert" (1) comes before
            // "Delete" (3). Object types are treated the same way.
            c = a->Action - b->Action;
            break;
        case 2:
            c = a->ObjectType - b->ObjectType;
            break;
        default: {
            const std::string* fa[] = {&a->Title, &a->UserName, &a->Ip, &a->Host};
            const std::string* fb[] = {&b->Title, &b->UserName, &b->Ip, &b->Host};
            // Columns 3 to 6 map to positions 0 to 3 of the arrays above, so column 4 gives k = 1,
            // the user name. The clamp keeps an unexpected column inside the arrays.
            const int k = std::clamp(Column - 3, 0, 3);
            c = QString::compare(Q(*fa[k]), Q(*fb[k]), Qt::CaseInsensitive);
        }
        }
        if (!sortAscending_) c = -c;
        // Equal values fall back to the action id, in the chosen direction. The order is then
        // fully determined and does not depend on the previous sorting.
        if (c == 0) return sortAscending_ ? a->ActionId < b->ActionId : a->ActionId > b->ActionId;
        return c < 0;
    };
    // The nodes are taken out, sorted and put back without being deleted, so the pointer saved in
    // current stays valid. Children are sorted by the same rule but remain under their own parent.
    QList<QTreeWidgetItem*> tops = tvLog->invisibleRootItem()->takeChildren();
    std::stable_sort(tops.begin(), tops.end(), less);
    for (QTreeWidgetItem* t : tops) {
        QList<QTreeWidgetItem*> kids = t->takeChildren();
        std::stable_sort(kids.begin(), kids.end(), less);
        t->addChildren(kids);
    }
    tvLog->addTopLevelItems(tops);
    if (current) {
        tvLog->setCurrentItem(current);
        tvLog->scrollToItem(current);
    }
}

bool TAuditLogForm::EditFilter()
{
    filter_->DbId = DbId;
    filter_->ObjectId = objectId_;
    filter_->Client = Client;
    filter_->edDateFrom->setFocus();
    // The clock counts days from 30 December 1899, with the time of day as the fraction. Now() =
    // 25569.75 is floored to 25569 and gives 1 January 1970.
    const QDate today =
        QDate(1899, 12, 30).addDays(static_cast<qint64>(std::floor(vcl::TUiClock::Current().Now())));
    // Only a bound that is switched off is moved to today, so it starts from a sensible date when
    // ticked. A bound in use keeps the user's date.
    if (!filter_->cbDateFrom->isChecked()) filter_->edDateFrom->setDate(today);
    if (!filter_->cbDateTo->isChecked()) filter_->edDateTo->setDate(today);
    if (filter_->ShowModal() != QDialog::Accepted) return false;
    // Pending events, such as the repainting behind the closed dialog, are handled before the load
    // begins.
    QCoreApplication::processEvents();
    LoadActions(false);
    return true;
}

bool TAuditLogForm::DetailsPending() const
{
    return DetailsTimer->isActive();
}

// Finds the object that locating or opening a log should act on, from the details row when that
// tree has the focus and from the log entry otherwise. The outputs may have been filled even when
// the result is false, so callers must test the result first.
bool TAuditLogForm::GetSelectedObject(Variant& ObjectId, int& Type, std::string& Title) const
{
    bool found = false;
    // An entry about something other than a database, folder or record is passed over in favour of
    // its parent, so a child entry about a field can still lead to the record above it.
    for (const QTreeWidgetItem* n = tvLog->currentItem(); n && !found; n = n->parent()) {
        const TEntry* e = EntryOf(n);
        if (!e) continue;
        if (e->ObjectType == alkDatabase || e->ObjectType == alkFolder || e->ObjectType == alkRecord) {
            ObjectId = e->ObjectId.empty() ? Variant::Null() : Variant(e->ObjectId);
            Type = e->ObjectType;
            Title = e->Title;
            found = true;
        }
    }
    // While a refresh is pending, the details still belong to the previous entry, so they are
    // ignored and the answer from the log stands.
    if (!tvDetails->hasFocus() || DetailsPending()) return found;
    const QTreeWidgetItem* row = tvDetails->currentItem();
    const int kind = DetailKind(row);
    // With the focus in the details, a field name row or no row at all selects nothing, even if
    // the log entry itself would have served.
    if (!row || kind == dkFieldName || kind < 0) return false;
    bool ok = false;
    const qulonglong i = row->data(0, DetailRole).toULongLong(&ok);
    if (!ok || i >= details_.size()) return found;
    const TAuditDetail& d = details_[i];
    int type = 0;
    if (d.FieldNameOrig == "record_id")
        type = alkRecord;
    else if (d.FieldNameOrig == "folder_id" || d.FieldNameOrig == "parent_id")
        type = alkFolder;
    else
        return found;
    const bool old = kind == dkOldValue;
    // The original value holds the id, while the displayed value serves only as the title. A row
    // that is not an old value uses the new one.
    const Variant& id = old ? d.OldValueOrig : d.NewValueOrig;
    ObjectId = id.IsNull() || id.IsEmpty() || VarToStr(id).empty() ? Variant::Null() : Variant(VarToStr(id));
    // A folder field without an id means the top of the database. For "parent_id" with an empty
    // new value the result is a null id with the type alkDatabase.
    Type = ObjectId.IsNull() && type == alkFolder ? alkDatabase : type;
    Title = old ? d.OldValue : d.NewValue;
    return true;
}

void TAuditLogForm::UpdateMainActions(vcl::TAction* acLocate, vcl::TAction* acAuditLog)
{
    // The main actions are shared with the rest of the program, so they are left alone unless one
    // of the two trees has the focus.
    if (!tvLog->hasFocus() && !tvDetails->hasFocus()) return;
    Variant id;
    int type = 0;
    std::string title;
    const bool selected = GetSelectedObject(id, type, title);
    acLocate->SetEnabled(selected);
    // Opening a log is offered only for an object other than the one whose log is already shown.
    acAuditLog->SetEnabled(selected && VarToStr(id) != VarToStr(objectId_));
    acLocate->Tag = 1;
    acAuditLog->Tag = 1;
}

void TAuditLogForm::UpdateActions()
{
    const bool data = !entries_.empty();
    acPrint->setEnabled(data);
    acPrintPreview->setEnabled(data);
    acRevert->setEnabled(data);
    const QTreeWidgetItem* row = tvDetails->currentItem();
    const int kind = DetailKind(row);
    // Value rows have kinds above dkFieldName and a missing row gives -1, so one comparison rules
    // out both field names and an empty selection. CopyToClipboard relies on the same order of the
    // kinds.
    acCopyToClipboard->setEnabled(kind > dkFieldName && !DetailText(row).trimmed().isEmpty());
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
        // The fallback below reads details_, which must belong to the current entry. A pending
        // refresh is therefore carried out now instead of waiting for the timer.
        if (DetailsPending()) {
            DetailsTimer->stop();
            RefreshDetails();
        }
        record = VarToStr(id);
        const Variant f = Client->Call("GetRecordFolder", std::vector<Variant>{DbId, id});
        if (f.IsEmpty()) {
            // An unknown record: the folder its details name.
            for (const auto& d : details_)
                if (d.FieldNameOrig == "folder_id") {
                    // The new folder is preferred. When there is none, as for a deletion, the old
                    // one tells where the record was.
                    const std::string n = VarToStr(d.NewValueOrig);
                    folder = n.empty() ? VarToStr(d.OldValueOrig) : n;
                    break;
                }
        } else {
            folder = VarToStr(f);
        }
    } else {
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
    // Locating comes first because it reads the current entry and its details, which LoadActions
    // is about to clear. The id, title and type were copied beforehand, so they outlive the
    // reload.
    LocateObject(true);
    SetLogObject(id, title, type);
    LoadActions(false);
}

// Fetches and prepares the fields of the given action or actions without touching the form's trees
// or details_. Display texts are converted here, while the original values stay raw so that
// GetSelectedObject can read ids from them.
std::vector<TAuditDetail> TAuditLogForm::LoadActionDetails(const Variant& ActionIds, bool ShowProtected,
                                                           bool* HasProtected)
{
    const Variant reply =
        Client->Call("GetActionDetails", std::vector<Variant>{DbId, ActionIds, Variant(ShowProtected)});
    // The reply must hold two elements: the data packet at 0 and, at 1, whether protected data is
    // present. A high bound of 1 is the least that covers both.
    if (!reply.IsArray() || VarArrayHighBound(reply, 1) < 1)
        throw Exception("Invalid reply of GetActionDetails.");
    if (HasProtected) *HasProtected = VarToBool(reply.GetElementAt(1));
    TClientDataSet ds;
    ds.SetData(reply.GetElementAt(0));
    std::vector<TAuditDetail> out;
    auto text = [&ds](const char* name) {
        TField* f = ds.FindField(name);
        return f && !f->IsNull() ? f->AsString() : std::string();
    };
    auto value = [&ds](const char* name) {
        TField* f = ds.FindField(name);
        return f && !f->IsNull() ? Variant(f->AsString()) : Variant::Null();
    };
    for (ds.First(); !ds.Eof(); ds.Next()) {
        TAuditDetail d;
        d.FieldName = text("field_name");
        // Fields whose name starts with an asterisk are never shown, so they are dropped before
        // any further work.
        if (!d.FieldName.empty() && d.FieldName[0] == '*') continue;
        d.FieldNameOrig = text("field_name_orig");
        d.OldValue = text("old_value");
        d.NewValue = text("new_value");
        d.OldValueOrig = value("old_value_orig");
        d.NewValueOrig = value("new_value_orig");
        TField* t = ds.FindField("object_type");
        d.ObjectType = t && !t->IsNull() ? t->AsInteger() : 0;
        TField* s = ds.FindField("sort_order");
        d.SortOrder = s && !s->IsNull() ? s->AsInteger() : 0;
        TField* a = ds.FindField("action_id");
        d.ActionId = a && !a->IsNull() ? a->AsInteger() : 0;
        // Turns stored codes into readable text. Type 3 is a permission, where action code "1"
        // becomes the allow caption and "3" becomes "--"; types 7 and 10, field and file, go
        // through ValueText if it is set. Other values and empty ones stay unchanged.
        auto convert = [&](std::string& v) {
            if (v.empty()) return;
            if (d.ObjectType == 3 && d.FieldNameOrig == "permission_id") {
                v = TfrmPerm::RightCaption(StrToIntDef(v, 0));
            } else if (d.ObjectType == 3 && d.FieldNameOrig == "action") {
                const int code = StrToIntDef(v, 0);
                if (code == 1) v = TfrmPerm::AllowCaption;
                if (code == 2) v = TfrmPerm::DenyCaption;
                if (code == 3) v = "--";
            } else if (ValueText && (d.ObjectType == 7 || d.ObjectType == 10)) {
                v = ValueText(d.ObjectType, d.FieldNameOrig, v);
            }
        };
        convert(d.OldValue);
        convert(d.NewValue);
        out.push_back(std::move(d));
    }
    std::stable_sort(out.begin(), out.end(), [](const TAuditDetail& a, const TAuditDetail& b) {
        // Rows of one action stay together, in their sort order. Rows that are equal in both keep
        // the order in which the server sent them.
        return a.ActionId != b.ActionId ? a.ActionId < b.ActionId : a.SortOrder < b.SortOrder;
    });
    return out;
}

// Gives -1 for no item or for an item without a stored kind, which is below the kinds that callers
// accept.
int TAuditLogForm::DetailKind(const QTreeWidgetItem* Item)
{
    if (!Item) return -1;
    bool ok = false;
    const int k = Item->data(0, KindRole).toInt(&ok);
    return ok ? k : -1;
}

QString TAuditLogForm::DetailText(const QTreeWidgetItem* Item)
{
    return Item ? Item->data(0, TextRole).toString() : QString();
}

void TAuditLogForm::RefreshDetails()
{
    // A refresh started directly makes a waiting one needless. Both the rows and details_ are
    // emptied before the server is asked, so a failed call leaves the pane empty rather than
    // showing another entry's fields.
    DetailsTimer->stop();
    tvDetails->clear();
    details_.clear();
    const QTreeWidgetItem* node = tvLog->currentItem();
    const TEntry* e = EntryOf(node);
    if (entries_.empty() || !e) {
        pnInfo->hide();
        UpdateActions();
        return;
    }
    pnInfo->show();
    QString title = node->text(1) + ", " + node->text(2);
    if (!node->text(3).isEmpty()) title += ", " + node->text(3);
    txInfoTitle->setText(title);
    txInfoTitle->setToolTip(title);
    const std::string time = e->TimeText.empty() ? DateTimeToStr(e->Time) : e->TimeText;
    txTime->setText(Q(time));
    txUser->setText(Q(e->UserName));
    txHost->setText(Q(e->Ip.empty() ? e->Host : e->Host + " (" + e->Ip + ")"));
    for (QLabel* l : {txTime, txUser, txHost})
        l->setToolTip(l->text());
    bool hasProtected = false;
    // isHidden tells only whether the box itself was hidden, not whether the form is on screen
    // yet. The tick counts just while the box is offered, and the server's answer then decides
    // whether it stays.
    const bool show = !cbShowProtected->isHidden() && cbShowProtected->isChecked();
    details_ = LoadActionDetails(Variant(int32_t(e->ActionId)), show, &hasProtected);
    cbShowProtected->setVisible(hasProtected);
    FillDetails(*e, details_);
    UpdateActions();
}

// Draws one bold row per field with its values beneath. The rows store positions in Details that
// are later looked up in details_, so the two must hold the same rows in the same order.
void TAuditLogForm::FillDetails(const TEntry& Entry, const std::vector<TAuditDetail>& Details)
{
    const int action = Entry.Action;
    auto valueRow = [this](QTreeWidgetItem* Field, size_t Index, const std::string& Value, int Kind) {
        const QString full = Q(Value);
        const QString cut = Q(TruncateWithEllipsis(Value, MaxValueText));
        QString shown = cut;
        // The pair "\r\n" is replaced first so that it gives one space instead of two. Only the
        // row's text is flattened; the tooltip keeps the line breaks.
        shown.replace("\r\n", " ").replace('\n', ' ').replace('\r', ' ');
        auto* n = new QTreeWidgetItem(Field, QStringList{shown});
        n->setData(0, KindRole, Kind);
        n->setData(0, TextRole, full);
        n->setData(0, DetailRole, qulonglong(Index));
        n->setToolTip(0, cut);
        if (Kind == dkOldValue) n->setIcon(0, AuditImage(ImageOldValue));
        if (Kind == dkNewValue) n->setIcon(0, AuditImage(ImageNewValue));
        return n;
    };
    QFont bold = tvDetails->font();
    bold.setBold(true);
    for (size_t i = 0; i < Details.size(); ++i) {
        const TAuditDetail& d = Details[i];
        // A field without any value gets no row, but i still counts it, so the stored indexes keep
        // matching details_.
        if (d.OldValue.empty() && d.NewValue.empty()) continue;
        auto* field = new QTreeWidgetItem(tvDetails, QStringList{Q(d.FieldName + ":")});
        field->setFont(0, bold);
        field->setData(0, KindRole, int(dkFieldName));
        field->setData(0, DetailRole, qulonglong(i));
        bool plain = false;
        if ((action == 2 || action == 3) && !d.OldValue.empty()) {
            // A deletion always shows its value as old. For an update, "a" to "b" gives an old and
            // a new row, while "a" to "a" gives a single plain row and the new value is then
            // skipped.
            const int kind = action == 3 || d.OldValue != d.NewValue ? dkOldValue : dkValue;
            valueRow(field, i, d.OldValue, kind);
            plain = kind == dkValue;
        }
        if (action != 3 && !plain && !d.NewValue.empty())
            valueRow(field, i, d.NewValue, action >= 1 && action <= 3 ? dkNewValue : dkValue);
        // Departure: an "image_id" value shows as its text (the database's images are not at hand here).
    }
    tvDetails->expandAll();
}

void TAuditLogForm::PrintLog(int Mode)
{
    if (OnPrintLog) OnPrintLog(Mode);
}

void TAuditLogForm::RevertSelected()
{
    // No is the default button, so pressing Enter by accident reverts nothing.
    if (MsgBox(RevertQuestion, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES) return;
    std::set<std::string> ids; // sorted as text
    for (QTreeWidgetItem* n : tvLog->selectedItems()) {
        if (const TEntry* e = EntryOf(n)) ids.insert(std::to_string(e->ActionId));
        // Selecting a top entry includes its children, even when they are collapsed. The set keeps
        // an id from being sent twice when a child is selected together with its parent.
        for (int i = 0; i < n->childCount(); ++i)
            if (const TEntry* c = EntryOf(n->child(i))) ids.insert(std::to_string(c->ActionId));
    }
    // Leaving here also keeps the array below from being created with a high bound of -1.
    if (ids.empty()) return;
    Variant list = VarArrayCreate({0, static_cast<int32_t>(ids.size()) - 1}, varInteger);
    int32_t i = 0;
    // The ids arrive in text order, so 10 comes before 9, and that is the order in which the
    // server gets them.
    for (const auto& id : ids)
        VarArrayPut(list, Variant(int32_t(StrToInt(id))), {i++});
    Variant result;
    auto& progress = StartProgress({}, nullptr, 0);
    try {
        result = Client->Call("RevertActions", std::vector<Variant>{DbId, list});
    } catch (...) {
        // The progress display has to be closed on both paths. The exception is passed on, and the
        // log stays as it was.
        progress.Finish();
        throw;
    }
    progress.Finish();
    const bool reverted = OnRevertResult ? OnRevertResult(result) : false;
    // Without a handler, or when the handler says that nothing was reverted, neither a message nor
    // a reload follows.
    if (!reverted) return;
    // What the revert changed (the result's count), then the log with the revert's own entries.
    const int count =
        result.IsArray() && VarArrayHighBound(result, 1) >= 1 ? VarToInt(result.GetElementAt(1)) : 0;
    // Element 5 carries an error text if the array reaches that far. The success message appears
    // only for a positive count without such a text, but the log is reloaded in either case.
    const std::string error = result.IsArray() && VarArrayHighBound(result, 1) >= 5
                                  ? VarToStr(result.GetElementAt(5))
                                  : std::string();
    if (count > 0 && error.empty()) MsgBox(Format(RevertedText, {count}), MB_ICONINFORMATION);
    LoadActions(true);
}

void TAuditLogForm::CleanUp()
{
    auto f = vcl::CreateForm<TClearAuditLogForm>(this);
    if (f->ShowModal() != QDialog::Accepted) return;
    int deleted = 0;
    {
        // The busy cursor covers the call and the reload, and the block ends it before a message
        // box waits for the user.
        TBusyCursor busy;
        deleted = VarToInt(
            Client->Call("ClearAuditLog", std::vector<Variant>{DbId, Variant(f->MinDate())}, true, 300000));
        LoadActions(true);
    }
    if (deleted > 0)
        MsgBox(Format(CleanedUpText, {deleted}), MB_ICONINFORMATION);
    else
        MsgBox(NothingToCleanText, MB_ICONINFORMATION);
}

void TAuditLogForm::CopyToClipboard()
{
    const QTreeWidgetItem* row = tvDetails->currentItem();
    // Checked here as well as in UpdateActions, so the method does nothing for a field name or
    // without a row, even if it is called directly.
    if (DetailKind(row) <= dkFieldName) return;
    // This is the full value, with its line breaks and without the cut made for the display.
    const QString text = DetailText(row);
    if (text.trimmed().isEmpty()) return;
    TClipboardEx().SetWideText(text.toStdU16String());
}

} // namespace kastelo
