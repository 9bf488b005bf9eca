/*
 * Adds one call to the peer server, which answers with the users granted access on a given
 * database. The handler identifies the caller, takes the model's lock, checks the caller's right
 * and then copies the matching users into a fresh view whose rows are the reply. Names come from
 * the model's user list and grants from its rights, and the two are joined by user id.
 */
#include "tests/peer/PeerAccessList.h"

#include <algorithm>

#include "core/session/UserRights.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerRights.h"
#include "tests/peer/PeerServer.h"

namespace kastelo::peer
{

void AddAccessListMethods(TPeerModel& model)
{
    model.Server().AddMethod("GetDatabaseAccessList",
                             [&model](TPeerConnection& c, const std::vector<Variant>& p) {
                                 NeedParams(p, 1, "GetDatabaseAccessList");
                                 const std::string user = model.UserOf(c);
                                 const std::string db = VarToStr(p[0]);
                                 std::lock_guard<std::recursive_mutex> guard(model.Lock());
                                 // The check and the reads below share one hold of the lock, so a
                                 // change made under that lock cannot fall between them.
                                 model.Require(user, "", urSysAdmin, "");
                                 auto view = TPeerModel::MakeView({{"user_id", TFieldType::ftString, 26},
                                                                   {"user_name", TFieldType::ftString, 150},
                                                                   {"full_name", TFieldType::ftString, 150}});
                                 // Read once, before the loop. An id that matches no user name of
                                 // the model yields no row, and an empty list yields a reply
                                 // without rows.
                                 const auto ids = model.Rights().DatabaseUserIds(db);
                                 for (const auto& name : model.UserNames()) {
                                     // Access granted on the database itself, not the administrator's general
                                     // rule.
                                     if (std::find(ids.begin(), ids.end(), model.UserId(name)) == ids.end())
                                         continue;
                                     view->Append();
                                     view->FieldByName("user_id").SetAsString(model.UserId(name));
                                     view->FieldByName("user_name").SetAsString(name);
                                     view->FieldByName("full_name").SetAsString(model.DisplayName(name));
                                     view->Post();
                                 }
                                 return view->RowsData();
                             });
}

} // namespace kastelo::peer
