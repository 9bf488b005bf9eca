#pragma once
#include "core/settings/CustomSettings.h"

#include <memory>
#include <string>

namespace kastelo
{

inline constexpr const char* kDefaultServer = "localhost";
inline constexpr const char* kDefaultPort = "24780";
inline constexpr const char* kClientIniFileName = "client.ini";
inline constexpr const char* kSettingsKey = "Software\\Tolvik\\Kastelo\\Client\\Settings"; // HKCU
inline constexpr const char* kMachineKey = "Software\\Tolvik\\Kastelo";                    // HKLM
inline constexpr const char* kOptionsSection = "Options";

// What the configuration sets on a session client (the session client implements it).
class TConfigurableClient
{
public:
    virtual ~TConfigurableClient() = default;
    virtual void SetHost(const std::string& Hosts) = 0; // ";"-separated hosts, tried in turn
    virtual void SetPort(const std::string& Port) = 0;
    virtual void SetServerFingerprint(const std::string& Fingerprint) = 0;
};

// The connection configuration (server hosts, port, expected TLS fingerprint) over a settings
// store, with machine-wide defaults and policies.
class TBaseAppConfig
{
public:
    // Keeps (and owns) the given store; without one it picks its own (CreateDefaultSettings
    // with the program's folder).
    explicit TBaseAppConfig(std::unique_ptr<TCustomSettings> Settings = nullptr);
    // Uses a store that the caller owns and keeps alive.
    explicit TBaseAppConfig(TCustomSettings& Settings);
    virtual ~TBaseAppConfig();
    TBaseAppConfig(const TBaseAppConfig&) = delete;
    TBaseAppConfig& operator=(const TBaseAppConfig&) = delete;

    // "client.ini" in ProgramFolder through TIniSettings when that file exists and the policy
    // "RegSettings" is off; otherwise TRegSettings on HKEY_CURRENT_USER kSettingsKey.
    static std::unique_ptr<TCustomSettings> CreateDefaultSettings(const std::string& ProgramFolder);

    // Defaults, then (portable mode: the stored port or a fresh 26-character one, and nothing
    // else) the machine defaults, the stored items of section "Options" and the policies.
    virtual void Load();
    // Writes "Server", "Port" and "Fingerprint" to section "Options"; nothing in portable mode.
    virtual void Save();
    void ApplyToClient(TConfigurableClient& Client) const;

    TCustomSettings& Settings() { return *settings_; }
    bool OwnsSettings() const { return owned_ != nullptr; }

    std::string Server = kDefaultServer;
    std::string Port = kDefaultPort;
    std::string Fingerprint;

private:
    std::unique_ptr<TCustomSettings> owned_;
    TCustomSettings* settings_;
};

} // namespace kastelo
