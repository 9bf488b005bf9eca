/*
 * Implements a scrolling cell grid with fixed rows and columns, and the line edit that is laid
 * over the current cell. leftCol_ and topRow_ describe the scrolled position; loops over the
 * visible cells walk the fixed part first and then jump there. Moving by key or mouse goes through
 * FocusCell(), which asks SelectCell(), changes col_ and row_, scrolls and repaints. Setters that
 * change the layout update the state first, then the scroll bars, then invalidate. Each edit in
 * the editor is handed to SetEditText() at once, so closing the editor needs no commit step.
 */
#include "platform/vcl/CustomGrid.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtGlobal>
#include <algorithm>
#include <exception>

namespace kastelo::vcl
{

// ---- editor --------------------------------------------------------------------------------

TInplaceEdit::TInplaceEdit(TCustomGrid* grid) : QLineEdit(grid->viewport()), grid_(grid)
{
    // The viewport is the parent, so Qt destroys the editor with it, and cell rectangles in
    // viewport coordinates serve as its geometry unchanged.
    setFrame(false);
    hide();
    connect(this, &QLineEdit::textEdited, this, [this](const QString& t) {
        if (!changingText_) grid_->EditorTextChanged(t);
    });
}

void TInplaceEdit::UpdateContents()
{
    // While this is set the textEdited handler ignores changes, so loading the cell's text cannot
    // write it back to the grid.
    changingText_ = true;
    // Set before the text, because QLineEdit cuts text to the limit in force. A grid limit of 0 or
    // less selects 32767, QLineEdit's own default.
    setMaxLength(grid_->GetEditLimit() > 0 ? grid_->GetEditLimit() : 32767);
    setText(grid_->GetEditText(grid_->Col(), grid_->Row()));
    // With everything selected, the first typed character replaces the old text. The grid relies
    // on this when a printable key opens the editor.
    selectAll();
    changingText_ = false;
}

void TInplaceEdit::Move(const QRect& cell)
{
    setGeometry(cell);
    setTextMargins(0, 0, ButtonWidth(), 0);
}

void TInplaceEdit::keyPressEvent(QKeyEvent* e)
{
    const int k = e->key();
    // These keys belong to the grid even while the editor has the focus. Left, Right and plain
    // Home and End are not among them and move the text cursor.
    const bool nav = k == Qt::Key_Up || k == Qt::Key_Down || k == Qt::Key_PageUp || k == Qt::Key_PageDown ||
                     k == Qt::Key_Tab || k == Qt::Key_Backtab || k == Qt::Key_Escape || k == Qt::Key_Return ||
                     k == Qt::Key_Enter || (k == Qt::Key_Home && (e->modifiers() & Qt::ControlModifier)) ||
                     (k == Qt::Key_End && (e->modifiers() & Qt::ControlModifier));
    if (nav) {
        grid_->keyPressEvent(e);
        return;
    }
    const QString t = e->text();
    if (!t.isEmpty() && t[0].isPrint()) {
        if (!grid_->CanEditAcceptKey(t[0]) || !grid_->CanEditModify()) {
            // Accepting a refused key without acting on it stops Qt from offering it to the parent
            // widget.
            e->accept();
            return;
        }
    } else if ((k == Qt::Key_Backspace || k == Qt::Key_Delete) && !grid_->CanEditModify()) {
        e->accept();
        return;
    }
    QLineEdit::keyPressEvent(e);
}

void TInplaceEdit::focusOutEvent(QFocusEvent* e)
{
    QLineEdit::focusOutEvent(e);
    try {
        // Editor and grid count as one for focus: moving between them, or opening a popup such as
        // the context menu, is not reported as a loss.
        if (e->reason() != Qt::PopupFocusReason && !grid_->hasFocus()) grid_->FocusChanged(false);
    } catch (...) {
        grid_->HandleEventException();
    }
}

bool TInplaceEdit::event(QEvent* e)
{
    // Tab must reach the grid instead of moving the focus.
    if (e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
            keyPressEvent(k);
            return true;
        }
    }
    return QLineEdit::event(e);
}

// ---- grid ----------------------------------------------------------------------------------

TCustomGrid::TCustomGrid(QWidget* parent) : QAbstractScrollArea(parent)
{
    colWidths_.assign(5, defaultColWidth_);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setMouseTracking(true);
    setMouseTracking(true);
    // Qt does not erase the background before painting, so Paint() has to cover every pixel of the
    // area it is given.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(1);
    horizontalScrollBar()->setSingleStep(1);
    // actionTriggered comes after the slider position has moved but before the value follows, so
    // the target is read from sliderPosition().
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int action) {
        if (syncingBars_) return;
        try {
            VerticalScrollAction(action, verticalScrollBar()->sliderPosition());
        } catch (...) {
            HandleEventException();
        }
    });
    connect(horizontalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int action) {
        if (syncingBars_) return;
        HorizontalScrollAction(action, horizontalScrollBar()->sliderPosition());
    });
    UpdateScrollRanges();
}

TCustomGrid::~TCustomGrid() = default;

void TCustomGrid::SetColCount(int n)
{
    n = std::max(0, n);
    if (n == ColCount()) return;
    const int old = ColCount();
    colWidths_.resize(static_cast<size_t>(n), defaultColWidth_);
    if (fixedCols_ > n) fixedCols_ = n;
    if (col_ >= n) col_ = std::max(fixedCols_, n - 1);
    if (col_ < fixedCols_) col_ = fixedCols_;
    if (leftCol_ >= n || leftCol_ < fixedCols_) leftCol_ = fixedCols_;
    // Called after the indexes have been adjusted, with the old counts as arguments, so the hook
    // can compare old and new.
    SizeChanged(old, rowCount_);
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetRowCount(int n)
{
    n = std::max(0, n);
    if (n == rowCount_) return;
    const int old = rowCount_;
    rowCount_ = n;
    if (fixedRows_ > n) fixedRows_ = n;
    if (row_ >= n) row_ = std::max(fixedRows_, n - 1);
    if (topRow_ >= n || topRow_ < fixedRows_) topRow_ = fixedRows_;
    // Own heights of removed rows are dropped; otherwise rows added again later would take them
    // over.
    for (auto it = rowHeights_.begin(); it != rowHeights_.end();)
        it = it->first >= n ? rowHeights_.erase(it) : std::next(it);
    SizeChanged(ColCount(), old);
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetFixedCols(int n)
{
    n = std::clamp(n, 0, std::max(0, ColCount()));
    // At least one column stays scrollable here: 5 fixed columns out of 5 become 4.
    if (n >= ColCount() && ColCount() > 0) n = ColCount() - 1;
    fixedCols_ = std::max(0, n);
    if (col_ < fixedCols_) col_ = fixedCols_;
    if (leftCol_ < fixedCols_) leftCol_ = fixedCols_;
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetFixedRows(int n)
{
    n = std::clamp(n, 0, std::max(0, rowCount_));
    if (n >= rowCount_ && rowCount_ > 0) n = rowCount_ - 1;
    fixedRows_ = std::max(0, n);
    if (row_ < fixedRows_) row_ = fixedRows_;
    if (topRow_ < fixedRows_) topRow_ = fixedRows_;
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetDefaultColWidth(int w)
{
    defaultColWidth_ = w;
    // Widths set for single columns are overwritten too, unlike SetDefaultRowHeight(), which
    // leaves rows with their own height alone.
    std::fill(colWidths_.begin(), colWidths_.end(), w);
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetDefaultRowHeight(int h)
{
    if (h == defaultRowHeight_) return;
    defaultRowHeight_ = std::max(1, h);
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetColWidth(int c, int w)
{
    if (c < 0 || c >= ColCount()) return;
    w = std::max(0, w);
    if (colWidths_[static_cast<size_t>(c)] == w) return;
    colWidths_[static_cast<size_t>(c)] = w;
    UpdateScrollRanges();
    InvalidateGrid();
    if (editor_ && editor_->isVisible()) editor_->Move(CellRect(col_, row_));
}

int TCustomGrid::RowHeight(int r) const
{
    auto it = rowHeights_.find(r);
    return it == rowHeights_.end() ? defaultRowHeight_ : it->second;
}

void TCustomGrid::SetRowHeight(int r, int h)
{
    if (r < 0 || r >= rowCount_) return;
    // Only heights that differ from the default are stored, which keeps the map small for long
    // lists and lets RowTop() use its short cut.
    if (h == defaultRowHeight_)
        rowHeights_.erase(r);
    else
        rowHeights_[r] = std::max(0, h);
    UpdateScrollRanges();
    InvalidateGrid();
}

void TCustomGrid::SetGridOptions(unsigned o)
{
    if (o == options_) return;
    options_ = o;
    if (!(options_ & goEditing)) HideEditor();
    if (options_ & goAlwaysShowEditor) ShowEditor();
    InvalidateGrid();
}

void TCustomGrid::SetColor(TColor c)
{
    color_ = c;
    InvalidateGrid();
}

void TCustomGrid::SetFixedColor(TColor c)
{
    fixedColor_ = c;
    InvalidateGrid();
}

int TCustomGrid::FixedHeight() const
{
    int h = 0;
    for (int r = 0; r < fixedRows_; ++r)
        h += RowHeight(r);
    return h;
}

int TCustomGrid::FixedWidth() const
{
    int w = 0;
    for (int c = 0; c < fixedCols_; ++c)
        w += ColWidth(c);
    return w;
}

// Gives the row's top in viewport pixels, or -1 for a row scrolled out above. For a row below the
// viewport the sum may stop early, but it is then already greater than the viewport's height,
// which is enough for the callers.
int TCustomGrid::RowTop(int r) const
{
    if (r < fixedRows_) {
        int y = 0;
        for (int i = 0; i < r; ++i)
            y += RowHeight(i);
        return y;
    }
    if (r < topRow_) return -1;
    int y = FixedHeight();
    // The map is ordered, so its last key tells whether a scrollable row has its own height. If
    // none has, a multiplication will do: one fixed row of 20, topRow_ 5 and default height 20 put
    // row 8 at 20 + 3 * 20 = 80.
    if (rowHeights_.empty() || rowHeights_.rbegin()->first < fixedRows_)
        return y + (r - topRow_) * defaultRowHeight_;
    for (int i = topRow_; i < r; ++i) {
        y += RowHeight(i);
        if (y > viewport()->height()) return y;
    }
    return y;
}

int TCustomGrid::ColLeft(int c) const
{
    if (c < fixedCols_) {
        int x = 0;
        for (int i = 0; i < c; ++i)
            x += ColWidth(i);
        return x;
    }
    if (c < leftCol_) return -1;
    int x = FixedWidth();
    for (int i = leftCol_; i < c; ++i)
        x += ColWidth(i);
    return x;
}

// Counts the rows that fit completely below the fixed ones. With a height of 105, one fixed row
// and rows of 20, the bottoms fall at 40, 60, 80, 100 and 120, so the result is 4. It can be 0,
// which is why paging and the scroll bar take at least 1.
int TCustomGrid::VisibleRowCount() const
{
    const int h = viewport()->height();
    int y = FixedHeight(), n = 0;
    for (int r = topRow_; r < rowCount_; ++r) {
        y += RowHeight(r);
        if (y > h) break;
        ++n;
    }
    return n;
}

int TCustomGrid::VisibleColCount() const
{
    const int w = viewport()->width();
    int x = FixedWidth(), n = 0;
    for (int c = leftCol_; c < ColCount(); ++c) {
        x += ColWidth(c);
        if (x > w) break;
        ++n;
    }
    return n;
}

// Empty for a cell that does not exist, is scrolled out or starts beyond the viewport; a cell that
// is only cut off keeps its full size. Callers use the empty result as a visibility test.
QRect TCustomGrid::CellRect(int c, int r) const
{
    if (c < 0 || r < 0 || c >= ColCount() || r >= rowCount_) return {};
    const int x = ColLeft(c), y = RowTop(r);
    if (x < 0 || y < 0) return {};
    if (x >= viewport()->width() || y >= viewport()->height()) return {};
    return QRect(x, y, ColWidth(c), RowHeight(r));
}

// Cells that are not visible add nothing, because uniting with an empty rectangle leaves the other
// one as it is.
QRect TCustomGrid::BoxRect(int left, int top, int right, int bottom) const
{
    QRect r;
    for (int c = left; c <= right; ++c)
        for (int row = top; row <= bottom; ++row)
            r = r.united(CellRect(c, row));
    return r;
}

TGridCoord TCustomGrid::MouseCoord(int x, int y) const
{
    TGridCoord g;
    int cx = 0;
    for (int c = 0; c < ColCount(); ++c) {
        // From the first scrollable column on, the walk continues at the first visible one. The
        // fixed columns' widths are already in cx, so positions stay in viewport pixels.
        if (c == fixedCols_) {
            c = leftCol_;
            if (c >= ColCount()) break;
        }
        const int w = ColWidth(c);
        // The half-open range gives a border pixel to one column only, and a column of width 0 is
        // never hit. Outside the cells g keeps its initial value.
        if (x >= cx && x < cx + w) {
            g.X = c;
            break;
        }
        cx += w;
        if (cx > viewport()->width()) break;
    }
    int cy = 0;
    for (int r = 0; r < rowCount_; ++r) {
        if (r == fixedRows_) {
            r = topRow_;
            if (r >= rowCount_) break;
        }
        const int h = RowHeight(r);
        if (y >= cy && y < cy + h) {
            g.Y = r;
            break;
        }
        cy += h;
        if (cy > viewport()->height()) break;
    }
    return g;
}

void TCustomGrid::InvalidateCell(int c, int r)
{
    const QRect rc = CellRect(c, r);
    if (!rc.isEmpty()) viewport()->update(rc);
}

void TCustomGrid::InvalidateRow(int r)
{
    const int y = RowTop(r);
    if (y < 0 || y >= viewport()->height()) return;
    viewport()->update(QRect(0, y, viewport()->width(), RowHeight(r)));
}

void TCustomGrid::InvalidateCol(int c)
{
    const int x = ColLeft(c);
    if (x < 0 || x >= viewport()->width()) return;
    viewport()->update(QRect(x, 0, ColWidth(c), viewport()->height()));
}

void TCustomGrid::InvalidateGrid()
{
    viewport()->update();
}

void TCustomGrid::MoveColumn(int from, int to)
{
    if (from == to || from < 0 || to < 0 || from >= ColCount() || to >= ColCount()) return;
    const int w = colWidths_[static_cast<size_t>(from)];
    colWidths_.erase(colWidths_.begin() + from);
    colWidths_.insert(colWidths_.begin() + to, w);
    // The current column stays the same column after the move. Moving column 1 to 3 while col_ is
    // 2 shifts that column left, so col_ becomes 1.
    if (col_ == from)
        col_ = to;
    else if (from < col_ && to >= col_)
        --col_;
    else if (from > col_ && to <= col_)
        ++col_;
    ColumnMoved(from, to);
    InvalidateGrid();
}

void TCustomGrid::ColumnMoved(int from, int to)
{
    (void)from;
    (void)to;
}

void TCustomGrid::SetTopRow(int r)
{
    r = std::clamp(r, fixedRows_, std::max(fixedRows_, rowCount_ - 1));
    if (r == topRow_) return;
    topRow_ = r;
    UpdateScrollRanges();
    InvalidateGrid();
    TopLeftChanged();
}

void TCustomGrid::SetLeftCol(int c)
{
    c = std::clamp(c, fixedCols_, std::max(fixedCols_, ColCount() - 1));
    if (c == leftCol_) return;
    leftCol_ = c;
    UpdateScrollRanges();
    InvalidateGrid();
    if (editor_ && editor_->isVisible()) editor_->Move(CellRect(col_, row_));
    TopLeftChanged();
}

bool TCustomGrid::SelectCell(int c, int r)
{
    (void)c;
    (void)r;
    return true;
}

void TCustomGrid::SizeChanged(int oldColCount, int oldRowCount)
{
    (void)oldColCount;
    (void)oldRowCount;
}

// Moves the current cell. Targets are clamped into the scrollable part first, so callers may pass
// positions such as row_ - 1 unchecked; SelectCell() can then refuse before anything has changed.
void TCustomGrid::FocusCell(int c, int r, bool moveAnchor)
{
    (void)moveAnchor;
    if (ColCount() == 0 || rowCount_ == 0) return;
    c = std::clamp(c, fixedCols_, std::max(fixedCols_, ColCount() - 1));
    r = std::clamp(r, fixedRows_, std::max(fixedRows_, rowCount_ - 1));
    if (c == col_ && r == row_) return;
    if (!SelectCell(c, r)) return;
    // HideEditor() returns the focus from the editor to the grid, and ShowEditor() at the end
    // passes it on when the grid has it, so typing continues in the new cell.
    const bool editing = editor_ && editor_->isVisible();
    // Closed before col_ and row_ change, because HideEditor() repaints the cell they name.
    if (editing) HideEditor();
    if (options_ & goRowSelect)
        InvalidateRow(row_);
    else
        InvalidateCell(col_, row_);
    col_ = c;
    row_ = r;
    // Keep the current column in view.
    if (col_ >= fixedCols_) {
        // Scrolls left in one step, and right column by column until the right edge fits. The
        // bound leftCol_ < col_ ends the loop for a column wider than the viewport, which then
        // starts right after the fixed columns.
        if (col_ < leftCol_)
            SetLeftCol(col_);
        else
            while (leftCol_ < col_ && ColLeft(col_) + ColWidth(col_) > viewport()->width())
                SetLeftCol(leftCol_ + 1);
    }
    if (!ownVScroll_) {
        if (row_ < topRow_)
            SetTopRow(row_);
        else
            while (topRow_ < row_ && RowTop(row_) + RowHeight(row_) > viewport()->height())
                SetTopRow(topRow_ + 1);
    }
    if (options_ & goRowSelect)
        InvalidateRow(row_);
    else
        InvalidateCell(col_, row_);
    if (editing || (options_ & goAlwaysShowEditor)) ShowEditor();
}

// ---- editor hosting ------------------------------------------------------------------------

bool TCustomGrid::CanEditShow() const
{
    return (options_ & goEditing) && !(options_ & goRowSelect) && ColCount() > fixedCols_ &&
           rowCount_ > fixedRows_;
}

TInplaceEdit* TCustomGrid::CreateEditor()
{
    return new TInplaceEdit(this);
}

bool TCustomGrid::EditorMode() const
{
    return editor_ && editor_->isVisible();
}

void TCustomGrid::SetEditorMode(bool on)
{
    on ? ShowEditor() : HideEditor();
}

void TCustomGrid::ShowEditor()
{
    if (!CanEditShow()) {
        HideEditor();
        return;
    }
    if (!editor_) editor_ = CreateEditor();
    const QRect r = CellRect(col_, row_);
    if (r.isEmpty()) return;
    inEditorUpdate_ = true;
    editor_->Move(r);
    UpdateEditor();
    inEditorUpdate_ = false;
    editor_->show();
    // The editor takes the focus only from the grid itself, so showing it does not pull the focus
    // away from another control.
    if (hasFocus()) editor_->setFocus();
}

void TCustomGrid::UpdateEditor()
{
    if (editor_) editor_->UpdateContents();
}

void TCustomGrid::HideEditor()
{
    if (!editor_ || !editor_->isVisible()) return;
    // Read before hide(), since Qt takes the focus from a widget it hides.
    const bool hadFocus = editor_->hasFocus();
    editor_->hide();
    if (hadFocus) setFocus();
    InvalidateCell(col_, row_);
}

void TCustomGrid::InvalidateEditor()
{
    if (EditorMode()) {
        editor_->Move(CellRect(col_, row_));
        UpdateEditor();
    }
}

void TCustomGrid::EditorTextChanged(const QString& text)
{
    SetEditText(col_, row_, text);
}

// ---- scrolling -----------------------------------------------------------------------------

void TCustomGrid::UpdateScrollRanges()
{
    syncingBars_ = true;
    QScrollBar* h = horizontalScrollBar();
    // Bar positions count from the first scrollable column, and the last column can become the
    // leftmost one: 5 columns with 1 fixed give 0 to 3.
    h->setRange(0, std::max(0, ColCount() - fixedCols_ - 1));
    h->setPageStep(std::max(1, VisibleColCount()));
    h->setValue(leftCol_ - fixedCols_);
    if (!ownVScroll_) {
        QScrollBar* v = verticalScrollBar();
        const int vis = std::max(1, VisibleRowCount());
        // Ends at the last full page: 100 rows with 1 fixed and 10 visible give 0 to 89, so
        // topRow_ reaches 90 and rows 90 to 99 show.
        v->setRange(0, std::max(0, rowCount_ - fixedRows_ - vis));
        v->setPageStep(vis);
        v->setValue(topRow_ - fixedRows_);
    }
    syncingBars_ = false;
}

void TCustomGrid::VerticalScrollAction(int action, int position)
{
    (void)action;
    SetTopRow(position + fixedRows_);
}

void TCustomGrid::HorizontalScrollAction(int action, int position)
{
    (void)action;
    SetLeftCol(position + fixedCols_);
}

void TCustomGrid::scrollContentsBy(int dx, int dy)
{
    // Scrolling is by whole rows and columns through the actions; the bars only report.
    (void)dx;
    (void)dy;
}

// Moves the already painted rows by dy pixels, so that Qt repaints only the strip that becomes
// free. The fixed rows stay in place, and a scroll limited to a rectangle does not move child
// widgets such as the editor.
void TCustomGrid::ScrollDataRows(int dy)
{
    const int top = FixedHeight();
    const QRect area(0, top, viewport()->width(), viewport()->height() - top);
    if (area.height() <= 0) return;
    viewport()->scroll(0, dy, area);
}

// ---- painting ------------------------------------------------------------------------------

void TCustomGrid::DrawCell(int c, int r, const QRect& rect, TGridDrawState state)
{
    (void)c;
    (void)r;
    canvas_.BrushColor = (state & gdFixed) ? fixedColor_ : color_;
    canvas_.FillRect(rect);
}

void TCustomGrid::Paint(QPainter& p, const QRect& dirty)
{
    const int w = viewport()->width(), h = viewport()->height();
    // Far edges of the cells walked; what lies beyond is filled at the end. Both stay 0 for an
    // empty grid, which is then filled completely.
    int maxX = 0, maxY = 0;
    auto rowsLoop = [&](auto&& perRow) {
        int y = 0;
        for (int r = 0; r < rowCount_ && y < h; ++r) {
            if (r == fixedRows_) {
                r = topRow_;
                if (r >= rowCount_) break;
            }
            const int rh = RowHeight(r);
            perRow(r, y, rh);
            y += rh;
        }
        maxY = y;
    };
    rowsLoop([&](int r, int y, int rh) {
        if (y + rh <= dirty.top() || y > dirty.bottom()) return;
        int x = 0;
        for (int c = 0; c < ColCount() && x < w; ++c) {
            if (c == fixedCols_) {
                c = leftCol_;
                if (c >= ColCount()) break;
            }
            const int cw = ColWidth(c);
            if (cw > 0 && x + cw > dirty.left() && x <= dirty.right()) {
                const QRect rc(x, y, cw, rh);
                TGridDrawState st = 0;
                if (c < fixedCols_ || r < fixedRows_)
                    st |= gdFixed;
                else if ((r == row_ && c == col_) || ((options_ & goRowSelect) && r == row_)) {
                    // With goRowSelect every scrollable cell of the current row gets here,
                    // otherwise only the current one.
                    st |= gdSelected;
                    if (hasFocus() || (editor_ && editor_->hasFocus())) st |= gdFocused;
                }
                // Clip, pen and font set while drawing a cell must not reach the next one or the
                // grid lines.
                p.save();
                p.setClipRect(rc);
                DrawCell(c, r, rc, st);
                p.restore();
                if (options_ & goLines) {
                    p.setPen(ToQColor(clr::clBtnFace));
                    // The lines take the last pixel column and row of the cell itself, so they are
                    // drawn after its content.
                    p.drawLine(rc.right(), rc.top(), rc.right(), rc.bottom());
                    p.drawLine(rc.left(), rc.bottom(), rc.right(), rc.bottom());
                }
            }
            x += cw;
        }
        maxX = std::max(maxX, x);
    });
    // Beyond the last column and row.
    const QColor bg = ToQColor(color_);
    if (maxX < w) p.fillRect(QRect(maxX, 0, w - maxX, h).intersected(dirty), bg);
    if (maxY < h) p.fillRect(QRect(0, maxY, w, h - maxY).intersected(dirty), bg);
}

void TCustomGrid::paintEvent(QPaintEvent* e)
{
    QPainter p(viewport());
    // canvas_ outlives this call but the painter does not, so the pointer is set for the duration
    // of Paint() and then taken back.
    canvas_.SetPainter(&p);
    canvas_.Font = font();
    Paint(p, e->rect());
    canvas_.SetPainter(nullptr);
}

void TCustomGrid::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    UpdateScrollRanges();
    if (EditorMode()) editor_->Move(CellRect(col_, row_));
}

bool TCustomGrid::viewportEvent(QEvent* e)
{
    return QAbstractScrollArea::viewportEvent(e);
}

// ---- keyboard and mouse --------------------------------------------------------------------

void TCustomGrid::KeyDown(int& key, Qt::KeyboardModifiers shift)
{
    const bool ctrl = shift & Qt::ControlModifier;
    // A key that is dealt with is set to 0 at the end, which is how the caller learns of it; the
    // early returns leave it for further handling. Targets past an edge are clamped by
    // FocusCell(), so Tab in the last column does not wrap.
    switch (key) {
    case Qt::Key_Up:
        FocusCell(col_, row_ - 1);
        break;
    case Qt::Key_Down:
        FocusCell(col_, row_ + 1);
        break;
    case Qt::Key_Left:
        FocusCell(col_ - 1, row_);
        break;
    case Qt::Key_Right:
        FocusCell(col_ + 1, row_);
        break;
    case Qt::Key_PageUp:
        FocusCell(col_, row_ - std::max(1, VisibleRowCount()));
        break;
    case Qt::Key_PageDown:
        FocusCell(col_, row_ + std::max(1, VisibleRowCount()));
        break;
    case Qt::Key_Home:
        ctrl ? FocusCell(col_, fixedRows_) : FocusCell(fixedCols_, row_);
        break;
    case Qt::Key_End:
        ctrl ? FocusCell(col_, rowCount_ - 1) : FocusCell(ColCount() - 1, row_);
        break;
    case Qt::Key_F2:
        ShowEditor();
        break;
    case Qt::Key_Tab:
        if (!(options_ & goTabs)) return;
        FocusCell(col_ + 1, row_);
        break;
    case Qt::Key_Backtab:
        if (!(options_ & goTabs)) return;
        FocusCell(col_ - 1, row_);
        break;
    default:
        return;
    }
    key = 0;
}

bool TCustomGrid::event(QEvent* e)
{
    // With goTabs, Tab and Shift+Tab (not with Alt) move between the cells: the widget's focus
    // chain must not take them first, whatever other controls the window holds.
    if (e->type() == QEvent::KeyPress && (options_ & goTabs)) {
        auto* k = static_cast<QKeyEvent*>(e);
        if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) && !(k->modifiers() & Qt::AltModifier)) {
            keyPressEvent(k);
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TCustomGrid::keyPressEvent(QKeyEvent* e)
{
    try {
        int key = e->key();
        // A key passes up to three stages: KeyDown() for commands, KeyPress() for text, then the
        // editor. The first two can consume it, by setting the key to 0 or by emptying the text.
        KeyDown(key, e->modifiers());
        if (key == 0) {
            e->accept();
            return;
        }
        QString text = e->text();
        if (!text.isEmpty() && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
            KeyPress(text);
            if (text.isEmpty()) {
                e->accept();
                return;
            }
            // A printable key starts the editor with that character.
            if ((options_ & goEditing) && text[0].isPrint() && !EditorMode()) {
                ShowEditor();
                if (EditorMode()) {
                    // Carries the text as KeyPress() left it, and still has to pass the editor's
                    // own checks in TInplaceEdit::keyPressEvent().
                    QKeyEvent copy(QEvent::KeyPress, e->key(), e->modifiers(), text);
                    QApplication::sendEvent(editor_, &copy);
                    e->accept();
                    return;
                }
            }
        }
        e->ignore();
    } catch (...) {
        HandleEventException();
    }
}

bool TCustomGrid::CalcSizingState(int x, int y, int& sizingIndex) const
{
    sizingIndex = -1;
    if (!(options_ & goColSizing)) return false;
    if (y >= FixedHeight() || fixedRows_ == 0) return false;
    int cx = 0;
    for (int c = 0; c < ColCount(); ++c) {
        if (c == fixedCols_) {
            c = leftCol_;
            if (c >= ColCount()) break;
        }
        cx += ColWidth(c);
        // x is compared with the right edge of each column, so sizingIndex names the column to the
        // left of the border. The first match wins.
        if (std::abs(x - cx) <= SizingMargin() && c >= fixedCols_ - 1) {
            sizingIndex = c;
            return c >= 0;
        }
        if (cx > viewport()->width() + SizingMargin()) break;
    }
    return false;
}

void TCustomGrid::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y, bool dbl)
{
    (void)shift;
    (void)dbl;
    if (button != Qt::LeftButton) return;
    int idx = -1;
    if (CalcSizingState(x, y, idx) && idx >= fixedCols_) {
        state_ = TGridState::gsColSizing;
        sizingIndex_ = idx;
        // Distance from pointer to border, kept so that the border does not jump to the pointer.
        // For a column at 64 with width 64, grabbed at x 126, it is 2; dragging to 150 gives 150 +
        // 2 - 64 = 88, which is 24 more, as far as the pointer moved.
        sizingOffset_ = ColLeft(idx) + ColWidth(idx) - x;
        return;
    }
    const TGridCoord g = MouseCoord(x, y);
    if (g.X >= fixedCols_ && g.Y >= fixedRows_) {
        // A first click only moves to a cell; a click on the cell that is already current opens
        // the editor.
        if (g.X == col_ && g.Y == row_ && (options_ & goEditing))
            ShowEditor();
        else
            FocusCell(g.X, g.Y);
    }
}

void TCustomGrid::MouseMove(Qt::KeyboardModifiers shift, int x, int y)
{
    (void)shift;
    if (state_ == TGridState::gsColSizing) {
        const int left = ColLeft(sizingIndex_);
        SetColWidth(sizingIndex_, std::max(1, x + sizingOffset_ - left));
        return;
    }
    int idx = -1;
    viewport()->setCursor(CalcSizingState(x, y, idx) ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void TCustomGrid::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)
{
    (void)button;
    (void)shift;
    (void)x;
    (void)y;
    if (state_ == TGridState::gsColSizing) {
        state_ = TGridState::gsNormal;
        sizingIndex_ = -1;
        // Reported once per drag, while SetColWidth() has already applied each step.
        ColWidthsChanged();
    }
}

bool TCustomGrid::DoMouseWheel(Qt::KeyboardModifiers shift, int delta, QPoint pos)
{
    (void)shift;
    (void)pos;
    // A positive delta is a turn away from the user and moves towards the first row.
    if (!ownVScroll_) SetTopRow(topRow_ - delta);
    return true;
}

void TCustomGrid::mousePressEvent(QMouseEvent* e)
{
    try {
        const QPoint p = viewport()->mapFrom(this, e->pos());
        MouseDown(e->button(), e->modifiers(), p.x(), p.y(), false);
        e->accept();
    } catch (...) {
        HandleEventException();
    }
}

void TCustomGrid::mouseDoubleClickEvent(QMouseEvent* e)
{
    try {
        const QPoint p = viewport()->mapFrom(this, e->pos());
        MouseDown(e->button(), e->modifiers(), p.x(), p.y(), true);
        e->accept();
    } catch (...) {
        HandleEventException();
    }
}

void TCustomGrid::mouseMoveEvent(QMouseEvent* e)
{
    try {
        const QPoint p = viewport()->mapFrom(this, e->pos());
        MouseMove(e->modifiers(), p.x(), p.y());
        e->accept();
    } catch (...) {
        HandleEventException();
    }
}

void TCustomGrid::mouseReleaseEvent(QMouseEvent* e)
{
    try {
        const QPoint p = viewport()->mapFrom(this, e->pos());
        MouseUp(e->button(), e->modifiers(), p.x(), p.y());
        e->accept();
    } catch (...) {
        HandleEventException();
    }
}

void TCustomGrid::wheelEvent(QWheelEvent* e)
{
    try {
        // angleDelta() is in eighths of a degree, 120 for one usual wheel notch. The division cuts
        // towards zero: 240 gives two steps, 60 gives none and the event is ignored.
        const int notches = e->angleDelta().y() / 120;
        if (notches == 0) {
            e->ignore();
            return;
        }
        const int step = notches > 0 ? 1 : -1;
        for (int i = 0; i < std::abs(notches); ++i)
            DoMouseWheel(e->modifiers(), step, e->position().toPoint());
        e->accept();
    } catch (...) {
        HandleEventException();
    }
}

// Must be called from a catch block: the bare throw raises the current exception again to find its
// type, and without one the program would terminate. The exception ends here as a warning and does
// not travel on into Qt.
void TCustomGrid::HandleEventException()
{
    try {
        throw;
    } catch (const std::exception& e) {
        qWarning("grid: %s", e.what());
    } catch (...) {
        qWarning("grid: unknown error");
    }
}

void TCustomGrid::focusInEvent(QFocusEvent* e)
{
    try {
        QAbstractScrollArea::focusInEvent(e);
        FocusChanged(true);
        // The selected cell is drawn with gdFocused only while the grid or its editor has the
        // focus, so a change needs a repaint.
        InvalidateGrid();
    } catch (...) {
        HandleEventException();
    }
}

void TCustomGrid::focusOutEvent(QFocusEvent* e)
{
    try {
        QAbstractScrollArea::focusOutEvent(e);
        // Qt has already switched its focus widget when this event arrives, so the editor can be
        // asked whether it is the one taking over.
        if (!(editor_ && editor_->hasFocus())) FocusChanged(false);
        InvalidateGrid();
    } catch (...) {
        HandleEventException();
    }
}

} // namespace kastelo::vcl
