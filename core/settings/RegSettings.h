#pragma once
#include "core/settings/CustomSettings.h"
#include "platform/win/Registry.h"

#include <memory>
#include <string>

namespace kastelo
{

// A settings store whose sections are subkeys of a base key: the key of a section is the base
// key path, a backslash and the full section path without a leading backslash (so "\Options"
// and "Options" are one key). Items are kept in the registry's own types:
//   "S" -> REG_SZ text; "B" -> REG_SZ "True"/"False"; "I" -> REG_DWORD; "F" -> REG_SZ "{f}:" +
//   text; "D" -> REG_SZ "{t}:" + yyyy-mm-dd hh:nn:ss; anything else -> REG_BINARY with the whole
//   typed text.
// Items that this mapping would not bring back unchanged go as REG_BINARY with their typed text
// as well: an "I" number outside the 32-bit range, and an "S" text that reads as another type or
// loses blanks to the reader's trimming.
// As with TIniSettings, saving a section read from (or last written to) the same key changes
// only the values that changed in it since.
class TRegSettings : public TCustomSettings
{
public:
    static constexpr const char* kFloatPrefix = "{f}:";
    static constexpr const char* kDatePrefix = "{t}:";
    static constexpr const char* kDateFormat = "yyyy\"-\"mm\"-\"dd hh\":\"nn\":\"ss";

    TRegSettings(const std::string& KeyPath, HKEY RootKey);
    ~TRegSettings() override;

    HKEY RootKey() const { return rootKey_; }
    const std::string& BaseKeyPath() const { return baseKey_; }
    // Key of a section path.
    std::string KeyPath(const std::string& Path) const;

    void WriteSection(const std::string& Path) override;
    bool ReadSection(const std::string& Path) override;
    void DeleteLevel(const std::string& Path) override;
    void DeleteSection(const std::string& Path) override;
    void GetTree(const std::string& Path, TStringList& Strings, bool OneLevel) override;
    void CopyTree(const std::string& Source, const std::string& DestFolder,
                  const std::string& NewName = {}) override;
    void MoveTree(const std::string& Source, const std::string& DestFolder,
                  const std::string& NewName = {}) override;

    // The registry value of a typed text (false: write nothing), and the typed text of a
    // registry value (false: leave the value out).
    static bool RegValueOf(std::string_view Typed, uint32_t& Type, std::string& Data);
    static bool TypedTextOfRegValue(const RegValue& Value, std::string& Typed);

private:
    void AddTree(TRegistry& Reg, const std::string& Key, const std::string& Path, TStringList& Strings,
                 bool OneLevel);

    HKEY rootKey_;
    std::string baseKey_;
};

} // namespace kastelo
