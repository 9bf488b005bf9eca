/*
 * Gathers the server address, port and fingerprint from layered sources, stores them again and
 * hands them to a client. The settings store is either owned or borrowed, and all access goes
 * through one pointer. Load must run after PortableMode is set, because that flag selects a much
 * shorter path, and before the values are applied to a client.
 */
#include "core/settings/BaseAppConfig.h"

#include "core/common/FileUtils.h"
#include "core/common/Guids.h"
#include "core/settings/IniSettings.h"
#include "core/settings/Policies.h"
#include "core/settings/RegSettings.h"
#include "core/settings/RunMode.h"
#include "platform/rtl/SysUtils.h"

#include <filesystem>

namespace kastelo
{

TBaseAppConfig::TBaseAppConfig(std::unique_ptr<TCustomSettings> Settings)
    : owned_(Settings ? std::move(Settings) : CreateDefaultSettings(GetProgramFolder())),
      settings_(owned_.get())
{
}

// The caller keeps ownership, and Settings must outlive this object.
TBaseAppConfig::TBaseAppConfig(TCustomSettings& Settings) : settings_(&Settings) {}

TBaseAppConfig::~TBaseAppConfig() = default;

std::unique_ptr<TCustomSettings> TBaseAppConfig::CreateDefaultSettings(const std::string& ProgramFolder)
{
    const std::filesystem::path ini = std::filesystem::path(ProgramFolder) / kClientIniFileName;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no file instead of
    // throwing, and the registry is used.
    if (std::filesystem::is_regular_file(ini, ec) && !GetPolicyBool("RegSettings", false))
        return std::make_unique<TIniSettings>(ini.string());
    return std::make_unique<TRegSettings>(kSettingsKey, HKEY_CURRENT_USER);
}

void TBaseAppConfig::Load()
{
    Server = kDefaultServer;
    settings_->OpenSection(kOptionsSection);
    TSettingsSection& s = settings_->Section();
    // Portable mode skips the machine key and the policies, and leaves Fingerprint as it was.
    if (PortableMode) {
        Port = VarToStr(s.ReadValueDef("Port", Variant(std::string())));
        if (Trim(Port).empty()) Port = GuidToCode(NewGuid()); // a fresh shared-memory port for this run
        return;
    }
    Port = kDefaultPort;
    {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_LOCAL_MACHINE);
        if (reg.OpenKeyReadOnly(kMachineKey)) {
            if (reg.ValueExists("Server")) Server = reg.ReadString("Server");
            if (reg.ValueExists("Port")) Port = reg.ReadString("Port");
            if (reg.ValueExists("ServerFingerprint")) Fingerprint = reg.ReadString("ServerFingerprint");
        }
    }
    // Each layer passes the value so far as its default, so order sets priority: built-in, machine
    // key, user settings, then policy.
    Server = VarToStr(s.ReadValueDef("Server", Variant(Server)));
    Port = VarToStr(s.ReadValueDef("Port", Variant(Port)));
    const std::string stored = VarToStr(s.ReadValueDef("Fingerprint", Variant(std::string())));
    // An empty stored fingerprint must not erase the one from the machine key.
    if (!stored.empty()) Fingerprint = stored;
    Server = GetPolicyStr("Server", Server);
    Port = GetPolicyStr("Port", Port);
    Fingerprint = GetPolicyStr("Fingerprint", Fingerprint);
}

void TBaseAppConfig::Save()
{
    // Keeps a port generated for one run out of the settings.
    if (PortableMode) return;
    settings_->OpenSection(kOptionsSection);
    TSettingsSection& s = settings_->Section();
    s.WriteValue("Server", Variant(Server));
    s.WriteValue("Port", Variant(Port));
    s.WriteValue("Fingerprint", Variant(Fingerprint));
    settings_->SaveCurrentSection();
}

void TBaseAppConfig::ApplyToClient(TConfigurableClient& Client) const
{
    Client.SetHost(Server);
    Client.SetPort(Port);
    Client.SetServerFingerprint(Fingerprint);
}

} // namespace kastelo
