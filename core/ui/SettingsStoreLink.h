#pragma once
#include "core/ui/SettingsLink.h"

namespace kastelo
{

class TCustomSettings;

// The windows' settings store over the program's settings store (INI file or registry).
class TCustomSettingsStore : public ISettingsStore
{
public:
    explicit TCustomSettingsStore(TCustomSettings& settings) : settings_(settings) {}
    bool LoadSection(const std::string& name, TSectionValues& values) override;
    void StoreSection(const std::string& name, const TSectionValues& values) override;

private:
    TCustomSettings& settings_;
};

} // namespace kastelo
