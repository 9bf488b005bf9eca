// Keyboard, mouse, selection, quick search and the cell editor of the data grid.
#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include "client/grid/DBDataGrid.h"
#include "core/ui/MsgForm.h"
#include "platform/db/Collation.h"

namespace kastelo
{

using namespace vcl::clr;

namespace
{
// Field names, values and search texts leave the grid as UTF-8, because the dataset side works on
// std::string while the grid holds QString; the way back is QString::fromStdString.
std::string U8(const QString& s)
{
    return s.toStdString();
}
} // namespace

// ---- selection list ------------------------------------------------------------------------

namespace
{
// The result decides how the whole list identifies a record: with a field, rows are matched by its
// text, with nullptr by bookmark. A grid without an active dataset or without a configured field
// name gives nullptr.
TField* UniqueIdField(TDBDataGrid* g)
{
    TDataSet* ds = g->DataSet();
    if (!ds || !ds->Active() || g->UniqueIdFieldName().isEmpty()) return nullptr;
    return ds->FindField(U8(g->UniqueIdFieldName()));
}
} // namespace

// Defines the sort order of items_, on which the binary search in Find rests. Unique ids are
// ordered as text, so "10" comes before "9"; that is fine here because the order only has to be
// consistent, not numeric.
int TDGBookmarkList::Compare(const TDGBookmarkData& A, const TDGBookmarkData& B) const
{
    if (UniqueIdField(grid_)) return A.UniqueId < B.UniqueId ? -1 : A.UniqueId > B.UniqueId ? 1 : 0;
    // By record identity, which sorting does not change (the list stays ordered across resorts).
    return TClientDataSet::CompareBookmarkIdentity(A.Bookmark, B.Bookmark);
}

// Builds the key under which the current record is looked up or stored. The bookmark is filled in
// both modes, because GotoItem tries it before it searches by unique id. Throws when the list is
// not active.
TDGBookmarkData TDGBookmarkList::CurrentRowData() const
{
    if (!active_) throw vcl::EInvalidGridOperation("Cannot perform this operation on a closed dataset");
    TDGBookmarkData d;
    TDataSet* ds = grid_->DataSet();
    d.Bookmark = ds->GetBookmark();
    if (TField* f = UniqueIdField(grid_)) d.UniqueId = f->AsString();
    return d;
}

// Binary search for the first item that is not less than Item. When nothing matches, Index is the
// place where Item has to be inserted to keep the order: with items A, C, E and a search for D, lo
// goes 0, 2 and stops there, giving false and Index 2.
bool TDGBookmarkList::Find(const TDGBookmarkData& Item, int& Index)
{
    // Repeated questions about the same record are answered from the last result. The remembered
    // index is only good while items_ is unchanged, so code that inserts or erases must set
    // cacheIndex_ to -1.
    if (!items_.empty() && cacheIndex_ >= 0 && Compare(cacheItem_, Item) == 0) {
        Index = cacheIndex_;
        return cacheFound_;
    }
    int lo = 0, hi = static_cast<int>(items_.size());
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (Compare(items_[static_cast<size_t>(mid)], Item) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    const bool found =
        lo < static_cast<int>(items_.size()) && Compare(items_[static_cast<size_t>(lo)], Item) == 0;
    cacheItem_ = Item;
    cacheIndex_ = lo;
    cacheFound_ = found;
    Index = lo;
    return found;
}

// An empty list returns before the repaint, so callers can clear on every key or click without
// causing needless painting.
void TDGBookmarkList::Clear()
{
    if (items_.empty()) return;
    items_.clear();
    cacheIndex_ = -1;
    grid_->InvalidateGrid();
}

bool TDGBookmarkList::GetCurrentRowSelected()
{
    if (!active_ || items_.empty()) return false;
    int i;
    return Find(CurrentRowData(), i);
}

// Setting the state a row already has changes nothing, so callers need not ask first. A new item
// goes in at the index Find returned, which is what keeps items_ sorted.
void TDGBookmarkList::SetCurrentRowSelected(bool Value)
{
    const TDGBookmarkData d = CurrentRowData();
    int i;
    const bool present = Find(d, i);
    if (present == Value) return;
    if (Value)
        items_.insert(items_.begin() + i, d);
    else
        items_.erase(items_.begin() + i);
    cacheIndex_ = -1;
    // While controls are disabled, as in SelectAll, the row is not repainted for each record the
    // cursor passes.
    if (!grid_->DataSet()->ControlsDisabled()) grid_->InvalidateRow(grid_->Row());
}

// Answers for a row other than the current one while painting or similar, without moving the
// dataset cursor. Row counts from 0 over the dataset rows and includes a record being inserted;
// rows out of range are simply not selected.
bool TDGBookmarkList::RowSelected(int Row)
{
    if (!active_ || items_.empty()) return false;
    TDataSet* ds = grid_->DataSet();
    TDataLink& l = grid_->DataLink();
    if (Row < 0 || Row >= l.DataSetRows()) return false;
    // The record being inserted has no stored identity yet, so it never counts as selected.
    if (ds->State() == TDataSetState::dsInsert && Row == ds->InsertPosition()) return false;
    TDGBookmarkData d;
    {
        // Read the row without moving the cursor.
        l.SetActiveRecord(Row - l.FirstRecord());
        if (TField* f = UniqueIdField(grid_)) d.UniqueId = f->AsString();
        l.SetActiveRecord(-1);
    }
    if (!UniqueIdField(grid_)) {
        const int ins = ds->State() == TDataSetState::dsInsert ? ds->InsertPosition() : -1;
        // The row being inserted takes up a place in the grid but not in the dataset's view. With
        // an insert at 3, grid row 5 is view row 4, while row 2 stays 2.
        const int viewRow = (ins >= 0 && Row > ins) ? Row - 1 : Row;
        d.Bookmark = ds->BookmarkAt(viewRow);
    }
    int i;
    return Find(d, i);
}

// Moves the cursor to the record of an item and tells whether it was found. An Index out of range
// throws from at(). Without a unique id field an invalid bookmark returns false and leaves the
// cursor where it was.
bool TDGBookmarkList::GotoItem(int Index)
{
    TDataSet* ds = grid_->DataSet();
    const TDGBookmarkData& d = items_.at(static_cast<size_t>(Index));
    if (TField* f = UniqueIdField(grid_)) {
        if (ds->BookmarkValid(d.Bookmark)) {
            const TBookmark back = ds->GetBookmark();
            ds->GotoBookmark(d.Bookmark);
            // A bookmark can still be valid and yet lead to a record with another id, so the id is
            // compared before the bookmark is believed. On a mismatch the cursor goes back and the
            // record is searched by its id instead.
            if (f->AsString() == d.UniqueId) return true;
            ds->GotoBookmark(back);
        }
        return ds->Locate(U8(grid_->UniqueIdFieldName()), {TDbValue::FromText(d.UniqueId)});
    }
    if (!ds->BookmarkValid(d.Bookmark)) return false;
    ds->GotoBookmark(d.Bookmark);
    return true;
}

// Drops the items whose record can no longer be found and returns true if there were any. With a
// unique id the check has to move the cursor, hence the saved position and the disabled controls;
// with bookmarks alone it only asks whether each is valid.
bool TDGBookmarkList::Validate()
{
    TDataSet* ds = grid_->DataSet();
    if (!ds || !ds->Active() || items_.empty()) return false;
    TField* uid = UniqueIdField(grid_);
    TBookmark back;
    if (uid) {
        back = ds->GetBookmark();
        ds->DisableControls();
    }
    bool dropped = false;
    try {
        // Stands inside the try block because ending a pending edit can throw; the cursor and the
        // controls are then still restored.
        ds->CheckBrowseMode();
        // Runs from the last item to the first, so that erasing one does not shift those still to
        // be checked.
        for (int i = static_cast<int>(items_.size()) - 1; i >= 0; --i) {
            bool keep;
            if (uid) {
                keep = GotoItem(i);
                // The bookmark is refreshed to the record that was found.
                if (keep) items_[static_cast<size_t>(i)].Bookmark = ds->GetBookmark();
            } else
                keep = ds->BookmarkValid(items_[static_cast<size_t>(i)].Bookmark);
            if (!keep) {
                items_.erase(items_.begin() + i);
                cacheIndex_ = -1;
                dropped = true;
            }
        }
    } catch (...) {
        if (uid) {
            if (ds->BookmarkValid(back)) ds->GotoBookmark(back);
            ds->EnableControls();
        }
        throw;
    }
    if (uid) {
        if (ds->BookmarkValid(back)) ds->GotoBookmark(back);
        ds->EnableControls();
    } else if (dropped) {
        grid_->InvalidateGrid();
    }
    return dropped;
}

// Deletes the selected records from the last item to the first and leaves the cursor where the
// last deletion put it. Items whose record is not found are just dropped. If deleting item 1 of
// 0..2 throws, item 2 is already gone and items 0 and 1 stay selected.
void TDGBookmarkList::DeleteRecords()
{
    TDataSet* ds = grid_->DataSet();
    ds->DisableControls();
    try {
        for (int i = static_cast<int>(items_.size()) - 1; i >= 0; --i) {
            if (GotoItem(i)) ds->Delete();
            items_.erase(items_.begin() + i);
        }
    } catch (...) {
        cacheIndex_ = -1;
        ds->EnableControls();
        throw;
    }
    cacheIndex_ = -1;
    ds->EnableControls();
}

// Walks the dataset from first to last record and adds each row to whatever is selected already.
// The cursor returns to its old record on both paths; after an exception the rows reached so far
// stay selected.
void TDGBookmarkList::SelectAll()
{
    if (!active_) throw vcl::EInvalidGridOperation("Cannot perform this operation on a closed dataset");
    TDataSet* ds = grid_->DataSet();
    ds->DisableControls();
    const TBookmark back = ds->GetBookmark();
    try {
        ds->First();
        while (!ds->Eof()) {
            SetCurrentRowSelected(true);
            ds->Next();
        }
    } catch (...) {
        ds->GotoBookmark(back);
        ds->EnableControls();
        throw;
    }
    ds->GotoBookmark(back);
    ds->EnableControls();
}

// Empties the list even when the value does not change, since the stored bookmarks belong to the
// dataset session that was open before. It does not repaint.
void TDGBookmarkList::SetActive(bool Value)
{
    items_.clear();
    cacheIndex_ = -1;
    active_ = Value;
}

// ---- column moves and focus ----------------------------------------------------------------

void TDBDataGrid::TakeFocus()
{
    // An editor that has the focus keeps it; taking it away would run its focusOutEvent and so
    // close an open drop-down list.
    if (!hasFocus() && focusPolicy() != Qt::NoFocus && isEnabled() && isVisible() &&
        !(InplaceEditor() && InplaceEditor()->hasFocus()))
        setFocus(Qt::MouseFocusReason);
}

void TDBDataGrid::MoveCol(int ACol)
{
    // The typed text must be written before the column changes, because UpdateData stores it in
    // the field of the column that is selected at that moment. If the field refuses the value, the
    // exception leaves the focus in the old column.
    UpdateData();
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. With one fixed column and ColCount 1, both bounds are 1.
    ACol = std::clamp(ACol, vcl::TCustomGrid::FixedCols(),
                      std::max(vcl::TCustomGrid::FixedCols(), ColCount() - 1));
    if (ACol == Col()) return;
    // A handler of OnColExit may move the column itself. The guard keeps that nested call from
    // raising OnColExit again, and the comparison afterwards gives up this move when the handler
    // has already chosen another column.
    if (!colExitGuard_) {
        colExitGuard_ = true;
        TDBDataGridColumn* before = SelectedColumn();
        if (OnColExit) OnColExit(before);
        colExitGuard_ = false;
        if (SelectedColumn() != before) return;
    }
    if (!HasOption(dgAlwaysShowEditor)) HideEditor();
    followingRow_ = true;
    FocusCell(ACol, Row(), true);
    followingRow_ = false;
    if (OnColEnter) OnColEnter(SelectedColumn());
}

// Puts no limit on the focus: any cell may be selected.
bool TDBDataGrid::SelectCell(int c, int r)
{
    (void)c;
    (void)r;
    return true;
}

// The anchor goes along with the rows, so the next Shift+arrow starts a new range at the then
// current row.
void TDBDataGrid::ClearSelection()
{
    selected_->Clear();
    anchorSet_ = false;
}

// Moves the cursor and adjusts the multi-selection. Shift with an arrow grows or shrinks a range
// around the anchor: with the anchor at row 5, two steps down select 5, 6 and 7, and a step back
// up deselects 7 and goes to 6. Any other move clears the selection unless Ctrl is held.
void TDBDataGrid::MoveBySelect(int Distance, bool ShiftHeld, bool CtrlHeld, bool FromArrow)
{
    TDataSet* ds = DataSet();
    if (HasOption(dgMultiSelect) && dataLink_->Active()) {
        bool selectTarget = false;
        if (!ShiftHeld || !FromArrow) {
            if (!CtrlHeld) ClearSelection();
        } else if (anchorSet_) {
            const TDGBookmarkData cur = selected_->CurrentRowData();
            const int cmp = ds->CompareBookmarks(cur.Bookmark, anchor_.Bookmark);
            // cmp is positive when the current row lies after the anchor. On the anchor itself it
            // is 0, so either direction counts as moving away and selects the row reached.
            const bool towardsAnchor = (Distance < 0 && cmp > 0) || (Distance > 0 && cmp < 0);
            if (towardsAnchor)
                selected_->SetCurrentRowSelected(false);
            else
                selectTarget = true;
        } else {
            // The first Shift+arrow makes the row being left the anchor and selects it, so the
            // range includes its starting point.
            anchor_ = selected_->CurrentRowData();
            anchorSet_ = true;
            selected_->SetCurrentRowSelected(true);
            selectTarget = true;
        }
        dataLink_->MoveBy(Distance);
        if (selectTarget) selected_->SetCurrentRowSelected(true);
        InvalidateGrid();
    } else
        dataLink_->MoveBy(Distance);
}

// ---- keyboard ------------------------------------------------------------------------------

void TDBDataGrid::KeyDown(int& key, Qt::KeyboardModifiers shift)
{
    HideCellHint();
    // key is passed by reference and 0 means consumed. A handler can set it to 0 to suppress the
    // grid's own action; below, a plain return leaves the key for further handling, while reaching
    // the end of the function consumes it.
    if (OnKeyDown) {
        OnKeyDown(*this, key, shift);
        if (key == 0) return;
    }
    if (!dataLink_->Active()) return;
    TDataSet* ds = DataSet();
    const bool ctrl = shift & Qt::ControlModifier, sh = shift & Qt::ShiftModifier;
    const bool navKey = key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Return ||
                        key == Qt::Key_Enter || key == Qt::Key_Escape || key == Qt::Key_PageUp ||
                        key == Qt::Key_PageDown || key == Qt::Key_End || key == Qt::Key_Home ||
                        key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up ||
                        key == Qt::Key_Down || key == Qt::Key_Insert || key == Qt::Key_F2;
    // Navigation and Ctrl combinations end a quick search. Pressing Shift or Ctrl alone does not,
    // and neither do ordinary characters, which would extend the search text.
    if ((navKey || (ctrl && key != Qt::Key_Shift && key != Qt::Key_Control)) && qsWindow_)
        CloseQuickSearchWindow();
    const int v = VisibleDataRows();
    auto canAppend = [&] {
        return ds->CanModify() && !readOnly_ && HasOption(dgEditing) && !HasOption(dgNoAppendRecords);
    };
    // Steps to the next record. A new record without input is cancelled instead of being stepped
    // over, unless it is at the end, where the key does nothing. When the step runs past the last
    // record and appending is allowed, a new record is started, so the Down key can be used to
    // enter several records.
    auto down = [&](bool withSelect, bool fromArrow) {
        if (ds->State() == TDataSetState::dsInsert && !ds->Modified() && !dataLink_->Modified) {
            if (ds->InsertPosition() >= ds->RecordCount()) return; // at the end nothing happens
            ds->Cancel();
        } else if (withSelect)
            MoveBySelect(1, sh, ctrl, fromArrow);
        else
            dataLink_->MoveBy(1);
        if (ds->Eof() && canAppend() && ds->State() == TDataSetState::dsBrowse) {
            ClearSelection();
            ds->Append();
        }
    };
    // An untouched new record at the end is cancelled and the step stops there, since the cancel
    // already takes the cursor off that row.
    auto up = [&](bool withSelect, bool fromArrow) {
        if (ds->State() == TDataSetState::dsInsert && !ds->Modified() && !dataLink_->Modified &&
            ds->InsertPosition() >= ds->RecordCount()) {
            ds->Cancel();
            return;
        }
        if (withSelect)
            MoveBySelect(-1, sh, ctrl, fromArrow);
        else
            dataLink_->MoveBy(-1);
    };
    // Returns the nearest column after from, in the direction of step, that is not hidden by a
    // width of 0, or -1. from itself is not tested, so Home passes indOffset_ - 1: with indOffset_
    // 1 and column 1 hidden, it looks at 1 and returns 2.
    auto nextCol = [&](int from, int step) {
        for (int c = from + step; c >= indOffset_ && c < ColCount(); c += step)
            if (ColWidth(c) > 0) return c;
        return -1;
    };
    switch (key) {
    case Qt::Key_Space:
        if (ctrl && HasOption(dgMultiSelect)) {
            // The key event carries its character too, so consuming the key here is what keeps
            // the space from reaching quick search.
            selected_->SetCurrentRowSelected(!selected_->GetCurrentRowSelected());
            break;
        }
        // A plain space is not consumed, so its character still arrives in KeyPress and can become
        // part of a quick search text.
        return;
    case Qt::Key_PageUp:
        if (ctrl)
            ds->First();
        else {
            ClearSelection();
            // A page is one row less than what is visible, so one row stays in view for
            // orientation: 10 visible rows scroll by 9. The max keeps the step at 1 when only one
            // row or none fits.
            ScrollBy(-std::max(1, v - 1), false);
        }
        break;
    case Qt::Key_PageDown:
        if (ctrl)
            ds->Last();
        else {
            ClearSelection();
            ScrollBy(std::max(1, v - 1), false);
        }
        break;
    case Qt::Key_Home:
    case Qt::Key_End: {
        const bool home = key == Qt::Key_Home;
        // Home and End go to the first or last record where moving between columns makes no sense,
        // with a single column or with row selection. Otherwise, and with Ctrl in a grid without
        // row selection, they go to the first or last visible column.
        if (!ctrl && (columns_->Count() == 1 || HasOption(dgRowSelect))) {
            ClearSelection();
            home ? ds->First() : ds->Last();
        } else if (!HasOption(dgRowSelect)) {
            const int c = home ? nextCol(indOffset_ - 1, 1) : nextCol(ColCount(), -1);
            if (c >= 0) MoveCol(c);
        }
        break;
    }
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const int step = key == Qt::Key_Left ? -1 : 1;
        if (HasOption(dgRowSelect)) {
            if (ctrl)
                step < 0 ? up(false, false) : down(false, false);
            else {
                // Scroll one non-empty column when columns lie beyond the visible ones.
                int c = LeftCol() + step;
                while (c >= vcl::TCustomGrid::FixedCols() && c < ColCount() && ColWidth(c) == 0)
                    c += step;
                // Scrolling to the right stops once the last column is in view: LeftCol 3 with 5
                // visible columns reaches ColCount 8.
                if (step > 0 && LeftCol() + VisibleColCount() >= ColCount()) break;
                if (c >= vcl::TCustomGrid::FixedCols() && c < ColCount()) SetLeftCol(c);
            }
        } else {
            const int c = nextCol(Col(), step);
            if (c >= 0) MoveCol(c);
        }
        break;
    }
    case Qt::Key_Up:
        // With Ctrl the cursor moves without touching the selection, so that single rows can then
        // be toggled with Ctrl+Space.
        up(!ctrl, true);
        break;
    case Qt::Key_Down:
        down(!ctrl, true);
        break;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: {
        if (shift & Qt::AltModifier) return;
        // Qt normally reports Shift+Tab as Key_Backtab; the Shift test covers a Tab that arrives
        // with the modifier.
        const bool back = key == Qt::Key_Backtab || sh;
        int c = Col();
        for (;;) {
            c += back ? -1 : 1;
            if (c < indOffset_ || c >= ColCount()) break;
            // Tab stops only at columns where something can be entered, skipping hidden and
            // read-only ones.
            if (ColWidth(c) > 0 && !(*columns_)[c - indOffset_].ReadOnly()) break;
        }
        if (c >= indOffset_ && c < ColCount()) {
            MoveCol(c);
        } else {
            // Past the edge of the row, Tab goes on in the neighbouring record at its last or
            // first visible column. The false marks the move as not coming from an arrow, so the
            // Shift of Shift+Tab does not extend the selection.
            if (back) {
                up(true, false);
                const int last = nextCol(ColCount(), -1);
                if (last >= 0) MoveCol(last);
            } else {
                down(true, false);
                const int first = nextCol(indOffset_ - 1, 1);
                if (first >= 0) MoveCol(first);
            }
        }
        break;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The typed text is written first, so the handler of OnDblClick sees the new field value.
        if (!HasOption(dgAlwaysShowEditor)) UpdateData();
        if (OnDblClick) OnDblClick(*this, Col(), Row());
        break;
    case Qt::Key_Escape:
        CancelPendingEdit();
        ClearSelection();
        if (!HasOption(dgAlwaysShowEditor)) HideEditor();
        // Ends a column move without moving anything. With pressedTitle_ back at -2, meaning no
        // title is pressed, the later MouseUp finds neither a drag nor a title click.
        if (titleDrag_) {
            titleDrag_ = false;
            pressedTitle_ = -2;
            viewport()->unsetCursor();
            InvalidateGrid();
        }
        break;
    case Qt::Key_Insert:
        if (ds->CanModify() && !readOnly_ && HasOption(dgEditing)) {
            ClearSelection();
            ds->Insert();
        }
        break;
    case Qt::Key_F2:
        ShowEditor();
        break;
    default:
        return;
    }
    key = 0;
}

void TDBDataGrid::KeyPress(QString& text)
{
    // A single character is dropped after swallowChar_ has been set. While the flag is on,
    // CanEditShow also refuses to open the editor.
    if (swallowChar_) {
        swallowChar_ = false;
        text.clear();
        return;
    }
    if (text.isEmpty()) return;
    if (QuickSearchKey(text[0])) text.clear();
}

// Undoes in two steps. The first call throws away only the text typed into the cell; with Modified
// cleared, a second call finds the dataset still editing and cancels the whole record.
void TDBDataGrid::CancelPendingEdit()
{
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active()) return;
    if (dataLink_->Modified) {
        // The field's value is shown again; the record edit goes on.
        dataLink_->Modified = false;
        editText_ = GetEditText(Col(), Row());
        if (InplaceEditor()) InplaceEditor()->UpdateContents();
    } else if (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert)
        ds->Cancel();
}

// ---- quick search --------------------------------------------------------------------------

void TDBDataGrid::ShowQuickSearchWindow()
{
    // The window becomes a child of the grid's parent where there is one, so it is placed in the
    // parent's coordinates; a top-level grid holds it itself.
    QWidget* parent = parentWidget() ? parentWidget() : this;
    auto* w = new QFrame(parent);
    w->setObjectName("QuickSearchWindow");
    w->setFrameShape(QFrame::StyledPanel);
    w->setFocusPolicy(Qt::NoFocus);
    auto* lay = new QVBoxLayout(w);
    lay->setContentsMargins(1, 1, 1, 1);
    lay->setSpacing(0);
    auto* cap = new QLabel(quickSearch_.WindowTitle, w);
    cap->setObjectName("QuickSearchTitle");
    auto* ed = new QLineEdit(w);
    ed->setReadOnly(true);
    // Neither the frame nor its edit takes the focus, so typing keeps reaching the grid, which
    // copies its search text into this read-only edit.
    ed->setFocusPolicy(Qt::NoFocus);
    ed->setObjectName("QuickSearchEdit");
    lay->addWidget(cap);
    lay->addWidget(ed);
    w->adjustSize();
    const QPoint bottomLeft =
        mapTo(parent, viewport()->geometry().bottomLeft()) - (parent == this ? QPoint() : QPoint());
    const QPoint gridLeft = parent == this ? QPoint(0, 0) : mapTo(parent, QPoint(0, 0));
    // Lines the window up with the bottom of the data area. The bottom of a QRect is its last
    // pixel, hence the +1: with the bottom at 299 and a height of 40 the window starts at 260 and
    // covers 260 to 299.
    w->move(gridLeft.x(), bottomLeft.y() - w->height() + 1);
    w->show();
    w->raise();
    qsWindow_ = w;
    qsEdit_ = ed;
    if (quickSearch_.WindowAutoHide) {
        qsHideTimer_ = vcl::TUiClock::Current().CreateTimer();
        qsHideTimer_->SetInterval(quickSearch_.Delay);
        qsHideTimer_->OnTimer = [this] {
            qsHideTimer_->Stop();
            // Closing releases the timer whose handler is running right now, so it is put off
            // until the event loop gets control again.
            QMetaObject::invokeMethod(
                this, [this] { CloseQuickSearchWindow(); }, Qt::QueuedConnection);
        };
        qsHideTimer_->Start();
    }
}

// Can be called at any time, since a missing timer or window is skipped. The search text is
// dropped too, so the next character begins a new search.
void TDBDataGrid::CloseQuickSearchWindow()
{
    if (qsHideTimer_) {
        qsHideTimer_->Stop();
        qsHideTimer_.reset();
    }
    if (qsWindow_) {
        qsWindow_->hide();
        qsWindow_->deleteLater();
        qsWindow_ = nullptr;
        qsEdit_ = nullptr;
    }
    qsText_.clear();
}

// Handles one typed character and returns true when quick search has used it up. It works only in
// a grid without dgEditing, where typing cannot mean cell input, and needs a sorted column to
// search in.
bool TDBDataGrid::QuickSearchKey(QChar Key)
{
    const char16_t k = Key.unicode();
    const bool isBack = k == 8, isEsc = k == 27;
    // Characters: every printable one from U+0020 except U+007F (Unicode in place of 32..255).
    const bool isChar = k >= 0x20 && k != 0x7F && Key.isPrint();
    if (!quickSearch_.Enabled || !(isBack || isEsc || isChar) || HasOption(dgEditing) || sortColumn_ < 0 ||
        !dataLink_->Active())
        return false;
    if (quickSearch_.ShowWindow && !qsWindow_ && !isBack && !isEsc) ShowQuickSearchWindow();
    if (isEsc && qsWindow_) {
        CloseQuickSearchWindow();
        return true;
    }
    // Restarting the timer with each key keeps the window open while the user goes on typing.
    if (qsHideTimer_ && qsHideTimer_->Active()) {
        qsHideTimer_->Stop();
        qsHideTimer_->Start();
    }
    const int64_t now = vcl::TUiClock::Current().NowMs();
    // Without a window, a pause separates one search from the next. With Delay 1000, keys at 0 and
    // 900 ms form one text, while a key at 2000 ms starts anew. A visible window keeps its text
    // until it closes.
    if (now - qsLastTick_ > quickSearch_.Delay && !quickSearch_.ShowWindow) qsText_.clear();
    qsLastTick_ = now;
    TDataSet* ds = DataSet();
    if (isChar) {
        if (qsText_.size() < 32) qsText_ += Key;
        // Only an appended character searches; Backspace and Esc keep the current record.
        ds->DisableControls();
        int position = dataLink_->DataSetPosition();
        try {
            // When no record matches the longer text, the last character is taken back, so a
            // mistyped key neither moves the cursor nor spoils the rest of the search.
            if (!FindQuickSearchText(qsText_, position)) qsText_.chop(1);
        } catch (...) {
            ds->EnableControls();
            throw;
        }
        ds->EnableControls();
    } else if (isBack)
        qsText_.chop(1);
    if (qsEdit_) qsEdit_->setText(qsText_);
    Refresh();
    UpdateScrollBar();
    return true;
}

// Searches the sorted column's display texts row by row for one that starts with Text. On success
// the cursor and Position move to the hit; otherwise the cursor returns to its record and Position
// is unchanged. The search does not wrap around to the top.
bool TDBDataGrid::FindQuickSearchText(const QString& Text, int& Position)
{
    TDataSet* ds = DataSet();
    if (sortColumn_ < 0 || sortColumn_ >= columns_->Count()) return false;
    TField* f = (*columns_)[sortColumn_].Field();
    if (!f || Text.isEmpty()) return false;
    const TBookmark back = ds->GetBookmark();
    const std::string needle = U8(Text);
    const int n = ds->RecordCount();
    // The first character searches from the top, later ones from the current row. If "a" stopped
    // at row 4, no row above it starts with "a", so "ab" needs no look there either.
    const int start = Text.size() == 1 ? 0 : std::max(0, Position);
    for (int row = start; row < n; ++row) {
        std::string shown;
        {
            // The scope lets the field read another row without moving the cursor. It is closed
            // before SetRecNo makes the real move.
            TClientDataSet::TRowScope scope(*ds, row);
            shown = f->DisplayText();
        }
        if (QString::fromStdString(shown).size() >= Text.size() && StartsWithFolded(shown, needle, true)) {
            // Record numbers count from 1 and rows from 0.
            ds->SetRecNo(row + 1);
            Position = row;
            return true;
        }
    }
    if (ds->BookmarkValid(back)) ds->GotoBookmark(back);
    return false;
}

// ---- mouse ---------------------------------------------------------------------------------

void TDBDataGrid::AutoSizeColumn(int GridCol)
{
    const int ci = GridCol - indOffset_;
    if (ci < 0 || ci >= columns_->Count() || !dataLink_->Active()) return;
    TDBDataGridColumn& col = (*columns_)[ci];
    const QFontMetrics fm(col.Font());
    int best = 0;
    // Reading the field texts redirects the link's active record row by row; the lock and the
    // final -1 keep that from being taken for a cursor move. Only the records held by the link are
    // measured, not the whole dataset.
    LockDataLink();
    for (int b = 0; b < dataLink_->RecordCount(); ++b) {
        dataLink_->SetActiveRecord(b);
        TCellAttribs a;
        a.Text = FieldDisplayText(col.Field());
        a.Alignment = col.Alignment();
        DoSetCellAttributes(ci, titleRows_, &col, 0, a);
        int w = fm.horizontalAdvance(a.Text) + a.TextLeft - 2;
        if (a.ImageIndex >= 0 && images_) w += images_->Width() + (a.Text.isEmpty() ? 0 : 2);
        best = std::max(best, w);
    }
    dataLink_->SetActiveRecord(-1);
    UnlockDataLink();
    // Adds some room to the widest cell: 80 pixels of text with TextLeft 2 give 80, and so a width
    // of 85. The result stays between 4 pixels and the visible width, and the inner max keeps
    // those bounds in order in a very narrow viewport.
    col.SetWidth(std::clamp(best + 5, 4, std::max(4, viewport()->width())));
    ColumnChanged(&col);
}

// Sorts a press into cases, first match wins: column boundary, no cell or closed dataset, double
// click with a handler, title, data cell. Title clicks and drags are only prepared here;
// TrackMouse and MouseUp decide what becomes of them. OnMouseDown is raised at the end of each
// case, after the grid has done its part.
void TDBDataGrid::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y, bool dbl)
{
    TakeFocus();
    // A click that could not move the focus here (another control kept it) does nothing. The
    // window's focus widget tells: in a window that is not active yet, which on X11 happens after
    // the click that activates it, hasFocus() is still false although the focus went here.
    QWidget* focused = window()->focusWidget();
    if (focused != this && !(InplaceEditor() && focused == InplaceEditor()) && focusPolicy() != Qt::NoFocus)
        return;
    if (columns_->Count() == 0) return;
    HideCellHint();
    CloseQuickSearchWindow();
    mouseDownPos_ = QPoint(x, y);
    leftDown_ = button == Qt::LeftButton;
    const vcl::TGridCoord cell = MouseCoord(x, y);
    // Only arms a drag. It starts in TrackMouse once the pointer has moved far enough, so a normal
    // click stays a click; Shift and Ctrl are left to selecting.
    dragArmed_ = DragModeAutomatic && leftDown_ && cell.Y >= titleRows_ && cell.X >= indOffset_ && !dbl &&
                 !(shift & (Qt::ShiftModifier | Qt::ControlModifier));
    int sizing = -1;
    auto fire = [&] {
        if (OnMouseDown) OnMouseDown(*this, button, shift, x, y);
    };
    if (CalcSizingState(x, y, sizing) && button == Qt::LeftButton) {
        UpdateData();
        if (dbl && dataLink_->Active()) {
            AutoSizeColumn(sizing);
        } else {
            // Remembered for MouseUp, which must not treat the end of a column resize as a click
            // on a cell.
            sizingByPlatform_ = true;
            vcl::TCustomGrid::MouseDown(button, shift, x, y, dbl);
        }
        fire();
        return;
    }
    TDataSet* ds = DataSet();
    if (cell.X < 0 || cell.Y < 0 || !ds || !ds->Active()) {
        fire();
        return;
    }
    if (dbl && OnDblClick) {
        const int cx = cell.X, cy = cell.Y;
        // The handler runs after the mouse event is finished, so it can open a dialog or change
        // the grid. The cell is copied, and the handler is tested again because it may have been
        // removed in the meantime.
        QMetaObject::invokeMethod(
            this,
            [this, cx, cy] {
                if (OnDblClick) OnDblClick(*this, cx, cy);
            },
            Qt::QueuedConnection);
        fire();
        return;
    }
    if (button == Qt::LeftButton && cell.Y < titleRows_ && cell.X >= indOffset_) {
        pressedTitle_ = cell.X - indOffset_;
        pressedInside_ = true;
        titleDragStarted_ = false;
        InvalidateCell(cell.X, cell.Y);
    }
    if (cell.Y < titleRows_) {
        // A press on a title may lead to a sort or a column move, so typed text goes to its field
        // while the column is still the same.
        if (HasOption(dgColumnResize)) UpdateData();
        fire();
        return;
    }
    if (dataLink_->Active()) {
        ++updateLock_;
        try {
            HideEditor();
            const int target = cell.Y;
            const bool ctrl = shift & Qt::ControlModifier, sh = shift & Qt::ShiftModifier;
            // The row before the click moves anything. Further down, the editor opens only if the
            // click hit this row, so a first click on another row just goes there.
            const int cur = Row();
            if (HasOption(dgMultiSelect)) {
                // The current row joins an empty selection first. With the cursor on row 2,
                // Ctrl+click on row 5 therefore selects both 2 and 5.
                if (ctrl && selected_->Count() == 0) selected_->SetCurrentRowSelected(true);
                if (sh && target != cur) {
                    const int step = target > cur ? 1 : -1;
                    selected_->SetCurrentRowSelected(true);
                    // Shift+click steps through the records so that each one can be selected by
                    // its own bookmark: from 3 to 6 it selects 3, then 4, 5 and 6. The cursor is
                    // then already on the target.
                    for (int r = cur; r != target; r += step) {
                        dataLink_->MoveBy(step);
                        selected_->SetCurrentRowSelected(true);
                    }
                }
            }
            const int pos = RecordOfGridRow(target);
            // A click below the last record moves nothing.
            if (target != Row() && pos < dataLink_->DataSetRows()) dataLink_->MoveBy(target - Row());
            if (!HasOption(dgRowSelect) && cell.X >= indOffset_) MoveCol(cell.X);
            if (HasOption(dgMultiSelect)) {
                anchorSet_ = false;
                if (ctrl)
                    selected_->SetCurrentRowSelected(!selected_->GetCurrentRowSelected());
                else if (!sh) {
                    // A right click, or a press that may start a drag, on a row already selected
                    // keeps the selection, so that the menu or the drag can apply to all selected
                    // rows.
                    const bool keep = (button == Qt::RightButton || DragModeAutomatic) &&
                                      selected_->GetCurrentRowSelected();
                    if (!keep) selected_->Clear();
                }
            }
            if (button == Qt::LeftButton && ((cell.X == Col() && cell.Y == cur && !HasOption(dgRowSelect)) ||
                                             HasOption(dgAlwaysShowEditor)))
                ShowEditor();
            else
                InvalidateEditor();
        } catch (...) {
            --updateLock_;
            throw;
        }
        --updateLock_;
        InvalidateGrid();
    }
    fire();
}

void TDBDataGrid::MouseMove(Qt::KeyboardModifiers shift, int x, int y)
{
    TrackMouse(shift, x, y);
    if (OnMouseMove && !loading_) OnMouseMove(*this, shift, x, y);
}

// Follows the pointer for several jobs: starting a drag, scrolling at the edges, the highlighted
// cell with its hint, and moving a column by its title. hotCol_ and hotRow_ hold the cell under
// the pointer, or -1.
void TDBDataGrid::TrackMouse(Qt::KeyboardModifiers shift, int x, int y)
{
    if (columns_->Count() == 0 || loading_) return;
    if (GridState() == vcl::TGridState::gsColSizing) {
        vcl::TCustomGrid::MouseMove(shift, x, y);
        return;
    }
    const vcl::TGridCoord cell = MouseCoord(x, y);
    if (dragArmed_ && (QPoint(x, y) - mouseDownPos_).manhattanLength() >= QApplication::startDragDistance()) {
        // Disarming makes OnStartDrag come once per press, and clearing leftDown_ keeps the drag
        // from also scrolling the grid at its edges.
        dragArmed_ = false;
        leftDown_ = false;
        if (OnStartDrag) OnStartDrag(*this);
        return;
    }
    // Selecting with the button held beyond the top or bottom edge scrolls on a timer.
    if (leftDown_ && pressedTitle_ < 0 && dataLink_->Active()) {
        const int dir = y < FixedHeight() ? -1 : y >= viewport()->height() ? 1 : 0;
        // The timer is touched only when the direction changes; restarting it on each mouse move
        // would keep putting off the next scroll step.
        if (dir != timedScrollDir_) {
            timedScrollDir_ = dir;
            if (!scrollTimer_) {
                scrollTimer_ = vcl::TUiClock::Current().CreateTimer();
                scrollTimer_->SetInterval(60);
                scrollTimer_->OnTimer = [this] { TimedScroll(); };
            }
            dir ? scrollTimer_->Start() : scrollTimer_->Stop();
        }
    }
    int sizing = -1;
    const bool onBoundary = CalcSizingState(x, y, sizing);
    // On the offscreen platform the window counts as active whatever it reports, so hints work
    // there as well.
    const bool active = window()->isActiveWindow() || QGuiApplication::platformName() == "offscreen";
    if (pressedTitle_ < 0) {
        // Within the same cell nothing needs repainting and the hint timer is left to run;
        // restarting it would delay the hint for as long as the pointer moves.
        if (cell.X == hotCol_ && cell.Y == hotRow_ && !onBoundary) {
            vcl::TCustomGrid::MouseMove(shift, x, y);
            return;
        }
        HideCellHint();
        if (hotCol_ >= 0) InvalidateCell(hotCol_, hotRow_);
        hotCol_ = hotRow_ = -1;
        hoverTimer_->Stop();
        if (!onBoundary && viewport()->rect().contains(x, y) && cell.X >= 0 && cell.Y >= 0) {
            if (HasOption(dgShowHint) && dataLink_->Active() && active) {
                hintTimer_->SetInterval(HintPauseMs);
                hintTimer_->Start();
                hoverTimer_->Start();
            }
            hotCol_ = cell.X;
            hotRow_ = cell.Y;
            if (cell.Y < titleRows_ || cell.X < indOffset_) {
                hoverTimer_->Start();
                InvalidateCell(hotCol_, hotRow_);
            }
        }
    } else {
        const int pressedGridCol = pressedTitle_ + indOffset_;
        if (HasOption(dgColMoving) && cell.Y >= 0 && cell.Y < titleRows_) {
            if (cell.X != hotCol_) {
                if (hotCol_ >= 0) InvalidateCell(hotCol_, 0);
                hotCol_ = cell.X;
                hotRow_ = 0;
                InvalidateCell(hotCol_, 0);
            }
            // A title drag begins after more than 3 pixels sideways. titleDragStarted_ stays set
            // for the rest of the press, so a drag that left the title row resumes at once when
            // the pointer comes back.
            if (!titleDrag_ && (std::abs(x - mouseDownPos_.x()) > 3 || titleDragStarted_) &&
                pressedTitle_ >= 0) {
                titleDrag_ = true;
                titleDragStarted_ = true;
                mouseDownPos_ = QPoint(-1000, -1000);
                viewport()->setCursor(Qt::DragMoveCursor);
                hotCol_ = cell.X;
                InvalidateGrid();
            }
        } else if (titleDrag_) {
            // Outside the title row the drag is suspended. Releasing the button there moves no
            // column, because MouseUp then sees no drag.
            titleDrag_ = false;
            viewport()->unsetCursor();
            InvalidateGrid();
        }
        if (!titleDrag_) {
            // The pressed look follows the pointer: the title pops up when the pointer leaves it
            // and goes down again on return.
            const bool inside = cell.X == pressedGridCol && cell.Y == 0;
            if (inside != pressedInside_) {
                pressedInside_ = inside;
                InvalidateCell(pressedGridCol, 0);
            }
        }
    }
    vcl::TCustomGrid::MouseMove(shift, x, y);
}

// MouseDown keeps the selection when a drag might follow. If the drag is given up on the current
// row, it was a plain click after all, so the selection is cleared now.
void TDBDataGrid::DragCanceled(QPoint ViewportPos)
{
    if (MouseCoord(ViewportPos.x(), ViewportPos.y()).Y == Row()) ClearSelection();
}

// Each tick brings one more record into view at the edge the pointer has passed. With TopRecord
// 20, 10 visible rows and the cursor on 25, scrolling down targets 30 and moves by 5; scrolling up
// targets 19 and moves by -6.
void TDBDataGrid::TimedScroll()
{
    if (!dataLink_->Active() || timedScrollDir_ == 0) return;
    try {
        // Up: the record above the first visible one; down: the one below the last visible one.
        const int pos = dataLink_->DataSetPosition();
        const int target = timedScrollDir_ < 0 ? TopRecord() - 1 : TopRecord() + VisibleDataRows();
        if (target >= 0 && target < dataLink_->DataSetRows()) dataLink_->MoveBy(target - pos);
    } catch (...) {
        // The timer is stopped before the error is shown; otherwise it would go on firing and
        // raise the same error again and again.
        timedScrollDir_ = 0;
        scrollTimer_->Stop();
        HandleEventException();
    }
}

// Checks the real pointer position on a timer, so the highlight and the hint also go away when no
// mouse event told the grid that the pointer has left.
void TDBDataGrid::HoverTick()
{
    if (pressedTitle_ >= 0) return;
    const QPoint p = viewport()->mapFromGlobal(QCursor::pos());
    if (!underMouse() || !viewport()->rect().contains(p)) {
        HideCellHint();
        if (hotCol_ >= 0) InvalidateCell(hotCol_, hotRow_);
        hotCol_ = hotRow_ = -1;
        hoverTimer_->Stop();
    }
}

void TDBDataGrid::leaveEvent(QEvent* e)
{
    vcl::TCustomGrid::leaveEvent(e);
    // While a title is held down its state must survive outside the grid, because the drag can
    // come back.
    if (pressedTitle_ >= 0) return;
    HideCellHint();
    if (hotCol_ >= 0) InvalidateCell(hotCol_, hotRow_);
    hotCol_ = hotRow_ = -1;
    hoverTimer_->Stop();
}

// Ends whatever MouseDown and TrackMouse began, then raises the click events. A column is moved
// only when a drag is released over another title; a title click needs the release on the same
// title.
void TDBDataGrid::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)
{
    leftDown_ = false;
    dragArmed_ = false;
    timedScrollDir_ = 0;
    if (scrollTimer_) scrollTimer_->Stop();
    if (columns_->Count() == 0) return;
    hoverTimer_->Stop();
    const vcl::TGridCoord cell = MouseCoord(x, y);
    pressedInside_ = false;
    const int pressed = pressedTitle_;
    if (titleDrag_) {
        titleDrag_ = false;
        viewport()->unsetCursor();
        if (cell.Y >= 0 && cell.Y < titleRows_ && cell.X >= indOffset_ && cell.X - indOffset_ != pressed &&
            pressed >= 0) {
            // Cleared before MoveColumn, so that code run by the move no longer sees a pressed
            // title whose index may be out of date.
            pressedTitle_ = -2;
            MoveColumn(pressed + indOffset_, cell.X);
        }
        pressedTitle_ = -2;
        InvalidateGrid();
    } else if (pressed >= 0) {
        pressedTitle_ = -2;
        if (cell.Y >= 0 && cell.Y < titleRows_ && cell.X - indOffset_ == pressed &&
            viewport()->rect().contains(x, y))
            TitleClick(&(*columns_)[pressed]);
        InvalidateGrid();
    }
    pressedTitle_ = -2;
    // Read before the base class handles the release, since that ends the sizing state.
    const bool wasSizing = sizingByPlatform_ || GridState() == vcl::TGridState::gsColSizing;
    vcl::TCustomGrid::MouseUp(button, shift, x, y);
    sizingByPlatform_ = false;
    if (wasSizing) return;
    if (EditorMode() && InplaceEditor()->geometry().contains(x, y)) return;
    if (cell.X >= indOffset_ && cell.X < ColCount() && cell.Y >= 0) {
        TDBDataGridColumn* col = &(*columns_)[cell.X - indOffset_];
        if (button == Qt::LeftButton) {
            if (cell.Y < titleRows_) {
                if (OnTitleClick) OnTitleClick(col);
            } else if (OnCellClick)
                OnCellClick(SelectedColumn());
        } else if (button == Qt::RightButton && col->PopupMenu()) {
            col->PopupMenu()->popup(viewport()->mapToGlobal(QPoint(x, y)));
        }
    }
}

void TDBDataGrid::FocusChanged(bool in)
{
    if (frozen_) return;
    if (!in) {
        HideCellHint();
        CloseQuickSearchWindow();
        // Focus that went to the grid's own editor has not left the grid, so nothing is written
        // back.
        if (!(InplaceEditor() && InplaceEditor()->hasFocus())) {
            try {
                WriteBackOnLeave();
            } catch (...) {
                // The exception goes on to be shown, and HandleEventException then uses this flag
                // to bring the focus back, so the user can correct the value.
                refocusAfterError_ = true; // after the error has been shown
                throw;
            }
        }
    }
    InvalidateGrid();
}

// ---- editing -------------------------------------------------------------------------------

void TDBDataGrid::HandleEventException()
{
    // Meant to be called from a catch block, where the exception is still the current one.
    ShowCurrentException();
    if (refocusAfterError_) {
        // A failed write-back on leaving: the grid takes the focus back once the focus change
        // is over.
        refocusAfterError_ = false;
        QMetaObject::invokeMethod(
            this, [this] { setFocus(); }, Qt::QueuedConnection);
    }
}

// Decides whether the editor may appear in the current cell. OnEditorShow comes last, so a handler
// is asked only about cells that can otherwise be edited, and it can still refuse.
bool TDBDataGrid::CanEditShow() const
{
    if (layoutLock_ > 0 || swallowChar_) return false;
    if (!vcl::TCustomGrid::CanEditShow() && !(HasOption(dgEditing) && !HasOption(dgRowSelect))) return false;
    if (!HasOption(dgEditing) || HasOption(dgRowSelect)) return false;
    if (!dataLink_->Active()) return false;
    // An empty dataset takes an editor only when a record can be appended.
    if (dataLink_->DataSetRows() == 0 && HasOption(dgNoAppendRecords)) return false;
    const int ci = Col() - indOffset_;
    if (ci < 0 || ci >= columns_->Count() || (*columns_)[ci].ReadOnly()) return false;
    bool allow = true;
    if (OnEditorShow) OnEditorShow(const_cast<TDBDataGrid&>(*this), allow);
    return allow;
}

// More than a question: when editing is allowed, it puts the dataset into edit state and marks the
// link as modified, which later makes UpdateData write the text. Call it only when a change is
// really about to happen.
bool TDBDataGrid::CanEditModify()
{
    TDataSet* ds = DataSet();
    if (readOnly_ || !dataLink_->Active() || dataLink_->ReadOnly()) return false;
    TDBDataGridColumn* c = SelectedColumn();
    if (!c || c->ReadOnly()) return false;
    TField* f = c->Field();
    if (!f || !f->CanModify()) return false;
    // A blob's content is not editable as cell text unless a handler supplies the text for it.
    if (f->IsBlob() && !f->HasGetTextHandler()) return false;
    if (ds->State() == TDataSetState::dsBrowse) {
        // An empty dataset has no record to edit, so the input starts a new one.
        if (ds->IsEmpty())
            ds->Append();
        else
            ds->Edit();
    }
    const bool editing = ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert;
    if (editing) dataLink_->Modified = true;
    return editing;
}

bool TDBDataGrid::CanEditAcceptKey(QChar key) const
{
    TDBDataGridColumn* c = const_cast<TDBDataGrid*>(this)->SelectedColumn();
    TField* f = c ? c->Field() : nullptr;
    return dataLink_->Active() && f && f->IsValidChar(key.unicode());
}

// Only text fields bring a length of their own; other fields, or a column without one, report 0.
int TDBDataGrid::GetEditLimit() const
{
    TDBDataGridColumn* c = const_cast<TDBDataGrid*>(this)->SelectedColumn();
    TField* f = c ? c->Field() : nullptr;
    if (f && IsTextType(f->DataType())) return f->Size();
    return 0;
}

// Reads from the current record, whatever row is passed. Although const, it also stores the text
// in editText_, so the buffer UpdateData writes starts out the same as what the editor shows.
QString TDBDataGrid::GetEditText(int c, int r) const
{
    (void)r;
    const int ci = c - indOffset_;
    if (!dataLink_->Active() || ci < 0 || ci >= columns_->Count()) return {};
    TField* f = (*columns_)[ci].Field();
    const QString t = f ? QString::fromStdString(f->Text()) : QString();
    const_cast<TDBDataGrid*>(this)->editText_ = t;
    return t;
}

// Keeps the typed text only in the buffer; the field gets it in UpdateData.
void TDBDataGrid::SetEditText(int c, int r, const QString& value)
{
    (void)c;
    (void)r;
    editText_ = value;
}

// Writes the buffered text to the selected field, and does nothing while the link is locked or
// nothing was typed. It must run before the column or record changes, since it takes the field
// that is selected at the time.
void TDBDataGrid::UpdateData()
{
    if (LinkLocked() > 0 || !dataLink_->Modified) return;
    TField* f = SelectedField();
    // Cleared before SetText, so that notifications caused by the write do not lead to a second
    // one. If SetText throws, the flag stays cleared.
    dataLink_->Modified = false;
    if (!f) return;
    f->SetText(U8(editText_));
    // With the link locked, a handler that changes fields or causes another UpdateData does not
    // start writing again.
    LockDataLink();
    try {
        if (OnUpdateFieldData) OnUpdateFieldData(*this, f);
    } catch (...) {
        UnlockDataLink();
        throw;
    }
    UnlockDataLink();
}

// On leaving the grid a new record without input is cancelled if dgCancelOnExit asks for it.
// Otherwise only the cell's text goes to its field; the record itself is not posted here.
void TDBDataGrid::WriteBackOnLeave()
{
    if (!dataLink_->Active()) return;
    TDataSet* ds = DataSet();
    if (HasOption(dgCancelOnExit) && ds->State() == TDataSetState::dsInsert && !ds->Modified() &&
        !dataLink_->Modified) {
        ds->Cancel();
        return;
    }
    UpdateData();
}

// F is the changed field, or null when the whole record may have changed. The loop does not stop
// at the first hit because several columns can show the same field.
void TDBDataGrid::RecordChanged(TField* F)
{
    if (!F) {
        InvalidateGrid();
    } else {
        for (int i = 0; i < columns_->Count(); ++i)
            if ((*columns_)[i].Field() == F) InvalidateCol(i + indOffset_);
    }
    TField* cur = SelectedField();
    // The editor is refreshed only when the user has typed nothing and the text really differs;
    // otherwise input would be lost or the caret would jump.
    if (EditorMode() && cur && (F == nullptr || F == cur) && !dataLink_->Modified &&
        QString::fromStdString(cur->Text()) != InplaceEditor()->text()) {
        InplaceEditor()->UpdateContents();
        InplaceEditor()->deselect();
    }
}

vcl::TInplaceEdit* TDBDataGrid::CreateEditor()
{
    return new TDBDataGridInplaceEdit(this);
}

void TDBDataGrid::EditButtonClick()
{
    if (OnEditButtonClick) OnEditButtonClick(*this);
}

// ---- editor --------------------------------------------------------------------------------

TDBDataGridInplaceEdit::TDBDataGridInplaceEdit(TDBDataGrid* Grid) : vcl::TInplaceEdit(Grid), dgrid_(Grid)
{
    setObjectName("InplaceEditor");
    // Needed so that moves arrive without a button held down; mouseMoveEvent uses them to switch
    // the cursor shape over the button.
    setMouseTracking(true);
}

TDBDataGridInplaceEdit::~TDBDataGridInplaceEdit()
{
    // The list is created without a Qt parent, so nothing else would delete it.
    delete pickList_;
}

// style_ is 0 for a plain edit, 1 for the ellipsis button, 2 for a pick list and 3 for a lookup
// list. Only 0 has no button.
int TDBDataGridInplaceEdit::ButtonWidth() const
{
    return style_ == 0 ? 0 : style()->pixelMetric(QStyle::PM_ScrollBarExtent);
}

// Without a button the rectangle is null and contains no point, so the mouse handlers need no
// separate test for the style.
QRect TDBDataGridInplaceEdit::ButtonRect() const
{
    const int w = ButtonWidth();
    return w ? QRect(width() - w, 0, w, height()) : QRect();
}

void TDBDataGridInplaceEdit::SetEditStyle(int S)
{
    if (S == style_) return;
    style_ = S;
    // The right margin keeps the text from running under the button: a button 16 pixels wide gives
    // 18.
    setTextMargins(2, 2, ButtonWidth() + 2, 0);
    if (S == 2 && !pickList_) {
        pickList_ = new TPopupListbox(this);
        pickList_->OnCloseUp = [this](bool accept) { CloseUp(accept); };
    }
    update();
}

// Chooses the button from the column before the base class loads the text. A lookup field gets its
// list only if the key field, the column, the grid and the link all allow changes; if not, it
// stays a plain edit and does not fall back to the pick list.
void TDBDataGridInplaceEdit::UpdateContents()
{
    TDBDataGridColumn* c = dgrid_->SelectedColumn();
    TField* f = c ? c->Field() : nullptr;
    int st = 0;
    if (c) {
        switch (c->ButtonStyle()) {
        case TCustomColumnButtonStyle::cbsEllipsis:
            st = 1;
            break;
        case TCustomColumnButtonStyle::cbsNone:
            st = 0;
            break;
        default:
            if (f && f->IsLookup()) {
                TField* key = f->LookupKeyField();
                const bool roAssigned =
                    (c->AssignedValues() & TDBDataGridColumn::cvReadOnly) && c->ReadOnly();
                if (key && key->CanModify() && !roAssigned && !dgrid_->ReadOnly() &&
                    dgrid_->DataLink().Active() && !dgrid_->DataLink().ReadOnly())
                    st = 3;
            } else if (c->HasPickList() && !c->PickList().isEmpty() && !c->ReadOnly())
                st = 2;
        }
    }
    SetEditStyle(st);
    setReadOnly(c && c->ReadOnly());
    vcl::TInplaceEdit::UpdateContents();
}

void TDBDataGridInplaceEdit::paintEvent(QPaintEvent* e)
{
    QLineEdit::paintEvent(e);
    if (style_ == 0) return;
    QPainter p(this);
    TCanvas cv(&p);
    const QRect b = ButtonRect();
    if (style_ == 1) {
        p.fillRect(b, vcl::ToQColor(vcl::clr::clBtnFace));
        cv.DrawEdge(b.adjusted(0, 0, -1, -1), pressed_);
        const int dot = std::max(1, height() / 8);
        // Three dots with two gaps of two dots each take seven dot widths. At a height of 24 a dot
        // is 3 pixels and the group 21, and each dot starts 9 pixels after the one before.
        const int total = dot * 3 + dot * 2 * 2;
        int x = b.left() + (b.width() - total) / 2 + (pressed_ ? 1 : 0);
        const int y = b.top() + (b.height() - dot) / 2 + (pressed_ ? 1 : 0);
        for (int i = 0; i < 3; ++i, x += dot * 3)
            p.fillRect(QRect(x, y, dot, dot), Qt::black);
    } else {
        const bool hasList = style_ == 2 ? (pickList_ != nullptr) : true;
        cv.DrawComboButton(this, b, pressed_, hasList);
    }
}

void TDBDataGridInplaceEdit::keyPressEvent(QKeyEvent* e)
{
    // Exceptions must not pass through Qt's event dispatch, so the event handlers here that can
    // reach the dataset catch them and let the grid show the error.
    try {
        const int k = e->key();
        const bool alt = e->modifiers() & Qt::AltModifier;
        if (style_ == 1 && (k == Qt::Key_Return || k == Qt::Key_Enter) &&
            (e->modifiers() & Qt::ControlModifier)) {
            dgrid_->EditButtonClick();
            e->accept();
            return;
        }
        if (style_ >= 2) {
            if (alt && (k == Qt::Key_Up || k == Qt::Key_Down)) {
                listVisible_ ? CloseUp(true) : DropDown();
                e->accept();
                return;
            }
            if (listVisible_) {
                if ((k == Qt::Key_Return || k == Qt::Key_Enter) && !alt) {
                    CloseUp(true);
                    e->accept();
                    return;
                }
                if (k == Qt::Key_Escape) {
                    CloseUp(false);
                    e->accept();
                    return;
                }
                // The popup never has the focus, so the editor passes its keys on: movement keys
                // as a copied event, characters to the incremental search. All of them are
                // accepted, which keeps them out of the edit text.
                if (pickList_) {
                    if (k == Qt::Key_Up || k == Qt::Key_Down || k == Qt::Key_PageUp ||
                        k == Qt::Key_PageDown || k == Qt::Key_Home || k == Qt::Key_End) {
                        QKeyEvent copy(e->type(), k, e->modifiers(), e->text());
                        QApplication::sendEvent(pickList_, &copy);
                    } else if (k == Qt::Key_Backspace)
                        pickList_->ClearSearch();
                    else if (!e->text().isEmpty())
                        pickList_->TypeKey(e->text()[0]);
                    e->accept();
                    return;
                }
            }
        }
        vcl::TInplaceEdit::keyPressEvent(e);
    } catch (...) {
        dgrid_->HandleEventException();
    }
}

void TDBDataGridInplaceEdit::mousePressEvent(QMouseEvent* e)
{
    try {
        if (e->button() == Qt::LeftButton && ButtonRect().contains(e->pos())) {
            // A press on the button while the list is open only closes it, without taking over a
            // value, and does not open it again.
            if (listVisible_) {
                CloseUp(false);
                return;
            }
            tracking_ = true;
            pressed_ = true;
            update();
            if (style_ >= 2) DropDown();
            return;
        }
        QLineEdit::mousePressEvent(e);
    } catch (...) {
        dgrid_->HandleEventException();
    }
}

void TDBDataGridInplaceEdit::mouseMoveEvent(QMouseEvent* e)
{
    if (ButtonWidth() && ButtonRect().contains(e->pos()))
        setCursor(Qt::ArrowCursor);
    else
        setCursor(Qt::IBeamCursor);
    if (tracking_) {
        const bool over = ButtonRect().contains(e->pos());
        // While the button is held it pops up when the pointer leaves it and goes down again on
        // return, repainting only at these changes.
        if (over != pressed_) {
            pressed_ = over;
            update();
        }
        return;
    }
    QLineEdit::mouseMoveEvent(e);
}

void TDBDataGridInplaceEdit::mouseReleaseEvent(QMouseEvent* e)
{
    try {
        if (tracking_) {
            // The state is reset before the button's event is raised, so a handler that opens a
            // dialog or throws does not leave the button drawn as pressed. Releasing away from the
            // button does nothing.
            const bool wasPressed = pressed_;
            tracking_ = false;
            pressed_ = false;
            update();
            if (style_ == 1 && wasPressed && ButtonRect().contains(e->pos())) dgrid_->EditButtonClick();
            return;
        }
        QLineEdit::mouseReleaseEvent(e);
    } catch (...) {
        dgrid_->HandleEventException();
    }
}

void TDBDataGridInplaceEdit::mouseDoubleClickEvent(QMouseEvent* e)
{
    // A quick second click on the button must not select text, as a double click in a line edit
    // does.
    if (ButtonRect().contains(e->pos())) return;
    QLineEdit::mouseDoubleClickEvent(e);
}

void TDBDataGridInplaceEdit::focusOutEvent(QFocusEvent* e)
{
    // Losing the focus counts as giving up the choice, so the field keeps its value.
    if (listVisible_) CloseUp(false);
    vcl::TInplaceEdit::focusOutEvent(e);
}

void TDBDataGridInplaceEdit::hideEvent(QHideEvent* e)
{
    if (listVisible_) CloseUp(false);
    QLineEdit::hideEvent(e);
    // While the grid is being destroyed no handler is called any more.
    if (!dgrid_->destroying_ && dgrid_->OnEditorHide) dgrid_->OnEditorHide(*dgrid_);
}

// Fills the list for the current column, preselects the row that matches the field, and places the
// popup at the editor. CloseUp later reads the chosen row; for a lookup, row n of the list belongs
// to lookupItems_[n], so both must be filled together.
void TDBDataGridInplaceEdit::DropDown()
{
    if (listVisible_ || style_ < 2) return;
    TDBDataGridColumn* c = dgrid_->SelectedColumn();
    if (!c) return;
    TField* f = c->Field();
    if (!pickList_) {
        pickList_ = new TPopupListbox(this);
        pickList_->OnCloseUp = [this](bool accept) { CloseUp(accept); };
    }
    pickList_->clear();
    pickList_->ClearSearch();
    pickList_->setFont(font());
    lookupItems_.clear();
    if (style_ == 3 && f && f->LookupDataSet() && f->LookupDataSet()->Active()) {
        // The lookup list: result texts of the lookup dataset, keyed by its lookup key.
        TDataSet* lds = f->LookupDataSet();
        TField* result = lds->FindField(f->LookupResultField());
        // Takes the first of several key fields separated by semicolons: "A;B" gives "A". Without
        // a semicolon, find returns npos and the whole name is kept.
        const std::string keyName = f->LookupKeyFields().substr(0, f->LookupKeyFields().find(';'));
        TField* lkey = lds->FindField(keyName);
        TField* key = f->LookupKeyField();
        for (int row = 0; row < lds->RecordCount() && result && lkey; ++row) {
            TClientDataSet::TRowScope scope(*lds, row);
            lookupItems_.emplace_back(QString::fromStdString(result->DisplayText()), lkey->Value());
            pickList_->addItem(lookupItems_.back().first);
            if (key && !key->IsNull() && key->AsString() == lkey->AsString()) pickList_->setCurrentRow(row);
        }
    } else {
        pickList_->addItems(c->PickList());
        pickList_->setCurrentRow(-1);
        if (f && !f->IsNull()) {
            const QString t = QString::fromStdString(f->Text());
            for (int i = 0; i < pickList_->count(); ++i)
                if (pickList_->item(i)->text() == t) {
                    pickList_->setCurrentRow(i);
                    break;
                }
        }
    }
    // Shows no more rows than there are items and at least one when DropDownRows is 0: with 20
    // items and DropDownRows 7 there are 7 rows, with 3 items there are 3.
    const int rows = std::min(pickList_->count(), std::max(1, c->DropDownRows()));
    const int h = rows * pickList_->ItemHeight() + 4;
    int w = width();
    // The list is at least as wide as the editor and grows to its longest item, with room for the
    // scroll bar only when not all items fit.
    for (int i = 0; i < pickList_->count(); ++i)
        w = std::max(w,
                     pickList_->fontMetrics().horizontalAdvance(pickList_->item(i)->text()) + 8 +
                         (rows < pickList_->count() ? style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0));
    QPoint p = mapToGlobal(QPoint(0, height()));
    if (QScreen* s = screen())
        if (p.y() + h > s->availableGeometry().bottom()) p = mapToGlobal(QPoint(0, -h));
    pickList_->setGeometry(p.x(), p.y(), w, h);
    pickList_->show();
    listVisible_ = true;
}

// Hides the list and, if accepted with a row chosen, stores the choice in the dataset. Calls with
// no open list do nothing, so the focus, hide and mouse handlers can all use it freely.
void TDBDataGridInplaceEdit::CloseUp(bool Accept)
{
    if (!listVisible_ || !pickList_) return;
    const int row = pickList_->currentRow();
    const QString value = row >= 0 ? pickList_->item(row)->text() : QString();
    pickList_->hide();
    listVisible_ = false;
    pressed_ = false;
    update();
    if (!Accept || row < 0) return;
    TDBDataGridColumn* c = dgrid_->SelectedColumn();
    TField* f = c ? c->Field() : nullptr;
    if (!f) return;
    // The choice of a lookup goes into the key field, not into the field shown, whose text follows
    // from the key. The dataset must be in edit state before the value is set.
    if (style_ == 3) {
        TField* key = f->LookupKeyField();
        if (!key || !key->CanModify() || row >= static_cast<int>(lookupItems_.size())) return;
        TDataSet* ds = dgrid_->DataSet();
        if (ds->State() == TDataSetState::dsBrowse) ds->Edit();
        key->SetValue(lookupItems_[static_cast<size_t>(row)].second);
        UpdateContents();
    } else if (dgrid_->CanEditModify()) {
        setText(value);
        dgrid_->SetEditText(dgrid_->Col(), dgrid_->Row(), value);
        f->SetText(U8(value));
        // The field already has the value, so the mark is taken back; otherwise UpdateData would
        // write it a second time.
        dgrid_->DataLink().Modified = false;
        selectAll();
    }
}

// ---- pick list -----------------------------------------------------------------------------

TPopupListbox::TPopupListbox(QWidget* Editor) : QListWidget(nullptr)
{
    (void)Editor;
    setObjectName("PickList");
    // The popup must not activate or take the focus: the editor closes the list as soon as it
    // loses the focus, and it also needs the focus to pass on keys.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setUniformItemSizes(true);
    hide();
}

int TPopupListbox::ItemHeight() const
{
    // The platform's 11 pixels, scaled to the font.
    return std::max(11, fontMetrics().height() + 2);
}

// Selects the first item that starts with the characters typed so far. A pause of more than 2
// seconds starts a new text, and at most 32 characters are kept. If nothing matches, the current
// row stays as it is.
void TPopupListbox::TypeKey(QChar C)
{
    const char16_t k = C.unicode();
    if (k == 8 || k == 27) {
        search_.clear();
        return;
    }
    if (k < 0x20 || k == 0x7F) return;
    const int64_t now = vcl::TUiClock::Current().NowMs();
    if (now - lastKey_ > 2000) search_.clear();
    lastKey_ = now;
    if (search_.size() < 32) search_ += C;
    for (int i = 0; i < count(); ++i)
        if (StartsWithFolded(item(i)->text().toStdString(), search_.toStdString(), true)) {
            setCurrentRow(i);
            break;
        }
}

void TPopupListbox::mouseReleaseEvent(QMouseEvent* e)
{
    // The base class goes first, so that the row under the pointer is settled before the callback
    // reads it. Releasing outside the list closes it without a choice.
    QListWidget::mouseReleaseEvent(e);
    if (OnCloseUp) OnCloseUp(rect().contains(e->pos()));
}

} // namespace kastelo
