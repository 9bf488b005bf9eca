#pragma once

namespace kastelo::peer
{

class TPeerModel;

// "GetDatabaseAccessList" (system administrators only): the accounts that may open a database,
// with "user_name" and "full_name".
void AddAccessListMethods(TPeerModel& model);

} // namespace kastelo::peer
