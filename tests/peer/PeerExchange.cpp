/*
 * Offers a name for a new database that no existing one has, by trying numbered variants of the
 * wanted name under the model's lock. The name is not reserved, so two calls in a row can get the
 * same answer.
 */
#include "tests/peer/PeerExchange.h"

#include "platform/rtl/SysUtils.h"
#include "tests/peer/PeerFolders.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerServer.h"

#include <set>

namespace kastelo::peer
{

TPeerExchange::TPeerExchange(TPeerModel& model) : model_(model)
{
    model_.Server().AddMethod("GetAvailableDbName",
                              [this](TPeerConnection& c, const std::vector<Variant>& p) {
                                  NeedParams(p, 1, "GetAvailableDbName");
                                  model_.UserOf(c);
                                  std::lock_guard<std::recursive_mutex> guard(model_.Lock());
                                  std::string name = Trim(ParamStr(p, 0));
                                  // A name of blanks alone is empty after the trim and gets this
                                  // default.
                                  if (name.empty()) name = "Database";
                                  std::set<std::string> taken;
                                  for (const auto& id : model_.Folders().DatabaseIds())
                                      taken.insert(UpperCase(model_.Folders().DatabaseName(id)));
                                  std::string candidate = name;
                                  // With "Stock" and "STOCK (2)" taken, "stock" fails twice and
                                  // the answer is "stock (3)".
                                  for (int n = 2; taken.count(UpperCase(candidate)); ++n)
                                      candidate = name + " (" + std::to_string(n) + ")";
                                  return Variant(candidate);
                              });
}

} // namespace kastelo::peer
