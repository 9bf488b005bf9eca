#pragma once
#include "platform/rtl/Wipe.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kastelo
{

// The passphrases that the string cipher is used with. Each is a setting whose default is the
// built-in value; they are kept here only, and never logged or shown.
enum class TPassphraseKind {
    Credentials,    // logon credentials, stored passwords, account and directory secrets
    ScheduledTasks, // passwords of scheduled tasks
    HandOver,       // the command line handed to a running instance
};

// Value names of the settings that replace the built-in passphrases (machine defaults).
inline constexpr std::string_view kCredentialsPassphraseSetting = "CredentialsPassphrase";
inline constexpr std::string_view kTaskPassphraseSetting = "TaskPassphrase";
inline constexpr std::string_view kHandOverPassphraseSetting = "HandOverPassphrase";

std::string_view PassphraseSettingName(TPassphraseKind Kind);

// The passphrase in force: the configured value, else the built-in one.
SecureString GetPassphrase(TPassphraseKind Kind);

// Replaces the passphrase; an empty value restores the built-in one.
void SetPassphrase(TPassphraseKind Kind, std::string_view Value);

// Reads all three settings through Read (value name -> value, nullopt when not set).
using TSettingReader = std::function<std::optional<SecureString>(std::string_view Name)>;
void LoadPassphraseSettings(const TSettingReader& Read);

} // namespace kastelo
