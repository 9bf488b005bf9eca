/*
 * Gives the windows one settings store and reads typed values from its sections. Each typed read
 * goes through ReadOrNull and then a conversion, and an Exception from either step ends in the
 * caller's default.
 */
#include "core/ui/SettingsLink.h"

#include "core/settings/MemorySettings.h"

namespace kastelo
{
namespace
{

TCustomSettings* g_store = nullptr;

// The item's value, or Null when it is absent or its text does not fit its type letter.
Variant ReadOrNull(const TSettingsSection& Section, std::string_view Name)
{
    try {
        return Section.ReadValue(Name);
    } catch (const Exception&) {
        return Variant::Null();
    }
}

} // namespace

TCustomSettings& ProgramSettings()
{
    // Static, so every call without an installed store gets the same memory store, including calls
    // made after nullptr was set.
    static TMemorySettings memory;
    return g_store ? *g_store : memory;
}

void SetProgramSettings(TCustomSettings* store)
{
    g_store = store;
}

int64_t ReadSectionInteger(const TSettingsSection& Section, std::string_view Name, int64_t Default)
{
    const Variant v = ReadOrNull(Section, Name);
    if (v.IsNull()) return Default;
    // The item was read, but its conversion to the wanted type can still throw.
    try {
        return VarToInt64(v);
    } catch (const Exception&) {
        return Default;
    }
}

bool ReadSectionBool(const TSettingsSection& Section, std::string_view Name, bool Default)
{
    const Variant v = ReadOrNull(Section, Name);
    if (v.IsNull()) return Default;
    try {
        return VarToBool(v);
    } catch (const Exception&) {
        return Default;
    }
}

std::string ReadSectionString(const TSettingsSection& Section, std::string_view Name,
                              const std::string& Default)
{
    const Variant v = ReadOrNull(Section, Name);
    if (v.IsNull()) return Default;
    try {
        return VarToStr(v);
    } catch (const Exception&) {
        return Default;
    }
}

} // namespace kastelo
