#pragma once
// The accounts that have rights on a database, folder or record, with the object's permission
// rows, the inheritance and model switches, and the rules that make and normalise the rows.
#include <memory>
#include <string>

#include "api/Accounts.h"
#include "api/PermissionLists.h"

namespace kastelo
{
class TSekvarClient;
}

namespace kastelo::api
{

inline constexpr const char* kBasicInheritedMessage =
    "Unable to set permissions to basic, since advanced permissions are inherited.";
inline constexpr const char* kNotAFolderMessage = "Object is not a folder.";
inline constexpr const char* kApplyFirstMessage = "It is needed to apply changes first.";

class TDbObject;
class TDatabase;
class TDbPermissionList;

// A key column's text; Null reads as empty (the database's own key).
std::string KeyText(const TField& Field);
int IntOrZero(const TField& Field);

class TDbAccount : public TAccount
{
public:
    TDbAccount(TDataList* List, std::string Id) : TAccount(List, std::move(Id), "DbAccount") {}
    std::string ClassName() const override { return "TDbAccount"; }
    TDbAccountList& ObjectList() const;
    // The account's view, made on first use and opened.
    TDbPermissionList* Permissions();
    TDbPermissionList* PermissionsIfMade() const { return permissions_.Get(); }
    void CloseView();
    void RemoveAccount();
    bool HasOwnChanges() override;
    void CancelOwnChanges() override;
    void ReleaseSubLists() override;

protected:
    ~TDbAccount() override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    TComPtr<TDbPermissionList> permissions_;
};

class TDbAccountList : public TAccountList
{
public:
    explicit TDbAccountList(TDbObject* Parent);

    TDbObject* ParentObject() const;
    TDatabase* GetDatabase() const;
    std::string DatabaseId() const;
    TSekvarClient& GetConnection() const;
    TPermObject Kind() const;
    // Empty (Null) for a database, else the object's id.
    std::string OwnObjectKey() const;

    // The object's permission rows, ordered by "permission_id;user_id;object_id" after loading.
    std::unique_ptr<TClientDataSet> Rights;
    // Database only: the accounts' database access rows, and the database's accounts.
    std::unique_ptr<TClientDataSet> AccessRows;
    std::unique_ptr<TClientDataSet> DbUsers;
    // The object whose rows this one inherits; empty means the database.
    std::string InheritFrom;
    int PermState = 0;
    bool Inherit = false;
    bool Advanced = false, AdvancedLoaded = false, InheritedAdvanced = false;

    bool StoredInherits() const;
    bool InheritSwitchPending() const { return Inherit && !StoredInherits(); }
    bool HasOwnRows();

    // Called by the parent object when it makes the list and when its inheritance is reloaded.
    void SetInheritState(const std::string& InheritFromId, int State);
    void ApplyRights();
    void ReloadItems(bool KeepOpen);
    TComPtr<TIdItem> AddAccount(const Variant& Account);
    void SetInheritPermissions(bool Value);
    void SetAdvancedPermissions(bool Value);
    void RevertToInherited();
    void ResetChildPermissions();
    void RemoveAllRights();

    // The rules for rows.
    std::string RightName(int Id) const;
    bool IsMainAccess(int Id) const;
    void EnsureRight(TClientDataSet& DataSet, const std::string& Account, bool Inherited, int Action, int Id);
    void EnsureRightExpanded(TClientDataSet& DataSet, const std::string& Account, bool Inherited, int Action,
                             int Id);
    void ConvertModel(TClientDataSet& DataSet, bool InheritedRows);
    void NormalizeAccountAccess(const std::string& Account, bool DropWhenNoAccess);

    bool HasChanges() override;
    void ApplyChanges() override;
    void CheckWritable() override;
    void Changed() override;
    void ItemChangesDone(TIdItem* Item) override;
    void CloseData() override;

protected:
    ~TDbAccountList() override;
    void LoadData(TClientDataSet& Data) override;
    TIdItem* MakeItem(const std::string& Id) override { return new TDbAccount(this, Id); }
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    void LoadRights();
    // The accounts that may be given rights below the database: the database's list.
    TClientDataSet& CandidateAccounts();
    bool NormalizeAccessScope(const std::string& Account, int Scope, bool DropWhenNoAccess);
    void DeleteOwnRows(const std::string& Account);
    bool FindAccessRow(const std::string& Account);
    void ExpandToAdvanced(TClientDataSet& DataSet, bool InheritedRows);
    void CollapseToBasic(TClientDataSet& DataSet, bool InheritedRows);
};

// Every open object account list of the database (all of them for an empty id) reloads on its
// next use.
void ReloadAccountLists(const std::string& DatabaseId);

} // namespace kastelo::api
