#pragma once
// Account and permission calls that the desktop program's dialogs and the automation server make
// alike.
#include <string>
#include <vector>

#include "core/rpc/ngClient.h"

namespace kastelo
{

// "GetUserGroups": the groups and units an account belongs to (OfAccount), else the members of a
// group or unit.
Variant CallGetUserGroups(TngClient& Client, const std::string& AccountId, bool OfAccount);
// The parameters of "ApplyUsers": the accounts, rights and membership deltas (Null when nothing
// changed) and the encrypted password (Unassigned when none is put).
std::vector<Variant> ApplyUsersParams(const Variant& Users, const Variant& Rights, const Variant& Members,
                                      const Variant& Password);
// "ApplyUsers" with those parameters: the reply names the account stored.
Variant CallApplyUsers(TngClient& Client, const Variant& Users, const Variant& Rights, const Variant& Members,
                       const Variant& Password);

// "GetPermissions": the rows of the holder (empty: the database's own rows), of one account only
// when Account is not empty.
Variant CallGetPermissions(TngClient& Client, const std::string& DatabaseId, const std::string& Holder,
                           const std::string& Account = {});

} // namespace kastelo
