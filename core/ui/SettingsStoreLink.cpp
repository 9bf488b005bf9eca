/*
 * Copies sections between the program's settings store and the windows' value sets, turning
 * variants into booleans, integers or strings on loading and back into variants on storing.
 */
#include "core/ui/SettingsStoreLink.h"

#include "core/settings/CustomSettings.h"
#include "core/settings/SettingsSection.h"

namespace kastelo
{

bool TCustomSettingsStore::LoadSection(const std::string& name, TSectionValues& values)
{
    if (!settings_.OpenSection(name)) return false;
    const TSettingsSection& section = settings_.Section();
    // Filled apart from the output, so that values stays untouched when a read throws halfway.
    TSectionValues loaded;
    for (int i = 0; i < section.Count(); ++i) {
        const std::string key = section.Names(i);
        if (key.empty()) continue;
        const Variant v = section.ReadValue(key);
        switch (v.BaseType()) {
        case varBoolean:
            loaded.WriteBool(key, v.AsBoolean());
            break;
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64:
            loaded.WriteInteger(key, v.AsInt64());
            break;
        case varEmpty:
        case varNull:
            // Empty and null items are left out, so they look absent to the window.
            break;
        default:
            loaded.WriteString(key, v.AsString());
            break;
        }
    }
    values = std::move(loaded);
    return true;
}

void TCustomSettingsStore::StoreSection(const std::string& name, const TSectionValues& values)
{
    TSettingsSection section;
    settings_.OpenSection(name);
    // Starts from the store's current section, so items that values does not name are written back
    // too.
    section.Assign(settings_.Section());
    for (const auto& [lower, entry] : values.Entries()) {
        (void)lower;
        std::visit([&](const auto& v) { section.WriteValue(entry.first, Variant(v)); }, entry.second);
    }
    settings_.StoreSection(section, name);
}

} // namespace kastelo
