/*
 * Registers a pair of server methods that store a locale id per user and read it back, sharing a
 * map with its own mutex instead of the model's lock.
 */
#include "tests/peer/PeerLanguage.h"

#include <map>
#include <memory>
#include <mutex>

namespace kastelo::peer
{

void AddLanguageMethods(TPeerModel& model)
{
    struct TLanguages {
        std::mutex Lock;
        std::map<std::string, int32_t> ByUser;
    };
    // Both handlers hold a copy of this pointer, so the map outlives this function for as long as
    // one of them exists.
    auto languages = std::make_shared<TLanguages>();
    model.Server().AddMethod("SetLanguage",
                             [&model, languages](TPeerConnection& c, const std::vector<Variant>& p) {
                                 NeedParams(p, 1, "SetLanguage");
                                 // This throws for a connection nobody is logged on to, so such a
                                 // caller gets the logon error even when its id is bad too.
                                 const std::string user = model.UserOf(c);
                                 int32_t id = 0;
                                 try {
                                     id = VarToInt(p[0]);
                                 } catch (const std::exception&) {
                                     throw EPeerError("Invalid locale id.");
                                 }
                                 if (id < 1 || id > 0xFFFF) throw EPeerError("Invalid locale id.");
                                 std::lock_guard<std::mutex> guard(languages->Lock);
                                 languages->ByUser[user] = id;
                                 return Variant();
                             });
    model.Server().AddMethod("Peer.Model.Language",
                             [languages](TPeerConnection&, const std::vector<Variant>& p) {
                                 NeedParams(p, 1, "Peer.Model.Language");
                                 std::lock_guard<std::mutex> guard(languages->Lock);
                                 auto it = languages->ByUser.find(ParamStr(p, 0));
                                 // The 0 is unambiguous, because SetLanguage stores nothing below
                                 // 1.
                                 return Variant(int32_t(it == languages->ByUser.end() ? 0 : it->second));
                             });
}

} // namespace kastelo::peer
