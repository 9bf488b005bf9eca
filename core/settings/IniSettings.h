#pragma once
#include "core/settings/CustomSettings.h"
#include "platform/win/IniFile.h"

#include <memory>
#include <string>

namespace kastelo
{

// A settings store over an INI file: the INI section name is the full section path unchanged
// (so "\Options" and "Options" are two sections), one key per item. Values are escaped because
// INI lines cannot hold control characters: each character below 32, and 127, becomes 127
// followed by that character plus 65 (modulo 256); reading drops each 127 and lowers the next
// character by 65. Spaces at either end of a value, and a quote that would pair with the last
// character, are escaped the same way, since INI reading trims and unquotes values.
// Saving a section that was read from (or last written to) the same path changes only the keys
// that changed in it since; keys that another process stored meanwhile stay.
class TIniSettings : public TCustomSettings
{
public:
    static constexpr char32_t kEscape = 127;
    static constexpr char32_t kEscapeShift = 65;

    explicit TIniSettings(const std::string& FileName); // the file need not exist
    ~TIniSettings() override;                           // flushes the INI file, not the cache

    const std::string& FileName() const { return fileName_; }
    TIniFile& IniFile() { return *ini_; }

    void WriteSection(const std::string& Path) override;
    bool ReadSection(const std::string& Path) override;
    void DeleteLevel(const std::string& Path) override;
    void DeleteSection(const std::string& Path) override;
    void GetTree(const std::string& Path, TStringList& Strings, bool OneLevel) override;
    void CopyTree(const std::string& Source, const std::string& DestFolder,
                  const std::string& NewName = {}) override;
    void MoveTree(const std::string& Source, const std::string& DestFolder,
                  const std::string& NewName = {}) override;

    static std::string EscapeValue(std::string_view Text);
    static std::string UnescapeValue(std::string_view Text);

private:
    std::unique_ptr<TIniFile> ini_;
    std::string fileName_;
};

} // namespace kastelo
