#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/db/DataPacket.h"
#include "platform/db/Field.h"
#include "platform/ole/Variant.h"

namespace kastelo
{

class TDataSource;
class TFilterExpr;
struct TDataStore;
struct TDbRecord;

enum class TDataSetState { dsInactive, dsBrowse, dsEdit, dsInsert, dsCalcFields, dsFilter };

// Events that a dataset sends to its data sources and their links.
enum class TDataEvent {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    deFocusControl,
};

enum class TUpdateStatus { usUnmodified, usModified, usInserted, usDeleted };
enum TLocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };
enum TFilterOption : unsigned { foCaseInsensitive = 1, foNoPartialCompare = 2 };
enum TIndexOption : unsigned { ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8 };

// An opaque bookmark (kept as a string by its holders). Empty = none.
using TBookmark = std::string;

struct TIndexDef {
    std::string Name;
    std::string Fields;        // ";"-separated
    unsigned Options = 0;      // TIndexOption
    std::string DescFields;    // ";"-separated, descending fields
    std::string CaseInsFields; // ";"-separated, case-insensitive fields
    int GroupingLevel = 0;
};

class TIndexDefs
{
public:
    TIndexDef& Add(std::string_view Name, std::string_view Fields, unsigned Options);
    void Update() {}
    int IndexOf(std::string_view Name) const;
    TIndexDef* Find(std::string_view Name); // raises EDatabaseError when absent
    TIndexDef* FindIndex(std::string_view Name)
    {
        const int i = IndexOf(Name);
        return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
    }
    void Delete(int I) { items_.erase(items_.begin() + I); }
    void Clear() { items_.clear(); }
    int Count() const { return static_cast<int>(items_.size()); }
    TIndexDef& operator[](int I) { return items_.at(static_cast<size_t>(I)); }

private:
    std::deque<TIndexDef> items_;
};

// The client dataset: an in-memory table loaded from and saved to data packets, with a cursor,
// indexes, filters, a change log and its delta. Cloned cursors share the records.
class TClientDataSet
{
public:
    // Index name of the load order.
    static constexpr std::string_view kDefaultOrderIndex = "DEFAULT_ORDER";

    TClientDataSet();
    virtual ~TClientDataSet();
    TClientDataSet(const TClientDataSet&) = delete;
    TClientDataSet& operator=(const TClientDataSet&) = delete;

    std::string Name; // for messages

    // ---- data ----
    Variant Data() const;                // the packet with its change log; Null when closed
    void SetData(const Variant& Packet); // a byte array; Null (or Empty) closes and empties
    Variant Delta() const;               // the change log as a delta packet; Null when unchanged
    void AppendData(const Variant& Packet, bool Eof = true);
    // A packet of the rows First .. First + Count - 1 of the current order (filter applied; Count
    // -1 = to the end) with their current values and no change log: an answer made from a view.
    TDataPacket RowsPacket(int First = 0, int Count = -1) const;
    Variant RowsData(int First = 0, int Count = -1) const;
    std::vector<uint8_t> DataBytes() const; // the packet with the change log
    void SetDataBytes(const uint8_t* Data, size_t Size);
    void LoadPacket(TDataPacket Packet);
    TDataPacket SavePacket() const;
    void AppendPacket(const TDataPacket& Packet, bool Eof = true);
    void LoadFromBlob(const TField& BlobField); // a nested packet kept in a blob field
    std::vector<uint8_t> DeltaBytes() const;    // empty when nothing changed
    TDataPacket DeltaPacket() const;
    void CreateDataSet(); // empty dataset from FieldDefs (or the fields)
    void EmptyDataSet();  // drops all rows and the change log

    // ---- state ----
    void Open();
    void Close();
    bool Active() const { return state_ != TDataSetState::dsInactive; }
    void SetActive(bool V) { V ? Open() : Close(); }
    TDataSetState State() const { return state_; }
    bool IsDestroying() const { return destroying_; }
    void Edit();
    void Insert();
    void Append();
    void Post();
    void Cancel();
    void Delete();
    void CheckBrowseMode();
    void UpdateRecord(); // lets data-aware controls write their pending text
    bool Modified() const { return modified_; }
    bool CanModify() const { return !readOnly_; }
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool V) { readOnly_ = V; }

    // ---- navigation ----
    void First();
    void Last();
    void Next();
    void Prior();
    int MoveBy(int Distance); // returns the distance moved
    bool Bof() const { return bof_; }
    bool Eof() const { return eof_; }
    int RecNo() const; // 1-based in the current order; 0 when empty
    void SetRecNo(int N);
    int RecordCount() const;
    bool IsEmpty() const { return RecordCount() == 0 && state_ != TDataSetState::dsInsert; }
    void Resync(); // re-reads the current position and tells the links
    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return disableCount_ > 0; }

    // Reads row I (0-based, current order) without moving the cursor: while the scope lives,
    // the fields show that row.
    class TRowScope
    {
    public:
        TRowScope(TClientDataSet& DataSet, int Row);
        ~TRowScope();
        TRowScope(const TRowScope&) = delete;
        TRowScope& operator=(const TRowScope&) = delete;

    private:
        TClientDataSet& ds_;
        const std::vector<TDbValue>* saved_;
    };
    const TDbValue& ValueAt(int Row, const TField& Field) const;

    // ---- bookmarks ----
    TBookmark GetBookmark() const;
    TBookmark BookmarkAt(int Row) const; // of row Row (0-based, current order), without moving
    void GotoBookmark(const TBookmark& B);
    bool BookmarkValid(const TBookmark& B) const;
    // By position in the current order: -1, 0, 1 (an invalid bookmark sorts before the others).
    int CompareBookmarks(const TBookmark& A, const TBookmark& B) const;
    // By record identity, stable across sorting and filtering: 0 only for the same record.
    static int CompareBookmarkIdentity(const TBookmark& A, const TBookmark& B);

    // ---- search ----
    bool Locate(std::string_view KeyFields, const std::vector<TDbValue>& KeyValues, unsigned Options = 0);
    // Values of ResultFields in the first row that matches, without moving; empty when none.
    // KeyValues: one value, or an array of values for several key fields.
    bool Locate(std::string_view KeyFields, const Variant& KeyValues, unsigned Options = 0);
    std::vector<TDbValue> Lookup(std::string_view KeyFields, const std::vector<TDbValue>& KeyValues,
                                 std::string_view ResultFields) const;
    // Key search on the fields of the current index (the first KeyValues.size() of them):
    // FindKey goes to the first record equal to the keys and reports whether there is one;
    // FindNearest goes to the first record at or after them (the last record when none).
    bool FindKey(const std::vector<TDbValue>& KeyValues);
    void FindNearest(const std::vector<TDbValue>& KeyValues);
    // Position in the current order where the record being inserted shows; -1 when not inserting.
    int InsertPosition() const;

    // ---- cursors ----
    void CloneCursor(TClientDataSet& Source, bool Reset, bool KeepSettings = false);

    // ---- fields ----
    TFieldDefs& FieldDefs() { return fieldDefs_; }
    const TFieldDefs& FieldDefs() const { return fieldDefs_; }
    // Adds a persistent field (closed dataset only); the dataset owns it.
    TField& AddField(std::unique_ptr<TField> Field);
    template <class T, class... A> T& AddField(A&&... Args)
    {
        return static_cast<T&>(AddField(std::make_unique<T>(std::forward<A>(Args)...)));
    }
    void RemoveField(TField& Field); // frees it
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField& Fields(int I) const { return *fields_.at(static_cast<size_t>(I)); }
    TField* FindField(std::string_view Name) const;
    TField& FieldByName(std::string_view Name) const; // raises "Field 'x' not found"
    bool DefaultFields() const { return defaultFields_; }
    // Changes whenever a field is added to or freed from the list (unique across datasets), so
    // a holder of a field pointer can tell that it must look the field up again.
    uint64_t FieldListStamp() const { return fieldListStamp_; }
    void MoveField(TField& Field, int NewIndex);
    int IndexOfField(const TField& Field) const;

    // ---- indexes ----
    TIndexDefs& IndexDefs() { return indexDefs_; }
    const std::string& IndexName() const { return indexName_; }
    void SetIndexName(std::string_view Name);
    const std::string& IndexFieldNames() const { return indexFieldNames_; }
    void SetIndexFieldNames(std::string_view Names);
    void AddIndex(std::string_view Name, std::string_view Fields, unsigned Options,
                  std::string_view DescFields = {}, std::string_view CaseInsFields = {},
                  int GroupingLevel = 0);
    void DeleteIndex(std::string_view Name);

    // ---- filters ----
    const std::string& Filter() const { return filterText_; }
    void SetFilter(std::string_view Text);
    bool Filtered() const { return filtered_; }
    void SetFiltered(bool V);
    unsigned FilterOptions() const { return filterOptions_; }
    void SetFilterOptions(unsigned O);
    std::function<void(TClientDataSet&, bool& Accept)> OnFilterRecord; // under Filtered
    void Refilter(); // after the OnFilterRecord handler's criteria changed

    // ---- change log ----
    bool LogChanges() const;
    void SetLogChanges(bool V);
    int ChangeCount() const;     // entries of the change log, one per posted or deleted row
    int ChangedRowCount() const; // distinct rows the change log touches
    void MergeChangeLog();
    void CancelUpdates();
    bool UndoLastChange(bool FollowChange);
    void RevertRecord();
    TUpdateStatus UpdateStatus() const;

    // ---- events ----
    using TDataSetNotifyEvent = std::function<void(TClientDataSet&)>;
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
        AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
        AfterScroll, OnNewRecord;
    // Fills the calculated fields of a record (state dsCalcFields); run for every row when the
    // data is loaded and for a row when it is posted. The values are kept with the row.
    TDataSetNotifyEvent OnCalcFields;

    // ---- internals for fields and data sources ----
    const TDbValue& GetSlotValue(int Slot) const;
    void SetFieldValue(TField& Field, const TDbValue& V);
    // Raises when the field cannot hold V (its type, its width), as SetFieldValue refuses it.
    void CheckFieldValue(const TField& Field, const TDbValue& V) const;
    TDbValue GetOldValue(int Slot) const;
    void DataEvent(TDataEvent Event, intptr_t Info = 0);
    void AddDataSource(TDataSource* S);
    void RemoveDataSource(TDataSource* S);

private:
    friend class TRowScope;
    struct TSortKey {
        int Slot;
        bool Desc;
        bool CaseIns;
        TFieldType Type;
    };

    void CheckActive() const;
    void CheckInactive() const;
    void CheckBrowse() const;
    void OpenStore(std::shared_ptr<TDataStore> Store);
    void BindFields();
    void FreeDefaultFields();
    void SetState(TDataSetState S);
    void AfterStoreChange();
    void EnsureView() const;
    void RebuildView() const;
    bool Accept(const TDbRecord& R) const;
    int CompareRecords(const TDbRecord& A, const TDbRecord& B) const;
    void BuildSortKeys();
    void ApplyOrder();
    // Makes IndexName or IndexFieldNames (one of them empty) the order; restores the old one on failure.
    void SetOrder(std::string IndexName, std::string IndexFieldNames);
    void Reposition(const TDbRecord* Keep, int Fallback) const;
    TDbRecord* Current() const;
    void Scrolled(int OldPos);
    void PlaceInView(TDbRecord* R);
    std::vector<std::string> SplitNames(std::string_view Names) const;
    int SlotOf(std::string_view Name) const;
    void ClearEditState();
    void NotifyOtherCursors();
    void CalcRecord(TDbRecord& R);
    void CalcAll();
    int LowerBoundOfKeys(const std::vector<TDbValue>& KeyValues, bool& Equal) const;
    int FindRow(std::string_view KeyFields, const std::vector<TDbValue>& KeyValues, unsigned Options) const;

    std::shared_ptr<TDataStore> store_;
    mutable std::vector<TDbRecord*> view_;
    mutable bool viewDirty_ = true;
    mutable uint64_t viewStamp_ = 0;
    mutable int cur_ = -1;
    mutable bool bof_ = true, eof_ = true;
    TDataSetState state_ = TDataSetState::dsInactive;
    std::vector<TDbValue> buffer_; // edit or insert buffer
    const std::vector<TDbValue>* readOverride_ = nullptr;
    std::vector<TDbValue>* calcTarget_ = nullptr;
    bool modified_ = false;
    bool insertAppend_ = false;
    TDbRecord* insertBefore_ = nullptr;
    bool readOnly_ = false;
    bool destroying_ = false;
    int disableCount_ = 0;
    TDataSetState disableState_ = TDataSetState::dsInactive;
    bool pendingChange_ = false;
    TFieldDefs fieldDefs_;
    std::vector<std::unique_ptr<TField>> fields_;
    uint64_t fieldListStamp_ = NewFieldListStamp();
    static uint64_t NewFieldListStamp();
    bool defaultFields_ = false;
    TIndexDefs indexDefs_;
    std::string indexName_, indexFieldNames_;
    std::vector<TSortKey> sortKeys_;
    std::string filterText_;
    bool filtered_ = false;
    unsigned filterOptions_ = 0;
    std::unique_ptr<TFilterExpr> filterExpr_;
    std::vector<TDataSource*> sources_;
    static const TDbValue nullValue_;
};

// Holds a dataset's controls back for a scope (DisableControls ... EnableControls). The release
// tells the links what changed; an exception from them reaches the scope's caller, unless the
// scope is left by another exception, which then goes on alone.
class TControlsHeld
{
public:
    explicit TControlsHeld(TClientDataSet& DataSet) : ds_(&DataSet), exceptions_(std::uncaught_exceptions())
    {
        DataSet.DisableControls();
    }
    ~TControlsHeld() noexcept(false) { Release(); }
    TControlsHeld(const TControlsHeld&) = delete;
    TControlsHeld& operator=(const TControlsHeld&) = delete;
    // Releases before the scope ends; later calls do nothing.
    void Release()
    {
        TClientDataSet* ds = std::exchange(ds_, nullptr);
        if (!ds) return;
        if (std::uncaught_exceptions() <= exceptions_) {
            ds->EnableControls();
            return;
        }
        try {
            ds->EnableControls();
        } catch (...) {
        }
    }

private:
    TClientDataSet* ds_;
    int exceptions_;
};

// Holds a dataset's controls back for a scope, as TControlsHeld, and first returns the cursor to
// the row it was on when the scope began, if that row is still there (a failed return leaves the
// cursor where the scope left it).
class TPlaceKept
{
public:
    explicit TPlaceKept(TClientDataSet& DataSet) : ds_(DataSet), back_(DataSet.GetBookmark()), held_(DataSet)
    {
    }
    ~TPlaceKept() noexcept(false)
    {
        try {
            if (!back_.empty() && ds_.BookmarkValid(back_)) ds_.GotoBookmark(back_);
        } catch (...) {
        }
    }
    TPlaceKept(const TPlaceKept&) = delete;
    TPlaceKept& operator=(const TPlaceKept&) = delete;

private:
    TClientDataSet& ds_;
    const TBookmark back_;
    TControlsHeld held_;
};

} // namespace kastelo
