/*
 * Fills the client's options from the settings store, with policies applied around the stored
 * values, and writes them back. One table ties each boolean option's key to its field, default and
 * policy use; Load and Save both walk it, so a new boolean option needs a row there to be stored
 * at all. The inactivity time is handled apart, being a number with a range. Both methods run the
 * base class first and then open the options section before using it.
 */
#include "client/app/AppOptions.h"

#include "client/grid/DBDataGrid.h"

#include "core/settings/Policies.h"
#include "platform/rtl/SysUtils.h"

namespace kastelo
{

namespace
{

// With Default a stored value wins over the policy, with Forced the policy wins over the stored
// value, and Both applies the two in turn.
enum class TPolicyUse { None, Default, Forced, Both };

struct TBoolOption {
    const char* Key;
    bool TAppOptions::*Member;
    bool Default;
    TPolicyUse Policy;
};

constexpr TBoolOption kBoolOptions[] = {
    {"RememberLastFolder", &TAppOptions::RememberLastFolder, true, TPolicyUse::None},
    {"ConfirmMoveDragDrop", &TAppOptions::ConfirmMoveDragDrop, true, TPolicyUse::Forced},
    {"ConfirmMoveClipboard", &TAppOptions::ConfirmMoveClipboard, true, TPolicyUse::Forced},
    {"ShowReminders", &TAppOptions::ShowReminders, true, TPolicyUse::Both},
    {"TrayIconAlwaysVisible", &TAppOptions::TrayIconAlwaysVisible, true, TPolicyUse::Default},
    {"MinimizeToTrayIcon", &TAppOptions::MinimizeToTrayIcon, true, TPolicyUse::Default},
    {"CloseToTray", &TAppOptions::CloseToTray, false, TPolicyUse::Default},
    {"SimpleAppearance", &TAppOptions::SimpleAppearance, false, TPolicyUse::Default},
    {"AlternateColors", &TAppOptions::AlternateColors, true, TPolicyUse::Default},
    {"LogoffInactive", &TAppOptions::LogoffInactive, true, TPolicyUse::Both},
    {"LogoffWhenMinimize", &TAppOptions::LogoffWhenMinimize, false, TPolicyUse::Both},
    {"WarnClipboardMonitors", &TAppOptions::WarnClipboardMonitors, true, TPolicyUse::Both},
    {"RememberLastUser", &TAppOptions::RememberLastUser, true, TPolicyUse::Both},
    {"AutoLogon", &TAppOptions::AutoLogon, false, TPolicyUse::None},
    {"SearchHistory", &TAppOptions::SearchHistory, true, TPolicyUse::Both},
    {"SecureClipboard", &TAppOptions::SecureClipboard, true, TPolicyUse::None},
};

constexpr const char* kLogoffInactiveTime = "LogoffInactiveTime";
constexpr int32_t kDefaultLogoffInactiveTime = 5;

bool UsesDefault(TPolicyUse u)
{
    return u == TPolicyUse::Default || u == TPolicyUse::Both;
}
bool IsForced(TPolicyUse u)
{
    return u == TPolicyUse::Forced || u == TPolicyUse::Both;
}

} // namespace

void TAppOptions::Load()
{
    TBaseAppConfig::Load();
    Settings().OpenSection(kOptionsSection);
    TSettingsSection& s = Settings().Section();
    // Load may run again; the list describes the latest run only.
    DamagedValues.clear();
    for (const TBoolOption& o : kBoolOptions) {
        const std::string key = o.Key;
        bool def = o.Default;
        if (UsesDefault(o.Policy)) def = GetPolicyBool("Def" + key, def);
        bool value = def;
        try {
            value = VarToBool(s.ReadValueDef(key, Variant(def)));
        } catch (const std::exception&) {
            DamagedValues.push_back(key); // the default stands
        }
        // Applied last, with the value so far as fallback: a stored false for ShowReminders stays
        // false without a policy and becomes true under a policy of true.
        if (IsForced(o.Policy)) value = GetPolicyBool(key, value);
        this->*o.Member = value;
    }
    int32_t minutes = GetPolicyInt(std::string("Def") + kLogoffInactiveTime, kDefaultLogoffInactiveTime);
    try {
        // Read as 64 bits so that the range check sees the real number; 4294967301 cut to 32 bits
        // would pass as 5.
        const int64_t stored = VarToInt64(s.ReadValueDef(kLogoffInactiveTime, Variant(minutes)));
        // Outside what the options dialog can store: damaged as well.
        if (stored < kMinLogoffInactiveTime || stored > kMaxLogoffInactiveTime) throw EConvertError("range");
        // Assigned only after the check, so a damaged value leaves the default in place.
        minutes = static_cast<int32_t>(stored);
    } catch (const std::exception&) {
        DamagedValues.push_back(kLogoffInactiveTime);
    }
    LogoffInactiveTime = GetPolicyInt(kLogoffInactiveTime, minutes);
    // Follows WindowColor only at Load, so a replaced window colour has to be set before.
    AlternateRowColor = static_cast<uint32_t>(ShadeColor(static_cast<TColor>(WindowColor), -16));
}

void TAppOptions::Save()
{
    TBaseAppConfig::Save();
    Settings().OpenSection(kOptionsSection);
    TSettingsSection& s = Settings().Section();
    for (const TBoolOption& o : kBoolOptions)
        s.WriteValue(o.Key, Variant(this->*o.Member));
    s.WriteValue(kLogoffInactiveTime, Variant(LogoffInactiveTime));
    Settings().SaveCurrentSection();
}

} // namespace kastelo
