#include "core/common/Passphrases.h"

#include <array>
#include <mutex>

namespace kastelo
{

namespace
{

// Built-in defaults. Stored cipher texts and the server's logon depend on the credentials value;
// the task value is shared with the server's scheduler.
constexpr std::string_view kBuiltInCredentials = "Vistas\\Gadgetry%x";
constexpr std::string_view kBuiltInScheduledTasks = "BlueHorse";
// The hand-over value only has to agree between two instances of this program on one machine.
// Chosen for this implementation: seven characters, like the one it replaces.
constexpr std::string_view kBuiltInHandOver = "Hv7#qLz";

constexpr std::size_t Index(TPassphraseKind Kind)
{
    return static_cast<std::size_t>(Kind);
}

struct Store {
    std::mutex Lock;
    std::array<std::optional<SecureString>, 3> Values;
};

Store& TheStore()
{
    static Store s;
    return s;
}

std::string_view BuiltIn(TPassphraseKind Kind)
{
    switch (Kind) {
    case TPassphraseKind::Credentials:
        return kBuiltInCredentials;
    case TPassphraseKind::ScheduledTasks:
        return kBuiltInScheduledTasks;
    case TPassphraseKind::HandOver:
        return kBuiltInHandOver;
    }
    return {};
}

} // namespace

std::string_view PassphraseSettingName(TPassphraseKind Kind)
{
    switch (Kind) {
    case TPassphraseKind::Credentials:
        return kCredentialsPassphraseSetting;
    case TPassphraseKind::ScheduledTasks:
        return kTaskPassphraseSetting;
    case TPassphraseKind::HandOver:
        return kHandOverPassphraseSetting;
    }
    return {};
}

SecureString GetPassphrase(TPassphraseKind Kind)
{
    Store& s = TheStore();
    std::lock_guard lock(s.Lock);
    const auto& v = s.Values[Index(Kind)];
    return v ? *v : SecureString(BuiltIn(Kind));
}

void SetPassphrase(TPassphraseKind Kind, std::string_view Value)
{
    Store& s = TheStore();
    std::lock_guard lock(s.Lock);
    auto& v = s.Values[Index(Kind)];
    if (Value.empty())
        v.reset();
    else
        v.emplace(Value);
}

void LoadPassphraseSettings(const TSettingReader& Read)
{
    for (auto kind :
         {TPassphraseKind::Credentials, TPassphraseKind::ScheduledTasks, TPassphraseKind::HandOver}) {
        std::optional<SecureString> value = Read(PassphraseSettingName(kind));
        SetPassphrase(kind, value ? value->View() : std::string_view());
    }
}

} // namespace kastelo
