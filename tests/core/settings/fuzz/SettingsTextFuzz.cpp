// Item texts from stored settings: typed values, list values, INI escapes and registry values
// either convert or fail with a conversion error; INI escaping always round-trips.
#include "core/settings/IniSettings.h"
#include "core/settings/RegSettings.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kastelo;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)TSettingsSection::ValueOfTypedText(text);
    } catch (const Exception&) {
    }
    try {
        TStringList list;
        TSettingsSection::ParseListText(text, list);
    } catch (const Exception&) {
    }
    const std::string escaped = TIniSettings::EscapeValue(text);
    if (TIniSettings::UnescapeValue(escaped) != text) std::abort();
    (void)TIniSettings::UnescapeValue(text);
    for (const uint32_t type : {REG_SZ, REG_DWORD, REG_BINARY}) {
        std::string typed;
        try {
            (void)TRegSettings::TypedTextOfRegValue(RegValue{"v", type, std::string(text)}, typed);
        } catch (const Exception&) {
        }
    }
    uint32_t type = 0;
    std::string out;
    try {
        (void)TRegSettings::RegValueOf(text, type, out);
    } catch (const Exception&) {
    }
    return 0;
}
