#pragma once
#include "core/settings/CustomSettings.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kastelo
{

// A settings store kept in memory: the store the windows use until the program installs its
// own, and a store for tests. Section paths are matched without regard to case.
class TMemorySettings : public TCustomSettings
{
public:
    void WriteSection(const std::string& Path) override;
    bool ReadSection(const std::string& Path) override;
    void DeleteSection(const std::string& Path) override;
    void GetTree(const std::string& Path, TStringList& Strings, bool OneLevel) override;

private:
    // Folded path -> the path as first written and the items.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> sections_;
};

} // namespace kastelo
