#pragma once
// The server's accounts (users, groups and organisational units) with their membership lists,
// and the account properties shared with the accounts of object permission lists.
#include <span>
#include <string>

#include "api/DataList.h"
#include "api/PermissionLists.h"

namespace kastelo
{
class TSekvarClient;
}

namespace kastelo::api
{

inline constexpr const char* kPasswordMustBeEmptyPattern = "Password must be empty for \"%s\" user accounts.";
inline constexpr const char* kAccountNotFoundPattern = "Account \"%s\" not found.";
inline constexpr const char* kAccountIncludedPattern = "Account \"%s\" already included in the list.";
inline constexpr const char* kAccountNotFoundMessage = "Account not found.";
// Options bits of an account: its kind and its authentication type.
inline constexpr int kAccountTypeMask = 0x401;
inline constexpr int kAuthTypeMask = 0x108;
inline constexpr int kAuthWindows = 8;

std::span<const TEnumName> AccountTypeNames(); // user, group, ou
std::span<const TEnumName> AuthTypeNames();    // internal, windows, ldap

class TServer;
class TMemberList;
class TSysAccountList;
class TSysPermissionList;

// An account row of any account list.
class TAccount : public TIdItem
{
public:
    TAccount(TDataList* List, std::string Id, std::string_view CoClassName = "Account");
    std::string ClassName() const override { return "TAccount"; }
    // Before the name or the authentication type of the row changes (both in-out).
    virtual void NameOrAuthChanged(std::string& Name, int& Options) { (void)Name, (void)Options; }
    int Options();

protected:
    void SetName(const std::string& Name) override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;
};

class TAccountList : public TDataListEx
{
public:
    TAccountList(std::string_view CoClassName, TMyAutoObject* Parent, std::string IdFieldName = "user_id")
        : TDataListEx(CoClassName, Parent, std::move(IdFieldName), "user_name")
    {
    }

protected:
    TIdItem* MakeItem(const std::string& Id) override { return new TAccount(this, Id); }
};

class TSysAccount : public TAccount
{
public:
    TSysAccount(TDataList* List, std::string Id) : TAccount(List, std::move(Id), "SysAccount") {}
    std::string ClassName() const override { return "TSysAccount"; }
    TSysAccountList& Accounts() const;

    // Each made on first use and opened at once.
    TMemberList* MemberOf();
    TMemberList* Members();
    TSysPermissionList* Permissions();
    TMemberList* MemberOfIfMade() const { return memberOf_.Get(); }
    TMemberList* MembersIfMade() const { return members_.Get(); }
    TSysPermissionList* PermissionsIfMade() const { return permissions_.Get(); }
    // The password put by the script, already encrypted; empty when none.
    std::string PendingPassword;

    bool HasOwnChanges() override;
    void CancelOwnChanges() override;
    void ReleaseSubLists() override;
    void NameOrAuthChanged(std::string& Name, int& Options) override;
    void CheckPasswordAllowed(int Options, const std::string& Password);
    void SetPassword(const std::string& Password);
    // A sub-list changed: the account enters or leaves the pending items (not while its own
    // changes are being cancelled).
    void SubListChanged();

protected:
    ~TSysAccount() override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    TComPtr<TMemberList> memberOf_, members_;
    TComPtr<TSysPermissionList> permissions_;
    bool cancelling_ = false;
};

class TSysAccountList : public TAccountList
{
public:
    explicit TSysAccountList(TServer* Server);
    TServer* Server() const;
    TSekvarClient& Client() const;
    // A name or authentication change makes the server resolve the account anew: the list is
    // reloaded after the apply.
    bool NeedsRefresh = false;

protected:
    void LoadData(TClientDataSet& Data) override;
    void ApplyData(TClientDataSet& Data) override;
    void InitNewRecord(TClientDataSet& Data) override;
    void ItemChangesDone(TIdItem* Item) override;
    TIdItem* MakeItem(const std::string& Id) override { return new TSysAccount(this, Id); }
};

// The groups that contain an account (ListsMembers false, keyed by "group_id"), or the members of
// a group or unit (keyed by "user_id"). Items are read-only; accounts are added and removed.
class TMemberList : public TAccountList
{
public:
    TMemberList(TSysAccount* Owner, bool ListsMembers);
    TSysAccount* Owner() const;
    bool ListsMembers() const { return listsMembers_; }
    TComPtr<TIdItem> AddAccount(const Variant& Account);
    // A new owner's rows name it "-" until the server gave its id.
    void ReplacePendingIds(const std::string& NewId);
    void CheckEditable() override;
    void ApplyChanges() override;
    void Changed() override;

protected:
    void LoadData(TClientDataSet& Data) override;
    void AfterOpen() override;
    Variant DoInvoke(const TTypeMember& Member, std::span<const Variant> Args) override;

private:
    bool listsMembers_;
};

} // namespace kastelo::api
