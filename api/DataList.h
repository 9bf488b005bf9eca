#pragma once
// Lists over one client dataset and their items, each standing for one row by its id.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/MyAutoObject.h"
#include "platform/db/ClientDataSet.h"

namespace kastelo::api
{

inline constexpr const char* kItemNotFoundPattern = "Item '%s' not found.";
inline constexpr const char* kItemIdNotFoundPattern = "Item not found (ID=%s).";
inline constexpr const char* kInvalidParameterMessage = "Invalid parameter.";
inline constexpr const char* kItemExistsPattern = "Item '%s' already exists.";
inline constexpr const char* kSingleChangeMessage = "Changes for only one item can be applied at a time.";
inline constexpr const char* kInvalidNewIdMessage = "Invalid new ID.";
inline constexpr const char* kCannotRestoreMessage = "Unable to restore deleted item.";
inline constexpr const char* kReadOnlyObjectMessage = "This object is read only.";
inline constexpr const char* kNameIndexName = "nameidx";

class TIdItem;

// True for exactly 26 characters of the object-id alphabet.
bool IsGuidCode(const std::string& Text);
// A new id: the 26-character code of a new GUID.
std::string NewItemId();

class TDataList : public TMyAutoObjectEx
{
public:
    TDataList(std::string_view CoClassName, TMyAutoObject* Parent, std::string IdFieldName,
              std::string NameFieldName);

    bool KeepItems = false;
    // Set when the owner let go of the list while something else still held it: the list stays
    // closed, and changes and reads are refused so that nothing reaches the former owner. Kept here
    // rather than on the editing lists alone, so that a read-only sub-list cut loose cannot reload
    // through an owner that may be gone.
    bool Detached = false;

    bool IsOpen() const { return data_ != nullptr; }
    // Raises the detached message on a detached list.
    void Open();
    void EnsureOpen();
    virtual void CloseData();
    // Marks the list detached, closes it and drops its parent.
    void Detach();
    TClientDataSet& Data();
    int Count();

    TComPtr<TIdItem> FindById(const std::string& Id);
    std::string IdOfName(const std::string& Name);
    // The lookup of items / itemExists / remove; none when nothing is found and !RaiseIfMissing.
    TComPtr<TIdItem> Lookup(const Variant& Item, bool RaiseIfMissing);
    virtual TComPtr<TIdItem> FindByName(const std::string& Name);
    virtual TComPtr<TIdItem> GetItem(const std::string& Id);
    virtual std::string GetEnumIndexFields() { return nameFieldName_; }

    const std::string& IdFieldName() const { return idFieldName_; }
    const std::string& NameFieldName() const { return nameFieldName_; }
    void ItemDestroyed(TMyAutoObject* Item) override;
    // Moves an item's cache entry to its new id.
    void SetItemId(TIdItem& Item, const std::string& NewId);
    // The item objects the list has made and that still live.
    std::vector<TIdItem*> CachedItems() const;

protected:
    ~TDataList() override;
    // One server call that fills Data.
    virtual void LoadData(TClientDataSet& Data);
    virtual void AfterOpen() {}
    // The item class of the list (ItemClass).
    virtual TIdItem* MakeItem(const std::string& Id);
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

    std::unique_ptr<TClientDataSet> data_;

private:
    std::unique_ptr<TClientDataSet> nameIndex_;
    std::map<std::string, TIdItem*> itemCache_;
    std::string idFieldName_, nameFieldName_;
};

class TDataListEx : public TDataList
{
public:
    using TDataList::TDataList;
    bool ReadOnly = false;

    virtual bool HasChanges();
    virtual void CheckWritable();
    // Before an item's columns change: the list's checks (a list may refuse edits it otherwise allows).
    virtual void CheckEditable() { CheckWritable(); }
    virtual void ApplyChanges();
    void CancelChanges();
    TComPtr<TIdItem> NewItem(const std::string& Name);
    virtual void ItemChangesDone(TIdItem* Item);
    // Refuses an apply whose change log touches more than one row.
    void CheckSingleChange();
    // After an apply call whose reply is the id the server gave the list's new row: the pending
    // item with the id "-" and its row take that id. False when no pending item of the list waits
    // for one.
    bool AssignNewId(const Variant& Reply);
    void CloseData() override;

protected:
    ~TDataListEx() override;
    virtual void ApplyData(TClientDataSet& Data);
    virtual void InitNewRecord(TClientDataSet& Data) { (void)Data; }

public:
    virtual void Changed() {}

protected:
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

class TIdItem : public TMyAutoObject
{
public:
    TIdItem(TDataList* List, std::string Id, std::string_view CoClassName = "IdItem");

    const std::string& Id() const { return id_; }
    TDataList* List() const { return list_.Get(); }
    bool Locate(bool RaiseIfMissing);
    // Remembers the row a cursor on the list's data stands on as the item's, so that Locate finds
    // it without a search; a hint that no longer names the item's row is ignored.
    void HintRow(const TClientDataSet& At);
    void BeginEdit();
    virtual bool HasOwnChanges() { return false; }
    virtual void CancelOwnChanges() {}
    virtual void ReleaseSubLists() {}
    void UpdatePending();
    void CancelChanges();
    void Remove();
    // The class name as clsName shows it without the leading "T".
    virtual std::string ClassName() const { return "TIdItem"; }

protected:
    ~TIdItem() override;
    // Releases the sub-lists while the object is still whole (its count reached 0).
    void RefReleased(uint32_t NewCount) override;
    virtual void SetName(const std::string& Name);
    // Clears a sub-list field and releases its reference; a sub-list still held elsewhere is
    // detached and closed first.
    template <class L> void ReleaseList(TComPtr<L>& SubList)
    {
        if (L* list = SubList.Get()) {
            DetachIfShared(*list);
            SubList.Reset();
        }
    }
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    friend class TDataList;
    static void DetachIfShared(TDataList& SubList);
    TComPtr<TDataList> list_;
    std::string id_;
    int recNoHint_ = 0;
    TBookmark rowHint_;
};

// IEnumVARIANT over a list's rows, on its own cursor.
class TDataListEnumerator : public IEnumVARIANT, public TCountedObject
{
public:
    explicit TDataListEnumerator(TDataList* List, int RecNo = 0);
    HRESULT QueryInterface(const TOleGuid& Iid, void** Object) override;
    uint32_t AddRef() override { return DoAddRef(); }
    uint32_t Release() override { return DoRelease(); }
    HRESULT Next(uint32_t Count, Variant* Slots, uint32_t* Fetched) override;
    HRESULT Skip(uint32_t Count) override;
    HRESULT Reset() override;
    HRESULT Clone(IEnumVARIANT** Enum) override;

private:
    void EnsureCursor();
    TComPtr<TDataList> list_;
    std::unique_ptr<TClientDataSet> cursor_;
    int startRecNo_;
};

} // namespace kastelo::api
