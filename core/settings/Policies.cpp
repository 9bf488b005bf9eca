/*
 * Looks up policy values in a fixed list of registry places and gives the caller's default when
 * none applies. The typed getters and PolicyExists all go through ReadPolicy, which first checks
 * the two run-mode flags.
 */
#include "core/settings/Policies.h"

#include "core/settings/RunMode.h"
#include "platform/win/Registry.h"

namespace kastelo
{

// Tested on each lookup, so a change takes effect with the next call.
std::atomic<bool> PortableMode{false};
std::atomic<bool> OfflineMode{false};

bool ReadPolicy(const std::string& Name, TPolicyKind Kind, Variant& Value)
{
    if (PortableMode && !OfflineMode) return false;
    try {
        std::string subKey, valueName = Name;
        // The last backslash splits the name, so "A\B\Port" means value "Port" in sub-key "A\B".
        const size_t bs = Name.rfind('\\');
        if (bs != std::string::npos) {
            subKey = Name.substr(0, bs);
            valueName = Name.substr(bs + 1);
        }
        const std::pair<HKEY, const char*> places[] = {
            {HKEY_CURRENT_USER, kPolicyKey},
            {HKEY_LOCAL_MACHINE, kPolicyKey},
            {HKEY_CURRENT_USER, kUserPolicyKey},
        };
        for (const auto& [root, key] : places) {
            // A new object for each place, so no open key or root carries over.
            TRegistry reg(KEY_READ);
            reg.SetRootKey(root);
            const std::string path = subKey.empty() ? std::string(key) : std::string(key) + "\\" + subKey;
            if (!reg.OpenKeyReadOnly(path)) continue;
            if (!reg.ValueExists(valueName)) continue;
            // An exception here leaves the loop, so a value of the wrong type also hides the
            // places after it.
            switch (Kind) {
            case TPolicyKind::Integer:
                Value = Variant(reg.ReadInteger(valueName));
                break;
            case TPolicyKind::Boolean:
                Value = Variant(reg.ReadInteger(valueName) != 0);
                break;
            case TPolicyKind::String:
                Value = Variant(reg.ReadString(valueName));
                break;
            case TPolicyKind::None:
                Value = Variant();
                break;
            }
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool PolicyExists(const std::string& Name)
{
    Variant v;
    return ReadPolicy(Name, TPolicyKind::None, v);
}

bool GetPolicyBool(const std::string& Name, bool Default)
{
    Variant v;
    // A policy stored as 0 gives false even when Default is true.
    return ReadPolicy(Name, TPolicyKind::Boolean, v) ? v.AsBoolean() : Default;
}

int32_t GetPolicyInt(const std::string& Name, int32_t Default)
{
    Variant v;
    return ReadPolicy(Name, TPolicyKind::Integer, v) ? v.AsInteger() : Default;
}

std::string GetPolicyStr(const std::string& Name, const std::string& Default)
{
    Variant v;
    return ReadPolicy(Name, TPolicyKind::String, v) ? v.AsString() : Default;
}

} // namespace kastelo
