#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/ole/Variant.h"
#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

class TPeerModel;

// Accounts, groups and organisational units with their membership both ways and their system
// rights (the general rights rows of TPeerRights), as the users page and the account dialog
// read and change them. Every change needs the caller's right "User management" (4); granting or
// taking the right "System administrator" (1) needs that right itself. No change may leave the
// server without an enabled account that holds "System administrator": such a call is refused
// as a whole with LastAdministratorMessage. Every change is audited (object types 2 account,
// 3 permission, 4 group member) and the accounts whose rights changed get "PermissionsChanged".
//
// Methods: "GetAllUsers", "GetUserGroups", "GetUserRights", "ApplyUsers", "ApplyUsersEx",
// "UserUseKey" (the account logs on with that key file's digest), "CheckExternalAccounts" and
// command 21 for another account (through the session's hook). Control methods for tests:
//   "Peer.Accounts.List": [id, name, options, path] of every account;
//   "Peer.Accounts.Members" [account id]: ids of the groups and units it belongs to;
//   "Peer.Accounts.SetInvalid" [names...]: the external accounts that no longer resolve (the
//     answer of "CheckExternalAccounts", which lists the Windows and LDAP accounts among them).
class TPeerAccounts
{
public:
    static constexpr const char* LastAdministratorMessage =
        "The last system administrator cannot be deleted, disabled or lose the right "
        "\"System administrator\".";
    static constexpr const char* DuplicateNameMessage = "An account named '%s' already exists.";
    static constexpr const char* EmptyNameMessage = "The account name must not be empty.";
    static constexpr const char* BuiltInMessage = "A built-in account cannot be changed or deleted.";
    static constexpr const char* UnknownAccountMessage = "Account not found.";
    // Options bits.
    static constexpr int optGroup = 0x001, optDisabled = 0x002, optBuiltIn = 0x010, optOrgUnit = 0x400;
    static constexpr int OrgUnitOptions = optOrgUnit | optGroup;
    // Audit object types.
    static constexpr int auditAccount = 2, auditPermission = 3, auditMember = 4;

    explicit TPeerAccounts(TPeerModel& model);
    ~TPeerAccounts();

    // The id of an account by name (users of the model included); empty when unknown.
    std::string IdOf(const std::string& name);
    std::string NameOf(const std::string& id);
    // The groups and units an account belongs to, directly or through groups it belongs to.
    std::set<std::string> GroupsOf(const std::string& id);
    // Whether a user may log on: known and not disabled.
    bool Disabled(const std::string& name);
    // "GetUsers" without a database: every account with the columns the automation server reads.
    Variant ServerAccounts(TPeerConnection& c);

private:
    struct TAccount {
        std::string Id, Name, FullName, Notes, Path, Sid, HomeDb;
        int Options = 0;
    };
    void Sync();
    std::vector<TAccount> All();
    bool Find(const std::string& id, TAccount& out);
    void Store(const TAccount& a);
    void Remove(const std::string& id);
    // WithAType: the column "atype" as well (always 0 here).
    Variant AccountsPacket(bool WithAType = false);
    Variant Apply(TPeerConnection& c, const std::vector<Variant>& p, bool withPlacement);
    void SetPassword(TPeerConnection& c, const std::string& accountId, const std::string& password);
    size_t Administrators();
    std::string PathUnder(const std::string& unitId, const std::string& id);
    void Place(const std::string& id, const std::string& unitId);
    void AddMethods();

    TPeerModel& model_;
    std::unique_ptr<TClientDataSet> accounts_;
    std::unique_ptr<TClientDataSet> members_;
    std::set<std::string> invalid_; // names
};

} // namespace kastelo::peer
