#pragma once
// One account's rights as items named after the rights: the system rights of an account, and an
// account's view of the rights on a database, folder or record.
#include <span>
#include <string>

#include "api/DataList.h"
#include "api/PermissionModel.h"

namespace kastelo::api
{

inline constexpr const char* kNotApplicablePattern = "Object type is not applicable for permission \"%s\".";
inline constexpr const char* kNotValidForObjectPattern = "Permission \"%s\" is not valid for this object.";
inline constexpr const char* kAdvancedNotEnabledMessage =
    "Advanced permissions are not enabled for this object.";
inline constexpr const char* kPermissionNotFoundMessage = "Permission not found.";
inline constexpr int kPermNameSize = 30;

class TDbAccount;
class TDbAccountList;

class TPermission : public TIdItem
{
public:
    TPermission(TDataList* List, std::string Id, std::string_view CoClassName = "Permission")
        : TIdItem(List, std::move(Id), CoClassName)
    {
    }
    std::string ClassName() const override { return "TPermission"; }
    void SetValueText(const std::string& Text);
    virtual void SetAction(int Action);

protected:
    void SetName(const std::string& Name) override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

class TPermissionList : public TDataListEx
{
public:
    TPermissionList(TIdItem* Owner, std::span<const TRightInfo> NameTable);
    TIdItem* Owner() const;
    std::span<const TRightInfo> NameTable() const { return nameTable_; }

    virtual void Grant(const std::string& Name);
    virtual void Deny(const std::string& Name);
    virtual std::string PermissionName(int Id);
    // The item's value ("allow", "deny"), empty when the list has no such right.
    std::string Get(const std::string& Name);
    void ApplyChanges() override;
    void Changed() override;

protected:
    // The view: the columns of Source plus "perm_name", the rows copied with logging off.
    void BuildView(TClientDataSet& Source, TClientDataSet& Data);
    void InitNewRecord(TClientDataSet& Data) override;
    void AfterOpen() override;
    TIdItem* MakeItem(const std::string& Id) override { return new TPermission(this, Id); }
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
    // The right's canonical name when Name is one, else Name as given.
    std::string Canonical(const std::string& Name);
    void SetNamed(const std::string& Name, int Action);
    // Set while the view is being built or rewritten: no change notice.
    bool quiet_ = false;

private:
    std::span<const TRightInfo> nameTable_;
};

class TSysPermissionList : public TPermissionList
{
public:
    explicit TSysPermissionList(TIdItem* Owner) : TPermissionList(Owner, SystemRights()) {}

protected:
    void LoadData(TClientDataSet& Data) override;
};

class TDbPermission : public TPermission
{
public:
    TDbPermission(TDataList* List, std::string Id) : TPermission(List, std::move(Id), "DbPermission") {}
    std::string ClassName() const override { return "TDbPermission"; }
    void SetAction(int Action) override;
    void RemoveRight();

protected:
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

class TDbPermissionList : public TPermissionList
{
public:
    explicit TDbPermissionList(TDbAccount* Owner);
    TDbAccount* Account() const;
    TDbAccountList& ObjectList() const;
    bool HasPlaceholders = false;

    void Deny(const std::string& Name) override;
    std::string PermissionName(int Id) override;
    bool IsInheritedRow();
    void EnsureRight(int Id, int Action, bool Inherited);
    void RemoveAllOwn();
    void Refresh();
    // Writes the view back into the object's rows.
    void CommitToObject();
    void CheckWritable() override;
    void Changed() override;

protected:
    void LoadData(TClientDataSet& Data) override;
    void InitNewRecord(TClientDataSet& Data) override;
    TIdItem* MakeItem(const std::string& Id) override { return new TDbPermission(this, Id); }
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

} // namespace kastelo::api
