#pragma once
// Account calls that the administration dialogs and the automation server make alike.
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

} // namespace kastelo
