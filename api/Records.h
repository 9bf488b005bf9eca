#pragma once
// Records with their values by field name, their lists, and the lists that hold search results.
#include <string>

#include "api/DbObjects.h"

namespace kastelo::api
{

inline constexpr const char* kFieldReadOnlyPattern = "Field '%s' is read only.";
inline constexpr const char* kItemNotFoundMessage = "Item not found.";
inline constexpr const char* kProtectedMask = "******";

class TFieldList;

class TDataRecord : public TDbObject
{
public:
    TDataRecord(TDataList* List, std::string Id) : TDbObject(List, std::move(Id), "DataRecord") {}
    std::string ClassName() const override { return "TDataRecord"; }
    TRecordList& Records() const;

    Variant GetValue(const std::string& FieldName);
    void SetValue(const std::string& FieldName, const Variant& Value);
    Variant GetProtectedValue(const std::string& FieldName);

    bool PermissionApplies(int Code, int Scope) override;
    bool ApplyPermissions(const Variant& PermissionsDelta, int NewState, const Variant& InheritFrom) override;

protected:
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

class TRecordList : public TDbObjectList
{
public:
    static constexpr const char* ReadOnlyColumns[] = {"options", "time_created", "time_modified",
                                                      "perm_parent_id", "user_name"};

    explicit TRecordList(TFolder* Parent) : TDbObjectList("RecordList", Parent, "record_id", "record_title")
    {
    }

    // The field definitions that name the list's columns.
    TFieldList& FieldList();
    // "$column" names the column itself; any other name is a field definition's name.
    std::string ResolveColumn(const std::string& FieldName);
    // The column in the list's data ("Field '%s' not found.").
    TField& FieldOfColumn(const std::string& Column);
    static bool IsReadOnlyColumn(const std::string& Column);
    TComPtr<TIdItem> ItemByValue(const std::string& FieldName, const std::string& Value);

protected:
    void LoadData(TClientDataSet& Data) override;
    void ApplyData(TClientDataSet& Data) override;
    void InitNewRecord(TClientDataSet& Data) override;
    TIdItem* MakeItem(const std::string& Id) override { return new TDataRecord(this, Id); }
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

// The records of one folder within search results: filled from the results' packet, its parent
// is the database until the folder is first needed, then the folder found by its path.
class TRecordListEx : public TRecordList
{
public:
    TRecordListEx(TDatabase* Database, Variant Packet, std::string FolderId);
    TFolder* ParentFolder() override;
    TDatabase* Database() override;
    const std::string& PendingFolderId() const { return pendingFolderId_; }

protected:
    void LoadData(TClientDataSet& Data) override;

private:
    std::string pendingFolderId_;
    Variant packetData_;
    // The extra reference on the parent (the database, then the folder).
    TComPtr<TFolder> parentRef_;
    TComPtr<TDatabase> database_;
};

} // namespace kastelo::api
