#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace kastelo
{

class TCustomSettings;
class TSettingsSection;

// The program's settings store (the data module's); a store in memory until one is installed.
TCustomSettings& ProgramSettings();
// Installs the store (nullptr restores the memory store); the caller keeps ownership.
void SetProgramSettings(TCustomSettings* store);

// Typed reads of a window's section: Default when the item is absent or cannot be read as the
// wanted kind (a damaged value never stops a window from opening).
int64_t ReadSectionInteger(const TSettingsSection& Section, std::string_view Name, int64_t Default);
bool ReadSectionBool(const TSettingsSection& Section, std::string_view Name, bool Default);
std::string ReadSectionString(const TSettingsSection& Section, std::string_view Name,
                              const std::string& Default);

} // namespace kastelo
