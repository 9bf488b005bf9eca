/*
 * Gives scripts lists of rows held in a client dataset, with item objects that find their row by
 * id. Open has the derived class load the data; lookups by position, id or name then end in
 * GetItem, which keeps at most one cached object per id. Items hold a reference on their list
 * while the cache holds plain pointers, so a dying item takes itself out. Edits gather in the
 * dataset's change log until ApplyChanges hands them to ApplyData, or cancels them if that fails.
 * Changes outside the data and new rows named "-" are tracked in the pending list shared by the
 * lists.
 */
#include "api/DataList.h"

#include "core/common/Guids.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo::api
{

namespace
{

Variant Dispatch(TMyAutoObject* Object)
{
    return Variant::FromDispatch(static_cast<IDispatch*>(Object));
}

constexpr size_t kMaxIdLength = 255;
} // namespace

// Tests the form only. A name with the same length and alphabet passes too, which is why Lookup
// still tries the name when the id search finds nothing.
bool IsGuidCode(const std::string& Text)
{
    if (Text.size() != kGuidCodeLength) return false;
    for (char c : Text)
        if (kGuidCodeAlphabet.find(c) == std::string_view::npos) return false;
    return true;
}

std::string NewItemId()
{
    return GuidToCode(NewGuid());
}

// ---------------------------------------------------------------------------------------------
TDataList::TDataList(std::string_view CoClassName, TMyAutoObject* Parent, std::string IdFieldName,
                     std::string NameFieldName)
    : TMyAutoObjectEx(CoClassName, Parent), idFieldName_(std::move(IdFieldName)),
      nameFieldName_(std::move(NameFieldName))
{
}

TDataList::~TDataList()
{
    // The list's reference on its parent ended when its own count fell to 1.
    DropParent();
    // Turned off so that the close also empties the cache. The call is qualified because the
    // derived part of the list is already gone.
    KeepItems = false;
    TDataList::CloseData();
    PendingItems().ForgetList(this);
}

void TDataList::LoadData(TClientDataSet& Data)
{
    (void)Data;
    RaiseNotImplemented();
}

TIdItem* TDataList::MakeItem(const std::string& Id)
{
    return new TIdItem(this, Id);
}

// Does nothing on an open list and raises on a detached one. The dataset is stored before LoadData
// and AfterOpen run, so Data() called from them does not open the list a second time. After a
// failure everything is closed, and the next call starts from scratch.
void TDataList::Open()
{
    if (data_) return;
    if (Detached) RaiseDetached();
    data_ = std::make_unique<TClientDataSet>();
    try {
        LoadData(*data_);
        // The results are dropped: both lookups are there to fail now, not at first use, when the
        // loaded data lacks the id or name field.
        data_->FieldByName(idFieldName_);
        data_->FieldByName(nameFieldName_);
        // Row numbers count in id order from here on; a position given to Lookup refers to this
        // order.
        data_->SetIndexFieldNames(idFieldName_);
        data_->First();
        AfterOpen();
    } catch (...) {
        CloseData();
        throw;
    }
}

void TDataList::EnsureOpen()
{
    if (!data_) Open();
}

void TDataList::CloseData()
{
    // The name index is a cursor cloned from the data, so it goes first.
    nameIndex_.reset();
    data_.reset();
    if (!KeepItems) {
        // Items live on without the cache; they re-find their rows by id.
        itemCache_.clear();
    }
}

void TDataList::Detach()
{
    // Set before closing, so that a later Open or write check raises instead of loading data for a
    // parent that is gone.
    Detached = true;
    CloseData();
    SetParent(nullptr);
}

// Opens the list if needed. The cursor behind the reference is shared by the lookups and the
// items, so a position must not be expected to survive a call to another method of the list or of
// an item.
TClientDataSet& TDataList::Data()
{
    EnsureOpen();
    return *data_;
}

int TDataList::Count()
{
    return Data().RecordCount();
}

void TDataList::ItemDestroyed(TMyAutoObject* Item)
{
    // An item is normally cached under its own id: found at once, so that dropping a large
    // list's items does not scan the cache once per item.
    if (auto* idItem = dynamic_cast<TIdItem*>(Item)) {
        auto it = itemCache_.find(idItem->Id());
        if (it != itemCache_.end() && it->second == Item) {
            itemCache_.erase(it);
            return;
        }
    }
    // Reached when the item's id now leads to another object, or when the item is not cached at
    // all, as after CloseData. Finding nothing is fine.
    for (auto it = itemCache_.begin(); it != itemCache_.end(); ++it)
        if (it->second == Item) {
            itemCache_.erase(it);
            return;
        }
}

// The old entry is removed while the item still has its old id, because ItemDestroyed searches by
// it. With "-" becoming "42", the entry moves from "-" to "42" and only then does the item answer
// to "42".
void TDataList::SetItemId(TIdItem& Item, const std::string& NewId)
{
    ItemDestroyed(&Item);
    itemCache_[NewId] = &Item;
    Item.id_ = NewId;
}

std::vector<TIdItem*> TDataList::CachedItems() const
{
    // Plain pointers without references: a caller that may cause an item to be released must hold
    // its own.
    std::vector<TIdItem*> items;
    for (const auto& [id, item] : itemCache_)
        items.push_back(item);
    return items;
}

// Does not check that a row with this id exists; that shows when the item first locates itself.
TComPtr<TIdItem> TDataList::GetItem(const std::string& Id)
{
    auto it = itemCache_.find(Id);
    if (it != itemCache_.end()) return TComPtr<TIdItem>(it->second);
    TComPtr<TIdItem> item(MakeItem(Id));
    itemCache_[Id] = item.Get();
    // "-" marks a new row still waiting for its id. The pending entry is how AssignNewId finds the
    // item later.
    if (Id == "-") PendingItems().Add(this, item.Get());
    return item;
}

TComPtr<TIdItem> TDataList::FindById(const std::string& Id)
{
    TClientDataSet& d = Data();
    if (d.IsEmpty()) return {};
    // The current row is compared first, which saves the search for repeated access. On success
    // the list's cursor stands on the row.
    if (d.FieldByName(idFieldName_).AsString() != Id && !d.Locate(idFieldName_, Variant(Id))) return {};
    return GetItem(d.FieldByName(idFieldName_).AsString());
}

// Compares without regard to case and returns an empty string when no row has the name.
std::string TDataList::IdOfName(const std::string& Name)
{
    TClientDataSet& d = Data();
    if (d.IsEmpty()) return {};
    if (SameText(d.FieldByName(nameFieldName_).AsString(), Name))
        return d.FieldByName(idFieldName_).AsString();
    // Searching on a clone with its own index leaves the position and the id order of the main
    // cursor alone. The clone is built on the first miss of the current row and kept until
    // CloseData.
    if (!nameIndex_) {
        nameIndex_ = std::make_unique<TClientDataSet>();
        nameIndex_->CloneCursor(d, true);
        nameIndex_->AddIndex(kNameIndexName, nameFieldName_, ixCaseInsensitive);
        nameIndex_->SetIndexName(kNameIndexName);
    }
    if (!nameIndex_->Locate(nameFieldName_, Variant(Name), loCaseInsensitive)) return {};
    return nameIndex_->FieldByName(idFieldName_).AsString();
}

TComPtr<TIdItem> TDataList::FindByName(const std::string& Name)
{
    const std::string id = IdOfName(Name);
    if (id.empty()) return {};
    return GetItem(id);
}

// A number is a zero-based position, an object stands for its id, and a string is an id or a name.
// "?Sales" searches for "Sales" and gives an empty result instead of an error. A position outside
// the rows or an unsupported type raises even when RaiseIfMissing is false.
TComPtr<TIdItem> TDataList::Lookup(const Variant& Item, bool RaiseIfMissing)
{
    std::string searched;
    TComPtr<TIdItem> found;
    if (VarIsOrdinal(Item)) {
        TClientDataSet& d = Data();
        const int64_t index = VarToInt64(Item);
        // The dataset's positioning error for an index outside the rows.
        if (index < 0 || index >= d.RecordCount())
            throw EOleException("List index out of bounds (" + IntToStr(index) + ").");
        // Record numbers start at 1: of three rows, index 0 is record 1 and index 2 is record 3,
        // while index 3 was refused above.
        d.SetRecNo(static_cast<int>(index + 1));
        return GetItem(d.FieldByName(idFieldName_).AsString());
    }
    if (Item.VarType() == varDispatch) {
        IUnknown* u = Item.ObjectRef();
        void* p = nullptr;
        if (!u || Failed(u->QueryInterface(InterfaceOf("IIdItem").Iid, &p)))
            throw EOleException(kInvalidParameterMessage);
        // Adopt takes over the reference that QueryInterface gave. The object may belong to
        // another list, since only its id is read.
        auto other = TComPtr<IDispatch>::Adopt(static_cast<IDispatch*>(p));
        searched = VarToStr(DispGet(*other.Get(), "id"));
        found = FindById(searched);
    } else if (VarIsStr(Item)) {
        searched = VarToStr(Item);
        if (RaiseIfMissing && !searched.empty() && searched[0] == '?') {
            searched.erase(0, 1);
            RaiseIfMissing = false;
        }
        if (searched.size() <= kMaxIdLength && IsGuidCode(searched)) found = FindById(searched);
        if (!found) found = FindByName(searched);
    } else {
        throw EOleException(kInvalidParameterMessage);
    }
    if (!found && RaiseIfMissing) throw EOleException(Format(kItemNotFoundPattern, {searched}));
    return found;
}

Variant TDataList::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 201:
        return Variant(static_cast<int32_t>(Count()));
    case 202:
        CloseData();
        return {};
    case DISPID_NEWENUM:
        // Opened here so that a failing load reaches the script with its own message; the
        // enumerator would turn it into a bare E_UNEXPECTED.
        EnsureOpen();
        return Variant::FromUnknown(static_cast<IEnumVARIANT*>(new TDataListEnumerator(this)));
    case 203:
        Open();
        return {};
    case 204:
        CloseData();
        Open();
        return {};
    case 205:
    case 206: {
        // 205 searches by name, 206 by id. A leading "?" makes a miss return an empty object; the
        // error text quotes the argument.
        std::string text = VarToStr(Args[0]);
        const bool optional = !text.empty() && text[0] == '?';
        if (optional) text.erase(0, 1);
        TComPtr<TIdItem> item = M.DispId == 205 ? FindByName(text) : FindById(text);
        if (!item && !optional)
            throw EOleException(
                Format(M.DispId == 205 ? kItemNotFoundPattern : kItemIdNotFoundPattern, {VarToStr(Args[0])}));
        return Dispatch(item.Get());
    }
    case 208:
        return Variant(static_cast<bool>(Lookup(Args[0], false)));
    case DISPID_VALUE:
        return Dispatch(Lookup(Args[0], true).Get());
    }
    RaiseNotImplemented();
}

// ---------------------------------------------------------------------------------------------
TDataListEx::~TDataListEx() = default;

void TDataListEx::ApplyData(TClientDataSet& Data)
{
    (void)Data;
    RaiseNotImplemented();
}

void TDataListEx::CheckWritable()
{
    if (ReadOnly) throw EOleException(kReadOnlyObjectMessage);
    if (Detached) RaiseDetached();
}

// More than a query: a row still being edited is posted first, since its values enter the change
// log only then. Pending items count too, because their changes lie outside the data.
bool TDataListEx::HasChanges()
{
    if (!data_ || ReadOnly) return false;
    if (data_->State() == TDataSetState::dsEdit || data_->State() == TDataSetState::dsInsert) data_->Post();
    if (data_->ChangeCount() > 0) return true;
    return PendingItems().ItemsOfList(this).first;
}

void TDataListEx::CheckSingleChange()
{
    // Counted by rows: the log has an entry per post, and a new row whose values are set after
    // newItem, or a row edited twice, is still the change of one item.
    if (data_ && data_->ChangedRowCount() > 1) throw EOleException(kSingleChangeMessage);
}

// Gives the server's id to the new item waiting under "-". False means that the list's first
// pending item was not such a one. The reply is checked in full before anything is renamed, so a
// refused id leaves item and row as they were.
bool TDataListEx::AssignNewId(const Variant& Reply)
{
    const auto [any, items] = PendingItems().ItemsOfList(this);
    if (!any) return false;
    auto* item = dynamic_cast<TIdItem*>(items.front());
    if (!item || item->Id() != "-") return false;
    const std::string& idField = IdFieldName();
    // Beyond a string: an empty id, or one that another row of the list already carries, would
    // leave two rows (or none) answering to the item; both are refused as well.
    if (!VarIsStr(Reply)) throw EOleException(kInvalidNewIdMessage);
    const std::string newId = VarToStr(Reply);
    if (newId.empty() || newId == "-") throw EOleException(kInvalidNewIdMessage);
    if (data_ && !data_->IsEmpty() && data_->Locate(idField, Variant(newId)))
        throw EOleException(kInvalidNewIdMessage);
    SetItemId(*item, newId);
    // The row must follow the item, which finds it by id. Merging the log keeps this edit from
    // counting as a further change to apply.
    if (data_ && !data_->IsEmpty() && data_->Locate(idField, Variant(std::string("-")))) {
        data_->Edit();
        data_->FieldByName(idField).SetAsString(newId);
        data_->Post();
        data_->MergeChangeLog();
    }
    return true;
}

void TDataListEx::ApplyChanges()
{
    CheckWritable();
    // Changes the timer discarded are not applied silently as "nothing to do".
    if (PendingItems().TakeDiscarded(this)) throw EOleException(kChangesDiscardedMessage);
    if (!HasChanges()) return;
    try {
        ApplyData(*data_);
    } catch (...) {
        // A failed apply drops the changes instead of keeping them for another try; the caller
        // gets the error.
        CancelChanges();
        throw;
    }
    // Removed without cancelling, as the changes have been applied. The log is merged only now
    // because until here it recorded what was to be applied.
    PendingItems().Remove(this);
    if (data_) data_->MergeChangeLog();
}

void TDataListEx::CancelChanges()
{
    if (!HasChanges()) return;
    // A list may hold changes outside its data while the data is closed.
    if (data_ && data_->ChangeCount() > 0) data_->CancelUpdates();
    ItemChangesDone(nullptr);
}

// Null means all items of the list, as CancelChanges uses it. Each entry removed also has the
// item's changes outside the data cancelled.
void TDataListEx::ItemChangesDone(TIdItem* Item)
{
    PendingItems().Remove(this, Item, [](TMyAutoObject* o) {
        auto* i = static_cast<TIdItem*>(o);
        if (i->HasOwnChanges()) i->CancelOwnChanges();
    });
    Changed();
}

TComPtr<TIdItem> TDataListEx::NewItem(const std::string& Name)
{
    CheckWritable();
    EnsureOpen();
    if (FindByName(Name)) throw EOleException(Format(kItemExistsPattern, {Name}));
    TClientDataSet& d = *data_;
    d.Append();
    try {
        d.FieldByName(IdFieldName()).SetAsString(NewItemId());
        d.FieldByName(NameFieldName()).SetAsString(Name);
        InitNewRecord(d);
        // Read back because InitNewRecord may have replaced the id set above, for instance with
        // "-".
        const std::string id = d.FieldByName(IdFieldName()).AsString();
        // Posted at once rather than left in insert state until the cursor moves, so that the
        // next lookup on the list sees the new row.
        d.Post();
        TComPtr<TIdItem> item = GetItem(id);
        // An item object of an earlier new row that was cancelled may still be cached under "-":
        // the new row's wait for its id starts afresh.
        if (id == "-") PendingItems().Add(this, item.Get());
        return item;
    } catch (...) {
        // Only a row not yet posted is taken back here; after Post the state is no longer insert.
        if (d.State() == TDataSetState::dsInsert) d.Cancel();
        throw;
    }
}

void TDataListEx::CloseData()
{
    const bool keep = KeepItems;
    TDataList::CloseData();
    // Not while the list is destroyed (its destructor closes the base part only).
    if (!keep && RefCount() > 0) {
        PendingItems().Remove(this, nullptr,
                              [](TMyAutoObject* o) { static_cast<TIdItem*>(o)->ReleaseSubLists(); });
    }
}

Variant TDataListEx::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    switch (M.DispId) {
    case 301:
        return Dispatch(NewItem(VarToStr(Args[0])).Get());
    case 302:
        ApplyChanges();
        return {};
    case 303:
        CancelChanges();
        return {};
    case 304:
        return Variant(HasChanges());
    case 305: {
        // A missing item gives false, but a position outside the rows still raises in Lookup.
        TComPtr<TIdItem> item = Lookup(Args[0], false);
        if (!item) return Variant(false);
        item->Remove();
        return Variant(true);
    }
    case 306:
        CheckWritable();
        EnsureOpen();
        data_->First();
        // Each delete shortens the list and leaves the cursor on a remaining row, so no step
        // forward is needed. The rows are gone only locally until the changes are applied.
        while (!data_->IsEmpty())
            data_->Delete();
        return {};
    }
    return TDataList::DoInvoke(M, Args);
}

// ---------------------------------------------------------------------------------------------
TIdItem::TIdItem(TDataList* List, std::string Id, std::string_view CoClassName)
    : TMyAutoObject(CoClassName), list_(List), id_(std::move(Id))
{
}

TIdItem::~TIdItem()
{
    // The item's reference keeps the list alive for this call. It is released afterwards, which
    // may destroy the list.
    list_->ItemDestroyed(this);
    list_.Reset();
}

void TIdItem::RefReleased(uint32_t NewCount)
{
    // The destructor is too late for the hook of a derived item: its sub-list fields are gone.
    if (NewCount == 0) ReleaseSubLists();
}

void TIdItem::DetachIfShared(TDataList& SubList)
{
    // A count above 1 means that someone besides the item holds the sub-list. It is cut off, so it
    // cannot work on for an item that is gone; an unshared one simply ends with the item's
    // reference.
    if (SubList.RefCount() > 1) SubList.Detach();
}

// Puts the list's shared cursor on the item's row, trying the cheap ways first: current row,
// remembered number, bookmark, then a search. A false result may still have moved the cursor.
bool TIdItem::Locate(bool RaiseIfMissing)
{
    TClientDataSet& d = list_->Data();
    const std::string& idField = list_->IdFieldName();
    if (!d.IsEmpty() && d.FieldByName(idField).AsString() == id_) {
        recNoHint_ = d.RecNo();
        return true;
    }
    // A remembered number counts only if the row there still has the id. With hint 5 and an
    // earlier row deleted, record 5 is another row, and the later steps find and store 4.
    if (recNoHint_ > 0 && recNoHint_ <= d.RecordCount()) {
        d.SetRecNo(recNoHint_);
        if (d.FieldByName(idField).AsString() == id_) return true;
    }
    if (!rowHint_.empty() && d.BookmarkValid(rowHint_)) {
        try {
            d.GotoBookmark(rowHint_);
            if (d.FieldByName(idField).AsString() == id_) {
                recNoHint_ = d.RecNo();
                return true;
            }
        } catch (const std::exception&) {
            // Outside the list's current view: searched for below.
        }
    }
    // A bookmark that did not lead to the row is dropped, so later calls do not try it again.
    rowHint_.clear();
    if (d.IsEmpty() || !d.Locate(idField, Variant(id_))) {
        if (RaiseIfMissing) throw EOleException(Format(kItemIdNotFoundPattern, {id_}));
        return false;
    }
    recNoHint_ = d.RecNo();
    return true;
}

// Takes a bookmark and not the record number, since the enumerator may run in another order than
// the list. An existing hint is kept.
void TIdItem::HintRow(const TClientDataSet& At)
{
    if (recNoHint_ == 0 && rowHint_.empty()) rowHint_ = At.GetBookmark();
}

void TIdItem::BeginEdit()
{
    auto* ex = dynamic_cast<TDataListEx*>(list_.Get());
    if (!ex) RaiseNotImplemented();
    ex->CheckEditable();
    Locate(true);
    TClientDataSet& d = list_->Data();
    // A row already in edit or insert state stays in it, so several values set in a row end up in
    // one post.
    if (d.State() == TDataSetState::dsBrowse) d.Edit();
}

void TIdItem::SetName(const std::string& Name)
{
    BeginEdit();
    list_->Data().FieldByName(list_->NameFieldName()).SetAsString(Name);
}

void TIdItem::UpdatePending()
{
    if (HasOwnChanges())
        PendingItems().Add(list_.Get(), this);
    else
        PendingItems().Remove(list_.Get(), this);
}

// The deletion stays in the change log until the list is applied. The object lives on without a
// row: reading its name raises, until a cancel brings the row back.
void TIdItem::Remove()
{
    Locate(true);
    auto* ex = dynamic_cast<TDataListEx*>(list_.Get());
    // A list without editing has no server side to delete from: refused rather than a row that
    // vanishes locally while the call reports success.
    if (!ex) RaiseNotAllowed();
    ex->CheckWritable();
    list_->Data().Delete();
}

void TIdItem::CancelChanges()
{
    auto* ex = dynamic_cast<TDataListEx*>(list_.Get());
    std::exception_ptr failure;
    if (list_->IsOpen()) {
        TClientDataSet& d = list_->Data();
        const bool unchanged = d.State() == TDataSetState::dsBrowse && d.ChangeCount() == 0;
        if (!unchanged) {
            try {
                const std::string& idField = list_->IdFieldName();
                if (!d.IsEmpty() && d.FieldByName(idField).AsString() == id_) {
                    if (d.State() != TDataSetState::dsBrowse) d.Cancel();
                    if (d.ChangeCount() > 0) d.RevertRecord();
                } else if (d.ChangeCount() > 0) {
                    // The cursor is on another row with an unfinished edit. That edit is posted so
                    // that moving to this item's row does not disturb it.
                    if (d.State() != TDataSetState::dsBrowse) d.Post();
                    if (Locate(false)) {
                        d.RevertRecord();
                    } else {
                        // The row cannot be found, so it may have been deleted. The last change is
                        // undone, and if that does not bring this item's row back under the
                        // cursor, an error is raised.
                        d.UndoLastChange(true);
                        if (d.IsEmpty() || d.FieldByName(idField).AsString() != id_)
                            throw EOleException(kCannotRestoreMessage);
                    }
                }
            } catch (...) {
                // Kept for the end, so that the pending entry and the changes outside the data are
                // still cleared. The first failure is the one reported.
                failure = std::current_exception();
            }
        }
    }
    if (ex) ex->ItemChangesDone(this);
    // Changes outside the list's data go as well when no pending entry led to them (the timer
    // deletes the entry before it cancels).
    try {
        if (HasOwnChanges()) CancelOwnChanges();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

Variant TIdItem::DoInvoke(const TTypeMember& M, std::span<const Variant> Args)
{
    // A second reference keeps the list alive to the end of the call, even if the item's own is
    // released on the way.
    TComPtr<TDataList> list = list_;
    switch (M.DispId) {
    case 201:
        return Variant(id_);
    case 202:
        if (M.Kind == TMemberKind::PropertyPut) {
            SetName(VarToStr(Args[0]));
            return {};
        }
        Locate(true);
        return Variant(list_->Data().FieldByName(list_->NameFieldName()).AsString());
    case 203: {
        auto* ex = dynamic_cast<TDataListEx*>(list_.Get());
        if (!ex) RaiseNotImplemented();
        ex->ApplyChanges();
        return {};
    }
    case 204:
        Remove();
        return {};
    case 205:
        CancelChanges();
        return {};
    case 206:
        return Dispatch(list_.Get());
    case 207: {
        // The kind shown to scripts is the class name without its "T", in lower case:
        // "TSysAccount" gives "sysaccount".
        std::string n = ClassName();
        if (!n.empty() && n[0] == 'T') n.erase(0, 1);
        return Variant(LowerCase(n));
    }
    }
    RaiseNotImplemented();
}

// ---------------------------------------------------------------------------------------------
TDataListEnumerator::TDataListEnumerator(TDataList* List, int RecNo) : list_(List), startRecNo_(RecNo) {}

HRESULT TDataListEnumerator::QueryInterface(const TOleGuid& Iid, void** Object)
{
    if (!Object) return E_POINTER;
    if (Iid == IID_IUnknown || Iid == IID_IEnumVARIANT) {
        *Object = static_cast<IEnumVARIANT*>(this);
        AddRef();
        return S_OK;
    }
    *Object = nullptr;
    return E_NOINTERFACE;
}

// Made on first use, with a cursor of its own, so that a script can use the list inside a loop
// without disturbing the enumeration. A start number of 0 means the first row.
void TDataListEnumerator::EnsureCursor()
{
    if (cursor_) return;
    cursor_ = std::make_unique<TClientDataSet>();
    cursor_->CloneCursor(list_->Data(), true);
    cursor_->SetIndexFieldNames(list_->GetEnumIndexFields());
    cursor_->First();
    if (startRecNo_ > 0 && startRecNo_ <= cursor_->RecordCount()) cursor_->SetRecNo(startRecNo_);
    // A start number past the rows stands for the end: with 3 rows, 4 goes to the last row and one
    // step beyond, so Next returns nothing.
    if (startRecNo_ > cursor_->RecordCount()) cursor_->Last(), cursor_->Next();
}

// Clears the slots, then fills them with the same cached objects that lookups return. Asked for 10
// with 3 rows left, it gives 3 and S_FALSE.
HRESULT TDataListEnumerator::Next(uint32_t Count, Variant* Slots, uint32_t* Fetched)
{
    if (!Slots) return E_INVALIDARG;
    for (uint32_t i = 0; i < Count; ++i)
        Slots[i].Clear();
    try {
        EnsureCursor();
        uint32_t n = 0;
        while (n < Count && !cursor_->Eof() && !cursor_->IsEmpty()) {
            TComPtr<TIdItem> item = list_->GetItem(cursor_->FieldByName(list_->IdFieldName()).AsString());
            item->HintRow(*cursor_);
            Slots[n++] = Variant::FromDispatch(static_cast<IDispatch*>(item.Get()));
            cursor_->Next();
        }
        if (Fetched) *Fetched = n;
        return n < Count ? S_FALSE : S_OK;
    } catch (const std::exception&) {
        // Slots filled before the failure are emptied again, so the caller gets no partial result.
        // Errors leave as codes, since exceptions must not cross this interface.
        for (uint32_t i = 0; i < Count; ++i)
            Slots[i].Clear();
        return E_UNEXPECTED;
    }
}

HRESULT TDataListEnumerator::Skip(uint32_t Count)
{
    try {
        EnsureCursor();
        for (uint32_t i = 0; i < Count; ++i) {
            // Checked before each step: with 3 rows ahead, skipping 3 ends with S_OK and skipping
            // 4 with S_FALSE.
            if (cursor_->Eof() || cursor_->IsEmpty()) return S_FALSE;
            cursor_->Next();
        }
        return S_OK;
    } catch (const std::exception&) {
        return E_UNEXPECTED;
    }
}

HRESULT TDataListEnumerator::Reset()
{
    try {
        EnsureCursor();
        // Back to the first row, also for a clone that started further on. The data is not loaded
        // again.
        cursor_->First();
        return S_OK;
    } catch (const std::exception&) {
        return E_UNEXPECTED;
    }
}

HRESULT TDataListEnumerator::Clone(IEnumVARIANT** Enum)
{
    if (!Enum) return E_INVALIDARG;
    try {
        EnsureCursor();
        // The end has no record number of its own, so it is passed as the row count plus 1, which
        // EnsureCursor understands. The number fits the copy because both order their rows by the
        // same fields.
        const int at = cursor_->Eof() ? cursor_->RecordCount() + 1 : cursor_->RecNo();
        auto* e = new TDataListEnumerator(list_.Get(), at);
        // This reference belongs to the caller.
        e->AddRef();
        *Enum = e;
        return S_OK;
    } catch (const std::exception&) {
        return E_UNEXPECTED;
    }
}

} // namespace kastelo::api
