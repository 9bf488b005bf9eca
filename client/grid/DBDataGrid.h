/*
 * Declares a grid widget that shows and edits the records of a dataset, with configurable columns,
 * multiple selection, click sorting, quick search and an in-place editor with a drop-down list.
 * The grid owns its columns, data source, data link, selection list and sorter, and these point
 * back to it with raw pointers, so none of them may be used after the grid is gone. Dataset events
 * arrive through the data link, which passes them to the grid; input travels the other way, from
 * the mouse, key and editor handlers to the dataset. Two row offsets, the title rows and the end
 * shift, translate between grid rows, buffered rows and dataset positions. Layout and column
 * updates are bracketed by begin and end calls, which must be paired.
 */
#pragma once
#include <QFont>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSource.h"
#include "platform/vcl/CustomGrid.h"
#include "platform/vcl/ImageList.h"
#include "platform/vcl/UiClock.h"

#include <QFrame>
#include <QLabel>
#include <QMenu>

namespace kastelo
{

using vcl::TCanvas;
using vcl::TColor;
using vcl::TGridDrawState;

// Options in declaration order; the numeric value of each is 1 << index.
enum TDBDataGridOption : unsigned {
    // The position in this list decides the bit, so an entry inserted or moved shifts the bits of
    // those after it and changes the meaning of option sets already stored as numbers. New entries
    // belong at the end: the last one here has index 23, which leaves bits 24 to 31 of the 32-bit
    // set.
    dgEditing,
    dgAlwaysShowEditor,
    dgTitles,
    dgIndicator,
    dgColumnResize,
    dgColLines,
    dgRowLines,
    dgTabs,
    dgRowSelect,
    dgAlwaysShowSelection,
    dgConfirmDelete,
    dgCancelOnExit,
    dgMultiSelect,
    dgColMoving,
    dgAutoLastColumn,
    dgFlatButtons,
    dgShowHint,
    dgThumbTracking,
    dgShowFocusRect,
    dgTitleNotButtons,
    dgNotShowSelection,
    dgShowTitleEllipsis,
    dgNoAppendRecords,
    dgAdaptiveGridLinesColor,
};
using TDBDataGridOptions = uint32_t;
// The enumerators are indexes, not masks, so they must pass through here before being combined.
// dgRowSelect has index 8 and gives 256; dgEditing has index 0 and gives 1, whereas or-ing the
// bare enumerator would add nothing.
constexpr TDBDataGridOptions DG(TDBDataGridOption o)
{
    return 1u << static_cast<unsigned>(o);
}
// Neither dgEditing nor dgMultiSelect is in this set. The grid's options_ field starts at 0, not
// at this value, so the defaults apply once they are assigned.
constexpr TDBDataGridOptions kDefaultGridOptions =
    DG(dgTitles) | DG(dgColumnResize) | DG(dgColLines) | DG(dgRowLines) | DG(dgTabs) | DG(dgRowSelect) |
    DG(dgCancelOnExit) | DG(dgFlatButtons) | DG(dgShowHint) | DG(dgShowFocusRect);

enum class TSortOrder { dsAscending, dsDescending };
// Bit flags to be combined in a TWrapMode: wmWordWrap with wmCharWrap is 5. Zero, the start value
// in titles and in the grid, sets none of them.
enum TWrapModes : unsigned { wmWordWrap = 1, wmWordBreak = 2, wmCharWrap = 4 };
using TWrapMode = unsigned;
enum class TImageAlignment { ialTextLeft, ialTextRight, ialCellLeft, ialCellRight };
enum class TCustomColumnButtonStyle { cbsAuto, cbsEllipsis, cbsNone };
enum class TTextLayout { tlTop, tlCenter, tlBottom };
enum class TImeMode { imDisable, imClose, imOpen, imDontCare };

// What the owner may change before a data cell is drawn, measured or hinted.
struct TCellAttribs {
    // -1 is no valid position in an image list, so a cell starts without an image.
    int ImageIndex = -1;
    TImageAlignment ImageAlignment = TImageAlignment::ialCellLeft;
    TColor GridLineColor = vcl::clr::clBtnFace;
    QString Text;
    TAlignment Alignment = TAlignment::taLeftJustify;
    QString Hint;
    bool AdaptiveGridLines = false;
    int TextLeft = 2;
    int TextTop = 2;
    // The parts are bits, and 7 is 1 + 2 + 4, so everything is drawn unless the owner clears a
    // bit. Setting 5 keeps the text, image and grid lines but drops the focus rectangle.
    unsigned DrawParts = 7; // 1 text and image, 2 focus rectangle, 4 grid lines
};

// ShadeColor: the colour lighter or darker by Delta (brighter colours change less).
TColor ShadeColor(TColor Color, int Delta);

// One output line of WrapText.
struct TWrappedLine {
    QString Text;
    int Width = 0;
    bool EndsSourceLine = false;
    int Top = 0;
    int Height = 0;
};
// Splits Text into lines no wider than Width (see the wrap modes); Measure gives the width and
// height of a text. Returns the total height.
int WrapText(const QString& Text, const std::function<QSize(const QString&)>& Measure, int Width,
             const std::function<void(const TWrappedLine&)>& Callback, TWrapMode WrapMode);

// Grid, columns and titles refer to one another, so the names must be known before the first class
// body. The two hook structs are named here because the grid grants them friendship below.
class TDBDataGrid;
class TDBDataGridColumn;
struct TSortCloseHook;
struct TSortOpenHook;
class TDBDataGridColumns;
using TCustomDBDataGrid = TDBDataGrid;

// ---- titles and columns --------------------------------------------------------------------

class TDBDataGridColumnTitle
{
public:
    explicit TDBDataGridColumnTitle(TDBDataGridColumn* Column);

    // The title has no record of its own of which values were set. The cvTitle bits for that sit
    // in the column's assigned_, which the title can reach as a friend of the column.
    TAlignment Alignment() const;
    void SetAlignment(TAlignment A);
    bool IsAlignmentStored() const;
    QString Caption() const;
    void SetCaption(const QString& S);
    QString DefaultCaption() const;
    const QStringList& Lines() const { return lines_; }
    void SetLines(const QStringList& L);
    TColor Color() const;
    void SetColor(TColor C);
    QFont Font() const;
    void SetFont(const QFont& F);
    TColor FontColor() const;
    int ImageIndex() const { return imageIndex_; }
    void SetImageIndex(int I);
    TWrapMode WrapMode() const;
    void SetWrapMode(TWrapMode M);
    TTextLayout VerticalAlignment() const { return vAlign_; }
    void SetVerticalAlignment(TTextLayout L);
    void Assign(const TDBDataGridColumnTitle& O);
    void RestoreDefaults();
    TDBDataGridColumn* Column() const { return column_; }

    // Wrapped lines of the caption and their total height (+4), from the layout pass.
    std::vector<TWrappedLine> Wrapped;
    int WrappedHeight = 0;

private:
    friend class TDBDataGridColumn;
    // The title is a direct member of its column, so this pointer lives exactly as long as the
    // title does. It would go wrong if a column object were copied or moved in memory, which the
    // column class forbids.
    TDBDataGridColumn* column_;
    TAlignment alignment_ = TAlignment::taCenter;
    QString text_; // the caption with its final line break
    QStringList lines_;
    TColor color_ = vcl::clr::clBtnFace;
    QFont font_;
    int imageIndex_ = -1;
    TWrapMode wrapMode_ = 0;
    TTextLayout vAlign_ = TTextLayout::tlCenter;
};

class TDBDataGridColumn
{
public:
    explicit TDBDataGridColumn(TDBDataGridColumns* Owner);
    virtual ~TDBDataGridColumn();
    // A copied column would carry a title whose back pointer still names the source column, and
    // the collection holds each column by unique ownership. Use Assign to transfer settings
    // between two existing columns.
    TDBDataGridColumn(const TDBDataGridColumn&) = delete;
    TDBDataGridColumn& operator=(const TDBDataGridColumn&) = delete;

    // Bits of assigned_, telling properties given a value of their own from those left to their
    // defaults. A column with its own width and title caption has 2 + 64 = 66. The bits from the
    // title are mixed with the column's, so masks must name the exact bits.
    enum Assigned : unsigned {
        cvColor = 1,
        cvWidth = 2,
        cvFont = 4,
        cvAlignment = 8,
        cvReadOnly = 16,
        cvTitleColor = 32,
        cvTitleCaption = 64,
        cvTitleAlignment = 128,
        cvTitleFont = 256,
        cvImeMode = 512,
        cvImeName = 1024,
        cvShowEllipsis = 2048,
        cvTitleWrapMode = 4096,
    };
    unsigned AssignedValues() const { return assigned_; }

    TDBDataGrid* Grid() const;
    TDBDataGridColumns* Collection() const { return owner_; }
    // The column stores no position, so an index read earlier may be stale after the collection
    // has moved or deleted a column.
    int Index() const;
    void SetIndex(int I);
    // The collection asks its first column this to tell a list of user-defined columns from one
    // made out of dataset fields.
    virtual bool IsPassthrough() const { return false; }

    TAlignment Alignment() const;
    virtual void SetAlignment(TAlignment A);
    TCustomColumnButtonStyle ButtonStyle() const { return buttonStyle_; }
    void SetButtonStyle(TCustomColumnButtonStyle S);
    TColor Color() const;
    void SetColor(TColor C);
    int DropDownRows() const { return dropDownRows_; }
    void SetDropDownRows(int N) { dropDownRows_ = N; }
    const QString& FieldName() const { return fieldName_; }
    void SetFieldName(const QString& N);
    QFont Font() const;
    void SetFont(const QFont& F);
    TColor FontColor() const;
    void SetFontColor(TColor C);
    TImeMode ImeMode() const;
    void SetImeMode(TImeMode M);
    QString ImeName() const;
    void SetImeName(const QString& N);
    // Returns a reference although pickList_ starts out null, so it is no way to test for a list.
    // Ask HasPickList when the question is just whether one exists.
    QStringList& PickList();
    bool HasPickList() const { return pickList_ != nullptr; }
    // Frees the list, so references obtained from PickList are dangling afterwards, and
    // HasPickList turns false.
    void ClearPickList() { pickList_.reset(); }
    QMenu* PopupMenu() const { return popupMenu_; }
    // The menu is not owned. It is held in a QPointer, so PopupMenu returns null once the menu has
    // been destroyed elsewhere.
    void SetPopupMenu(QMenu* M) { popupMenu_ = M; }
    bool ReadOnly() const;
    virtual void SetReadOnly(bool V);
    TDBDataGridColumnTitle& Title() { return title_; }
    const TDBDataGridColumnTitle& Title() const { return title_; }
    int Width() const;
    virtual void SetWidth(int W);
    int DefaultWidth() const;
    bool Visible() const { return visible_; }
    void SetVisible(bool V);
    bool CheckBox() const { return checkBox_; }
    void SetCheckBox(bool V);
    int Tag() const { return tag_; }
    void SetTag(int T) { tag_ = T; }
    bool ShowEllipsis() const;
    void SetShowEllipsis(bool V);
    TImageAlignment ImageAlignment() const { return imageAlignment_; }
    void SetImageAlignment(TImageAlignment A);

    TField* Field() const; // looked up by name on first use
    void SetField(TField* F);
    // Width in characters of the column font's "0" (the layout dialogs' unit), and back.
    int WidthInChars(int Pixels) const;
    int PixelsOfChars(int Chars) const;

    void Assign(const TDBDataGridColumn& O);
    virtual void RestoreDefaults();

    // Change notification to the grid.
    void Changed(bool AllItems);

protected:
    friend class TDBDataGridColumnTitle;
    friend class TDBDataGrid;
    TDBDataGridColumns* owner_;
    unsigned assigned_ = 0;
    TAlignment alignment_ = TAlignment::taLeftJustify;
    TCustomColumnButtonStyle buttonStyle_ = TCustomColumnButtonStyle::cbsAuto;
    TColor color_ = vcl::clr::clWindow;
    int dropDownRows_ = 7;
    QString fieldName_;
    // Mutable so that const getters can bring the stored font up to date.
    mutable QFont font_;
    TColor fontColor_ = vcl::clr::clWindowText;
    TImeMode imeMode_ = TImeMode::imDontCare;
    QString imeName_;
    std::unique_ptr<QStringList> pickList_;
    QPointer<QMenu> popupMenu_;
    bool readOnly_ = false;
    TDBDataGridColumnTitle title_;
    int width_ = 64;
    bool visible_ = true;
    bool checkBox_ = false;
    int tag_ = 0;
    bool showEllipsis_ = false;
    TImageAlignment imageAlignment_ = TImageAlignment::ialCellLeft;
    // The field found for fieldName_, valid while the grid's dataset keeps the same field list:
    // a reload or rebuild frees fields, and then the column looks its field up again by name.
    TField* BoundField() const;
    // Const because it writes just the three mutable cache fields below. They belong together: the
    // pointer has meaning solely in combination with the dataset and the stamp it was found under.
    void Bind(TField* F) const;
    // Do not dereference this directly. The fields of a dataset can be freed while the column
    // lives on, so go through BoundField, which judges whether the cached pointer still holds.
    mutable TField* field_ = nullptr;
    mutable const TDataSet* fieldSet_ = nullptr;
    // Compared by value, this catches a rebuilt field list even when the dataset pointer is
    // unchanged, a case that fieldSet_ alone would miss.
    mutable uint64_t fieldStamp_ = 0;
};

// A default column made from a dataset field.
class TPassthroughColumn : public TDBDataGridColumn
{
public:
    using TDBDataGridColumn::TDBDataGridColumn;
    // The three setters overridden here are virtual in the base. Setters such as SetColor and
    // SetFont are not virtual, so they behave the same for both kinds of column.
    bool IsPassthrough() const override { return true; }
    void SetAlignment(TAlignment A) override;
    void SetReadOnly(bool V) override;
    void SetWidth(int W) override;
};

// Owns the columns through unique pointers. Moving an entry therefore leaves the column's address
// intact, and pointers to it stay good until it is deleted or the list is cleared.
class TDBDataGridColumns
{
public:
    explicit TDBDataGridColumns(TDBDataGrid* Grid) : grid_(Grid) {}
    TDBDataGrid* Grid() const { return grid_; }
    TDBDataGridColumn& Add();
    TPassthroughColumn& AddPassthrough();
    int Count() const { return static_cast<int>(items_.size()); }
    // The access is range checked and throws std::out_of_range. A negative index is caught as
    // well, because the cast turns -1 into a huge unsigned number.
    TDBDataGridColumn& Items(int I) const { return *items_.at(static_cast<size_t>(I)); }
    TDBDataGridColumn& operator[](int I) const { return Items(I); }
    TDBDataGridColumn* FindColumn(const QString& FieldName) const;
    int IndexOf(const TDBDataGridColumn* C) const;
    void Move(int From, int To);
    void Delete(int I);
    void Clear();
    // Judges the whole list by its first entry, so the two kinds of column must not be mixed. An
    // empty list counts as not custom.
    bool CustomColumns() const { return !items_.empty() && !items_.front()->IsPassthrough(); }
    // Calls can nest, counted in updateCount_: after two calls here, the count is back at 0 after
    // two calls of EndUpdate. An early return or exception between the two would leave the count
    // raised.
    void BeginUpdate();
    void EndUpdate();
    int UpdateCount() const { return updateCount_; }

private:
    friend class TDBDataGridColumn;
    friend class TDBDataGrid;
    TDBDataGrid* grid_;
    std::vector<std::unique_ptr<TDBDataGridColumn>> items_;
    int updateCount_ = 0;
    // Remembers that a layout was asked for during an update, so that many column changes can end
    // in one layout pass.
    bool pendingLayout_ = false;
};

// ---- quick search --------------------------------------------------------------------------

struct TQuickSearchParams {
    bool Enabled = true;
    int Delay = 1000;
    bool ShowWindow = false;
    bool WindowAutoHide = false;
    QString WindowTitle = "Quick search";
};

// ---- selection -----------------------------------------------------------------------------

struct TDGBookmarkData {
    TBookmark Bookmark;
    std::string UniqueId;
};

// The selection is kept as bookmarks and record ids instead of row numbers, since sorting or
// scrolling gives a record another row without making it another record.
class TDGBookmarkList
{
public:
    explicit TDGBookmarkList(TDBDataGrid* Grid) : grid_(Grid) {}
    void Clear();
    int GetCount() const { return static_cast<int>(items_.size()); }
    int Count() const { return GetCount(); }
    // Not const, unlike the counters: answering may go through Find, which can refresh the cached
    // lookup.
    bool GetCurrentRowSelected();
    void SetCurrentRowSelected(bool Value);
    bool GotoItem(int Index);
    std::string GetItemId(int Index) const { return items_.at(static_cast<size_t>(Index)).UniqueId; }
    // The reference points into the vector, so it must not be kept across a change of the
    // selection. GetItemId returns a copy and has no such limit.
    const TDGBookmarkData& GetItem(int Index) const { return items_.at(static_cast<size_t>(Index)); }
    void DeleteRecords();
    void SelectAll();
    bool Validate();
    // Gives two answers, the result and the position in Index, and both are kept in the cache
    // fields. Read the result first; Index names the matching item when that is true.
    bool Find(const TDGBookmarkData& Item, int& Index);
    int Compare(const TDGBookmarkData& A, const TDGBookmarkData& B) const;
    TDGBookmarkData CurrentRowData() const;
    void SetActive(bool Value);
    bool Active() const { return active_; }
    // Whether the record at dataset row Row (current order) is selected, without moving.
    bool RowSelected(int Row);

private:
    TDBDataGrid* grid_;
    std::vector<TDGBookmarkData> items_;
    bool active_ = false;
    // The last item looked up together with its outcome. cacheFound_ is separate from cacheIndex_
    // so that a miss can be remembered too. Whatever changes items_ shifts positions and has to
    // invalidate this cache.
    TDGBookmarkData cacheItem_;
    int cacheIndex_ = -1;
    bool cacheFound_ = false;
};

// ---- sorters -------------------------------------------------------------------------------

class TDBDataGridSorter
{
public:
    explicit TDBDataGridSorter(TDBDataGrid* Grid) : grid_(Grid) {}
    // Sorters are destroyed through unique pointers to this base class, which needs the virtual
    // destructor.
    virtual ~TDBDataGridSorter() = default;
    // Makes a fresh sorter of the same kind for one grid. Registered sorters act as prototypes:
    // the lookup hands out a const pointer, on which Sort cannot be called, so a grid needs an
    // instance of its own to do the work.
    virtual std::unique_ptr<TDBDataGridSorter> Create(TDBDataGrid* Grid) const = 0;
    virtual bool CanSort(TDataSet* DataSet) const = 0;
    // This and Sort do nothing by default, so a derived sorter overrides the one that suits its
    // dataset. TClientDatasetSorter overrides Sort and leaves this empty.
    virtual void SortClosed(TDataSet* DataSet, const QString& Fields)
    {
        (void)DataSet;
        (void)Fields;
    }
    virtual void Sort(TDataSet* DataSet, const QString& Fields)
    {
        (void)DataSet;
        (void)Fields;
    }
    // Opens the dataset without a null check, so the caller must pass a real one. Override it
    // where reopening takes more than Open.
    virtual void Reopen(TDataSet* DataSet) { DataSet->Open(); }
    // Bits, not a number to compare: the default 1 asks for reopening alone, and 3 also admits
    // calculated and lookup fields. Test with a mask.
    int Flags = 1; // 1 reopen after sorting, 2 calculated and lookup fields may be sorted
    TDBDataGrid* Grid() const { return grid_; }

protected:
    TDBDataGrid* grid_;
};

class TClientDatasetSorter : public TDBDataGridSorter
{
public:
    using TDBDataGridSorter::TDBDataGridSorter;
    std::unique_ptr<TDBDataGridSorter> Create(TDBDataGrid* Grid) const override
    {
        // Starts with an empty index name and takes nothing over from the prototype but the type.
        return std::make_unique<TClientDatasetSorter>(Grid);
    }
    // Tests just for null and not for the dataset's type, so a more specialised sorter cannot
    // count on this one to decline.
    bool CanSort(TDataSet* DataSet) const override { return DataSet != nullptr; }
    void Sort(TDataSet* DataSet, const QString& Fields) override;
    const std::string& IndexName() const { return indexName_; }

private:
    std::string indexName_;
};

// Ownership of the prototype passes to the registry.
void RegisterGridSorter(std::unique_ptr<TDBDataGridSorter> Prototype);
// The result is borrowed, not owned. Do not delete it, and do not keep it beyond FreeGridSorters.
const TDBDataGridSorter* FindGridSorter(TDataSet* DataSet);
void FreeGridSorters();

// The order text of a sort: the explicit items, then visible columns up to MaxSortedFields.
struct TSortPlan {
    // Built by the grid's const BuildSortPlan, so working out an order does not itself change the
    // grid's sort state.
    QString OrderText;
    // -1 means that no column is marked as the sorted one, matching the start value of the grid's
    // sortColumn_.
    int SortColumn = -1;
};

// ---- data link -----------------------------------------------------------------------------

class TDGridDataLink : public TDataLink
{
public:
    explicit TDGridDataLink(TDBDataGrid* Grid) : grid_(Grid) {}
    // Field map: one entry per grid column, the dataset field index or -1.
    void ClearMapping() { map_.clear(); }
    // Entries are matched to grid columns by position alone, so after ClearMapping they must be
    // added in column order, with an entry even for a column that has no field. With dataset
    // fields ID and NAME, columns NAME and TOTAL give 1 and -1.
    int AddMapping(const QString& FieldName, bool Strict);
    int MappingCount() const { return static_cast<int>(map_.size()); }
    int Mapping(int I) const { return map_.at(static_cast<size_t>(I)); }
    bool Modified = false; // the current field was changed through the editor
    bool InUpdateData = false;

protected:
    // These overrides are called by the base link and not by the grid, which has no access to
    // them. They reach the grid's protected and private handlers because the grid names this class
    // a friend.
    void ActiveChanged() override;
    void DataSetChanged() override;
    void DataSetScrolled(int Distance) override;
    void LayoutChanged() override;
    // The double pointer lets the handler change the caller's own field pointer, for instance to
    // null once the request has been dealt with.
    void FocusControl(TField** Field) override;
    void EditingChanged() override;
    void RecordChanged(TField* Field) override;
    void UpdateData() override;

private:
    TDBDataGrid* grid_;
    std::vector<int> map_;
};

// ---- in-place editor -----------------------------------------------------------------------

class TPopupListbox;

// Edits the text of one cell and, depending on the style, adds a button or a drop-down list at its
// side. The list is a separate window, so its visibility is tracked here and has to be ended when
// the editor loses focus or is hidden.
class TDBDataGridInplaceEdit : public vcl::TInplaceEdit
{
    Q_OBJECT
public:
    explicit TDBDataGridInplaceEdit(TDBDataGrid* Grid);
    ~TDBDataGridInplaceEdit() override;
    int EditStyle() const { return style_; } // 0 plain, 1 ellipsis, 2 pick list, 3 lookup list
    void SetEditStyle(int S);
    // Overridden because the room taken by the button depends on the edit style; a plain editor
    // has no button.
    int ButtonWidth() const override;
    void UpdateContents() override;
    void DropDown();
    // Accept separates taking the chosen entry from merely closing the list. TPopupListbox passes
    // the same flag in its OnCloseUp callback.
    void CloseUp(bool Accept);
    bool ListVisible() const { return listVisible_; }
    TPopupListbox* PickList() const { return pickList_; }
    QRect ButtonRect() const;

protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    TDBDataGrid* dgrid_;
    int style_ = 0;
    TPopupListbox* pickList_ = nullptr;
    bool listVisible_ = false;
    // Kept apart from pressed_ because the mouse button can still be held while the pointer has
    // left the editor's button.
    bool tracking_ = false;
    bool pressed_ = false;
    // Keeps the key next to the text shown for it, since two lookup rows may show the same text
    // and the text alone would not identify the record.
    std::vector<std::pair<QString, TDbValue>> lookupItems_; // lookup list: display text, key
};

// The drop-down list of the editor: a tool window that never takes the activation.
class TPopupListbox : public QListWidget
{
    Q_OBJECT
public:
    explicit TPopupListbox(QWidget* Editor);
    // Typed characters gather in search_, and lastKey_ holds the time of the previous one so that
    // a pause can start a new search.
    void TypeKey(QChar C); // type-ahead search
    void ClearSearch() { search_.clear(); }
    const QString& SearchText() const { return search_; }
    int ItemHeight() const;
    // May be unset. Calling an empty std::function throws, so test it first.
    std::function<void(bool accept)> OnCloseUp;

protected:
    void mouseReleaseEvent(QMouseEvent* e) override;

private:
    QString search_;
    int64_t lastKey_ = 0;
};

// ---- the grid ------------------------------------------------------------------------------

class TDBDataGrid : public vcl::TCustomGrid
{
    Q_OBJECT
public:
    explicit TDBDataGrid(QWidget* Parent = nullptr);
    ~TDBDataGrid() override;

    // Published properties.
    TDBDataGridColumns& Columns() { return *columns_; }
    TDataSet* DataSet() const;
    // The dataset is attached through the grid's own data source, which DataSource returns as a
    // borrowed pointer.
    void SetDataSet(TDataSet* Value);
    TDataSource* DataSource() const { return dataSource_.get(); }
    bool DefaultDrawing() const { return defaultDrawing_; }
    void SetDefaultDrawing(bool V);
    int FixedCols() const { return fixedDataCols_; } // frozen data columns (the indicator not counted)
    // Counts data columns without the indicator. Add IndicatorOffset to get the number of a grid
    // column: with an indicator offset of 1, two frozen data columns cover grid columns 0 to 2.
    void SetFixedCols(int N);
    TColor GridLineColor() const { return gridLineColor_; }
    void SetGridLineColor(TColor C);
    vcl::TImageList* Images() const { return images_; }
    void SetImages(vcl::TImageList* L);
    int MaxSortedFields() const { return maxSortedFields_; }
    void SetMaxSortedFields(int N);
    TDBDataGridOptions Options() const { return options_; }
    // Replaces the whole set. To switch one option on, pass Options() | DG(option); passing
    // DG(option) alone would turn the others off.
    void SetOptions(TDBDataGridOptions Value);
    bool HasOption(TDBDataGridOption O) const { return (options_ & DG(O)) != 0; }
    const TQuickSearchParams& QuickSearch() const { return quickSearch_; }
    // Gives direct write access, so the grid gets no notice of a change made through it.
    TQuickSearchParams& QuickSearch() { return quickSearch_; }
    void SetQuickSearch(const TQuickSearchParams& P) { quickSearch_ = P; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool V);
    bool ShowEllipsis() const { return showEllipsis_; }
    void SetShowEllipsis(bool V);
    bool Sorted() const { return sorted_; }
    void SetSorted(bool V);
    const QString& SortedFields() const { return sortedFields_; }
    void SetSortedFields(const QString& V);
    TSortOrder SortOrder() const { return sortOrder_; }
    void SetSortOrder(TSortOrder V);
    TSortOrder DefaultSortOrder() const { return defaultSortOrder_; }
    void SetDefaultSortOrder(TSortOrder V);
    const QFont& TitleFont() const { return titleFont_; }
    void SetTitleFont(const QFont& F);
    TColor TitleFontColor() const { return titleFontColor_; }
    TWrapMode TitleWrapMode() const { return titleWrapMode_; }
    void SetTitleWrapMode(TWrapMode M);
    const QString& UniqueIdFieldName() const { return uniqueIdFieldName_; }
    void SetUniqueIdFieldName(const QString& N) { uniqueIdFieldName_ = N; }
    bool UseThemes() const { return useThemes_; }
    void SetUseThemes(bool V);
    TColor GridColor() const { return Color(); }
    TColor FontColor() const { return fontColor_; }
    void SetFontColor(TColor C);
    bool ParentFont() const { return parentFont_; }
    TImeMode GridImeMode() const { return imeMode_; }
    void SetGridImeMode(TImeMode M) { imeMode_ = M; }
    const QString& GridImeName() const { return imeName_; }
    void SetGridImeName(const QString& N) { imeName_ = N; }
    // Automatic drag mode: a left press on a data cell (without Shift or Ctrl) that moves past the
    // platform's drag distance fires OnStartDrag once; the owner runs the drag session and calls
    // DragCanceled with the drop point when it was cancelled.
    bool DragModeAutomatic = false;
    std::function<void(TDBDataGrid&)> OnStartDrag;
    void DragCanceled(QPoint ViewportPos);
    int HintPauseMs = 500;

    // Events.
    std::function<void(TDBDataGridColumn*)> OnCellClick, OnTitleClick, OnColEnter, OnColExit;
    // Like the other callbacks, this may be empty and must be tested before the call.
    std::function<void(TDBDataGrid&, int From, int To)> OnColumnMoved;
    std::function<void(TDBDataGrid&, const QRect&, int Col, int Row, TDBDataGridColumn*, TGridDrawState)>
        OnDrawColumnCell;
    std::function<void(TDBDataGrid&, int Col, int Row, TDBDataGridColumn*, TCanvas&, TGridDrawState,
                       TCellAttribs&)>
        SetCellAttributes;
    std::function<void(TDBDataGrid&, int X, int Y)> OnDblClick;
    // The string is passed by reference, so the handler can replace the sort fields before they
    // are used.
    std::function<void(TDBDataGrid&, TDBDataGridColumn*, QString&)> OnSortClick;
    std::function<void(TDBDataGrid&, QString&, int)> OnSortField;
    std::function<void(TDBDataGrid&)> OnAfterSort, OnEditorHide, OnEditButtonClick, OnColWidthsChanged,
        OnDataChange;
    // The bool is passed by reference, which lets the handler refuse the editor.
    std::function<void(TDBDataGrid&, bool&)> OnEditorShow;
    std::function<void(TDBDataGrid&, TField*)> OnUpdateFieldData;
    // Key is passed by reference, so the handler can change the key the grid goes on to handle.
    std::function<void(TDBDataGrid&, int& Key, Qt::KeyboardModifiers)> OnKeyDown;
    std::function<void(TDBDataGrid&, Qt::MouseButton, Qt::KeyboardModifiers, int X, int Y)> OnMouseDown;
    // After the grid's own handling of a mouse move (viewport coordinates).
    std::function<void(TDBDataGrid&, Qt::KeyboardModifiers, int X, int Y)> OnMouseMove;
    std::function<bool(TDBDataGrid&, Qt::KeyboardModifiers, QPoint)> OnMouseWheelDown, OnMouseWheelUp;
    // Replaces the previous handler instead of adding to it; an empty function removes it.
    void SetOnStateChange(std::function<void(TDataSource&)> H) { dataSource_->OnStateChange = std::move(H); }

    // Operations.
    TDGBookmarkList& SelectedRows() { return *selected_; }
    void Resort();
    // Pairs with EndLayout and counts in layoutLock_, so blocks may nest. This lock is separate
    // from the columns' BeginUpdate count.
    void BeginLayout();
    void EndLayout();
    virtual void LayoutChanged();
    void LockDataLink() { dataLink_->Lock(); }
    void UnlockDataLink() { dataLink_->Unlock(); }
    int LinkLocked() const { return dataLink_->Locked(); }
    void DetachDataSet();
    void ReattachDataSet();
    bool Frozen() const { return frozen_; }
    int GetCurrentRecordIndex() const;
    // Dataset position of the first data row on screen. The link's buffer may start above it: with
    // a first buffered record of 40 and an end shift of 3, the top row shows record 43.
    int TopRecord() const { return dataLink_->FirstRecord() + endShift_; }
    int EndShift() const { return endShift_; }
    void SetActiveRow(int Row);
    void RestoreActiveRecord();
    bool ScrollBy(int Rows, bool KeepRecord);
    // Index counts data columns, whereas MoveCol expects a grid column. With an indicator offset
    // of 1, index 2 becomes grid column 3.
    void SelectColumn(int Index) { MoveCol(Index + indOffset_); }
    void MoveCol(int ACol);
    int SortColumn() const { return sortColumn_; }
    int IndicatorOffset() const { return indOffset_; }
    int TitleRows() const { return titleRows_; }
    int VisibleDataRows() const; // fully visible data rows
    // Dataset position shown in grid row r.
    int RecordOfGridRow(int r) const { return TopRecord() + r - titleRows_; }
    TDGridDataLink& DataLink() { return *dataLink_; }
    TDBDataGridColumn* SelectedColumn();
    TField* SelectedField();
    QString QuickSearchText() const { return qsText_; }
    QFrame* QuickSearchWindow() const { return qsWindow_; }
    void CloseQuickSearchWindow();
    bool QuickSearchKey(QChar Key);
    // Virtual so that a derived grid can supply its own search. Position is passed by reference
    // and carries the record found back to the caller.
    virtual bool FindQuickSearchText(const QString& Text, int& Position);
    TSortPlan BuildSortPlan() const;
    void Loaded();
    int DefaultRowHeightFor() const;
    // Hint shown for a cell (empty when none is needed).
    QString CellHintText(int Col, int Row, bool* needed = nullptr);
    QWidget* HintWindow() const { return hintWindow_; }
    void ShowCellHint();
    void HideCellHint();
    int HotCol() const { return hotCol_; }
    int HotRow() const { return hotRow_; }
    int PressedTitle() const { return pressedTitle_; }
    bool TitleDragging() const { return titleDrag_; }
    void TakeFocus();

    // Helpers for columns.
    int DefaultColumnWidthFor(const TDBDataGridColumn& C) const;
    void ColumnChanged(TDBDataGridColumn* C);
    void WrapTitle(TDBDataGridColumn& C);
    bool IsLoading() const { return loading_; }
    bool InDataSetLayout() const { return inDataSetLayout_; }

protected:
    friend class TDGridDataLink;
    friend class TDBDataGridInplaceEdit;
    friend class TDGBookmarkList;
    friend class TDBDataGridColumn;
    // The sorting hooks work on the grid's private sort state from outside the class.
    friend struct TSortCloseHook;
    friend struct TSortOpenHook;

    void DrawCell(int c, int r, const QRect& rect, TGridDrawState state) override;
    bool SelectCell(int c, int r) override;
    void TopLeftChanged() override;
    void ColumnMoved(int from, int to) override;
    void ColWidthsChanged() override;
    bool CanEditShow() const override;
    bool CanEditModify() override;
    bool CanEditAcceptKey(QChar key) const override;
    int GetEditLimit() const override;
    QString GetEditText(int c, int r) const override;
    void SetEditText(int c, int r, const QString& value) override;
    vcl::TInplaceEdit* CreateEditor() override;
    void KeyDown(int& key, Qt::KeyboardModifiers shift) override;
    void KeyPress(QString& text) override;
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y, bool dbl) override;
    void MouseMove(Qt::KeyboardModifiers shift, int x, int y) override;
    void TrackMouse(Qt::KeyboardModifiers shift, int x, int y);
    void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) override;
    bool DoMouseWheel(Qt::KeyboardModifiers shift, int delta, QPoint pos) override;
    void Paint(QPainter& p, const QRect& dirty) override;
    void VerticalScrollAction(int action, int position) override;
    void FocusChanged(bool in) override;
    void HandleEventException() override; // shows the error to the user
    void resizeEvent(QResizeEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void changeEvent(QEvent* e) override;
    void showEvent(QShowEvent* e) override;

    virtual bool HighlightCell(int DataCol, int DataRow, bool Selected);
    virtual void DoSetCellAttributes(int Col, int Row, TDBDataGridColumn* Column, TGridDrawState State,
                                     TCellAttribs& A);
    virtual void SetColumnAttributes();
    virtual void Scroll(int Distance);
    virtual void LinkActive(bool Value);
    virtual void DoDataChange();
    void TitleClick(TDBDataGridColumn* C);
    void EditButtonClick();

private:
    void InternalLayout();
    void DefineFieldMap();
    void UpdateRowCount();
    void UpdateScrollBar();
    void UpdateActiveRow();
    void Refresh();
    void NormalizeWindow();
    void SetTop(int NewTop);
    void ParseSortedFields();
    void DoSort();
    void UnhookSorter(TDataSet* D);
    void HookSorter(TDataSet* D);
    // DataSetGone says that hookedDataSet_ must be dropped without touching the object, because
    // the raw pointer does not become null when the dataset is destroyed.
    void ForgetHook(bool DataSetGone);

public:
    // The dataset's close handler part of this grid (called by the shared handler).
    void DataSetBeforeClose(TClientDataSet& ds);

private:
    void AutoSizeLastColumn();
    void UpdateData();
    void RecordChanged(TField* F);
    void MoveBySelect(int Distance, bool ShiftHeld, bool CtrlHeld, bool FromArrow);
    void ClearSelection();
    void CancelPendingEdit(); // Esc
    void WriteBackOnLeave();
    void AutoSizeColumn(int GridCol);
    // Gives a row in the link's buffer, not a dataset position. With one title row and an end
    // shift of 3, grid row 4 is buffer row 6; if the buffer starts at record 40 that is record 46,
    // the same as RecordOfGridRow gives. Title rows must be excluded first: without a shift, row 0
    // yields -1.
    int DataRowOfGridRow(int r) const { return r - titleRows_ + endShift_; } // buffer row
    int ActiveGridRow() const;
    bool DrawTitleHot(int c, int r) const;
    void DrawTitleCell(int c, const QRect& rect, TDBDataGridColumn* col);
    void DrawIndicatorCell(int r, const QRect& rect);
    void DrawDataCell(int c, int r, const QRect& rect, TGridDrawState state);
    void DrawCellText(const QRect& rect, int left, TImageAlignment ia, int imageIndex, bool ellipsis,
                      TAlignment align, const QString& text, int dx, int dy, int top);
    void DrawCellImage(const QRect& area, int imageIndex, int dx, int dy);
    void ShowQuickSearchWindow();
    void HoverTick();
    void TimedScroll();
    QString FieldDisplayText(TField* F) const;
    bool IsThemed() const { return useThemes_; }
    void DeferLayout();

    // Members are destroyed in reverse order, so the sorter and selection go first, then the link,
    // then the data source, and the columns last. Keep this order, since the link must not outlive
    // the source it listens to.
    std::unique_ptr<TDBDataGridColumns> columns_;
    std::unique_ptr<TDataSource> dataSource_;
    std::unique_ptr<TDGridDataLink> dataLink_;
    std::unique_ptr<TDGBookmarkList> selected_;
    std::unique_ptr<TDBDataGridSorter> sorter_;
    vcl::TImageList indicators_;
    // The image list belongs to someone else; the QPointer turns null when it is destroyed, so
    // check it before drawing.
    QPointer<vcl::TImageList> images_;
    TDBDataGridOptions options_ = 0;
    bool defaultDrawing_ = true;
    int fixedDataCols_ = 0;
    TColor gridLineColor_ = vcl::clr::clBtnFace;
    int maxSortedFields_ = 5;
    TQuickSearchParams quickSearch_;
    bool readOnly_ = false;
    bool showEllipsis_ = false;
    bool sorted_ = true;
    QString sortedFields_;
    // The separate items parsed from sortedFields_, so it has to be refreshed whenever that text
    // changes.
    QStringList sortedList_;
    TSortOrder sortOrder_ = TSortOrder::dsAscending;
    TSortOrder defaultSortOrder_ = TSortOrder::dsAscending;
    QFont titleFont_;
    TColor titleFontColor_ = vcl::clr::clWindowText;
    TColor fontColor_ = vcl::clr::clWindowText;
    TWrapMode titleWrapMode_ = 0;
    QString uniqueIdFieldName_;
    bool useThemes_ = true;
    bool parentFont_ = true;
    TImeMode imeMode_ = TImeMode::imDontCare;
    QString imeName_;

    int sortColumn_ = -1;
    bool sorting_ = false;
    // The dataset whose close and open handling this grid has hooked. It can differ from the
    // current dataset during a switch, so unhooking must use the remembered one.
    TDataSet* hookedDataSet_ = nullptr;

    int indOffset_ = 0;
    int titleRows_ = 1;
    // Buffered rows skipped above the first visible data row. Both row conversions add it, so
    // changing it without a repaint would leave the screen showing other records than a click
    // selects.
    int endShift_ = 0;
    int updateLock_ = 0;
    int layoutLock_ = 0;
    bool layoutPending_ = false;
    bool loading_ = false;
    bool destroying_ = false;
    bool inDataSetLayout_ = false;
    bool selfScrolling_ = false;
    bool assigningDataSet_ = false;
    bool followingRow_ = false;
    bool frozen_ = false;
    QPixmap frozenPicture_;
    TDataSet* frozenDataSet_ = nullptr;
    // Starts at -2, so that a saved -1 can be told from nothing having been saved.
    int savedActiveRow_ = -2;

    QString editText_;
    bool swallowChar_ = false;
    bool anchorSet_ = false;
    TDGBookmarkData anchor_;
    bool colExitGuard_ = false;
    bool refocusAfterError_ = false;

    // Starts far outside the viewport, so no real pointer position is taken for a match before the
    // first press.
    QPoint mouseDownPos_{-1000, -1000};
    int pressedTitle_ = -2;
    bool pressedInside_ = false;
    bool titleDrag_ = false;
    bool titleDragStarted_ = false;
    bool sizingByPlatform_ = false;
    int hotCol_ = -1, hotRow_ = -1;
    // Declared after the columns and the link, so the timers are destroyed before them and cannot
    // fire into members already gone.
    std::unique_ptr<vcl::TUiTimer> hoverTimer_, hintTimer_, qsHideTimer_, scrollTimer_;
    int timedScrollDir_ = 0; // -1 up, 1 down while the pointer is beyond an edge with the button held
    bool leftDown_ = false;
    bool dragArmed_ = false;
    QPointer<QLabel> hintWindow_;

    QString qsText_;
    // Starts far in the past so that the first key counts as coming after a long pause. At tick
    // 500 the gap is 1000000500, well above the default delay of 1000, while a start of 0 would
    // leave a gap of just 500.
    int64_t qsLastTick_ = -1000000000;
    // Held, like the edit box, in a QPointer, because Qt may delete a child widget along with its
    // parent; a closed window then reads as null.
    QPointer<QFrame> qsWindow_;
    QPointer<QLineEdit> qsEdit_;
};

} // namespace kastelo
