#pragma once
// The field definitions of a folder's records (read-only).
#include <map>
#include <string>

#include "api/DbObjects.h"
#include "core/session/ClientUtils.h"

namespace kastelo::api
{

inline constexpr const char* kFieldNotFoundPattern = "Field '%s' not found.";
inline constexpr int kProtectedFieldOption = foProtected;

class TDataField;

class TFieldList : public TDataList
{
public:
    explicit TFieldList(TFolder* Parent) : TDataList("FieldList", Parent, "field_id", "field_name") {}
    TFolder* Folder() const { return static_cast<TFolder*>(Parent()); }

    // By field code, letter case ignored; a leading "?" gives none instead of the error.
    TComPtr<TIdItem> ItemByCode(const std::string& Code);
    TComPtr<TIdItem> FindByName(const std::string& Name) override;
    std::string GetEnumIndexFields() override { return "field_position"; }
    void CloseData() override;
    // The "options" value of the current row.
    int CurrentOptions();

protected:
    void LoadData(TClientDataSet& Data) override;
    TIdItem* MakeItem(const std::string& Id) override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    // Upper-cased code -> record number; built on the first lookup after an open.
    std::multimap<std::string, int> codeIndex_;
    bool codeIndexBuilt_ = false;
};

class TDataField : public TIdItem
{
public:
    TDataField(TDataList* List, std::string Id) : TIdItem(List, std::move(Id), "DataField") {}
    std::string ClassName() const override { return "TDataField"; }
    int Options();
    // The column of this field in the records' data, lower-cased.
    std::string Code();
    bool IsProtected() { return (Options() & kProtectedFieldOption) != 0; }

protected:
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    int32_t optionsCache_ = -1;
};

} // namespace kastelo::api
