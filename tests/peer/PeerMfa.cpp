/*
 * Keeps the multi-factor options, the method definitions and the per-account sections as settings
 * texts, and serves them to users who have the user management right. Methods sent by a client go
 * through one common check before they are stored. The session asks through a callback whether MFA
 * is offered, so a change of the options takes effect without a further step. The model's lock
 * guards all of this state.
 */
#include "tests/peer/PeerMfa.h"

#include "core/rpc/ngVariantStream.h"
#include "core/session/UserRights.h"
#include "core/settings/SettingsSection.h"
#include "tests/peer/PeerModel.h"
#include "tests/peer/PeerSession.h"

namespace kastelo::peer
{

TPeerMfa::TPeerMfa(TPeerModel& model) : model_(model)
{
    AddMethods();
    // Offered while the options enable it.
    model_.Session().MfaOffered = [this] {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        TSettingsSection o;
        o.SetTextStr(options_);
        return VarToBool(o.ReadValueDef("Enabled", Variant(false)));
    };
}

TPeerMfa::~TPeerMfa()
{
    // The callback captures this object, so it must be gone before the members are.
    model_.Session().MfaOffered = nullptr;
}

// Returns quietly when the settings are accepted and throws otherwise. The provider is tested
// first, so an unknown one is reported even if the name is missing as well. "hotp" needs nothing
// beyond a name.
void TPeerMfa::Check(const std::string& text) const
{
    TSettingsSection s;
    s.SetTextStr(text);
    const std::string provider = VarToStr(s.ReadValueDef("Provider", Variant(std::string())));
    const std::string name = VarToStr(s.ReadValueDef("Name", Variant(std::string())));
    if (provider != "totp" && provider != "hotp" && provider != "duo")
        throw EPeerError(UnknownProviderMessage);
    if (name.empty()) throw EPeerError(InvalidMethodMessage);
    if (provider == "totp") {
        // A missing interval counts as 30, which passes; 0 and 601 are refused.
        const int step = VarToInt(s.ReadValueDef("TimeInterval", Variant(int32_t(30))));
        if (step < 1 || step > 600) throw EPeerError(InvalidMethodMessage);
    }
    if (provider == "duo" && (VarToStr(s.ReadValueDef("IntegrationKey", Variant(std::string()))).empty() ||
                              VarToStr(s.ReadValueDef("ApiHost", Variant(std::string()))).empty()))
        throw EPeerError(InvalidMethodMessage);
}

void TPeerMfa::AddMethods()
{
    TPeerServer& s = model_.Server();
    // Returns the user name for the audit entries. The handlers capture this lambda by value,
    // because it is local to AddMethods and they outlive the call.
    auto requireManager = [this](TPeerConnection& c) {
        const std::string user = model_.UserOf(c);
        if (!model_.HasRight(user, "", urUserManagement, ""))
            throw EPeerError(TPeerModel::NoPermissionMessage);
        return user;
    };
    s.AddMethod("GetMFAOptions", [this, requireManager](TPeerConnection& c, const std::vector<Variant>&) {
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireManager(c);
        // The reply is a flat list: the options, then a key and a text for each method. Two
        // methods make five elements, and SetMFAOptions expects the same layout.
        std::vector<Variant> out{Variant(options_)};
        for (const auto& [key, text] : methods_) {
            out.push_back(Variant(std::to_string(key)));
            out.push_back(Variant(text));
        }
        return ngVarArray(out);
    });
    s.AddMethod("SetMFAOptions", [this, requireManager](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 1, "SetMFAOptions");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireManager(c);
        const auto items = p[0].IsArray() ? ngArrayItems(p[0]) : std::vector<Variant>{};
        // The options plus whole pairs always make an odd count. A parameter that is no array
        // becomes an empty list and is refused here too.
        if (items.empty() || items.size() % 2 == 0) throw EPeerError(InvalidMethodMessage);
        // Checked first: nothing is stored when one method is refused.
        for (size_t i = 1; i + 1 < items.size(); i += 2)
            if (!ngVarToStr(items[i + 1]).empty()) Check(ngVarToStr(items[i + 1]));
        options_ = ngVarToStr(items[0]);
        for (size_t i = 1; i + 1 < items.size(); i += 2) {
            int key = 0;
            try {
                key = std::stoi(ngVarToStr(items[i]));
            } catch (...) {
                throw EPeerError(InvalidMethodMessage);
            }
            const std::string text = ngVarToStr(items[i + 1]);
            // A key the server did not give (a new method) gets the next free one, and a default
            // naming it follows.
            if (!methods_.count(key) && !text.empty()) {
                // The map is sorted, so its last key is the highest. With methods 1 and 4, a new
                // one sent as -1 is stored as 5, and a "Default" of "-1" is rewritten to "5".
                // Without that, the default would name a key that does not exist.
                const int given = methods_.empty() ? 1 : methods_.rbegin()->first + 1;
                TSettingsSection o;
                o.SetTextStr(options_);
                if (VarToStr(o.ReadValueDef("Default", Variant(std::string()))) == std::to_string(key)) {
                    o.WriteValue("Default", Variant(std::to_string(given)));
                    options_ = o.Text();
                }
                key = given;
            }
            // An empty text is the request to delete the method; for an unknown key it does
            // nothing.
            if (text.empty())
                methods_.erase(key);
            else
                methods_[key] = text;
        }
        model_.Audit(user, 2, 0, {}, {}, "MFA options", options_);
        return Variant::Null();
    });
    s.AddMethod("CheckMFA", [this, requireManager](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "CheckMFA");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireManager(c);
        Check(ParamStr(p, 1));
        return Variant::Null();
    });
    s.AddMethod("GetSettingsEx", [this, requireManager](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 2, "GetSettingsEx");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        requireManager(c);
        // A section that was never stored reads as an empty text.
        auto it = accounts_.find({ParamStr(p, 0), ParamStr(p, 1)});
        return Variant(it == accounts_.end() ? std::string() : it->second);
    });
    s.AddMethod("SetSettingsEx", [this, requireManager](TPeerConnection& c, const std::vector<Variant>& p) {
        NeedParams(p, 4, "SetSettingsEx");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        const std::string user = requireManager(c);
        // The section is stored under parameters 0 and 2, the pair GetSettingsEx receives as its 0
        // and 1. Parameter 1 only names the object in the audit entry.
        accounts_[{ParamStr(p, 0), ParamStr(p, 2)}] = ParamStr(p, 3);
        model_.Audit(user, 2, 0, {}, ParamStr(p, 1), ParamStr(p, 2), ParamStr(p, 3));
        return Variant::Null();
    });
    s.AddMethod("Peer.Mfa.AddMethod", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 2, "Peer.Mfa.AddMethod");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        // Stored without Check and under the given key, so a test can also plant settings that
        // SetMFAOptions would refuse.
        methods_[VarToInt(p[0])] = ParamStr(p, 1);
        return Variant::Null();
    });
    s.AddMethod("Peer.Mfa.SetOptions", [this](TPeerConnection&, const std::vector<Variant>& p) {
        NeedParams(p, 1, "Peer.Mfa.SetOptions");
        std::lock_guard<std::recursive_mutex> guard(model_.Lock());
        options_ = ParamStr(p, 0);
        return Variant::Null();
    });
}

} // namespace kastelo::peer
