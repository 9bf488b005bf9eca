/*
 * Wraps named server calls so that callers pass the parameters in the same positions. In the two
 * queries, an argument that does not apply goes out as Null. Replies are returned as they came,
 * and errors pass through to the caller.
 */
#include "core/session/AccountCalls.h"

namespace kastelo
{

Variant CallGetUserGroups(TngClient& Client, const std::string& AccountId, bool OfAccount)
{
    // The position tells the server which way to look: account "7" goes out as ("7", Null) for its
    // groups and as (Null, "7") for its members.
    return Client.Call("GetUserGroups", {OfAccount ? Variant(AccountId) : Variant::Null(),
                                         OfAccount ? Variant::Null() : Variant(AccountId)});
}

std::vector<Variant> ApplyUsersParams(const Variant& Users, const Variant& Rights, const Variant& Members,
                                      const Variant& Password)
{
    return {Users, Rights, Members, Password};
}

Variant CallApplyUsers(TngClient& Client, const Variant& Users, const Variant& Rights, const Variant& Members,
                       const Variant& Password)
{
    return Client.Call("ApplyUsers", ApplyUsersParams(Users, Rights, Members, Password));
}

Variant CallGetPermissions(TngClient& Client, const std::string& DatabaseId, const std::string& Holder,
                           const std::string& Account)
{
    return Client.Call("GetPermissions",
                       {Variant(DatabaseId), Holder.empty() ? Variant::Null() : Variant(Holder),
                        Account.empty() ? Variant::Null() : Variant(Account)});
}

} // namespace kastelo
