#pragma once
#include <QAbstractScrollArea>
#include <QLineEdit>
#include <QPointer>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/rtl/Exception.h"
#include "platform/vcl/Canvas.h"

namespace kastelo::vcl
{

// Errors of grid operations.
class EInvalidGridOperation : public Exception
{
public:
    using Exception::Exception;
};

enum TGridOption : unsigned {
    goColSizing = 1,
    goEditing = 2,
    goAlwaysShowEditor = 4,
    goTabs = 8,
    goRowSelect = 16,
    goThumbTracking = 32,
    goLines = 64, // draw grid lines between cells (data grids draw their own)
};

enum TGridDrawStateBit : unsigned { gdSelected = 1, gdFocused = 2, gdFixed = 4 };
using TGridDrawState = unsigned;

enum class TGridState { gsNormal, gsSelecting, gsColSizing };

struct TGridCoord {
    int X = -1;
    int Y = -1;
    bool operator==(const TGridCoord&) const = default;
};

class TCustomGrid;

// The cell editor: a line edit placed over the current cell. Navigation keys go to the grid.
class TInplaceEdit : public QLineEdit
{
    Q_OBJECT
public:
    explicit TInplaceEdit(TCustomGrid* grid);
    TCustomGrid* Grid() const { return grid_; }
    // Text area and button room; a subclass with a button reserves its width.
    virtual int ButtonWidth() const { return 0; }
    virtual void UpdateContents();
    void Move(const QRect& cell);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    bool event(QEvent* e) override;
    TCustomGrid* grid_;
    bool changingText_ = false;

    friend class TCustomGrid;
};

// A custom-drawn grid of cells with fixed rows and columns at the top and left, column widths,
// row heights, a current cell, scrolling by whole rows and columns, column sizing with the mouse
// and an in-place editor. Subclasses draw the cells and react through the virtual hooks.
class TCustomGrid : public QAbstractScrollArea
{
    Q_OBJECT
public:
    explicit TCustomGrid(QWidget* parent = nullptr);
    ~TCustomGrid() override;

    int ColCount() const { return static_cast<int>(colWidths_.size()); }
    void SetColCount(int n);
    int RowCount() const { return rowCount_; }
    void SetRowCount(int n);
    int FixedCols() const { return fixedCols_; }
    void SetFixedCols(int n);
    int FixedRows() const { return fixedRows_; }
    void SetFixedRows(int n);
    int DefaultColWidth() const { return defaultColWidth_; }
    void SetDefaultColWidth(int w);
    int DefaultRowHeight() const { return defaultRowHeight_; }
    void SetDefaultRowHeight(int h);
    int ColWidth(int c) const { return c >= 0 && c < ColCount() ? colWidths_[static_cast<size_t>(c)] : 0; }
    void SetColWidth(int c, int w);
    int RowHeight(int r) const;
    void SetRowHeight(int r, int h);
    unsigned Options() const { return options_; }
    void SetGridOptions(unsigned o);

    int Col() const { return col_; }
    void SetCol(int c) { FocusCell(c, row_); }
    int Row() const { return row_; }
    void SetRow(int r) { FocusCell(col_, r); }
    int TopRow() const { return topRow_; }
    void SetTopRow(int r);
    int LeftCol() const { return leftCol_; }
    void SetLeftCol(int c);
    int VisibleColCount() const; // fully visible non-fixed columns
    int VisibleRowCount() const; // fully visible non-fixed rows
    TGridState GridState() const { return state_; }

    QRect CellRect(int c, int r) const; // empty when not visible
    QRect BoxRect(int left, int top, int right, int bottom) const;
    TGridCoord MouseCoord(int x, int y) const; // -1 parts outside the cells
    void InvalidateCell(int c, int r);
    void InvalidateRow(int r);
    void InvalidateCol(int c);
    void InvalidateGrid();
    void MoveColumn(int from, int to);
    void FocusCell(int c, int r, bool moveAnchor = true);

    // Editor.
    bool EditorMode() const;
    void SetEditorMode(bool on);
    void ShowEditor();
    void HideEditor();
    void InvalidateEditor();
    TInplaceEdit* InplaceEditor() const { return editor_; }

    TCanvas& Canvas() { return canvas_; }
    TColor Color() const { return color_; }
    void SetColor(TColor c);
    TColor FixedColor() const { return fixedColor_; }
    void SetFixedColor(TColor c);
    int SizingMargin() const { return 3; }

protected:
    // Hooks.
    virtual void DrawCell(int c, int r, const QRect& rect, TGridDrawState state);
    virtual bool SelectCell(int c, int r);
    virtual void SizeChanged(int oldColCount, int oldRowCount);
    virtual void TopLeftChanged() {}
    virtual void ColumnMoved(int from, int to);
    virtual void ColWidthsChanged() {}
    virtual void RowHeightsChanged() {}
    virtual bool CanEditShow() const;
    virtual bool CanEditModify() { return true; }
    virtual bool CanEditAcceptKey(QChar key) const
    {
        (void)key;
        return true;
    }
    virtual int GetEditLimit() const { return 0; }
    virtual QString GetEditText(int c, int r) const
    {
        (void)c;
        (void)r;
        return {};
    }
    virtual void SetEditText(int c, int r, const QString& value)
    {
        (void)c;
        (void)r;
        (void)value;
    }
    virtual TInplaceEdit* CreateEditor();
    virtual void UpdateEditor();
    // Key handling: KeyDown runs first; when it leaves the key unhandled and the key carries
    // text, KeyPress gets the text.
    virtual void KeyDown(int& key, Qt::KeyboardModifiers shift);
    virtual void KeyPress(QString& text) { (void)text; }
    virtual void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y, bool dbl);
    virtual void MouseMove(Qt::KeyboardModifiers shift, int x, int y);
    virtual void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    virtual bool DoMouseWheel(Qt::KeyboardModifiers shift, int delta, QPoint pos);
    // Whether (x, y) lies on a column boundary where sizing can start; sets the column.
    virtual bool CalcSizingState(int x, int y, int& sizingIndex) const;
    // Paints the whole grid (the visible cells in the dirty rectangle).
    virtual void Paint(QPainter& p, const QRect& dirty);
    // Vertical scroll-bar action (QAbstractSlider::SliderAction) from the user.
    virtual void VerticalScrollAction(int action, int position);
    virtual void HorizontalScrollAction(int action, int position);
    // The grid keeps its vertical scroll bar itself: the base does not set its range.
    void SetOwnVerticalScrollBar(bool v) { ownVScroll_ = v; }
    virtual void UpdateScrollRanges();
    virtual void FocusChanged(bool in) { (void)in; }
    // An exception escaped a key, mouse or focus handler; called inside the catch block (the
    // event loop must never see it). The base swallows it after a warning.
    virtual void HandleEventException();

    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* e) override;

    // Scrolls the viewport contents by dy pixels in the data rows' area (below the fixed rows).
    void ScrollDataRows(int dy);
    int FixedHeight() const;
    int FixedWidth() const;
    int RowTop(int r) const;  // viewport y of row r (fixed rows and rows from TopRow)
    int ColLeft(int c) const; // viewport x of column c
    bool inEditorUpdate_ = false;
    int sizingIndex_ = -1;
    int sizingPos_ = 0;
    int sizingOffset_ = 0;

private:
    friend class TInplaceEdit;
    void EditorTextChanged(const QString& text);

    std::vector<int> colWidths_;
    std::map<int, int> rowHeights_; // rows with their own height
    int rowCount_ = 5;
    int fixedCols_ = 1;
    int fixedRows_ = 1;
    int defaultColWidth_ = 64;
    int defaultRowHeight_ = 24;
    unsigned options_ = goLines;
    int col_ = 1;
    int row_ = 1;
    int topRow_ = 1;
    int leftCol_ = 1;
    TGridState state_ = TGridState::gsNormal;
    TCanvas canvas_;
    TColor color_ = clr::clWindow;
    TColor fixedColor_ = clr::clBtnFace;
    QPointer<TInplaceEdit> editor_;
    bool editorMode_ = false;
    bool ownVScroll_ = false;
    bool syncingBars_ = false;
};

} // namespace kastelo::vcl
